// The outbox channels: files listed oldest first by name wherever they sit in the channel,
// and trimming that deletes from the oldest while the channel is over its cap, never the
// newest file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <string>

#include "analytics/analytics.h"
#include "outbox/outbox.h"
#include "settings/published.h"
#include "support/library_consistency.h"
#include "support/library_test.h"
#include "support/second_mount.h"
#include "support/temp_dir.h"

namespace outbox_outbox_test {

namespace fs = std::filesystem;

// A file of `size` bytes that takes no room on the disk.
void sized(const fs::path& file, uint64_t size) {
    fs::create_directories(file.parent_path());
    std::ofstream(file).close();
    fs::resize_file(file, size);
}

TEST(OutboxChannel, FilesAreListedByNameWhereverTheyLie) {
    testing_support::TempDir dir;
    const fs::path channel = dir.path() / "outbox/bugs";
    EXPECT_TRUE(outbox::list_channel(dir.path(), "bugs").empty());
    sized(channel / "b.json", 3);
    sized(channel / "later/a.json", 5);
    sized(channel / "ab.json", 1);
    sized(channel / "B.json", 2);
    fs::create_symlink(channel / "b.json", channel / "c-link.json");
    auto files = outbox::list_channel(dir.path(), "bugs");
    std::vector<std::string> order;
    uint64_t total = 0;
    for (const auto& f : files) {
        order.push_back(f.file.filename().string());
        total += f.size;
        EXPECT_EQ(f.path, f.file.string());
    }
    // Byte order: capitals first, a shorter name before a longer one; links are not files.
    EXPECT_EQ(order, (std::vector<std::string>{"B.json", "a.json", "ab.json", "b.json"}));
    EXPECT_EQ(total, 11u);
}

TEST(OutboxChannel, TrimmingDeletesTheOldestWhileOverTheCapNeverTheNewest) {
    testing_support::TempDir dir;
    const fs::path channel = dir.path() / "outbox/suggestions";
    const uint64_t six = 6 * 1024 * 1024;
    sized(channel / "2024-01-01.jsonl", six);
    sized(channel / "2024-01-02.jsonl", six);
    sized(channel / "2024-01-03.jsonl", six);
    outbox::trim_to_cap(channel);
    auto left = outbox::list_channel(dir.path(), "suggestions");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].file.filename(), "2024-01-03.jsonl");

    // One file over the cap on its own stays.
    sized(channel / "2024-01-03.jsonl", 12 * 1024 * 1024);
    outbox::trim_to_cap(channel);
    EXPECT_EQ(outbox::list_channel(dir.path(), "suggestions").size(), 1u);

    // Exactly at the cap nothing goes.
    sized(channel / "2024-01-01.jsonl", outbox::kChannelCap - 10);
    sized(channel / "2024-01-03.jsonl", 10);
    outbox::trim_to_cap(channel);
    EXPECT_EQ(outbox::list_channel(dir.path(), "suggestions").size(), 2u);

    // Only the program's own records count and go: a file of another name, or one in a folder
    // the program never writes, stays whatever the channel holds.
    sized(channel / "IMG_0001.JPG", six);
    sized(channel / "old/2024-01-00.jsonl", six);
    outbox::trim_to_cap(channel, 0);
    EXPECT_TRUE(fs::exists(channel / "IMG_0001.JPG"));
    EXPECT_TRUE(fs::exists(channel / "old/2024-01-00.jsonl"));
    EXPECT_FALSE(fs::exists(channel / "2024-01-01.jsonl"));
    EXPECT_TRUE(fs::exists(channel / "2024-01-03.jsonl"));
    outbox::trim_to_cap(dir.path() / "outbox/none");  // a missing channel: nothing to do
}

void put(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

TEST(OutboxChannel, ItemsAreNonBlankLinesOfJsonlFilesAndOneForAnyOtherFile) {
    testing_support::TempDir dir;
    const struct {
        const char* name;
        const char* bytes;
        uint64_t items;
    } cases[] = {
        {"2026-09-12.jsonl", "{\"a\":1}\n{\"a\":2}\n \t\r\f\n{\"a\":3}", 3},  // the last line needs no line feed
        {"upper.JSONL", "x\r\ny\r\n", 2},
        {"blank.jsonl", "\n\n   \n", 0},
        {".jsonl", "a\nb\n", 1},  // a leading dot starts no extension
        {"notes.txt", "a\nb\nc\n", 1},
        {"no-extension", "", 1},
    };
    for (const auto& c : cases) {
        put(dir.path() / c.name, c.bytes);
        EXPECT_EQ(outbox::count_items(dir.path() / c.name), c.items) << c.name;
    }
    EXPECT_EQ(outbox::count_items(dir.path() / "missing.jsonl"), 0u);
    // Lines longer than one read buffer are one line each.
    put(dir.path() / "long.jsonl", std::string(20000, 'x') + "\n" + std::string(9000, 'y') + "\n");
    EXPECT_EQ(outbox::count_items(dir.path() / "long.jsonl"), 2u);
}

TEST(OutboxChannel, FileNamesCarryADayInEitherForm) {
    const struct {
        const char* name;
        const char* day;
    } cases[] = {
        {"2026-09-12.jsonl", "2026-09-12"},         {"20260929-101112-0a1b2c3d.json", "2026-09-29"},
        {"2026-13-01.jsonl", nullptr},              {"2026-02-31.jsonl", "2026-02-31"},  // no check of the month's length
        {"2026-00-10.jsonl", nullptr},              {"20261232-000000-x.json", nullptr},
        {"notes.txt", nullptr},                     {"2026-9-12.jsonl", nullptr},
        {"20260101-", "2026-01-01"},
    };
    for (const auto& c : cases) {
        const auto day = outbox::day_of_file_name(c.name);
        if (c.day) EXPECT_EQ(day.value_or("none"), c.day) << c.name;
        else EXPECT_FALSE(day) << c.name << " gave " << *day;
    }
    EXPECT_FALSE(outbox::day_of_file_name("2026-09-12\xff.jsonl"));
}

// The commands, with the data home of a temporary home and a library set.
class OutboxCommands : public testing_support::LibraryTest {
  protected:
    fs::path home_channel() const { return home.data_home() / "outbox/analytics"; }
    fs::path library_channel() const { return lib / ".orrerium/outbox/analytics"; }
    core::Json queued() {
        auto answer = ok("outbox_queued");
        EXPECT_TRUE(answer.is_array() && answer.size() == 1) << answer.dump();
        return answer.is_array() && !answer.empty() ? answer[0] : core::Json();
    }
};

TEST_F(OutboxCommands, NothingQueuedGivesZerosAndTheFixedTexts) {
    auto s = c.state.settings_copy();
    s.library_root.reset();
    c.state.replace_settings(s);
    const auto q = queued();
    EXPECT_EQ(q["kind"], "analytics");
    EXPECT_EQ(q["channel"], "sharing");
    EXPECT_EQ(q["title"], "Usage counts");
    EXPECT_EQ(q["items"], 0);
    EXPECT_EQ(q["files"], 0);
    EXPECT_EQ(q["bytes"], 0);
    EXPECT_TRUE(q["oldest_day"].is_null());
    EXPECT_TRUE(q["newest_day"].is_null());
    EXPECT_EQ(q["cap_bytes"], 10485760);
    EXPECT_EQ(q["folders"], core::Json::array());
    EXPECT_EQ(q["carries"].size(), 8u);
    EXPECT_EQ(q["carries"][1], "The Orrerium version number and the platform name, such as linux.");
    std::vector<std::string> keys;
    for (const auto& [k, v] : q.items()) keys.push_back(k);
    // Keys are answered in a fixed order the page relies on for nothing, but keep it stable.
    EXPECT_EQ(keys.size(), 12u);
    const auto cleared = ok("outbox_clear_queue", core::Json{{"kind", "analytics"}});
    EXPECT_EQ(cleared, (core::Json{{"kind", "analytics"}, {"title", "Usage counts"}, {"items_removed", 0},
                                   {"files_removed", 0}, {"bytes_freed", 0}}));
}

TEST_F(OutboxCommands, BothBasesAreSummedAndClearedAndOtherChannelsAreLeftAlone) {
    put(home_channel() / "2026-09-12.jsonl", "{}\n{}\n\n{}\n");
    put(library_channel() / "2026-09-29.jsonl", "{}\n{}\n");
    // not the program's records: another name, a day out of range, a folder it never writes
    put(library_channel() / "later/2026-09-30.jsonl", "{}\n");
    put(library_channel() / "notes.txt", "x");
    put(library_channel() / "2026-13-01.jsonl", "{}\n");
    put(lib / ".orrerium/outbox/bugs/20260101-000000-00000000.json", "{}");
    auto q = queued();
    EXPECT_EQ(q["items"], 5);
    EXPECT_EQ(q["files"], 2);
    EXPECT_EQ(q["oldest_day"], "2026-09-12");
    EXPECT_EQ(q["newest_day"], "2026-09-29");
    EXPECT_EQ(q["folders"], (core::Json{home_channel().string(), library_channel().string()}));
    const uint64_t bytes = q["bytes"];
    EXPECT_EQ(bytes, 10u + 6);

    // The comparison of the kind is exact, and a refusal deletes nothing.
    for (const char* kind : {"Analytics", "bugs", "suggestions", "", "../analytics", "analytics "})
        EXPECT_EQ(refused("outbox_clear_queue", core::Json{{"kind", kind}}),
                  fmt::format("Orrerium cannot clear a queue called \"{}\". Nothing was deleted.", kind));
    EXPECT_TRUE(refused("outbox_clear_queue", core::Json{{"kind", 3}}).starts_with("invalid args `kind`"));
    EXPECT_EQ(queued()["files"], 2);

    const auto cleared = ok("outbox_clear_queue", core::Json{{"kind", "analytics"}});
    EXPECT_EQ(cleared["items_removed"], 5);
    EXPECT_EQ(cleared["files_removed"], 2);
    EXPECT_EQ(cleared["bytes_freed"], bytes);
    EXPECT_FALSE(fs::exists(home_channel() / "2026-09-12.jsonl"));
    EXPECT_FALSE(fs::exists(library_channel() / "2026-09-29.jsonl"));
    for (const char* kept : {"later/2026-09-30.jsonl", "notes.txt", "2026-13-01.jsonl"})
        EXPECT_TRUE(fs::exists(library_channel() / kept)) << kept;
    EXPECT_TRUE(fs::exists(lib / ".orrerium/outbox/bugs/20260101-000000-00000000.json"));
    EXPECT_EQ(queued()["files"], 0);
}

TEST_F(OutboxCommands, ALibraryWhoseOwnFolderIsTheDataHomeIsCountedOnceAndALinkIsNeverFollowed) {
    put(home_channel() / "2026-09-12.jsonl", "{}\n");
    auto s = c.state.settings_copy();
    // A library whose `.orrerium` folder is the data home (reached through a link).
    fs::create_directories(home.base() / "odd");
    fs::create_symlink(home.data_home(), home.base() / "odd/.orrerium");
    s.library_root = (home.base() / "odd").string();
    c.state.replace_settings(s);
    auto q = queued();
    EXPECT_EQ(q["items"], 1);
    EXPECT_EQ(q["folders"].size(), 1u);

    // A channel folder that is a link to somewhere else: nothing there is counted, trimmed or
    // deleted, and the link stays as the user made it.
    s.library_root = lib.string();
    c.state.replace_settings(s);
    put(home.base() / "elsewhere/2026-01-01.jsonl", "{}\n{}\n");
    fs::create_directories(library_channel().parent_path());
    fs::create_symlink(home.base() / "elsewhere", library_channel());
    EXPECT_EQ(queued()["items"], 1);
    outbox::trim_to_cap(library_channel(), 0);
    ok("outbox_clear_queue", core::Json{{"kind", "analytics"}});
    EXPECT_TRUE(fs::exists(home.base() / "elsewhere/2026-01-01.jsonl"));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(library_channel())));
}

// The same folder reached under a second name that is no link, as a bind mount or a drive
// mounted twice gives one: the data home shown again as a library's `.orrerium`. Its records are
// counted once and the folder is named once (where the test may not mount, the linked parent of
// the case above stands in).
TEST_F(OutboxCommands, ALibraryWhoseOwnFolderIsTheDataHomeUnderASecondMountIsCountedOnce) {
    put(home_channel() / "2026-09-12.jsonl", "{}\n{}\n");
    const fs::path point = home.base() / "odd" / ".orrerium";
    fs::create_directories(point);
    auto s = c.state.settings_copy();
    s.library_root = point.parent_path().string();
    c.state.replace_settings(s);
    // (The child has none of the command threads: it asks the outbox what the command answers.)
    const auto summary = [&] { return outbox::queued_summary(outbox::distinct_roots(outbox::outbox_roots(c.state))).dump(); };
    std::string said = testing_support::in_second_mount(home.data_home(), point, [&](const fs::path&) { return summary(); });
    if (testing_support::skipped(said)) {
        fs::remove(point);
        fs::create_directory_symlink(home.data_home(), point);
        said = summary();
    }
    const auto q = core::Json::parse(said, nullptr, false);
    ASSERT_TRUE(q.is_array() && q.size() == 1) << said;
    EXPECT_EQ(q[0]["items"], 2);
    EXPECT_EQ(q[0]["files"], 1);
    EXPECT_EQ(q[0]["folders"], (core::Json{home_channel().string()}));
}

// The outbox folder itself (of the library, or of the data home) made a link to a folder of the
// user's photos: clearing the queue, a usage count and a bug report never reach into it. A
// link on the way is not the program's folder: nothing there is counted, trimmed or removed, no
// record is written there, and the report is refused with the reason.
TEST_F(OutboxCommands, AnOutboxThatIsALinkToTheUsersPhotosLosesNothingOfThem) {
    const bool was = settings::ANALYTICS_ACTIVE.load();
    settings::ANALYTICS_ACTIVE.store(true);
    for (const bool in_library : {true, false}) {
        SCOPED_TRACE(in_library ? "<library>/.orrerium/outbox" : "<data home>/outbox");
        const fs::path photos = home.base() / (in_library ? "photos-a" : "photos-b");
        const std::vector<std::string> names = {"IMG_0001.JPG", "IMG_0002.JPG", "2026-01-01.jsonl"};
        // the user's pictures, one of them under a name like a record's
        for (const auto& n : names) put(photos / "analytics" / n, std::string(300000, 'p'));
        put(photos / "bugs" / "20260101-000000-00000000.json", "the user's own notes");
        const fs::path outbox = in_library ? lib / ".orrerium/outbox" : home.data_home() / "outbox";
        fs::remove_all(outbox);
        fs::create_directories(outbox.parent_path());
        fs::create_directory_symlink(photos, outbox);

        const auto cleared = ok("outbox_clear_queue", core::Json{{"kind", "analytics"}});
        EXPECT_EQ(cleared["files_removed"], 0);
        outbox::trim_channel(outbox.parent_path(), "analytics", 0);
        const fs::path base = in_library ? lib / ".orrerium" : home.data_home();
        analytics::record_event(base, "2026-01-02", analytics::FeatureUsed{"ocr"});
        EXPECT_FALSE(fs::exists(photos / "analytics" / "2026-01-02.jsonl"));
        if (in_library) {
            const auto sentence = refused("bug_report_submit", core::Json{{"whatHappened", "It crashed."},
                                                                          {"whatExpected", nullptr},
                                                                          {"includeLogs", false},
                                                                          {"rawLog", nullptr}});
            EXPECT_NE(sentence.find("a link stands in its place, and it is not followed"), std::string::npos)
                << sentence;
        }
        for (const auto& n : names) EXPECT_EQ(fs::file_size(photos / "analytics" / n), 300000u) << n;
        EXPECT_EQ(std::distance(fs::directory_iterator(photos / "analytics"), fs::directory_iterator()), 3);
        EXPECT_EQ(std::distance(fs::directory_iterator(photos / "bugs"), fs::directory_iterator()), 1);
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(outbox)));
        fs::remove(outbox);
    }
    settings::ANALYTICS_ACTIVE.store(was);
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
}

}  // namespace outbox_outbox_test
