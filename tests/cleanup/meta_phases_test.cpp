// Phases 2 and 3 of a cleanup plan on a small fixture library: the verdicts of the metadata
// check with the catalog left as it was, what the kept photo's own file already holds, the
// merge with its provenance, stamps and undo entry, the write-back counted by where each
// field went, and the failures that must leave a copy undecided or owed (so it is kept).
#include <gtest/gtest.h>

#include "platform/digest.h"
#include <sqlite3.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>

#include "support/fresh_catalog.h"
#include "catalog/catalog.h"
#include "cleanup/meta.h"
#include "command/call_context.h"
#include "support/meta_fixtures.h"
#include "support/library_consistency.h"
#include "settings/settings.h"
#include "support/temp_dir.h"

namespace cleanup_meta_phases_test {

namespace fs = std::filesystem;
using core::Json;
using Kind = jobs::JobOutcome::Kind;

// Keeps the progress reports of a phase and may act on one as it arrives.
class ProgressHost final : public command::Host {
  public:
    ProgressHost() { command::store_host(this); }
    ~ProgressHost() override { command::store_host(nullptr); }
    void emit(std::string_view event, const Json& payload) override {
        if (event != "job_progress" || payload["detail"].contains("started")) return;
        std::lock_guard lock(mutex_);
        reports.push_back(fmt::format("{}/{}", payload["done"].get<int64_t>(), payload["total"].get<int64_t>()));
        if (on_report) on_report(payload);
    }
    void set_asset_scope(std::vector<fs::path>) override {}
    std::vector<std::string> reports;
    std::function<void(const Json&)> on_report;

  private:
    std::mutex mutex_;
};

// The smallest JPEG with an XMP packet of its own stating a title.
void jpeg_with_xmp_title(const fs::path& p, const std::string& title) {
    const std::string packet = "http://ns.adobe.com/xap/1.0/" + std::string(1, '\0') +
                               R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
                               R"(<rdf:Description xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title><rdf:Alt>)"
                               R"(<rdf:li xml:lang="x-default">)" + title +
                               R"(</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF></x:xmpmeta>)";
    const std::string jpeg(reinterpret_cast<const char*>(meta_fixtures::kJpeg), sizeof meta_fixtures::kJpeg);
    const std::size_t length = packet.size() + 2;
    std::string segment = "\xff\xe1";
    segment += static_cast<char>(length >> 8);
    segment += static_cast<char>(length & 0xff);
    segment += packet;
    meta_fixtures::write_file(p, jpeg.substr(0, 2) + segment + jpeg.substr(2));
}

std::string sidecar_with_title(const std::string& title) {
    return R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
           R"(<rdf:Description xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title><rdf:Alt>)"
           R"(<rdf:li xml:lang="x-default">)" + title + R"(</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF></x:xmpmeta>)";
}

// A record as a plain JSON value, so that two records compare whatever their key order.
nlohmann::json plain(const Json& j) { return nlohmann::json::parse(j.dump()); }

// The kept photo's file, and its side file: at its name; its own under a free name, recorded
// (its name was taken); its own under a free name without a title, and at its name a file with
// one that no row records; another photo's side file at its name; at its name, recorded, but
// changed since its row was written.
enum class OnDisk {
    Jpeg,
    JpegWithTitle,
    SidecarWithTitle,
    Nothing,
    OwnSidecarUnderAFreeName,
    StrangerAtTheSidecarsName,
    AnotherPhotosSidecarAtItsName,
    SidecarChangedSinceItsRow,
    OwnSidecarGoneAndAStrangerAtItsName
};

struct Plan {
    testing_support::TempDir dir;
    fs::path root = dir / "library";
    fs::path archive = root / "Duplicates Archive";
    catalog::Connection conn;
    ProgressHost host;
    settings::Settings settings;
    core::SharedFlag stop = core::make_flag(), pause = core::make_flag();

    explicit Plan(const std::string& phase) {
        auto c = testing_support::fresh_catalog(root);
        EXPECT_TRUE(c) << (c ? "" : c.error());
        conn = std::move(*c);
        settings.library_root = root.string();
        exec(fmt::format("INSERT INTO dup_plans(id, kind, rule, phase) VALUES (1, 'cleanup', 'smart', '{}')", phase));
        exec("INSERT INTO dup_plan_dirs(id, plan_id, rel_dir) VALUES (1, 1, '')");
    }
    void exec(const std::string& sql) {
        auto r = conn.exec(sql);
        ASSERT_TRUE(r) << r.error() << "\n" << sql;
    }
    std::string text(const std::string& sql) {
        auto v = conn.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : "<null>";
    }
    int64_t number(const std::string& sql) {
        auto v = conn.query_int(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : -1;
    }
    fs::path photo_file(int64_t id) { return root / fmt::format("2024/p{}.jpg", id); }
    // A library photo with `set` applied to its row and its file as chosen.
    void photo(int64_t id, const std::string& set = "", OnDisk disk = OnDisk::Jpeg) {
        exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES "
                         "({0}, 'h{0}', 10, '2024-05-01 10:00:00', 2024, 5, '2024/p{0}.jpg', 'p{0}.jpg')",
                         id));
        if (!set.empty()) exec(fmt::format("UPDATE photos SET {} WHERE id={}", set, id));
        switch (disk) {
            case OnDisk::Jpeg: meta_fixtures::write_jpeg(photo_file(id)); break;
            case OnDisk::JpegWithTitle: jpeg_with_xmp_title(photo_file(id), "Already"); break;
            case OnDisk::SidecarWithTitle:
                meta_fixtures::write_jpeg(photo_file(id));
                meta_fixtures::write_file(root / fmt::format("2024/p{}.jpg.xmp", id), sidecar_with_title("Already"));
                break;
            case OnDisk::Nothing: break;
            case OnDisk::OwnSidecarUnderAFreeName:
                meta_fixtures::write_jpeg(photo_file(id));
                side_file(id, fmt::format("2024/p{}.jpg_0001.xmp", id), sidecar_with_title("Already"));
                break;
            case OnDisk::StrangerAtTheSidecarsName:
                meta_fixtures::write_jpeg(photo_file(id));
                side_file(id, fmt::format("2024/p{}.jpg_0001.xmp", id), "<x:xmpmeta/>");
                meta_fixtures::write_file(root / fmt::format("2024/p{}.jpg.xmp", id), sidecar_with_title("Already"));
                break;
            case OnDisk::AnotherPhotosSidecarAtItsName:
                meta_fixtures::write_jpeg(photo_file(id));
                side_file(id + 1, fmt::format("2024/p{}.jpg.xmp", id), sidecar_with_title("Already"));
                break;
            case OnDisk::SidecarChangedSinceItsRow:
                meta_fixtures::write_jpeg(photo_file(id));
                side_file(id, fmt::format("2024/p{}.jpg.xmp", id), "<x:xmpmeta/>");
                meta_fixtures::write_file(root / fmt::format("2024/p{}.jpg.xmp", id), sidecar_with_title("Already"));
                break;
            case OnDisk::OwnSidecarGoneAndAStrangerAtItsName:
                meta_fixtures::write_jpeg(photo_file(id));
                side_file(id, fmt::format("2024/p{}.jpg_0001.xmp", id), "<x:xmpmeta/>");
                fs::remove(root / fmt::format("2024/p{}.jpg_0001.xmp", id));
                meta_fixtures::write_file(root / fmt::format("2024/p{}.jpg.xmp", id), sidecar_with_title("Already"));
                break;
        }
        // The row describes the file written for it, as the guard before a rewrite asks.
        if (disk != OnDisk::Nothing) testing_support::describe_file(conn, id, meta_fixtures::read_file(photo_file(id)));
    }
    // A side file holding `text` at `rel`, with the companion row of photo `owner` recording it.
    void side_file(int64_t owner, const std::string& rel, const std::string& text) {
        meta_fixtures::write_file(root / rel, text);
        exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) VALUES "
                         "({}, 'xside', 'IMG.xmp', '{}', 0, {}, '{}')",
                         owner, (root / rel).string(), text.size(),
                         platform::blake3_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                                                                       text.size()))));
    }
    // An archived copy whose file (unless `file` is false) carries a camera make in its EXIF.
    fs::path archived(int64_t id, bool file = true) {
        const fs::path path = archive / fmt::format("IMG_{}.jpg", id);
        if (file) meta_fixtures::exif_jpeg(path, [](Exiv2::ExifData& ed) { ed["Exif.Image.Make"] = "ACME"; });
        exec(fmt::format("INSERT INTO duplicates(id, hash, size, original_name, source_path, archive_path) VALUES "
                         "({0}, 'd{0}', 1, 'IMG_{0}.jpg', '/card/IMG_{0}.jpg', '{1}')",
                         id, path.string()));
        if (file) describe_archived(id);
        return path;
    }
    // The archived copy's row records the length and content of the file written for it.
    void describe_archived(int64_t id) {
        const std::string bytes = meta_fixtures::read_file(archive / fmt::format("IMG_{}.jpg", id));
        exec(fmt::format("UPDATE duplicates SET size={}, hash='{}' WHERE id={}", bytes.size(),
                         platform::blake3_hex(std::span<const uint8_t>(
                             reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())),
                         id));
    }
    // A plan row of a copy; with a kept photo and `scan`, its queued check with `carries`.
    void row(int64_t id, std::optional<int64_t> member, std::optional<int64_t> photo, std::optional<int64_t> dup,
             std::optional<int64_t> kept, const std::string& role = "duplicate", bool scan = true, int carries = -1,
             const std::string& state = "planned") {
        const auto sql = [](std::optional<int64_t> v) { return v ? std::to_string(*v) : std::string("NULL"); };
        exec(fmt::format("INSERT INTO dup_plan_files(id, plan_id, group_id, member_id, photo_id, dup_id, "
                         "steward_photo_id, role, dir_id, name, state) VALUES ({}, 1, 1, {}, {}, {}, {}, '{}', 1, "
                         "'f{}.jpg', '{}')",
                         id, sql(member), sql(photo), sql(dup), sql(kept), role, id, state));
        if (scan && member && kept)
            exec(fmt::format("INSERT INTO dup_meta_scan(plan_id, member_id, steward_photo_id, carries) VALUES "
                             "(1, {}, {}, {})",
                             *member, *kept, carries));
    }
    jobs::JobOutcome run(const std::string& mode, Json params = Json()) {
        if (params.is_null()) params = Json{{"mode", mode}, {"plan_id", 1}, {"job_id", 1}};
        auto heartbeat = std::make_shared<std::atomic<uint64_t>>(0);
        jobs::ProgressReporter progress("dup_plan", 1, heartbeat, jobs::system_clock().now(), jobs::system_clock());
        const std::string kind = "dup_plan";
        jobs::BodyChoice choice{"dup_plan:" + mode, {}, {}, {}, {}};
        jobs::JobInputs in{conn, kind, root, settings, params, choice, stop, pause, progress};
        return mode == "meta_check" ? cleanup::run_meta_check_phase(in) : cleanup::run_meta_merge_phase(in);
    }
    std::string verdicts() {
        return text("SELECT group_concat(member_id || ':' || carries || ':' || fields || ':' || field_count || ':' || "
                    "(scanned_at IS NOT NULL), ' ') FROM (SELECT * FROM dup_meta_scan ORDER BY member_id)");
    }
    Json section(const std::string& key) { return Json::parse(text("SELECT preflight_json FROM dup_plans"))[key]; }
    // Every table's rows as text, but for the ones a phase is allowed to change.
    std::string dump(std::initializer_list<std::string_view> skip) {
        std::string out;
        auto tables = conn.prepare("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
        std::vector<std::string> names;
        while (auto more = tables->step()) {
            if (!*more) break;
            names.push_back(tables->column_text(0));
        }
        for (const auto& name : names) {
            if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
            auto st = conn.prepare("SELECT * FROM " + catalog::quote_identifier(name));
            out += name + ":";
            while (auto more = st->step()) {
                if (!*more) break;
                for (int i = 0; i < st->column_count(); ++i)
                    out += (st->is_null(i) ? std::string("NULL") : st->column_text(i)) + "|";
                out += "\n";
            }
        }
        return out;
    }
};

// ---- phase 2

TEST(MetaCheckPhase, VerdictsFollowTheMergeAndLeaveTheCatalogAsItWas) {
    Plan p("scoring");
    p.photo(10, "camera_make='ACME'");
    p.photo(11, "title='Harbour', keywords='sea', camera_make='ACME'");
    p.photo(12, "camera_make='ACME'");
    p.photo(13, "title='x'");
    p.archived(5, false);  // its archived file is gone
    p.row(1, 1, 11, {}, 10);                                       // carries keywords and a title
    p.row(2, 2, 12, {}, 10);                                       // has nothing the kept photo lacks
    p.row(3, 3, 10, {}, 10, "original", false);                    // the kept copy itself: not looked at
    p.row(4, 4, {}, 5, 10);                                        // cannot be read
    p.row(5, 6, 13, {}, 10, "duplicate", false);                   // no check queued for it
    p.row(6, {}, 13, {}, 10, "duplicate", false);                  // no member at all
    p.row(7, 8, 13, {}, 10, "duplicate", true, 0);                 // decided by an earlier run
    p.row(8, 9, 13, {}, 10, "duplicate", true, -1, "gone");        // no longer live
    const std::string before = p.dump({"dup_meta_scan", "dup_plans"});

    auto out = p.run("meta_check");
    ASSERT_EQ(out.kind, Kind::Done) << out.error;
    EXPECT_EQ(p.verdicts(), "1:1:keywords,title:2:1 2:0::0:1 4:-1::0:0 8:0::0:0 9:-1::0:0");
    EXPECT_EQ(p.dump({"dup_meta_scan", "dup_plans"}), before);
    EXPECT_EQ(p.number("SELECT COUNT(*) FROM meta_provenance"), 0);
    EXPECT_EQ(p.text("SELECT phase FROM dup_plans"), "merging");

    const Json notes = Json::array(
        {"member 4's own copy could not be read, so nothing can be said about what it carries \u2014 it stays undecided "
         "and is checked again next run",
         "member 6 has no metadata check queued \u2014 its group's best copy is an archived record, not a library "
         "photo, so there is no catalog row to merge into"});
    EXPECT_EQ(plain(p.section("meta_check")),
              plain(Json({{"duplicates_checked", 6}, {"verdicts_written", 2}, {"carries_yes", 1}, {"carries_no", 1},
                          {"already_decided", 1}, {"donor_unreadable", 1}, {"trial_failed", 0}, {"no_scan_queued", 2},
                          {"crowns_unreadable", 0}, {"fields", {{"reach_a_file", 2}, {"catalog_only", 0}}},
                          {"notes", notes}})));
    EXPECT_EQ(out.progress["duplicates_total"], 7);  // every row of the role, whatever its state
    EXPECT_EQ(out.progress["fields_that_reach_a_file"], 2);
    EXPECT_FALSE(out.progress.contains("no_scan_queued"));
    EXPECT_EQ(p.host.reports, (std::vector<std::string>{"0/7", "7/7"}));

    // A second run decides only what is still undecided.
    auto again = p.run("meta_check");
    ASSERT_EQ(again.kind, Kind::Done) << again.error;
    EXPECT_EQ(again.progress["verdicts_written"], 0);
    EXPECT_EQ(again.progress["already_decided"], 3);
    EXPECT_EQ(again.progress["donor_unreadable"], 1);
    EXPECT_EQ(p.verdicts(), "1:1:keywords,title:2:1 2:0::0:1 4:-1::0:0 8:0::0:0 9:-1::0:0");
}

TEST(MetaCheckPhase, WhatTheKeptPhotosFileAlreadyHoldsDecidesWhetherAFieldReachesIt) {
    struct Case {
        OnDisk kept;
        int reach, catalog_only, crowns_unreadable;
    };
    const Case cases[] = {
        {OnDisk::Jpeg, 1, 0, 0},
        {OnDisk::JpegWithTitle, 0, 1, 0},
        {OnDisk::SidecarWithTitle, 0, 1, 0},
        {OnDisk::Nothing, 0, 1, 1},
        // Its side file is the one its row names, read as the bytes that row records.
        {OnDisk::OwnSidecarUnderAFreeName, 0, 1, 0},
        {OnDisk::StrangerAtTheSidecarsName, 1, 0, 0},
        {OnDisk::AnotherPhotosSidecarAtItsName, 1, 0, 0},
        {OnDisk::SidecarChangedSinceItsRow, 1, 0, 0},
        // Its recorded side file is gone: it has none, whatever stands at its side-file name.
        {OnDisk::OwnSidecarGoneAndAStrangerAtItsName, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kept));
        Plan p("scoring");
        p.photo(10, "", c.kept);
        p.photo(11, "title='Harbour'");
        p.row(1, 1, 11, {}, 10);
        testing_support::ConsistencyCheck check;
        check.checkpoint(p.root, p.settings);
        auto out = p.run("meta_check");
        check.finish(p.root, p.settings);
        ASSERT_EQ(out.kind, Kind::Done) << out.error;
        EXPECT_EQ(p.verdicts(), "1:1:title:1:1");  // the verdict is the catalog's, whatever the file holds
        const Json s = p.section("meta_check");
        EXPECT_EQ(plain(s["fields"]), plain(Json({{"reach_a_file", c.reach}, {"catalog_only", c.catalog_only}})));
        EXPECT_EQ(s["crowns_unreadable"], c.crowns_unreadable);
        if (c.crowns_unreadable)
            EXPECT_EQ(s["notes"], Json::array({"photo 10's own file is not on disk, so what its bytes already carry is "
                                               "unknown \u2014 the catalog merge still stands, and nothing is claimed "
                                               "about the file"}));
    }
}

// What the kept photo's file carries is read from the bytes its row proves: a file that another
// program put at its name since (other bytes of the same length) says nothing of the photo, and
// the check says why.
TEST(MetaCheckPhase, AFileThatIsNotTheKeptPhotosOwnSaysNothingOfWhatItCarries) {
    enum class Kept { Proven, OtherBytesOfTheSameLength };
    struct Case {
        Kept kept;
        int crowns_unreadable;
        std::string note;  // the start of the check's note, when it makes one
    };
    const std::string unknown = "photo 10's own file could not be read as the photo's (";
    const Case cases[] = {
        {Kept::Proven, 0, ""},  // its own EXIF already names the creator
        {Kept::OtherBytesOfTheSameLength, 1, unknown + "the file there is not this photo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kept));
        Plan p("scoring");
        p.photo(10, "", OnDisk::Nothing);
        p.photo(11, "artist='Ann'");
        p.row(1, 1, 11, {}, 10);
        // The photo's own bytes name no creator; the other file's, of the same length, do.
        const fs::path own = p.dir / "own.jpg", other = p.dir / "other.jpg";
        meta_fixtures::exif_jpeg(own, [](Exiv2::ExifData& ed) { ed["Exif.Image.Make"] = "Ann"; });
        meta_fixtures::exif_jpeg(other, [](Exiv2::ExifData& ed) { ed["Exif.Image.Artist"] = "Ann"; });
        const std::string own_bytes = meta_fixtures::read_file(own), other_bytes = meta_fixtures::read_file(other);
        ASSERT_EQ(own_bytes.size(), other_bytes.size());
        meta_fixtures::write_file(p.photo_file(10), c.kept == Kept::Proven ? other_bytes : own_bytes);
        testing_support::describe_file(p.conn, 10, meta_fixtures::read_file(p.photo_file(10)));
        testing_support::ConsistencyCheck check;
        check.checkpoint(p.root, p.settings);
        // Another program writes its file over the photo's after its row was written.
        if (c.kept == Kept::OtherBytesOfTheSameLength) meta_fixtures::write_file(p.photo_file(10), other_bytes);
        auto out = p.run("meta_check");
        if (c.kept == Kept::OtherBytesOfTheSameLength) meta_fixtures::write_file(p.photo_file(10), own_bytes);
        check.finish(p.root, p.settings);
        ASSERT_EQ(out.kind, Kind::Done) << out.error;
        EXPECT_EQ(p.verdicts(), "1:1:artist:1:1");
        const Json s = p.section("meta_check");
        // Known to be there already, or unknown: either way the creator stays in the catalog only.
        EXPECT_EQ(plain(s["fields"]), plain(Json({{"reach_a_file", 0}, {"catalog_only", 1}})));
        EXPECT_EQ(s["crowns_unreadable"], c.crowns_unreadable);
        if (c.note.empty()) {
            EXPECT_EQ(s["notes"], Json::array());
        } else {
            ASSERT_EQ(s["notes"].size(), 1u);
            EXPECT_TRUE(s["notes"][0].get<std::string>().starts_with(c.note)) << s["notes"][0].get<std::string>();
        }
    }
}

TEST(MetaCheckPhase, ATrialMergeThatFailsLeavesTheCopyUndecidedNeverCarryingNothing) {
    Plan p("scoring");
    p.photo(10);
    p.photo(11, "title='Harbour'");
    p.photo(12);
    p.row(1, 1, 11, {}, 10);
    p.row(2, 2, 12, {}, 10);
    p.exec("CREATE TRIGGER photos_frozen BEFORE UPDATE ON photos BEGIN SELECT RAISE(ABORT, 'photos are frozen'); END");

    auto out = p.run("meta_check");
    ASSERT_EQ(out.kind, Kind::Done) << out.error;
    // Copy 1 would have filled the title: its failed trial says nothing, so it stays undecided
    // (and so is kept). Copy 2 offers nothing, so its merge never writes and it is decided.
    EXPECT_EQ(p.verdicts(), "1:-1::0:0 2:0::0:1");
    EXPECT_EQ(out.progress["trial_failed"], 1);
    EXPECT_EQ(p.section("meta_check")["notes"],
              Json::array({"member 1's trial merge failed (metadata merge failed: photos are frozen), so what it "
                           "carries is unknown \u2014 it stays undecided, is kept, and is checked again next run"}));

    p.exec("DROP TRIGGER photos_frozen");
    ASSERT_EQ(p.run("meta_check").kind, Kind::Done);
    EXPECT_EQ(p.verdicts(), "1:1:title:1:1 2:0::0:1");
}

TEST(MetaCheckPhase, TheTrialMergeLeavesNoTraceInsideOrOutsideATransaction) {
    Plan p("scoring");
    p.photo(10);
    p.photo(11, "title='Harbour', artist='Ann'");
    p.exec("BEGIN");
    p.exec("UPDATE photos SET label='Red' WHERE id=10");  // the caller's own write stays
    auto donor = metamerge::read_target_fields(p.conn, 11);
    ASSERT_TRUE(donor);
    auto probe = cleanup::probe_scratch_write(p.conn, 10, *donor);
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(probe->fields, (std::vector<std::string>{"artist", "title"}));
    EXPECT_FALSE(probe->merge_error);
    EXPECT_TRUE(p.conn.in_transaction());
    p.exec("COMMIT");
    EXPECT_EQ(p.text("SELECT quote(title) || quote(artist) || label FROM photos WHERE id=10"), "NULLNULLRed");
    EXPECT_EQ(p.number("SELECT COUNT(*) FROM meta_provenance"), 0);

    // Outside a transaction the probe is a transaction of its own that changes nothing: once
    // the log is folded in, the catalog file keeps every byte but the two counters in its
    // header that SQLite moves on for any commit, an empty one included, in a catalog opened
    // again since it was made (as every library is).
    const fs::path db = p.root / ".orrerium" / "catalog.db";
    const auto bytes = [&] {
        p.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        std::string file = meta_fixtures::read_file(db);
        if (file.size() >= 100) {
            file.replace(24, 4, 4, '\0');  // the file change counter
            file.replace(92, 4, 4, '\0');  // the change counter the version number is valid for
        }
        return file;
    };
    const std::string before = bytes();
    auto again = cleanup::probe_scratch_write(p.conn, 10, *donor);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->fields, (std::vector<std::string>{"artist", "title"}));
    EXPECT_FALSE(p.conn.in_transaction());
    EXPECT_TRUE(bytes() == before);
}

TEST(MetaCheckPhase, APauseKeepsItsVerdictsAndTheNextRunChecksOnlyTheRest) {
    Plan p("scoring");
    p.photo(10);
    for (int i = 1; i <= 30; ++i) {
        p.photo(100 + i, fmt::format("title='t{}'", i));
        p.row(i, i, 100 + i, {}, 10);
    }
    p.host.on_report = [&](const Json& payload) {
        if (payload["done"] == 25) p.pause->store(true);
    };
    auto out = p.run("meta_check");
    ASSERT_EQ(out.kind, Kind::Paused);
    EXPECT_EQ(out.progress["verdicts_written"], 26);  // the flag is read before the next row only
    EXPECT_EQ(p.text("SELECT phase FROM dup_plans"), "scoring");
    EXPECT_EQ(p.section("meta_check")["verdicts_written"], 26);

    p.pause->store(false);
    p.host.on_report = nullptr;
    auto rest = p.run("meta_check");
    ASSERT_EQ(rest.kind, Kind::Done) << rest.error;
    EXPECT_EQ(rest.progress["already_decided"], 26);
    EXPECT_EQ(rest.progress["verdicts_written"], 4);
    EXPECT_EQ(p.number("SELECT COUNT(*) FROM dup_meta_scan WHERE carries=1"), 30);

    p.stop->store(true);
    EXPECT_EQ(p.run("meta_check").kind, Kind::Cancelled);
}

TEST(MetaCheckPhase, WithoutAPlanTheJobFailsAndNotesStopAtFifty) {
    Plan p("scoring");
    auto none = p.run("meta_check", Json{{"mode", "meta_check"}});
    ASSERT_EQ(none.kind, Kind::Failed);
    EXPECT_EQ(none.error, "there is no open duplicate plan to check \u2014 phase 1 has not run for this job");

    p.photo(10);
    for (int i = 1; i <= 60; ++i) p.row(i, i, 10, {}, 10, "duplicate", false);
    auto out = p.run("meta_check");
    ASSERT_EQ(out.kind, Kind::Done) << out.error;
    EXPECT_EQ(out.progress["notes"].size(), 50u);
    EXPECT_EQ(out.progress["notes"][49], "member 50 has no metadata check queued \u2014 its group's best copy is an "
                                         "archived record, not a library photo, so there is no catalog row to merge "
                                         "into");
    EXPECT_EQ(p.section("meta_check")["no_scan_queued"], 60);
}

// ---- phase 3

TEST(MetaMergePhase, CopiesAreMergedStampedAndWrittenIntoTheKeptPhotosFile) {
    Plan p("merging");
    p.photo(10);
    p.photo(11, "title='Harbour'");
    p.photo(12, "title='Other', artist='Ann'");
    p.archived(5, false);
    p.row(1, 1, 11, {}, 10, "duplicate", true, 1);
    p.row(2, 2, 12, {}, 10, "duplicate", true, 1);
    p.row(3, 3, {}, 5, 10, "duplicate", true, 1);   // its archived file is gone
    p.row(4, 4, 12, {}, 10, "duplicate", true, 0);  // carries nothing: not merged

    auto out = p.run("meta_merge");
    ASSERT_EQ(out.kind, Kind::Done) << out.error;
    EXPECT_EQ(p.text("SELECT title || '|' || artist FROM photos WHERE id=10"), "Harbour|Ann");
    EXPECT_EQ(p.text("SELECT group_concat(field || '<' || from_kind || from_id || '<' || from_name, ',') FROM "
                     "(SELECT * FROM meta_provenance ORDER BY id)"),
              "title<photo11<p11.jpg,artist<photo12<p12.jpg");
    EXPECT_EQ(p.text("SELECT group_concat(member_id || ':' || (merged_at IS NOT NULL), ' ') FROM dup_meta_scan"),
              "1:1 2:1 3:0 4:0");
    EXPECT_EQ(p.text("SELECT action || '|' || state || '|' || summary FROM undo_journal"),
              "merge_dup_meta|restorable|Merged duplicate metadata \u2014 2 photo(s) enriched, 2 field(s) filled");
    EXPECT_EQ(p.text("SELECT phase FROM dup_plans"), "planning");

    // Every owed field of the kept photo has an outcome now, counted by where it went.
    EXPECT_EQ(p.text("SELECT group_concat(field, ',') FROM (SELECT field FROM original_meta_writes WHERE photo_id=10 "
                     "ORDER BY field)"),
              "artist,title");
    const Json files = p.section("merge")["files"];
    const auto written = [&](const std::string& where) {
        return p.number("SELECT COUNT(*) FROM original_meta_writes WHERE written_to IN (" + where + ")");
    };
    EXPECT_EQ(files["into_original"], written("'embedded','both'"));
    EXPECT_EQ(files["sidecar_only"], written("'sidecar'"));
    EXPECT_EQ(files["working_copy"], written("'working_copy'"));
    EXPECT_EQ(files["refusals"], written("'refused'"));
    EXPECT_GT(files["into_original"].get<int64_t>() + files["sidecar_only"].get<int64_t>(), 0);
    EXPECT_EQ(files["photos_written"], 1);
    EXPECT_EQ(files["origmeta_run_ids"], Json::array({1, 1}));
    EXPECT_EQ(plain(p.section("merge")["catalog"]),
              plain(Json({{"rows_merged", 2}, {"photos_enriched", 2}, {"fields_merged", 2}, {"donor_unreadable", 1},
                          {"merge_failed", 0}})));
    EXPECT_EQ(out.progress["half"], "files");
    EXPECT_EQ(out.progress["catalog_done"], 2);
    EXPECT_EQ(out.progress["catalog_total"], 3);
    EXPECT_EQ(out.progress["files_done"], 1);
    EXPECT_EQ(out.progress["files_total"], 1);
    EXPECT_EQ(out.progress["notes"][0], "member 3's own copy could not be read, so nothing was borrowed from it \u2014 "
                                        "it stays on the list");
}

TEST(MetaMergePhase, AFailedMergeOrAVanishedCopyStaysOwedAndALaterRunMergesIt) {
    Plan p("merging");
    p.photo(10);
    p.photo(11, "title='Harbour'");
    const fs::path file = p.archived(5, false);
    p.row(1, 1, 11, {}, 10, "duplicate", true, 1);
    p.row(2, 2, {}, 5, 10, "duplicate", true, 1);
    p.exec("CREATE TRIGGER photos_frozen BEFORE UPDATE ON photos BEGIN SELECT RAISE(ABORT, 'photos are frozen'); END");

    auto out = p.run("meta_merge");
    ASSERT_EQ(out.kind, Kind::Done) << out.error;
    EXPECT_EQ(p.text("SELECT group_concat(member_id || ':' || (merged_at IS NOT NULL), ' ') FROM dup_meta_scan"),
              "1:0 2:0");
    EXPECT_EQ(p.section("merge")["catalog"]["merge_failed"], 1);
    EXPECT_EQ(p.section("merge")["notes"][0],
              "member 1 could not be merged (metadata merge failed: photos are frozen) \u2014 nothing was borrowed "
              "from it, so it stays on the list, is kept, and is tried again next run");
    EXPECT_EQ(p.number("SELECT COUNT(*) FROM undo_journal"), 0);  // nothing to put back

    p.exec("DROP TRIGGER photos_frozen");
    meta_fixtures::exif_jpeg(file, [](Exiv2::ExifData& ed) { ed["Exif.Image.Make"] = "ACME"; });
    p.describe_archived(5);
    auto later = p.run("meta_merge");
    ASSERT_EQ(later.kind, Kind::Done) << later.error;
    EXPECT_EQ(p.text("SELECT group_concat(member_id || ':' || (merged_at IS NOT NULL), ' ') FROM dup_meta_scan"),
              "1:1 2:1");
    EXPECT_EQ(p.text("SELECT title || '|' || camera_make FROM photos WHERE id=10"), "Harbour|ACME");
}

TEST(MetaMergePhase, WhenNoFileCanBeReachedThePhaseStillFinishesAndTheFieldsStayOwed) {
    Plan p("merging");
    p.photo(10, "", OnDisk::Nothing);
    p.photo(11, "title='Harbour'");
    p.row(1, 1, 11, {}, 10, "duplicate", true, 1);

    auto out = p.run("meta_merge");
    ASSERT_EQ(out.kind, Kind::Done) << out.error;
    EXPECT_EQ(p.text("SELECT phase FROM dup_plans"), "planning");
    EXPECT_EQ(p.section("merge")["files"]["missing"], 1);
    EXPECT_EQ(p.section("merge")["files"]["photos_written"], 0);
    EXPECT_EQ(p.section("merge")["notes"].back(),
              "1 photo(s) could not be reached on disk, so their metadata is still owed to their files \u2014 the "
              "catalog already holds it, and running this again once the files are back finishes the job");
    EXPECT_EQ(origmeta::load_meta_fields(p.conn, 0).size(), 1u);
}

TEST(MetaMergePhase, APauseLeavesTheUndoEntryOpenAndAStopClosesIt) {
    Plan p("merging");
    p.photo(10);
    p.photo(11, "title='Harbour'");
    p.photo(12, "artist='Ann'");
    p.row(1, 1, 11, {}, 10, "duplicate", true, 1);
    p.row(2, 2, 12, {}, 10, "duplicate", true, 1);
    p.host.on_report = [&](const Json&) { p.pause->store(true); };  // after the first row's report

    auto out = p.run("meta_merge");
    ASSERT_EQ(out.kind, Kind::Paused);
    EXPECT_EQ(out.progress["catalog_done"], 1);
    EXPECT_EQ(p.text("SELECT state FROM undo_journal"), "open");
    EXPECT_EQ(p.text("SELECT phase FROM dup_plans"), "merging");
    EXPECT_EQ(p.section("merge")["catalog"]["rows_merged"], 1);

    p.pause->store(false);
    p.stop->store(true);
    auto stopped = p.run("meta_merge");
    ASSERT_EQ(stopped.kind, Kind::Cancelled);
    EXPECT_EQ(p.number("SELECT COUNT(*) FROM undo_journal WHERE state='open'"), 0);
    EXPECT_EQ(p.text("SELECT phase FROM dup_plans"), "merging");

    auto none = p.run("meta_merge", Json{{"mode", "meta_merge"}});
    EXPECT_EQ(none.error, "there is no open duplicate plan to merge \u2014 phase 1 has not run for this job");
}

}  // namespace
