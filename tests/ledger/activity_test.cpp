// The ledger's views, called through the dispatcher as the page calls them: paging and its
// clamps, filters, the thumbnail lookup, and a photo's history by id and by hash.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "support/derived_rows.h"
#include "support/job_fixture.h"
#include "settings/settings.h"

namespace ledger_activity_test {

using core::Json;
using testing_support::JobLibrary;

struct Views {
    JobLibrary lib;
    testing_support::JobCommands commands{lib};
    command::Answer call(std::string name, Json args) { return commands.call(std::move(name), std::move(args)); }
    // `n` events of one kind, batch and hash, at a given local time.
    void add(int n, const std::string& kind, std::optional<int64_t> batch = std::nullopt,
             std::optional<std::string> hash = std::nullopt, std::optional<int64_t> photo = std::nullopt,
             const std::string& at = "2025-03-07 12:00:00") {
        auto c = lib.catalog();
        for (int i = 0; i < n; ++i) {
            auto st = c.prepare("INSERT INTO photo_events(photo_id, hash, kind, reason, batch_id, at) VALUES (?1,?2,?3,'r',?4,?5)");
            st->bind(1, photo).bind(2, hash).bind(3, kind).bind(4, batch).bind(5, at);
            ASSERT_TRUE(st->run());
        }
    }
    std::vector<int64_t> ids(const Json& rows) {
        std::vector<int64_t> out;
        for (const auto& r : rows) out.push_back(r["id"].get<int64_t>());
        return out;
    }
};

TEST(ActivityFeed, PagesWithClampsAndNextBeforeId) {
    Views v;
    v.add(201, "imported");
    struct Case {
        Json limit;
        Json before;
        size_t rows;
        Json next;
        int64_t first_id;
    };
    const Case cases[] = {
        {50, nullptr, 50, 152, 201},   // a full page: the smallest id on it comes next
        {0, nullptr, 1, 201, 201},     // limit below 1 counts as 1
        {-5, nullptr, 1, 201, 201},
        {1000, nullptr, 200, 2, 201},  // limit above 200 counts as 200
        {200, 2, 1, nullptr, 1},       // the last, short page has no successor
        {10, 11, 10, nullptr, 10},     // exactly the limit left: no successor
        {10, 12, 10, 2, 11},           // one more left: a successor
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit.dump() + " before " + c.before.dump());
        Json args{{"filter", Json::object()}, {"limit", c.limit}};
        if (!c.before.is_null()) args["beforeId"] = c.before;
        auto a = v.call("activity_feed", args);
        ASSERT_TRUE(a) << a.error();
        EXPECT_EQ((*a)["rows"].size(), c.rows);
        EXPECT_EQ((*a)["next_before_id"], c.next);
        EXPECT_EQ((*a)["rows"][0]["id"], c.first_id);
    }
    // Walking the pages lists every event once, newest first.
    std::vector<int64_t> seen;
    Json before = nullptr;
    do {
        auto a = v.call("activity_feed", Json{{"filter", Json::object()}, {"beforeId", before}, {"limit", 64}});
        ASSERT_TRUE(a);
        for (auto id : v.ids((*a)["rows"])) seen.push_back(id);
        before = (*a)["next_before_id"];
    } while (!before.is_null());
    ASSERT_EQ(seen.size(), 201u);
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<int64_t>(201 - i));
}

TEST(ActivityFeed, FiltersAndRefusals) {
    Views v;
    v.add(2, "held", 4, std::nullopt, std::nullopt, "2025-03-06 23:59:59");
    v.add(1, "purged", 4, std::nullopt, std::nullopt, "2025-03-07 00:00:00");
    v.add(1, "purged", 5, std::nullopt, std::nullopt, "2025-03-08 10:00:00");
    auto feed = [&](Json filter) { return v.call("activity_feed", Json{{"filter", filter}, {"limit", 50}}); };
    struct Case {
        Json filter;
        std::vector<int64_t> ids;
    };
    const Case cases[] = {
        {{{"kind", "purged"}}, {4, 3}},
        {{{"batch_id", 4}}, {3, 2, 1}},
        {{{"kind", "purged"}, {"batch_id", 4}}, {3}},
        {{{"since", "2025-03-07"}}, {4, 3}},
        {{{"until", "2025-03-07"}}, {3, 2, 1}},
        {{{"since", "2025-03-07"}, {"until", "2025-03-07"}}, {3}},
        {{{"since", "not a date"}}, {}},
        {{{"kind", nullptr}, {"other", 1}}, {4, 3, 2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter.dump());
        auto a = feed(c.filter);
        ASSERT_TRUE(a) << a.error();
        EXPECT_EQ(v.ids((*a)["rows"]), c.ids);
    }
    for (const char* kind : {"Purged", "", "deleted"}) {
        auto a = feed(Json{{"kind", kind}});
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error(), fmt::format("'{}' is not one of the ten recognised activity kinds", kind));
    }
    EXPECT_FALSE(feed(Json{{"batch_id", "4"}}));
    EXPECT_FALSE(feed(Json{{"since", 20250307}}));
    EXPECT_FALSE(feed(Json::array()));
}

// An event shows its photo's thumbnail only as that photo's row records it (in the library or
// the RAW vault, switched on or not), proven by the bytes the row records; an event whose photo
// is gone shows one of a photo of the same content. A file at a content's name that no row
// records, or a recorded one whose bytes changed since, is never shown as a photo's.
TEST(ActivityFeed, AThumbnailIsShownOnlyAsItsPhotosRowRecordsIt) {
    Views v;
    const std::string in_library(64, 'a'), in_vault(64, 'b'), unrecorded(64, 'c'), changed(64, 'd');
    const auto root = v.lib.dir / "library";
    const auto vault = v.lib.dir / "rawvault";
    auto write = [](const std::filesystem::path& p, const std::string& bytes) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    };
    const auto thumb_of = [](const std::filesystem::path& base, const std::string& hash) {
        return base / ".orrerium" / "thumbs" / hash.substr(0, 2) / (hash + ".jpg");
    };
    const auto lib_thumb = thumb_of(root, in_library), vault_thumb = thumb_of(vault, in_vault);
    write(lib_thumb, "library thumbnail");
    write(vault_thumb, "vault thumbnail");
    write(thumb_of(root, unrecorded), "another program's file");
    write(thumb_of(root, changed), "recorded thumbnail");
    {
        auto c = v.lib.catalog();
        int64_t id = 0;
        for (const auto& hash : {in_library, in_vault, unrecorded, changed})
            ASSERT_TRUE(c.exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, "
                                           "original_name, has_thumb) VALUES ({0}, '{1}', 1, '2025-03-07 12:00:00', "
                                           "2025, 3, '2025/{0}.jpg', '{0}.jpg', 1)",
                                           ++id, hash)));
        testing_support::record_derived_copy(c, root, 1, "thumb", ".orrerium/thumbs/aa/" + in_library + ".jpg");
        testing_support::record_derived_copy(c, root, 2, "thumb", vault_thumb.string());
        testing_support::record_derived_copy(c, root, 4, "thumb", ".orrerium/thumbs/dd/" + changed + ".jpg");
    }
    write(thumb_of(root, changed), "Recorded thumbnail");  // the length kept, the bytes not
    v.add(1, "imported", std::nullopt, in_library, 1);
    v.add(1, "imported", std::nullopt, in_vault, 2);
    v.add(1, "imported", std::nullopt, unrecorded, 3);
    v.add(1, "imported", std::nullopt, changed, 4);
    v.add(1, "imported");
    v.add(1, "recycled", std::nullopt, in_library);  // its photo gone, another of that content stays
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        auto s = v.lib.state.settings_copy();
        s.raw_vault_enabled = enabled;
        s.raw_vault_dir = vault.string();
        v.lib.state.replace_settings(s);

        auto a = v.call("activity_feed", Json{{"filter", Json::object()}, {"limit", 10}});
        ASSERT_TRUE(a) << a.error();
        const auto& rows = (*a)["rows"];
        ASSERT_EQ(rows.size(), 6u);
        EXPECT_EQ(rows[0]["thumb"], lib_thumb.string());
        EXPECT_TRUE(rows[1]["thumb"].is_null());
        EXPECT_TRUE(rows[2]["thumb"].is_null()) << "a changed thumbnail is not its photo's";
        EXPECT_TRUE(rows[3]["thumb"].is_null()) << "a file no row records is not a photo's thumbnail";
        EXPECT_EQ(rows[4]["thumb"], vault_thumb.string());
        EXPECT_EQ(rows[5]["thumb"], lib_thumb.string());
    }
    auto a = v.call("activity_feed", Json{{"filter", Json::object()}, {"limit", 10}});
    ASSERT_TRUE(a) << a.error();
    const auto& rows = (*a)["rows"];
    // Twelve row keys in order, then the thumbnail.
    std::vector<std::string> keys;
    for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "photo_id", "hash", "kind", "from_path", "to_path", "reason",
                                              "job_id", "batch_id", "ref_table", "ref_id", "at", "thumb"}));
}

TEST(ActivityFeed, NoLibrary) {
    Views v;
    auto s = v.lib.state.settings_copy();
    s.library_root.reset();
    v.lib.state.replace_settings(s);
    auto a = v.call("activity_feed", Json{{"filter", Json::object()}, {"limit", 10}});
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "no library configured");
}

TEST(PhotoHistory, ByIdAndByHash) {
    Views v;
    const std::string h(64, 'd'), other(64, 'e');
    v.lib.exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES (9, '" + h + "', 1, '2025-01-01', 2025, 1, 'a.jpg', 'a.jpg')");
    v.add(1, "held", 1, h);                       // 1: before the photo row existed
    v.add(1, "imported", 1, h, 9);                // 2: id and hash, listed once
    v.add(1, "moved", std::nullopt, other, 9);    // 3: the photo after its bytes changed
    v.add(1, "copied", std::nullopt, h, 10);      // 4: another photo with identical bytes
    v.add(1, "recycled", std::nullopt, other, 11);  // 5: unrelated
    auto a = v.call("photo_history", Json{{"photoId", 9}});
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(v.ids(*a), (std::vector<int64_t>{1, 2, 3, 4}));

    // Row gone: the first hash its events recorded is followed.
    v.lib.exec("DELETE FROM photos WHERE id=9");
    a = v.call("photo_history", Json{{"photoId", 9}});
    ASSERT_TRUE(a);
    EXPECT_EQ(v.ids(*a), (std::vector<int64_t>{1, 2, 3, 4}));

    a = v.call("photo_history", Json{{"photoId", 404}});
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, Json::array());
    EXPECT_FALSE(v.call("photo_history", Json{{"photoId", "9"}}));
}

TEST(BatchViews, EventsPagedAndCounted) {
    Views v;
    v.add(3, "held", 7);
    v.add(2, "imported", 7);
    v.add(4, "imported", 8);
    struct Case {
        int64_t limit, offset;
        std::vector<int64_t> ids;
    };
    const Case cases[] = {{0, 0, {1}}, {5000, 0, {1, 2, 3, 4, 5}}, {2, -3, {1, 2}}, {2, 4, {5}}, {2, 9, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.limit, c.offset));
        auto a = v.call("batch_events", Json{{"batchId", 7}, {"limit", c.limit}, {"offset", c.offset}});
        ASSERT_TRUE(a) << a.error();
        EXPECT_EQ((*a)["total"], 5);
        EXPECT_EQ(v.ids((*a)["events"]), c.ids);
    }
    auto counts = v.call("batch_event_counts", Json{{"batchId", 7}});
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->dump(), R"({"held":3,"imported":2})");
    counts = v.call("batch_event_counts", Json{{"batchId", 99}});
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->dump(), "{}");
}

}  // namespace
