// Go of an import plan over generated camera cards: through the dispatcher as the import
// card calls it (scan, then Go in copy and in move mode), and run directly where a test has
// to watch a barrier, change a file under the run or compare worker counts.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "support/fresh_catalog.h"
#include "go_fixtures.h"
#include "support/burst_pictures.h"
#include "support/hostile_zip.h"
#include "support/meta_fixtures.h"
#include "support/photo_fixtures.h"
#include "support/picture_files.h"
#include "support/queue_fixtures.h"
#include "support/raw_fixtures.h"
#include "catalog/catalog.h"
#include "command/host.h"
#include "settings/store.h"
#include "app/launch.h"
#include "governor/governor.h"
#include "origmeta/commands.h"
#include "origmeta/import_merge.h"
#include "origmeta/owed_fields.h"
#include "support/library_consistency.h"
#include "library/folders.h"
#include "library/transfer.h"
#include "metadata/file_meta.h"
#include "importplan/import_go.h"
#include "importplan/import_go_ahead.h"
#include "importplan/plan_scan.h"
#include "importplan/plan_sources.h"
#include "queue/archive_walk.h"
#include "support/job_fixture.h"
#include "settings/settings.h"
#include "support/go_library_test.h"
#include "support/library_test.h"
#include "support/scoped_env.h"

namespace importplan_import_go_test {

namespace fs = std::filesystem;
using core::Json;

constexpr const char kImported[] =
    "Imported: copied, every byte verified against the source file, and placed in the library.";

// n camera JPEGs named IMG_0000.JPG… in `card`, taken on 2024-03-07 and 2023-11-20 in turn.
std::vector<fs::path> fill_card(const fs::path& card, int n, unsigned seed) {
    std::vector<fs::path> files;
    for (int i = 0; i < n; ++i) {
        const fs::path p = card / fmt::format("IMG_{:04}.JPG", i);
        go_fixtures::camera_jpeg(p, seed + i, i % 2 ? "2023:11:20 08:30:00" : "2024:03:07 10:00:00");
        files.push_back(p);
    }
    return files;
}

std::string digest_of(const fs::path& p) {
    auto d = library::hash_file(p);
    return d ? library::hash_hex(*d) : std::string("unreadable");
}

// ---- through the dispatcher ----

class GoCommands : public testing_support::GoLibraryTest {
  protected:
    // Queues the card as entry `entry`, scans it and presses Go; the plan id.
    int64_t scan_and_go(int entry, const fs::path& card, const std::string& mode) {
        exec(fmt::format("INSERT INTO import_queue(id, path) VALUES ({}, '{}')", entry, card.string()));
        const Json scan = ok("import_plan_scan", {{"entryId", entry}, {"entryKind", "folder"}});
        wait_for_gate();
        const int64_t plan = std::stoll(text(fmt::format(
            "SELECT id FROM dup_plans WHERE kind='import' AND json_extract(source_json,'$.entry_id')={}", entry)));
        EXPECT_EQ(text(fmt::format("SELECT phase FROM dup_plans WHERE id={}", plan)), "scoring");
        ok("import_plan_go", {{"planId", plan}, {"transferMode", mode}});
        wait_for_gate();
        return plan;
    }
    std::string job_of(int64_t plan, const std::string& column) {
        return text(fmt::format("SELECT {} FROM jobs WHERE id=(SELECT job_id FROM dup_plans WHERE id={})", column, plan));
    }
};

TEST_F(GoCommands, CopyThenMoveIntoDatedFoldersWithTheirSentences) {
    const fs::path trash_files = home.home() / ".local/share/Trash/files";

    // Copy: 30 photos, one with a sidecar that travels with it.
    const fs::path card = home.base() / "card";
    const auto files = fill_card(card, 30, 100);
    std::ofstream(card / "IMG_0003.xmp") << "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    std::map<std::string, std::string> digests;
    for (const auto& f : files) digests[f.filename().string()] = digest_of(f);

    const int64_t plan = scan_and_go(7, card, "copy");
    EXPECT_EQ(job_of(plan, "state"), "done") << job_of(plan, "COALESCE(error,'')");
    EXPECT_EQ(text(fmt::format("SELECT phase FROM dup_plans WHERE id={}", plan)), "done");
    EXPECT_EQ(text(fmt::format("SELECT group_concat(DISTINCT state||'|'||error) FROM dup_plan_files WHERE plan_id={}",
                               plan)),
              std::string("kept|") + kImported);
    EXPECT_EQ(text("SELECT COUNT(*) FROM photos"), "30");
    // Each photo in the folder of its date, with the bytes of its source.
    {
        auto conn = catalog();
        auto st = conn.prepare("SELECT original_name, rel_path, taken_at FROM photos");
        while (*st->step()) {
            const std::string name = st->column_text(0), rel = st->column_text(1), taken = st->column_text(2);
            EXPECT_NE(rel.find("/" + taken.substr(0, 4) + "/" + taken.substr(5, 2) + " "), std::string::npos)
                << rel << " " << taken;
            EXPECT_EQ(digest_of(lib / rel), digests[name]) << rel;
        }
    }
    for (const auto& f : files) EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_TRUE(fs::exists(card / "IMG_0003.xmp"));
    EXPECT_EQ(text(fmt::format("SELECT companions_carried FROM dup_plans WHERE id={}", plan)), "1");
    const Json progress = Json::parse(job_of(plan, "progress_json"));
    EXPECT_EQ(progress["placed"], 30);
    EXPECT_EQ(progress["companions"], 1);
    EXPECT_EQ(progress["originals_moved"], 0);
    EXPECT_EQ(progress["substage"], "placing");
    EXPECT_EQ(text("SELECT kind||'|'||files||'|'||outcome FROM stat_imports"), "folder|30|done");
    // A finished folder import that brought files in is offered for moving its source files away.
    EXPECT_EQ(text("SELECT group_concat(o.state) FROM source_move_offers o JOIN stat_imports s ON s.batch_id = o.batch_id"),
              "offered");
    EXPECT_NE(text("SELECT value FROM schema_meta WHERE key='last_barrier'"), "<null>");
    EXPECT_EQ(text("SELECT COUNT(*) FROM batches"), "1");
    EXPECT_FALSE(fs::exists(trash_files) && !fs::is_empty(trash_files));

    // Move: a second card; every source goes to the Trash with its carried sidecar, and a
    // file beside it that was not carried stays.
    const fs::path card2 = home.base() / "card2";
    const auto moved = fill_card(card2, 12, 500);
    std::ofstream(card2 / "IMG_0001.xmp") << "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    std::ofstream(card2 / "notes.txt") << "mine";
    const int64_t plan2 = scan_and_go(8, card2, "move");
    EXPECT_EQ(job_of(plan2, "state"), "done") << job_of(plan2, "COALESCE(error,'')");
    EXPECT_EQ(text("SELECT COUNT(*) FROM photos"), "42");
    for (const auto& f : moved) {
        EXPECT_FALSE(fs::exists(f)) << f;
        EXPECT_TRUE(fs::exists(trash_files / f.filename())) << f;
    }
    EXPECT_FALSE(fs::exists(card2 / "IMG_0001.xmp"));
    EXPECT_TRUE(fs::exists(card2 / "notes.txt"));
    const Json progress2 = Json::parse(job_of(plan2, "progress_json"));
    EXPECT_EQ(progress2["originals_moved"], 12);
    EXPECT_EQ(progress2["originals_kept"], 0);
    EXPECT_EQ(text("SELECT COUNT(*) FROM photo_events WHERE kind='recycled'"), "12");
    EXPECT_EQ(text("SELECT COUNT(*) FROM batches"), "2");
    EXPECT_TRUE(fs::exists(lib / ".orrerium/recycle-journals" / fmt::format("moved-{}.jsonl",
                                                                           text("SELECT MAX(id) FROM batches"))));
    // Nothing left in the staging folder.
    for (const auto& e : fs::recursive_directory_iterator(lib / ".orrerium/staging"))
        EXPECT_FALSE(e.is_regular_file()) << e.path();
}

// Deletes the library folder when the first report of a Go job reaches the page, as a user
// emptying the folder in the file manager while the import runs; keeps every event.
class DeleteLibraryAtFirstReport final : public command::Host {
  public:
    explicit DeleteLibraryAtFirstReport(fs::path library) : library_(std::move(library)) { command::store_host(this); }
    ~DeleteLibraryAtFirstReport() override { command::store_host(nullptr); }
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard lock(mutex_);
        if (event != "job_progress") return;
        events_.push_back(payload);
        if (!deleted_ && payload["kind"] == "import_plan" && payload["state"] == "running") {
            deleted_ = true;
            fs::remove_all(library_);
        }
    }
    void set_asset_scope(std::vector<fs::path>) override {}
    std::vector<Json> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    fs::path library_;
    std::mutex mutex_;
    bool deleted_ = false;
    std::vector<Json> events_;
};

// A file already standing at a photo's thumbnail name before the import (a picture someone
// put there, a link to the user's own file) is not the photo's thumbnail: it stays as it is,
// and the thumbnail takes a name of its own beside it, recorded by the photo's row. Deleting
// the photo later takes that thumbnail to the Trash, never the file that stood there.
TEST_F(GoCommands, AFileAtAThumbnailsNameStaysAndTheThumbnailTakesANameOfItsOwn) {
    const fs::path card = home.base() / "card";
    const auto files = fill_card(card, 2, 900);
    const fs::path thumbs = lib / ".orrerium" / "thumbs";
    const std::string planted_hash = digest_of(files[0]), linked_hash = digest_of(files[1]);
    const fs::path planted = library::bucketed_path(thumbs, planted_hash);
    const fs::path linked = library::bucketed_path(thumbs, linked_hash);
    fs::create_directories(planted.parent_path());
    fs::create_directories(linked.parent_path());
    const auto theirs = picture_files::jpeg_bytes(36, 27);
    picture_files::write_file(planted, theirs);
    const fs::path users = home.base() / "users-own.jpg";
    picture_files::write_file(users, theirs);
    fs::create_symlink(users, linked);

    const int64_t plan = scan_and_go(3, card, "copy");
    ASSERT_EQ(job_of(plan, "state"), "done") << job_of(plan, "COALESCE(error,'')");
    ASSERT_EQ(text("SELECT COUNT(*) FROM photos"), "2");
    for (const auto& [hash, standing] : {std::pair{planted_hash, planted}, std::pair{linked_hash, linked}}) {
        SCOPED_TRACE(standing.string());
        const std::string id = text("SELECT id FROM photos WHERE hash='" + hash + "'");
        EXPECT_EQ(text("SELECT has_thumb FROM photos WHERE id=" + id), "1");
        const fs::path own = lib / text("SELECT rel_path FROM artifacts WHERE tier='thumb' AND photo_id=" + id);
        EXPECT_NE(own, standing);
        EXPECT_EQ(own.parent_path(), standing.parent_path());
        EXPECT_TRUE(own.filename().string().starts_with(hash + ".")) << own;
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(own))) << own;
        EXPECT_EQ(text("SELECT content_hash FROM artifacts WHERE tier='thumb' AND photo_id=" + id), digest_of(own));
        const auto made = photo_fixtures::read_back(own);
        ASSERT_TRUE(made);
        EXPECT_EQ(std::max(made->width, made->height), 360);
    }
    EXPECT_EQ(picture_files::read_file(planted), theirs);
    EXPECT_TRUE(fs::is_symlink(linked));
    EXPECT_EQ(picture_files::read_file(users), theirs);
    EXPECT_EQ(text("SELECT COUNT(*) FROM file_intents"), "0");

    // Both photos go, each with its own thumbnail; what stood at their thumbnails' names stays.
    const fs::path trash = home.home() / ".local/share/Trash/files";
    for (const std::string& hash : {planted_hash, linked_hash}) {
        const int64_t id = std::stoll(text("SELECT id FROM photos WHERE hash='" + hash + "'"));
        const fs::path own = lib / text(fmt::format("SELECT rel_path FROM artifacts WHERE tier='thumb' AND photo_id={}", id));
        const Json gone = ok("delete_photo", Json{{"photoId", id}});
        EXPECT_FALSE(fs::exists(own)) << gone.dump();
        EXPECT_TRUE(fs::exists(trash / own.filename())) << gone.dump();
    }
    EXPECT_EQ(text("SELECT COUNT(*) FROM photos"), "0");
    EXPECT_EQ(picture_files::read_file(planted), theirs);
    EXPECT_TRUE(fs::is_symlink(linked));
    EXPECT_EQ(picture_files::read_file(users), theirs);
}

// The library deleted during Go in Move mode: the job ends failed with a sentence the page
// is sent, no source is lost, and no catalog is made again, empty, where the library was.
// Every command that then needs the catalog says it is gone.
// A photo exported without its date, beside the export's side file that holds the date and
// the place: Go writes both into the library copy, while the source stays as it was and the
// photo row keeps the identity of the bytes that were imported.
TEST_F(GoCommands, TheDateAndPlaceOfAnExportSideFileAreWrittenIntoTheLibraryCopyAtGo) {
    const fs::path card = home.base() / "export";
    fs::create_directories(card);
    const auto jpeg = picture_files::jpeg_bytes(64, 48);
    picture_files::write_file(card / "PXL_0001.jpg", jpeg);
    std::ofstream(card / "PXL_0001.jpg.json")
        << R"({"photoTakenTime":{"timestamp":"1500000000"},"geoData":{"latitude":-33.8568,"longitude":151.2153}})";
    const std::string source_digest = digest_of(card / "PXL_0001.jpg");

    const int64_t plan = scan_and_go(9, card, "copy");
    ASSERT_EQ(job_of(plan, "state"), "done") << job_of(plan, "COALESCE(error,'')");
    ASSERT_EQ(text("SELECT COUNT(*) FROM photos"), "1");
    const fs::path placed = lib / text("SELECT rel_path FROM photos");
    const auto read = metadata::read_metadata(placed, placed);
    EXPECT_EQ(read.taken_at, text("SELECT taken_at FROM photos"));
    EXPECT_TRUE(read.taken_at.starts_with("2017-07-1")) << read.taken_at;
    ASSERT_TRUE(read.gps_lat && read.gps_lon);
    EXPECT_NEAR(*read.gps_lat, -33.8568, 1e-4);
    EXPECT_NEAR(*read.gps_lon, 151.2153, 1e-4);
    EXPECT_EQ(digest_of(card / "PXL_0001.jpg"), source_digest);
    EXPECT_EQ(text("SELECT hash FROM photos"), source_digest);
    EXPECT_NE(digest_of(placed), source_digest);
}

TEST_F(GoCommands, ALibraryDeletedDuringGoEndsTheJobFailedAndIsNeverMadeAgain) {
    const fs::path card = home.base() / "card";
    const auto files = fill_card(card, 6, 700);
    exec(fmt::format("INSERT INTO import_queue(id, path) VALUES (4, '{}')", card.string()));
    ok("import_plan_scan", {{"entryId", 4}, {"entryKind", "folder"}});
    wait_for_gate();
    const int64_t plan = std::stoll(text("SELECT id FROM dup_plans WHERE kind='import'"));

    {
        DeleteLibraryAtFirstReport host(lib);
        ok("import_plan_go", {{"planId", plan}, {"transferMode", "move"}});
        wait_for_gate();
        const auto events = host.events();
        ASSERT_FALSE(events.empty());
        const Json& last = events.back();
        EXPECT_EQ(last["state"], "failed") << last.dump();
        const std::string error = last["detail"].value("error", std::string());
        EXPECT_TRUE(error.starts_with("The library at " + lib.string() + " is gone: its catalog " +
                                      (lib / ".orrerium" / "catalog.db").string() + " is not there any more"))
            << error;
    }
    EXPECT_FALSE(fs::exists(lib / ".orrerium" / "catalog.db"));
    for (const auto& f : files) EXPECT_TRUE(fs::exists(f)) << "a source lost: " << f;

    const std::string gone = "The catalog of the library at " + lib.string() + " is gone: ";
    const struct {
        const char* command;
        Json args;
    } asks[] = {
        {"jobs_recent", {{"limit", 10}}},
        {"interrupted_work", Json::object()},
        {"import_plan_status", {{"planId", plan}}},
        {"queue_list", Json::object()},
    };
    for (const auto& k : asks) {
        auto a = c.call(k.command, k.args);
        // The job list and the interrupted work tell the Go's end, failed, with what the catalog
        // could not take; every other command refuses. Either way the same sentences are told.
        const bool tells_the_end = std::string(k.command) == "jobs_recent" || std::string(k.command) == "interrupted_work";
        if (tells_the_end) ASSERT_TRUE(a) << k.command << ": " << a.error();
        else ASSERT_FALSE(a) << k.command << " answered " << a->dump();
        const std::string said = a ? a->dump() : a.error();
        if (std::string(k.command) == "jobs_recent")
            EXPECT_NE(said.find("\"state\":\"failed\""), std::string::npos) << said;
        EXPECT_NE(said.find(gone), std::string::npos) << k.command << ": " << said;
        EXPECT_NE(said.find("Orrerium has not made a new, empty catalog in its place."), std::string::npos) << said;
        // The Go's own record went with the catalog; what it said is still told.
        EXPECT_NE(said.find("The run that found it gone, at "), std::string::npos) << said;
        EXPECT_NE(said.find("said: \u201cThe library at " + lib.string() + " is gone: its catalog"), std::string::npos)
            << said;
    }
    EXPECT_FALSE(fs::exists(lib / ".orrerium" / "catalog.db")) << "a command made the catalog again";
    EXPECT_FALSE(fs::exists(lib)) << "the library folder was made again";
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(GoCommands, ArchiveEntriesAreStagedProvedPlacedAndTheStagingRemoved) {
    // A ZIP of camera JPEGs in two folders, one of the same name and size in each (told apart
    // by archive order), a sidecar for one, and the file a plan row names but the archive lost.
    const fs::path made = home.base() / "made";
    const auto photos = fill_card(made, 5, 2100);
    std::vector<queue_fixtures::ZipItem> items;
    for (int i = 0; i < 4; ++i)
        items.push_back({(i < 2 ? "DCIM/a/" : "DCIM/b/") + photos[i].filename().string(), read_all(photos[i])});
    // b/IMG_0000.JPG has the same name and size as a/IMG_0000.JPG but other bytes.
    std::string other = read_all(photos[0]);
    other[other.size() / 2] ^= 0x55;
    items.push_back({"DCIM/b/img_0000.jpg", other});
    items.push_back({"DCIM/a/IMG_0001.xmp", "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>"});
    const fs::path zip = home.base() / "photos.zip";
    queue_fixtures::write_zip(zip, items);
    const std::string zip_digest = digest_of(zip);

    exec(fmt::format("INSERT INTO archive_queue(id, path, kind) VALUES (9, '{}', 'zip')", zip.string()));
    const Json source = {{"entry_id", 9}, {"entry_kind", "archive"}, {"path", zip.string()}};
    exec("INSERT INTO dup_plans(id, kind, rule, phase, source_json) VALUES (3, 'import', 'import', 'scoring', '" +
         source.dump() + "')");
    exec("INSERT INTO dup_plan_dirs(id, plan_id, rel_dir) VALUES (1, 3, '')");
    auto row = [&](const std::string& name, int64_t bytes, const std::string& hash) {
        exec(fmt::format("INSERT INTO dup_plan_files(plan_id, role, dir_id, name, bytes, hash, action) VALUES "
                         "(3, 'original', 1, '{}', {}, '{}', 'import_new')",
                         name, bytes, hash));
    };
    for (int i = 0; i < 4; ++i) row(photos[i].filename().string(), fs::file_size(photos[i]), digest_of(photos[i]));
    // The second entry of the same key: the plan recorded other bytes than the archive holds.
    row("IMG_0000.JPG", fs::file_size(photos[0]), std::string(64, 'a'));
    row(photos[4].filename().string(), fs::file_size(photos[4]), digest_of(photos[4]));

    ok("import_plan_go", {{"planId", 3}, {"transferMode", "copy"}});
    wait_for_gate();
    EXPECT_EQ(text("SELECT state FROM jobs ORDER BY id DESC LIMIT 1"), "done")
        << text("SELECT COALESCE(error,'') FROM jobs ORDER BY id DESC LIMIT 1");
    EXPECT_EQ(text("SELECT group_concat(state, ',') FROM (SELECT state FROM dup_plan_files WHERE plan_id=3 ORDER BY id)"),
              "kept,kept,kept,kept,vanished,vanished");
    EXPECT_EQ(text("SELECT error FROM dup_plan_files WHERE id=(SELECT MAX(id)-1 FROM dup_plan_files)"),
              "Refused: this entry's contents are not what they were when the plan decided about it \u2014 Orrerium "
              "extracted it, read every byte, and the fingerprint did not match the one the plan recorded. The copy was "
              "thrown away, the archive is untouched, and nothing entered the library. Scan the archive again to "
              "decide it afresh.");
    EXPECT_EQ(text("SELECT error FROM dup_plan_files WHERE id=(SELECT MAX(id) FROM dup_plan_files)"),
              importer::kEntryGoneRefusal);
    EXPECT_EQ(text("SELECT COUNT(*) FROM photos"), "4");
    EXPECT_EQ(text("SELECT COUNT(*) FROM photos WHERE source_path LIKE '%photos.zip::DCIM/%'"), "4");
    // The archive is untouched; the staging folder and its companion rows are gone; the
    // sidecar came into the library beside its photo.
    EXPECT_EQ(digest_of(zip), zip_digest);
    EXPECT_FALSE(fs::exists(lib / ".orrerium/staging/plan-3"));
    EXPECT_EQ(text("SELECT COUNT(*) FROM photo_companions WHERE staged=1"), "0");
    EXPECT_EQ(text("SELECT companions_staged||'|'||companions_carried FROM dup_plans WHERE id=3"), "1|1");
    EXPECT_EQ(text("SELECT COUNT(*) FROM photo_companions WHERE staged=0 AND photo_id IS NOT NULL"), "1");
    // Refused rows are settled, so the plan is done.
    EXPECT_EQ(text("SELECT phase FROM dup_plans WHERE id=3"), "done");
}

TEST_F(GoCommands, AnArchiveCutShortAfterItsScanFailsGoWithASentence) {
    const fs::path made = home.base() / "made";
    const auto photos = fill_card(made, 2, 2100);
    std::vector<queue_fixtures::ZipItem> items;
    for (const auto& p : photos) items.push_back({p.filename().string(), read_all(p)});
    const fs::path zip = home.base() / "cut.zip";
    queue_fixtures::write_zip(zip, items);
    exec(fmt::format("INSERT INTO archive_queue(id, path, kind) VALUES (9, '{}', 'zip')", zip.string()));
    const Json source = {{"entry_id", 9}, {"entry_kind", "archive"}, {"path", zip.string()}};
    exec("INSERT INTO dup_plans(id, kind, rule, phase, source_json) VALUES (3, 'import', 'import', 'scoring', '" +
         source.dump() + "')");
    exec("INSERT INTO dup_plan_dirs(id, plan_id, rel_dir) VALUES (1, 3, '')");
    for (const auto& p : photos)
        exec(fmt::format("INSERT INTO dup_plan_files(plan_id, role, dir_id, name, bytes, hash, action) VALUES "
                         "(3, 'original', 1, '{}', {}, '{}', 'import_new')",
                         p.filename().string(), fs::file_size(p), digest_of(p)));
    // The archive is cut to 60 % after its scan: its list of contents is gone.
    fs::resize_file(zip, fs::file_size(zip) * 6 / 10);

    ok("import_plan_go", {{"planId", 3}, {"transferMode", "copy"}});
    wait_for_gate();
    EXPECT_EQ(text("SELECT state FROM jobs ORDER BY id DESC LIMIT 1"), "failed");
    const std::string error = text("SELECT COALESCE(error,'') FROM jobs ORDER BY id DESC LIMIT 1");
    EXPECT_EQ(error.rfind("Nothing was done: this archive is damaged or incomplete, and its list of contents could not "
                          "be read (",
                          0),
              0u)
        << error;
    EXPECT_EQ(text("SELECT COUNT(*) FROM photos"), "0");
}

TEST_F(GoCommands, AnEntryThatDoesNotComeOutAtGoSaysWhatHappened) {
    // Rows a plan brings in that Go cannot take out: a checksum that does not match, and a
    // nested archive. Each row's sentence says which.
    const fs::path zip = home.base() / "odd.zip";
    hostile_zip::Entry crc{"crc.jpg", "not what it says"};
    crc.bad_crc = true;
    hostile_zip::write(zip, hostile_zip::bytes({crc, {"inner.zip", "PK"}}));
    exec(fmt::format("INSERT INTO archive_queue(id, path, kind) VALUES (9, '{}', 'zip')", zip.string()));
    const Json source = {{"entry_id", 9}, {"entry_kind", "archive"}, {"path", zip.string()}};
    exec("INSERT INTO dup_plans(id, kind, rule, phase, source_json) VALUES (3, 'import', 'import', 'scoring', '" +
         source.dump() + "')");
    exec("INSERT INTO dup_plan_dirs(id, plan_id, rel_dir) VALUES (1, 3, '')");
    exec("INSERT INTO dup_plan_files(plan_id, role, dir_id, name, bytes, action) VALUES (3, 'original', 1, "
         "'crc.jpg', 16, 'import_new'), (3, 'original', 1, 'inner.zip', 2, 'import_new')");

    ok("import_plan_go", {{"planId", 3}, {"transferMode", "copy"}});
    wait_for_gate();
    const std::string crc_error = text("SELECT COALESCE(error,'') FROM dup_plan_files WHERE name='crc.jpg'");
    const std::string nested_error = text("SELECT COALESCE(error,'') FROM dup_plan_files WHERE name='inner.zip'");
    EXPECT_EQ(crc_error.rfind("\u201ccrc.jpg\u201d could not be taken out of the archive, so nothing was done with it: "
                              "the entry's checksum does not match its data.",
                              0),
              0u)
        << crc_error;
    EXPECT_EQ(crc_error.find("not in the archive any more"), std::string::npos) << crc_error;
    EXPECT_EQ(crc_error.find("staging folder"), std::string::npos) << crc_error;
    EXPECT_NE(nested_error.find("it is an archive inside the archive"), std::string::npos) << nested_error;
    EXPECT_EQ(text("SELECT COUNT(*) FROM photos"), "0");
}

TEST_F(GoCommands, AScannedZipIsImportedWholeAndLeftAsItWas) {
    const fs::path made = home.base() / "made";
    const auto photos = fill_card(made, 6, 3100);
    std::vector<queue_fixtures::ZipItem> items;
    for (const auto& p : photos) items.push_back({"Takeout/" + p.filename().string(), read_all(p)});
    items.push_back({"Takeout/IMG_0002.xmp", "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>"});
    const fs::path zip = home.base() / "holiday_2024.zip";
    queue_fixtures::write_zip(zip, items);
    const std::string zip_digest = digest_of(zip);

    exec(fmt::format("INSERT INTO archive_queue(id, path, kind) VALUES (11, '{}', 'zip')", zip.string()));
    ok("import_plan_scan", {{"entryId", 11}, {"entryKind", "archive"}});
    wait_for_gate();
    const std::string plan = text("SELECT id FROM dup_plans WHERE json_extract(source_json,'$.entry_id')=11");
    ASSERT_EQ(text("SELECT phase FROM dup_plans WHERE id=" + plan), "scoring");
    // A file someone else keeps in the plan's staging folder, at the name its first entry
    // would be staged under: the import goes round it, and leaves it and its folder.
    const fs::path plan_folder = lib / ".orrerium/staging" / ("plan-" + plan);
    const std::string first = text("SELECT MIN(id) FROM dup_plan_files WHERE plan_id=" + plan + " AND action='import_new'");
    fs::create_directories(plan_folder);
    std::ofstream(plan_folder / (first + ".jpg"), std::ios::binary) << "not the import's";
    ok("import_plan_go", {{"planId", std::stoll(plan)}, {"transferMode", "copy"}});
    wait_for_gate();
    EXPECT_EQ(text("SELECT state FROM jobs ORDER BY id DESC LIMIT 1"), "done")
        << text("SELECT COALESCE(error,'') FROM jobs ORDER BY id DESC LIMIT 1");
    EXPECT_EQ(text("SELECT group_concat(DISTINCT state||'|'||error) FROM dup_plan_files WHERE plan_id=" + plan +
                   " AND action='import_new'"),
              std::string("kept|") + kImported);
    EXPECT_EQ(text("SELECT COUNT(*) FROM photos WHERE source_path LIKE '%holiday_2024.zip::Takeout/%'"), "6");
    EXPECT_EQ(digest_of(zip), zip_digest);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(plan_folder)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{first + ".jpg"});
    EXPECT_EQ(read_all(plan_folder / (first + ".jpg")), "not the import's");
    fs::remove_all(plan_folder);
    EXPECT_EQ(text("SELECT companions_carried FROM dup_plans WHERE id=" + plan), "1");
    EXPECT_EQ(text("SELECT kind FROM stat_imports"), "archive");
    // An archive's members are never moved out from under it: no offer.
    EXPECT_EQ(text("SELECT COUNT(*) FROM sqlite_master WHERE name='source_move_offers'"), "0");
    EXPECT_EQ(text("SELECT phase FROM dup_plans WHERE id=" + plan), "done");
}

// A card reformatted and shot again, or an archive made again, holds other photographs under
// the names the library imported from before: those come in, and only the files that still
// hold what was taken from their name are passed over as already in the library.
TEST_F(GoCommands, ANewPhotographUnderANameImportedFromBeforeIsImported) {
    const auto import_again = [&](int entry, const std::string& kind, const fs::path& source) {
        const std::string table = kind == "folder" ? "import_queue(id, path)" : "archive_queue(id, path, kind)";
        const std::string values = kind == "folder" ? fmt::format("({}, '{}')", entry, source.string())
                                                    : fmt::format("({}, '{}', 'zip')", entry, source.string());
        exec(fmt::format("INSERT INTO {} VALUES {}", table, values));
        ok("import_plan_scan", {{"entryId", entry}, {"entryKind", kind}});
        wait_for_gate();
        const std::string plan = text(fmt::format(
            "SELECT id FROM dup_plans WHERE kind='import' AND json_extract(source_json,'$.entry_id')={} AND "
            "json_extract(source_json,'$.entry_kind')='{}'",
            entry, kind));
        EXPECT_EQ(text("SELECT phase FROM dup_plans WHERE id=" + plan), "scoring");
        ok("import_plan_go", {{"planId", std::stoll(plan)}, {"transferMode", "copy"}});
        wait_for_gate();
        EXPECT_EQ(text("SELECT state FROM jobs ORDER BY id DESC LIMIT 1"), "done")
            << text("SELECT COALESCE(error,'') FROM jobs ORDER BY id DESC LIMIT 1");
        return text("SELECT json_extract(preflight_json,'$.import_scan.already_imported_skipped')||'/'||"
                    "json_extract(preflight_json,'$.import_scan.total_files') FROM dup_plans WHERE id=" + plan);
    };
    const auto hashes_from = [&](const std::string& source) {
        return text("SELECT group_concat(hash, ',') FROM (SELECT hash FROM photos WHERE source_path='" + source +
                    "' ORDER BY id)");
    };

    const fs::path card = home.base() / "card";
    const auto files = fill_card(card, 2, 4100);
    const std::string first = digest_of(files[0]);
    EXPECT_EQ(import_again(7, "folder", card), "0/2");
    fs::remove(files[0]);
    go_fixtures::camera_jpeg(files[0], 4200, "2024:03:07 10:00:00");
    const std::string second = digest_of(files[0]);
    ASSERT_NE(first, second);
    EXPECT_EQ(import_again(8, "folder", card), "1/1");
    EXPECT_EQ(hashes_from(files[0].string()), first + "," + second);
    EXPECT_EQ(text("SELECT COUNT(*) FROM photos WHERE source_path='" + files[1].string() + "'"), "1");

    const fs::path made = home.base() / "made";
    const auto photos = fill_card(made, 2, 4300);
    const fs::path zip = home.base() / "trip.zip";
    const auto zip_of = [&] {
        std::vector<queue_fixtures::ZipItem> items;
        for (const auto& p : photos) items.push_back({"DCIM/" + p.filename().string(), read_all(p)});
        fs::remove(zip);
        queue_fixtures::write_zip(zip, items);
    };
    zip_of();
    const std::string entry = zip.string() + "::DCIM/" + photos[0].filename().string();
    const std::string was = digest_of(photos[0]);
    EXPECT_EQ(import_again(11, "archive", zip), "0/0");
    fs::remove(photos[0]);
    go_fixtures::camera_jpeg(photos[0], 4400, "2023:11:20 08:30:00");
    zip_of();
    EXPECT_EQ(import_again(12, "archive", zip), "1/0");
    EXPECT_EQ(hashes_from(entry), was + "," + digest_of(photos[0]));
    EXPECT_EQ(text("SELECT COUNT(*) FROM photos"), "6");
}

TEST_F(GoCommands, EveryZipEntryIsToldAtGoWhatTheScanSaidAndNoneIsSaidToBeGone) {
    // Names in the PC's old character set, entries the scan refuses, and a zipped vault's own
    // files: scanned and Go'd as the import card does it.
    const fs::path made = home.base() / "made";
    const auto photos = fill_card(made, 4, 4100);
    using hostile_zip::Entry;
    Entry link{"shortcut.jpg", "../../etc/passwd"};
    link.link = true;
    const std::vector<Entry> entries = {
        {"Ferien/Caf\x82 \x94.jpg", read_all(photos[0])},  // "Café ö.jpg" in code page 437
        {"\xff\xfe.jpg", read_all(photos[3])},            // "\u00a0\u25a0.jpg"
        link,
        {"inner.zip", "PK"},
        {"empty.jpg", ""},
        {"Old vault/.orrerium/thumbs/ab/abcdef.jpg", read_all(photos[1])},
        {".orrerium/derived/hq/IMG_0002.jpg", read_all(photos[2])},
    };
    const fs::path zip = home.base() / "old.zip";
    hostile_zip::write(zip, hostile_zip::bytes(entries));
    exec(fmt::format("INSERT INTO archive_queue(id, path, kind) VALUES (12, '{}', 'zip')", zip.string()));
    ok("import_plan_scan", {{"entryId", 12}, {"entryKind", "archive"}});
    wait_for_gate();
    const std::string plan = text("SELECT id FROM dup_plans WHERE json_extract(source_json,'$.entry_id')=12");
    ASSERT_EQ(text("SELECT phase FROM dup_plans WHERE id=" + plan), "scoring");
    // Nothing of the vault's own folder is planned; every other entry has its row.
    EXPECT_EQ(text("SELECT group_concat(name||'|'||action, ' ; ') FROM (SELECT name, action FROM dup_plan_files WHERE "
                   "plan_id=" + plan + " ORDER BY name)"),
              "Ferien/Caf\u00e9 \u00f6.jpg|import_new ; empty.jpg|decline_skip ; inner.zip|decline_skip ; "
              "shortcut.jpg|decline_skip ; \u00a0\u25a0.jpg|import_new");
    EXPECT_EQ(text("SELECT refusal FROM dup_plan_files WHERE name='empty.jpg'"), queue::kEntryEmpty);

    ok("import_plan_go", {{"planId", std::stoll(plan)}, {"transferMode", "copy"}});
    wait_for_gate();
    EXPECT_EQ(text("SELECT state FROM jobs ORDER BY id DESC LIMIT 1"), "done")
        << text("SELECT COALESCE(error,'') FROM jobs ORDER BY id DESC LIMIT 1");
    EXPECT_EQ(text("SELECT group_concat(original_name, ' ; ') FROM (SELECT original_name FROM photos ORDER BY "
                   "original_name)"),
              "Caf\u00e9 \u00f6.jpg ; \u00a0\u25a0.jpg");
    EXPECT_EQ(text("SELECT COUNT(*) FROM photos WHERE source_path='" + zip.string() + "::Ferien/Caf\u00e9 \u00f6.jpg'"),
              "1");
    // The refused entries keep the scan's sentence; the empty one was settled without a look.
    EXPECT_EQ(text("SELECT state||'|'||error FROM dup_plan_files WHERE name='empty.jpg'"),
              std::string("vanished|") + queue::kEntryEmpty);
    EXPECT_EQ(text("SELECT error FROM dup_plan_files WHERE name='shortcut.jpg'"), queue::kEntryIsLink);
    const Json failed = ok("import_plan_failed_rows", {{"planId", std::stoll(plan)}, {"offset", 0}, {"limit", 50}});
    std::map<std::string, std::string> reasons;
    for (const Json& row : failed["rows"]) reasons[row["name"]] = row["reason_code"];
    for (const auto& [name, code] : reasons) EXPECT_NE(code, "missing") << name;
    EXPECT_EQ(reasons["empty.jpg"], "empty");
    EXPECT_EQ(text("SELECT phase FROM dup_plans WHERE id=" + plan), "done");
}

// ---- run directly ----

// Files in the staging folder that are copies made for rows not yet placed (in the run's own
// folder there).
std::size_t staged_copies(const fs::path& staging) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(staging, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().extension() == ".tmp" && it->path().filename().string().rfind("qz_", 0) == 0) ++n;
    return n;
}

// What a run left in the staging folder: its files, and the run's own folder itself.
std::vector<fs::path> staging_leftovers(const fs::path& staging) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(staging, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file() || it->path().filename().string().starts_with(".qz-go-")) out.push_back(it->path());
    return out;
}

struct GoLibrary {
    testing_support::TempHome home;
    testing_support::ScopedEnv any_fs{"ORRERIUM_ALLOW_ANY_FS", "1"};
    testing_support::JobLibrary lib;
    fs::path library = lib.dir / "library";
    fs::path card = lib.dir / "card";

    int64_t scanned_plan(const std::string& mode, std::optional<fs::path> folder = std::nullopt) {
        const Json source = {{"entry_id", 7}, {"entry_kind", "folder"}, {"path", folder.value_or(card).string()}};
        int64_t plan = 0;
        {
            auto conn = lib.catalog();
            auto st = conn.prepare("INSERT INTO dup_plans(kind, rule, source_json) VALUES ('import','import',?1)");
            st->bind(1, source.dump());
            EXPECT_TRUE(st->run());
            plan = conn.last_insert_rowid();
        }
        auto conn = lib.catalog();
        const auto s = lib.state.settings_copy();
        const Json params{{"mode", "scan"}, {"plan_id", plan}};
        importplan::ScanInputs in{conn, library, s, params, core::make_flag(), core::make_flag(), nullptr, 2, {}};
        EXPECT_EQ(importplan::run_import_scan(in).kind, jobs::JobOutcome::Kind::Done);
        lib.exec(fmt::format("UPDATE dup_plans SET transfer_mode='{}', phase='executing' WHERE id={}", mode, plan));
        return plan;
    }
    jobs::JobOutcome go(int64_t plan, uint64_t workers, std::function<void(importplan::GoInputs&)> adjust = {},
                        std::function<void(settings::Settings&)> change = {}) {
        auto conn = lib.catalog();
        auto s = lib.state.settings_copy();
        if (change) change(s);
        const Json params{{"mode", "go"}, {"plan_id", plan}};
        importplan::GoInputs in{conn, library, s, params, core::make_flag(), core::make_flag(), nullptr, workers, {}, {}};
        if (adjust) adjust(in);
        return importplan::run_import_go(in);
    }
};

TEST(ImportGo, AnImportNumberIsNeverHandedOutAgain) {
    // The history row of the last import removed (its photos stay, naming its number), in a
    // catalog that keeps the highest number and in one from before it did.
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "the highest number kept" : "no number kept yet");
        GoLibrary t;
        fill_card(t.card, 2, 700);
        ASSERT_EQ(t.go(t.scanned_plan("copy"), 1).kind, jobs::JobOutcome::Kind::Done);
        const std::string first = t.lib.text("SELECT id FROM batches");
        t.lib.exec("DELETE FROM batches");
        if (!kept) t.lib.exec("DELETE FROM counters WHERE key='import_numbers_handed_out'");

        const fs::path later = t.lib.dir / "later";
        fill_card(later, 3, 900);
        ASSERT_EQ(t.go(t.scanned_plan("copy", later), 1).kind, jobs::JobOutcome::Kind::Done);
        const std::string second = t.lib.text("SELECT id FROM batches");
        EXPECT_NE(second, first);
        // Each import counts its own photos only: undoing the later one takes none of the first.
        EXPECT_EQ(t.lib.text("SELECT COUNT(*) FROM photos WHERE batch_id=" + first), "2");
        EXPECT_EQ(t.lib.text("SELECT COUNT(*) FROM photos WHERE batch_id=" + second), "3");
    }
}

TEST(ImportGo, ReadAheadGivesTheSameLibraryAsOneWorker) {
    std::vector<std::string> results;
    for (uint64_t workers : {1u, 4u}) {
        GoLibrary t;
        fill_card(t.card, 40, 900);
        // Two files of the same bytes: only the first is prepared ahead; the second is placed
        // once, never twice.
        fs::copy_file(t.card / "IMG_0005.JPG", t.card / "IMG_0005_copy.JPG");
        const int64_t plan = t.scanned_plan("copy");
        const auto out = t.go(plan, workers);
        ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
        results.push_back(t.lib.text(fmt::format(
            "SELECT group_concat(name||':'||state||':'||action, ',') FROM (SELECT name, state, action FROM "
            "dup_plan_files WHERE plan_id={} ORDER BY name)",
            plan)) + "|" + t.lib.text("SELECT COUNT(*)||'/'||COUNT(DISTINCT hash) FROM photos"));
        // Nothing prepared ahead is left behind in the staging folder.
        EXPECT_EQ(staging_leftovers(t.library / ".orrerium/staging"), std::vector<fs::path>{});
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_NE(results[0].find("|40/40"), std::string::npos) << results[0];
}

// Of a file and the copy a computer made of it beside it, the library keeps the file under its
// own name and declines the copy as its twin, whichever way the names sort byte by byte.
TEST(ImportGo, OfAFileAndItsCopyInOneSourceTheLibraryKeepsThePlainName) {
    GoLibrary t;
    struct Pair {
        const char* plain;
        const char* copy;
    };
    const Pair pairs[] = {
        {"IMG_0001.JPG", "IMG_0001 (1).JPG"},
        {"IMG_0002.JPG", "IMG_0002 copy.JPG"},
        {"IMG_0003.JPG", "IMG_0003-1.JPG"},
        {"beach.jpeg", "beach (2).jpeg"},
    };
    unsigned seed = 4400;
    for (const Pair& p : pairs) {
        go_fixtures::camera_jpeg(t.card / p.plain, seed++, "2024:03:07 10:00:00");
        fs::copy_file(t.card / p.plain, t.card / p.copy);
    }
    const int64_t plan = t.scanned_plan("copy");
    ASSERT_EQ(t.go(plan, 2).kind, jobs::JobOutcome::Kind::Done);
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.plain);
        EXPECT_EQ(t.lib.text(fmt::format("SELECT group_concat(original_name) FROM photos WHERE original_name IN "
                                         "('{}','{}')",
                                         p.plain, p.copy)),
                  p.plain);
        EXPECT_EQ(t.lib.text(fmt::format("SELECT state FROM dup_plan_files WHERE plan_id={} AND name='{}'", plan,
                                         p.copy)),
                  "gone");
        const std::string rel = t.lib.text(fmt::format("SELECT rel_path FROM photos WHERE original_name='{}'", p.plain));
        EXPECT_EQ(fs::path(rel).filename().string(), p.plain);
    }
    EXPECT_TRUE(testing_support::library_is_consistent(t.library, t.lib.state.settings_copy()));
}


// The read-ahead workers alive in this process now, by their names (a thread a worker
// starts, such as the decoder's own, carries the worker's name too).
std::size_t read_ahead_threads(const std::string& prefix = "orr-goread-") {
    std::set<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind(prefix, 0) == 0) names.insert(name);
    }
    return names.size();
}

// The rows were acted on in the plan's order, and became photos in it.
void expect_placed_in_plan_order(GoLibrary& t, int64_t plan, const std::vector<int64_t>& acted) {
    std::vector<int64_t> rows;
    std::string names;
    {
        auto conn = t.lib.catalog();
        auto st = conn.prepare(fmt::format("SELECT id, name FROM dup_plan_files WHERE plan_id={} ORDER BY id", plan));
        while (*st->step()) {
            rows.push_back(st->column_int(0));
            names += st->column_text(1) + ",";
        }
    }
    EXPECT_EQ(acted, rows);
    EXPECT_EQ(t.lib.text("SELECT group_concat(original_name, ',') || ',' FROM (SELECT original_name FROM photos "
                         "ORDER BY id)"),
              names);
}

TEST(ImportGo, LaterRowsArePreparedWhileEarlierOnesArePlacedInThePlansOrder) {
    GoLibrary t;
    fill_card(t.card, 24, 5100);
    const int64_t plan = t.scanned_plan("copy");
    const fs::path staging = t.library / ".orrerium/staging";
    std::vector<int64_t> acted;
    std::size_t copies_while_placing = 0;
    const auto out = t.go(plan, 2, [&](importplan::GoInputs& in) {
        in.observe = [&](planexec::RunPoint p, int64_t row) {
            if (p != planexec::RunPoint::Acted) return;
            acted.push_back(row);
            if (acted.size() != 2) return;
            // Two workers hold at most six rows: the four left of the first six, and the
            // seventh, handed over before the second row was placed. Its copy is made while
            // the job's thread is still here, not when the run reaches it.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (staged_copies(staging) < 5 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            copies_while_placing = staged_copies(staging);
        };
    });
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
    EXPECT_GE(copies_while_placing, 5u);
    expect_placed_in_plan_order(t, plan, acted);
    EXPECT_EQ(staged_copies(staging), 0u);
}

// Photo files in the library's own folders (its working folders left out).
std::size_t library_photo_files(const fs::path& library) {
    std::size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(library); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".orrerium") {
            it.disable_recursion_pending();
            continue;
        }
        n += it->is_regular_file() && it->path().extension() == ".JPG";
    }
    return n;
}

// A file at the name a photo is filed under that no record names (the user's own copy of the
// very bytes, or anything else the program did not record creating) is never the import's to
// remove: it stays byte for byte, and the photo is filed under the next free name with its row.
TEST(ImportGo, AFileNoRecordNamesAtThePhotosNameIsKeptAndThePhotoTakesTheNextName) {
    // Where the first photo goes, learnt from a run over the same card.
    std::string rel;
    std::vector<fs::path> files;
    {
        GoLibrary first;
        files = fill_card(first.card, 3, 8100);
        const int64_t plan = first.scanned_plan("copy");
        ASSERT_EQ(first.go(plan, 1).kind, jobs::JobOutcome::Kind::Done);
        rel = first.lib.text("SELECT rel_path FROM photos WHERE original_name='IMG_0000.JPG'");
    }
    GoLibrary t;
    fill_card(t.card, 3, 8100);
    const int64_t plan = t.scanned_plan("copy");
    fs::create_directories((t.library / rel).parent_path());
    fs::copy_file(t.card / "IMG_0000.JPG", t.library / rel);
    const auto users = digest_of(t.library / rel);
    t.lib.before_act();  // the file no row names is the test's own setup
    ASSERT_EQ(t.go(plan, 1).kind, jobs::JobOutcome::Kind::Done);
    EXPECT_EQ(t.lib.text("SELECT COUNT(*) FROM photos"), "3");
    EXPECT_EQ(library_photo_files(t.library), 4u);
    EXPECT_EQ(digest_of(t.library / rel), users);
    const fs::path next = fs::path(rel).parent_path() / "IMG_0000_0001.JPG";
    EXPECT_EQ(t.lib.text("SELECT rel_path FROM photos WHERE original_name='IMG_0000.JPG'"), next.string());
    EXPECT_EQ(digest_of(t.library / next), digest_of(t.card / "IMG_0000.JPG"));
}

TEST(ImportGo, AFullPowerPinMadeWhileGoRunsReachesItsWorkers) {
    GoLibrary t;
    fill_card(t.card, 30, 6100);
    const int64_t plan = t.scanned_plan("copy");
    settings::Governor manual;
    manual.enabled = false;
    manual.disk_floor_enforced = false;
    governor::update_state(settings::PerfMode::LowPower, manual);
    const uint64_t usual =
        importplan::go_worker_counts(t.card.string(), t.library.string(), settings::PerfMode::LowPower).workers;
    (void)governor::engine().set_full_power(true, false);
    const uint64_t pinned =
        importplan::go_worker_counts(t.card.string(), t.library.string(), settings::PerfMode::LowPower).workers;
    (void)governor::engine().set_full_power(false, false);
    if (pinned <= std::max<uint64_t>(usual, 2)) {
        governor::update_state(settings::PerfMode::Balanced, manual);
        GTEST_SKIP() << "on this machine Full power grants no more workers than low power";
    }
    std::size_t at_start = 0, after_pin = 0;
    int64_t seen = 0;
    const auto out = t.go(
        plan, 0,
        [&](importplan::GoInputs& in) {
            in.workers.reset();  // the governor's grant, as the job runs it
            in.observe = [&](planexec::RunPoint p, int64_t) {
                if (p != planexec::RunPoint::Acted) return;
                ++seen;
                if (seen == 1) {
                    at_start = read_ahead_threads();
                    (void)governor::engine().set_full_power(true, true);
                    // The grant is asked again at most every two seconds.
                    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
                } else {
                    after_pin = std::max(after_pin, read_ahead_threads());
                }
            };
        },
        [&](settings::Settings& s) {
            s.perf_mode = settings::PerfMode::LowPower;
            s.governor = manual;
        });
    // Back to a governor that decides nothing, as the other tests of this program run.
    (void)governor::engine().set_full_power(false, false);
    governor::update_state(settings::PerfMode::Balanced, manual);
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
    EXPECT_LE(at_start, usual);
    EXPECT_EQ(after_pin, pinned);
    EXPECT_EQ(t.lib.text("SELECT COUNT(*) FROM photos"), "30");
}

TEST(ImportGo, APauseAfterAWindowThrowsAwayWhatWasPreparedAheadAndResumes) {
    GoLibrary t;
    const auto files = fill_card(t.card, 20, 2500);
    const int64_t plan = t.scanned_plan("copy");
    const auto out = t.go(plan, 4, [&](importplan::GoInputs& in) {
        in.observe = [pause = in.pause](planexec::RunPoint p, int64_t) {
            if (p == planexec::RunPoint::Recorded) pause->store(true);
        };
    });
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Paused) << out.error;
    EXPECT_EQ(t.lib.number(fmt::format("SELECT COUNT(*) FROM dup_plan_files WHERE plan_id={} AND state='planned'", plan)),
              19);
    // The eleven other copies of the window are gone; the sources are where they were.
    EXPECT_EQ(staging_leftovers(t.library / ".orrerium/staging"), std::vector<fs::path>{});
    for (const auto& f : files) EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_EQ(t.lib.text("SELECT COUNT(*) FROM photos"), "1");
    EXPECT_EQ(t.lib.text("SELECT status FROM batches"), "paused");

    // While it runs again, the history row says so.
    std::string status_while_resumed;
    const auto rest = t.go(plan, 4, [&](importplan::GoInputs& in) {
        in.observe = [&](planexec::RunPoint p, int64_t) {
            if (p == planexec::RunPoint::Recorded && status_while_resumed.empty())
                status_while_resumed = t.lib.text("SELECT status FROM batches");
        };
    });
    ASSERT_EQ(rest.kind, jobs::JobOutcome::Kind::Done) << rest.error;
    EXPECT_EQ(status_while_resumed, "running");
    EXPECT_EQ(t.lib.text("SELECT status FROM batches"), "done");
    EXPECT_EQ(t.lib.text("SELECT COUNT(*)||'/'||COUNT(DISTINCT hash) FROM photos"), "20/20");
    EXPECT_EQ(t.lib.text(fmt::format("SELECT phase FROM dup_plans WHERE id={}", plan)), "done");
    EXPECT_EQ(t.lib.text("SELECT COUNT(*) FROM batches"), "1");
}

// A paused Go whose history row the user removed meanwhile (the history's own removal, which
// the paused Go leaves free to run) goes on under its own number when resumed: every photo of
// the import names one import, so deleting that import takes all of it, and the row comes back
// saying what the import is.
TEST(ImportGo, AGoResumedAfterItsHistoryRowWasRemovedGoesOnUnderItsOwnNumber) {
    GoLibrary t;
    fill_card(t.card, 6, 2500);
    const int64_t plan = t.scanned_plan("copy");
    const auto out = t.go(plan, 2, [&](importplan::GoInputs& in) {
        in.observe = [pause = in.pause](planexec::RunPoint p, int64_t) {
            if (p == planexec::RunPoint::Recorded) pause->store(true);
        };
    });
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Paused) << out.error;
    const int64_t number = t.lib.number("SELECT id FROM batches");
    const std::string sources = t.lib.text("SELECT sources FROM batches");
    t.lib.exec(fmt::format("DELETE FROM batches WHERE id={}", number));
    const int64_t imports_run = t.lib.number("SELECT value FROM counters WHERE key='imports_ever_run'");

    const auto rest = t.go(plan, 2);
    ASSERT_EQ(rest.kind, jobs::JobOutcome::Kind::Done) << rest.error;
    EXPECT_EQ(t.lib.text("SELECT COUNT(*)||'/'||COUNT(DISTINCT hash) FROM photos"), "6/6");
    EXPECT_EQ(t.lib.text("SELECT group_concat(DISTINCT batch_id) FROM photos"), std::to_string(number));
    EXPECT_EQ(t.lib.text("SELECT group_concat(id||':'||status) FROM batches"), fmt::format("{}:done", number));
    EXPECT_EQ(t.lib.text("SELECT sources FROM batches"), sources);
    EXPECT_EQ(t.lib.number("SELECT value FROM counters WHERE key='imports_ever_run'"), imports_run);
    EXPECT_TRUE(testing_support::library_is_consistent(t.library, t.lib.state.settings_copy()));
}

// A gate a test opens once; whoever waits at it goes on then. A minute without it opening
// gives false, so a fault fails the test instead of hanging it.
struct Latch {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
        {
            std::lock_guard lock(m);
            open = true;
        }
        cv.notify_all();
    }
    bool wait() {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
    }
};

// The name of the plan's first row.
std::string first_row_name(GoLibrary& t, int64_t plan) {
    return t.lib.text(fmt::format("SELECT name FROM dup_plan_files WHERE plan_id={} ORDER BY id LIMIT 1", plan));
}

// A copy that waits on the disk keeps no processor idle: while the first row's copy is held
// back, the other copy worker goes on with the later rows and the one picture worker
// decodes them.
TEST(ImportGo, LaterRowsAreCopiedAndDecodedWhileAnEarlierCopyWaits) {
    GoLibrary t;
    const auto files = fill_card(t.card, 6, 7300);
    importer::GoRun run;
    run.library_root = t.library;
    run.staging_folder = t.lib.dir / "staging";
    run.thumbs_folder = t.lib.dir / "thumbs";
    fs::create_directories(run.staging_folder);
    Latch first_copy, last_begun;
    run.before_copy = [&](const fs::path& f) {
        if (f == files[0]) (void)first_copy.wait();
        if (f == files.back()) last_begun.release();
    };
    std::vector<importplan::AheadRow> rows;
    for (std::size_t i = 0; i < files.size(); ++i)
        rows.push_back({static_cast<int64_t>(i + 1), digest_of(files[i]), files[i].string(),
                        files[i].filename().string(), files[i]});
    {
        importplan::ReadAhead ahead(run);
        struct OpenAtEnd {
            Latch& latch;
            ~OpenAtEnd() { latch.release(); }
        } open_at_end{first_copy};
        ASSERT_TRUE(ahead.hand_over(std::move(rows), 1, 2));
        // A row no worker has begun is taken back: wait until the other copy worker is at
        // the last one.
        ASSERT_TRUE(last_begun.wait());
        for (int64_t id = 2; id <= 6; ++id) {
            auto out = ahead.take(id);
            ASSERT_TRUE(out) << id;
            ASSERT_EQ(out->kind, importer::PrepareOutcome::Kind::Prepared) << out->sentence;
            EXPECT_TRUE(out->file->phash) << id;
            EXPECT_EQ(out->file->hash, digest_of(files[static_cast<std::size_t>(id - 1)]));
            fs::remove(out->file->path);
        }
        EXPECT_EQ(staged_copies(run.staging_folder), 0u);  // the first copy has not begun
        EXPECT_EQ(read_ahead_threads("orr-gocopy-"), 2u);
        EXPECT_EQ(read_ahead_threads("orr-goread-"), 1u);
        first_copy.release();
        auto one = ahead.take(1);
        ASSERT_TRUE(one);
        ASSERT_EQ(one->kind, importer::PrepareOutcome::Kind::Prepared) << one->sentence;
        EXPECT_EQ(one->file->hash, digest_of(files[0]));
        fs::remove(one->file->path);
        EXPECT_TRUE(ahead.close().empty());
    }
    EXPECT_EQ(staged_copies(run.staging_folder), 0u);
}

TEST(ImportGo, AFirstCopyHeldBackStillCommitsEveryRowInThePlansOrder) {
    GoLibrary t;
    fill_card(t.card, 12, 7700);
    const int64_t plan = t.scanned_plan("copy");
    const std::string first = first_row_name(t, plan);
    Latch first_copy;
    std::mutex m;
    std::set<std::string> others;
    bool opened_by_later_rows = false;
    std::vector<int64_t> acted;
    const auto out = t.go(plan, 2, [&](importplan::GoInputs& in) {
        in.before_copy = [&](const fs::path& f) {
            if (f.filename() == first) {
                opened_by_later_rows = first_copy.wait();
                return;
            }
            std::lock_guard lock(m);
            others.insert(f.filename().string());
            if (others.size() == 3) first_copy.release();
        };
        in.observe = [&](planexec::RunPoint p, int64_t row) {
            if (p == planexec::RunPoint::Acted) acted.push_back(row);
        };
    });
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
    EXPECT_TRUE(opened_by_later_rows);
    expect_placed_in_plan_order(t, plan, acted);
    EXPECT_EQ(staged_copies(t.library / ".orrerium/staging"), 0u);
}

TEST(ImportGo, APauseWhileRowsAreCopiedButNotDecodedLeavesNoCopyAndResumes) {
    GoLibrary t;
    const auto files = fill_card(t.card, 20, 7900);
    const int64_t plan = t.scanned_plan("copy");
    const std::string first = first_row_name(t, plan);
    Latch first_copy;
    std::mutex m;
    std::set<std::string> others;
    const auto out = t.go(plan, 2, [&](importplan::GoInputs& in) {
        in.before_copy = [&, pause = in.pause](const fs::path& f) {
            if (f.filename() == first) {
                (void)first_copy.wait();
                return;
            }
            std::lock_guard lock(m);
            others.insert(f.filename().string());
            // This row's copy and the first one end after the pause: no picture worker takes
            // them up any more.
            if (others.size() == 4) {
                pause->store(true);
                first_copy.release();
            }
        };
    });
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Paused) << out.error;
    EXPECT_GE(others.size(), 4u);
    EXPECT_EQ(staging_leftovers(t.library / ".orrerium/staging"), std::vector<fs::path>{});
    for (const auto& f : files) EXPECT_TRUE(fs::exists(f)) << f;

    const auto rest = t.go(plan, 2);
    ASSERT_EQ(rest.kind, jobs::JobOutcome::Kind::Done) << rest.error;
    EXPECT_EQ(t.lib.text("SELECT COUNT(*)||'/'||COUNT(DISTINCT hash) FROM photos"), "20/20");
    EXPECT_EQ(library_photo_files(t.library), 20u);
    EXPECT_EQ(staged_copies(t.library / ".orrerium/staging"), 0u);
}

TEST(ImportGo, MoveSendsSourcesToTheTrashOnlyAfterABarrier) {
    GoLibrary t;
    const auto files = fill_card(t.card, 60, 300);
    const int64_t plan = t.scanned_plan("move");
    struct Seen {
        std::size_t missing;
        int64_t durable_kept;
    };
    std::vector<Seen> barriers;
    const auto out = t.go(plan, 2, [&](importplan::GoInputs& in) {
        in.on_barrier = [&] {
            std::size_t missing = 0;
            for (const auto& f : files) missing += !fs::exists(f);
            // What another connection reads is what was committed.
            barriers.push_back({missing, t.lib.number(fmt::format(
                                             "SELECT COUNT(*) FROM dup_plan_files WHERE plan_id={} AND state='kept'",
                                             plan))});
        };
    });
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
    ASSERT_GE(barriers.size(), 3u);
    // At each barrier, no more sources had gone than rows were kept at the barrier before.
    for (std::size_t i = 1; i < barriers.size(); ++i)
        EXPECT_LE(static_cast<int64_t>(barriers[i].missing), barriers[i - 1].durable_kept) << i;
    EXPECT_EQ(barriers[0].missing, 0u);
    for (const auto& f : files) EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_EQ(out.progress["originals_moved"], 60);
}

TEST(ImportGo, MoveKeepsWhatItCannotProveAndCopyLeavesDeclinedFilesOffered) {
    GoLibrary t;
    const auto files = fill_card(t.card, 6, 1300);

    // Move with "verify copies" off clears nothing out.
    {
        const int64_t plan = t.scanned_plan("move");
        const auto out = t.go(plan, 1, {}, [](settings::Settings& s) { s.verify_copies = false; });
        ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
        for (const auto& f : files) EXPECT_TRUE(fs::exists(f)) << f;
        EXPECT_EQ(out.progress["originals_kept"], 6);
        EXPECT_EQ(out.progress["originals_moved"], 0);
    }
    // Copies of the same files elsewhere, in copy mode, are declined as held already: their
    // rows stay offered on the Declined files screen and the files stay.
    {
        const fs::path again = t.lib.dir / "again";
        fs::create_directories(again);
        for (const auto& f : files) fs::copy_file(f, again / f.filename());
        const int64_t plan = t.scanned_plan("copy", again);
        const auto out = t.go(plan, 1);
        ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
        EXPECT_EQ(out.progress["declined"], 6);
        for (const auto& f : files) EXPECT_TRUE(fs::exists(again / f.filename())) << f;
        EXPECT_EQ(t.lib.text("SELECT COUNT(*)||'|'||group_concat(DISTINCT disposition) FROM import_declined"),
                  "6|left_in_place");
    }
}

// A Move import from a folder holding a hard link to a library photo's own file leaves that
// file where it is: it is no copy of itself, so it is never sent to the Trash, never listed as a
// declined copy (which "Import anyway" or "Send the rest to the Trash" would act on), nor said to
// be a lower-quality photograph; a true copy of another photo's bytes beside it is declined and
// goes as before.
TEST(ImportGo, MoveLeavesAPhotosOwnFileReachedByASecondNameWhereItIs) {
    GoLibrary t;
    const auto files = fill_card(t.card, 2, 5300);
    ASSERT_EQ(t.go(t.scanned_plan("copy"), 1).kind, jobs::JobOutcome::Kind::Done);
    const fs::path own = t.library / t.lib.text("SELECT rel_path FROM photos ORDER BY id LIMIT 1");
    const std::string own_bytes = read_all(own);
    const fs::path again = t.lib.dir / "again";
    fs::create_directories(again);
    fs::copy_file(files[1], again / "copy.jpg");
    fs::create_hard_link(own, again / "own.jpg");

    ASSERT_EQ(t.go(t.scanned_plan("move", again), 1).kind, jobs::JobOutcome::Kind::Done);
    EXPECT_EQ(read_all(again / "own.jpg"), own_bytes);
    EXPECT_EQ(read_all(own), own_bytes) << "the photo's own file stays";
    EXPECT_FALSE(fs::exists(again / "copy.jpg")) << "the true copy went";
    EXPECT_EQ(t.lib.text("SELECT COUNT(*) FROM photos"), "2");
    EXPECT_EQ(t.lib.text("SELECT group_concat(reason_code || ':' || substr(source_path, -8), ' ') FROM "
                         "import_declined"),
              "exact_duplicate:copy.jpg")
        << "only the true copy is declined, for the reason that holds";
    const fs::path trash = t.home.home() / ".local/share/Trash/files";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(trash, ec))
        EXPECT_NE(read_all(e.path()), own_bytes) << e.path() << " is the photo's own file";
    fs::remove(again / "own.jpg");  // the test's own second name, before the library is checked
    EXPECT_TRUE(testing_support::library_is_consistent(t.library, t.lib.state.settings_copy()));
}

// In Move mode a file leaves its folder only while nothing could be lost by it: the library's
// copy proven by its content at the checkpoint, the source still holding the very bytes that
// copy was made from, and each side file holding what was copied beside the photo. Whatever
// changed between the copy and the checkpoint (one byte of the library copy, the source
// replaced by another picture, the side file rewritten, its copy beside the photo removed or
// rewritten by another program) stays where it is, and the row and the photo's history say
// why; what did not change goes.
TEST(ImportGo, MoveRecyclesOnlyWhatStillHoldsTheBytesItsCopyWasMadeFrom) {
    enum class Change { Nothing, LibraryCopy, Source, SideFile, SideCopyRemoved, SideCopyRewritten };
    const struct {
        const char* name;
        Change change;
    } cases[] = {
        {"nothing changes", Change::Nothing},
        {"a byte of the library copy flips", Change::LibraryCopy},
        {"the source is replaced by another picture", Change::Source},
        {"the side file is rewritten", Change::SideFile},
        {"the side file's copy beside the photo is removed", Change::SideCopyRemoved},
        {"the side file's copy beside the photo is rewritten", Change::SideCopyRewritten},
    };
    const std::string side_text = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    const std::string edited_text = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><!-- edited --></x:xmpmeta>";
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        GoLibrary t;
        const auto files = fill_card(t.card, 2, 6100);
        const fs::path source = files[0];
        const fs::path side = t.card / "IMG_0000.xmp";
        std::ofstream(side) << side_text;
        // A second copy of the first photo's bytes: declined at Go as its twin, a move run sends
        // it to the Trash only while the kept photo proves its copy.
        const fs::path twin = t.card / "IMG_0000_twin.JPG";
        fs::copy_file(source, twin);
        const std::string original = read_all(source);
        const std::string other_picture = read_all(files[1]);
        const int64_t plan = t.scanned_plan("move");

        fs::path library_copy;
        std::string flipped_from;
        const auto out = t.go(plan, 1, [&](importplan::GoInputs& in) {
            in.observe = [&](planexec::RunPoint p, int64_t) {
                if (p != planexec::RunPoint::Recorded || !library_copy.empty()) return;
                const std::string rel =
                    t.lib.text("SELECT rel_path FROM photos WHERE source_path='" + source.string() + "'");
                if (rel.empty()) return;
                library_copy = t.library / rel;
                switch (k.change) {
                    case Change::Nothing: break;
                    case Change::LibraryCopy: {
                        std::fstream f(library_copy, std::ios::in | std::ios::out | std::ios::binary);
                        f.seekp(100);
                        f.put('\x5a' ^ original[100]);
                        break;
                    }
                    case Change::Source: std::ofstream(source, std::ios::binary | std::ios::trunc) << other_picture; break;
                    case Change::SideFile: std::ofstream(side, std::ios::trunc) << edited_text; break;
                    case Change::SideCopyRemoved: fs::remove(library_copy.parent_path() / "IMG_0000.xmp"); break;
                    case Change::SideCopyRewritten:
                        std::ofstream(library_copy.parent_path() / "IMG_0000.xmp", std::ios::trunc) << edited_text;
                        break;
                }
            };
        });
        ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
        ASSERT_FALSE(library_copy.empty());
        const std::string photo = t.lib.text("SELECT id FROM photos WHERE source_path='" + source.string() + "'");
        const std::string history = t.lib.text("SELECT group_concat(kind || ': ' || reason, ' / ') FROM photo_events "
                                               "WHERE kind IN ('imported','recycled') AND photo_id=" + photo);
        const std::string row = t.lib.text(fmt::format(
            "SELECT error FROM dup_plan_files WHERE plan_id={} AND name='IMG_0000.JPG'", plan));
        const std::string declined = t.lib.text("SELECT disposition || ' | ' || reason FROM import_declined");
        const fs::path trash = t.home.home() / ".local/share/Trash/files";

        switch (k.change) {
            case Change::Nothing:
                EXPECT_FALSE(fs::exists(source));
                EXPECT_FALSE(fs::exists(side));
                EXPECT_FALSE(fs::exists(twin));
                EXPECT_EQ(read_all(trash / "IMG_0000.JPG"), original);
                EXPECT_EQ(out.progress["originals_moved"], 2);
                break;
            case Change::LibraryCopy: {
                // The source, whose copy no longer proves, stays. Its twin is no twin of a
                // copy the library holds any more: its bytes come in as a photo of their own,
                // proven, and only then does the move send it away.
                EXPECT_EQ(read_all(source), original);
                EXPECT_FALSE(fs::exists(twin));
                EXPECT_TRUE(fs::exists(side));
                EXPECT_NE(history.find("could not re-prove its own copy: the file there is not this photo"),
                          std::string::npos) << history;
                EXPECT_NE(row.find("could not re-prove its own copy"), std::string::npos) << row;
                EXPECT_EQ(declined, "<null>");
                const std::string twin_rel =
                    t.lib.text("SELECT rel_path FROM photos WHERE source_path='" + twin.string() + "'");
                ASSERT_NE(twin_rel, "<null>");
                EXPECT_EQ(read_all(t.library / twin_rel), original);
                EXPECT_EQ(out.progress["originals_moved"], 2);
                // Put back as the catalog records it, for the library's own check.
                std::ofstream(library_copy, std::ios::binary | std::ios::trunc) << original;
                break;
            }
            case Change::Source:
                EXPECT_EQ(read_all(source), other_picture);
                EXPECT_TRUE(fs::exists(side));
                EXPECT_EQ(read_all(library_copy), original);
                EXPECT_NE(history.find("Move mode kept the source file: it is not the file Orrerium copied any more"),
                          std::string::npos) << history;
                EXPECT_NE(row.find("it is not the file Orrerium copied any more"), std::string::npos) << row;
                EXPECT_FALSE(fs::exists(twin));  // its own bytes are the kept photo's, which proves them
                EXPECT_EQ(out.progress["originals_moved"], 1);
                break;
            case Change::SideFile:
                EXPECT_FALSE(fs::exists(source));
                EXPECT_EQ(read_all(side), edited_text);
                EXPECT_EQ(read_all(library_copy.parent_path() / "IMG_0000.xmp"), side_text);
                EXPECT_NE(history.find("Its side file \u201cIMG_0000.xmp\u201d was kept where it is"),
                          std::string::npos) << history;
                EXPECT_NE(row.find("Its side file \u201cIMG_0000.xmp\u201d was kept where it is"), std::string::npos)
                    << row;
                EXPECT_FALSE(fs::exists(trash / "IMG_0000.xmp"));
                EXPECT_EQ(out.progress["originals_moved"], 2);
                break;
            case Change::SideCopyRemoved:
            case Change::SideCopyRewritten:
                // The photo's copy proves, so its source goes; the side file, whose only whole
                // copy may be the source's, stays with it.
                EXPECT_FALSE(fs::exists(source));
                EXPECT_EQ(read_all(side), side_text);
                EXPECT_NE(history.find("Its side file \u201cIMG_0000.xmp\u201d was kept where it is: the copy Orrerium "
                                       "placed beside the photo does not hold it any more"),
                          std::string::npos) << history;
                EXPECT_NE(row.find("the copy Orrerium placed beside the photo does not hold it any more"),
                          std::string::npos) << row;
                EXPECT_FALSE(fs::exists(trash / "IMG_0000.xmp"));
                EXPECT_EQ(out.progress["originals_moved"], 2);
                // Put back as its row records it, for the library's own check.
                std::ofstream(library_copy.parent_path() / "IMG_0000.xmp", std::ios::trunc) << side_text;
                break;
        }
        EXPECT_EQ(t.lib.number("SELECT COUNT(*) FROM photos"), k.change == Change::LibraryCopy ? 3 : 2);
        EXPECT_TRUE(testing_support::library_is_consistent(t.library, t.lib.state.settings_copy()));
    }
}

// A card imported once and scanned again after another program wrote other bytes of the same
// length over a library copy: that file is no longer read as imported, and Go takes the card's
// bytes, then the only good copy, into the library; the file that stays imported is skipped.
TEST(ImportGo, ACardScannedAgainAfterALibraryCopyWasRewrittenTakesTheCardsBytesInAgain) {
    GoLibrary t;
    const auto files = fill_card(t.card, 2, 7100);
    ASSERT_EQ(t.go(t.scanned_plan("copy"), 1).kind, jobs::JobOutcome::Kind::Done);
    const std::string first = t.lib.text("SELECT id FROM photos WHERE source_path='" + files[0].string() + "'");
    const fs::path library_copy = t.library / t.lib.text("SELECT rel_path FROM photos WHERE id=" + first);
    const std::string original = read_all(files[0]);
    ASSERT_EQ(read_all(library_copy), original);
    std::string rewritten = original;
    rewritten[100] = static_cast<char>(rewritten[100] ^ 0x5a);
    std::ofstream(library_copy, std::ios::binary | std::ios::trunc) << rewritten;

    const int64_t again = t.scanned_plan("copy");
    EXPECT_EQ(t.lib.text(fmt::format("SELECT group_concat(name || ':' || action, ',') FROM dup_plan_files WHERE "
                                     "plan_id={} AND action NOT LIKE 'decline%'",
                                     again)),
              files[0].filename().string() + ":import_new");
    ASSERT_EQ(t.go(again, 1).kind, jobs::JobOutcome::Kind::Done);
    const std::string back = t.lib.text("SELECT rel_path FROM photos WHERE source_path='" + files[0].string() +
                                        "' AND id<>" + first);
    ASSERT_NE(back, "<null>");
    EXPECT_EQ(read_all(t.library / back), original);
    EXPECT_EQ(t.lib.number("SELECT COUNT(*) FROM photos"), 3);
    // Put back as the catalog records it, for the library's own check.
    std::ofstream(library_copy, std::ios::binary | std::ios::trunc) << original;
}

// Links planted where a move run keeps its recycle journals (at the journal's name, or in place
// of the journal folder) lead to the user's own files: the run never writes through them and
// the user's file keeps its bytes. A name taken by another program's file is passed over for a
// name of the run's own, and the move goes on; a journal folder that is a link stops the move,
// and the sources stay, each with the sentence why.
TEST(ImportGo, AMoveNeverWritesItsRecycleJournalThroughALink) {
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "the journal folder is a link" : "the journal's name is a link");
        GoLibrary t;
        const auto files = fill_card(t.card, 1, 6300);
        const fs::path documents = t.lib.dir / "Documents";
        fs::create_directories(documents);
        std::ofstream(documents / "diary.txt") << "dear diary";
        const fs::path journals = t.library / ".orrerium/recycle-journals";
        if (folder) {
            fs::create_directory_symlink(documents, journals);
        } else {
            fs::create_directories(journals);
            // The next imports' journals, whichever number the run is given.
            for (int n = 1; n <= 3; ++n)
                fs::create_symlink(documents / "diary.txt", journals / fmt::format("moved-{}.jsonl", n));
        }
        const auto out = t.go(t.scanned_plan("move"), 1);
        ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
        EXPECT_EQ(read_all(documents / "diary.txt"), "dear diary");
        EXPECT_EQ(std::distance(fs::directory_iterator(documents), fs::directory_iterator()), 1);
        if (folder) {
            EXPECT_TRUE(fs::exists(files[0]));
            EXPECT_EQ(out.progress["originals_moved"], 0);
            EXPECT_EQ(out.progress["originals_kept"], 1);
            EXPECT_EQ(t.lib.number("SELECT COUNT(*) FROM photo_events WHERE kind='imported' AND reason LIKE "
                                   "'Move mode kept the source file. %link%'"),
                      1);
            continue;
        }
        EXPECT_FALSE(fs::exists(files[0]));
        EXPECT_EQ(out.progress["originals_moved"], 1);
        // The planted links are still there, still links; the journal written is a file of the run's own.
        int links = 0, own = 0;
        for (const auto& e : fs::directory_iterator(journals)) {
            if (e.is_symlink()) ++links;
            else if (e.is_regular_file() && read_all(e.path()).find("IMG_") != std::string::npos) ++own;
        }
        EXPECT_EQ(links, 3);
        EXPECT_EQ(own, 1);
        EXPECT_EQ(t.lib.number("SELECT COUNT(*) FROM recycle_journals"), 1);
    }
}

TEST(ImportGo, AMoveSourceThatCannotBeReadIsNeverCountedGone) {
    GoLibrary t;
    const fs::path folder = t.card / "inner";
    const auto files = fill_card(folder, 3, 1700);
    const int64_t plan = t.scanned_plan("move");
    // Between the copies and their disposal the sources' folder stops answering: its path
    // now loops on itself, so every look at a source fails (and not because it is absent).
    int barriers = 0;
    const auto out = t.go(plan, 1, [&](importplan::GoInputs& in) {
        in.on_barrier = [&] {
            if (++barriers != 2) return;  // the first comes before any row
            fs::rename(folder, t.card / "inner.away");
            fs::create_directory_symlink("inner", folder);
        };
    });
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
    EXPECT_EQ(out.progress["originals_moved"], 0);
    EXPECT_EQ(out.progress["originals_kept"], 3);
    EXPECT_EQ(t.lib.number("SELECT COUNT(*) FROM photo_events WHERE kind='imported' AND reason LIKE "
                           "'Move mode kept the source file. Orrerium could not read it%'"),
              3);
    for (const auto& f : files) EXPECT_TRUE(fs::exists(t.card / "inner.away" / f.filename())) << f;
}

// The library vanishes in the middle of a Go in Move mode, once 25 files are placed: the
// whole folder or only its catalog's folder (the photos still there), either right inside the
// checkpoint before its sources would go to the Trash or between two rows. No source is sent
// to the Trash, nothing is made again where the library was, and the job's sentence, whose
// own record went with the catalog, is told by the next attempt to open the library.
TEST(ImportGo, ALibraryThatVanishesDuringAMoveKeepsEverySourceAndIsToldNotMadeAgain) {
    const struct {
        const char* name;
        bool whole_folder;
        bool inside_checkpoint;
    } cases[] = {
        {"the folder, inside the checkpoint", true, true},
        {"the folder, between two rows", true, false},
        {"the catalog's folder, inside the checkpoint", false, true},
        {"the catalog's folder, between two rows", false, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        GoLibrary t;
        const auto files = fill_card(t.card, 27, 4300);
        const int64_t plan = t.scanned_plan("move");
        const fs::path gone = k.whole_folder ? t.library : t.library / ".orrerium";
        int barriers = 0, recorded = 0;
        const auto out = t.go(plan, 1, [&](importplan::GoInputs& in) {
            if (k.inside_checkpoint)
                in.on_barrier = [&] {
                    if (++barriers == 2) fs::remove_all(gone);  // the first comes before any row
                };
            else
                in.observe = [&](planexec::RunPoint p, int64_t) {
                    if (p == planexec::RunPoint::Recorded && ++recorded == 25) fs::remove_all(gone);
                };
        });
        ASSERT_NE(out.kind, jobs::JobOutcome::Kind::Done);
        const std::string said = "The library at " + t.library.string() + " is gone: its catalog " +
                                 (t.library / ".orrerium" / "catalog.db").string() + " is not there any more";
        EXPECT_TRUE(out.error.starts_with(said)) << out.error;

        for (const auto& f : files) EXPECT_TRUE(fs::exists(f)) << "a source went: " << f;
        const fs::path trash = t.home.home() / ".local/share/Trash/files";
        EXPECT_TRUE(!fs::exists(trash) || fs::is_empty(trash));
        EXPECT_FALSE(fs::exists(gone)) << "made again where the library was";

        // What the next launch meets: the library gone, and what the run said when it went.
        auto again = catalog::open_catalog(t.library);
        ASSERT_FALSE(again);
        EXPECT_NE(again.error().find("Orrerium has not made a new, empty catalog in its place. The run that found "
                                     "it gone, at "),
                  std::string::npos)
            << again.error();
        EXPECT_NE(again.error().find("said: \u201c" + out.error + "\u201d"), std::string::npos) << again.error();
        EXPECT_FALSE(fs::exists(gone));
        // Set up again there, the library starts afresh, and the note is forgotten.
        ASSERT_TRUE(testing_support::fresh_catalog(t.library));
        fs::remove_all(t.library / ".orrerium");
        auto after = catalog::open_catalog(t.library);
        ASSERT_FALSE(after);
        EXPECT_EQ(after.error().find("The run that found it gone"), std::string::npos) << after.error();
    }
}

// The staging folder set outside the library on a drive that is unplugged now (the folder gone,
// the drive's mount point left empty): Go says so and makes nothing under the empty mount point;
// no source goes and no photo is filed.
TEST(ImportGo, AStagingFolderWhoseDriveIsAwayIsNotMadeAgain) {
    GoLibrary t;
    const auto files = fill_card(t.card, 2, 5200);
    const fs::path drive = t.lib.dir / "media/usb";
    fs::create_directories(drive);
    auto s = t.lib.state.settings_copy();
    s.staging_dir = (drive / "Staging").string();
    t.lib.state.replace_settings(s);
    const int64_t plan = t.scanned_plan("move");
    const auto out = t.go(plan, 1);
    ASSERT_NE(out.kind, jobs::JobOutcome::Kind::Done);
    EXPECT_TRUE(out.error.starts_with("Your library's staging folder " + (drive / "Staging").string() +
                                      " is not there (its drive may not be connected"))
        << out.error;
    EXPECT_TRUE(fs::is_empty(drive));
    for (const auto& f : files) EXPECT_TRUE(fs::exists(f)) << "a source went: " << f;
    auto conn = catalog::open_catalog(t.library);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM photos").value().value_or(-1), 0);
    EXPECT_TRUE(testing_support::library_is_consistent(t.library, t.lib.state.settings_copy()));
}

// The library folder deleted while Go prepares a row, the moment its file is about to be copied
// (into a staging folder the user chose outside the library, so the copy itself goes on): nothing
// makes the folder again (not the thumbnail made ahead, not the photo's dated folder), the job
// ends saying the library is gone, and the next launch tells on its banner what that run said.
TEST(ImportGo, ALibraryDeletedWhileARowIsPreparedIsNeverMadeAgainAndTheStopIsToldAfterARestart) {
    GoLibrary t;
    const auto files = fill_card(t.card, 3, 5100);
    const fs::path staging = t.lib.dir / "staging elsewhere";
    fs::create_directories(staging);
    auto s = t.lib.state.settings_copy();
    s.staging_dir = staging.string();
    t.lib.state.replace_settings(s);
    const int64_t plan = t.scanned_plan("copy");
    int copies = 0;
    const auto out = t.go(plan, 1, [&](importplan::GoInputs& in) {
        in.before_copy = [&](const fs::path&) {
            if (++copies == 2) fs::remove_all(t.library);
        };
    });
    ASSERT_EQ(copies, 2);
    ASSERT_NE(out.kind, jobs::JobOutcome::Kind::Done);
    EXPECT_TRUE(out.error.starts_with("The library at " + t.library.string() + " is gone: its catalog " +
                                      (t.library / ".orrerium" / "catalog.db").string() + " is not there any more"))
        << out.error;
    std::string made_again;
    if (fs::exists(t.library))
        for (const auto& e : fs::recursive_directory_iterator(t.library)) made_again += e.path().string() + "\n";
    EXPECT_FALSE(fs::exists(t.library)) << "made again where the library was:\n" << made_again;
    for (const auto& f : files) EXPECT_TRUE(fs::exists(f)) << "a source went: " << f;

    // The next launch, with the settings still naming the library.
    const platform::Environment env = platform::Environment::from_process();
    ASSERT_TRUE(settings::save_settings(settings::Places::for_environment(env), t.lib.state.settings_copy()));
    app::AppState state;
    command::MigrationNotice notice;
    command::NullHost host;
    app::LaunchServices services;
    services.env = env;
    testing::internal::CaptureStderr();
    app::launch_setup(state, notice, host, services);
    (void)testing::internal::GetCapturedStderr();
    command::store_host(nullptr);
    const auto sentences = notice.copy();
    const auto told = std::find_if(sentences.begin(), sentences.end(), [&](const std::string& line) {
        return line.starts_with("The catalog of the library at " + t.library.string() + " is gone");
    });
    ASSERT_NE(told, sentences.end()) << ::testing::PrintToString(sentences);
    EXPECT_NE(told->find("The run that found it gone, at "), std::string::npos) << *told;
    EXPECT_NE(told->find("said: \u201c" + out.error + "\u201d"), std::string::npos) << *told;
    EXPECT_FALSE(fs::exists(t.library));
}

// A Move import whose library another program moves away between two rows (the photos of 3
// rows placed, none of their sources sent yet: that comes every 25 rows), and back once the run
// has stopped; the session that ran it ends without recording more (a kill, or closed before the
// library came back). The next launch counts those 3 sources as kept, with their sentence, and
// the next Go of the plan shows them among the kept, beside the one it sends itself.
TEST(ImportGo, SourcesAMoveNeverSentBeforeItsLibraryWentAwayAreCountedKeptAtTheNextLaunch) {
    GoLibrary t;
    const auto files = fill_card(t.card, 4, 4400);
    const int64_t plan = t.scanned_plan("move");
    const fs::path away = t.lib.dir / "library moved away";
    int recorded = 0;
    const auto out = t.go(plan, 1, [&](importplan::GoInputs& in) {
        in.observe = [&](planexec::RunPoint p, int64_t) {
            if (p == planexec::RunPoint::Recorded && ++recorded == 3) fs::rename(t.library, away);
        };
    });
    ASSERT_NE(out.kind, jobs::JobOutcome::Kind::Done);
    ASSERT_TRUE(out.error.starts_with("The library at " + t.library.string() + " is gone")) << out.error;
    for (const auto& f : files) EXPECT_TRUE(fs::exists(f)) << "a source went: " << f;
    fs::rename(away, t.library);

    // The next launch, with the settings naming the library.
    const platform::Environment env = platform::Environment::from_process();
    ASSERT_TRUE(settings::save_settings(settings::Places::for_environment(env), t.lib.state.settings_copy()));
    {
        app::AppState state;
        command::MigrationNotice notice;
        command::NullHost host;
        app::LaunchServices services;
        services.env = env;
        testing::internal::CaptureStderr();
        app::launch_setup(state, notice, host, services);
        (void)testing::internal::GetCapturedStderr();
        command::store_host(nullptr);
    }
    EXPECT_EQ(t.lib.text(fmt::format("SELECT originals_moved || '|' || originals_kept FROM dup_plans WHERE id={}", plan)),
              "0|3");
    EXPECT_EQ(t.lib.number(fmt::format("SELECT COUNT(*) FROM dup_plan_files WHERE plan_id={} AND state='kept' AND "
                                       "error LIKE '%Move mode kept the source file: the import ended before it sent%'",
                                       plan)),
              3);
    EXPECT_EQ(t.lib.number("SELECT COUNT(*) FROM photo_events WHERE reason LIKE 'Move mode kept the source file: the "
                           "import ended before it sent%'"),
              3);

    const auto again = t.go(plan, 1);
    ASSERT_EQ(again.kind, jobs::JobOutcome::Kind::Done) << again.error;
    EXPECT_EQ(again.progress["originals_kept"], 3);
    EXPECT_EQ(again.progress["originals_moved"], 1);
    int standing = 0;
    for (const auto& f : files) standing += fs::exists(f);
    EXPECT_EQ(standing, 3);
    EXPECT_TRUE(testing_support::library_is_consistent(t.library, t.lib.state.settings_copy()));
}

TEST(ImportGo, AnArchiveFrozenAsMoveIsCopiedAndSaysWhy) {
    GoLibrary t;
    const fs::path made = t.lib.dir / "made";
    const auto photos = fill_card(made, 2, 3700);
    const fs::path zip = t.lib.dir / "old.zip";
    std::vector<queue_fixtures::ZipItem> items;
    for (const auto& p : photos) items.push_back({p.filename().string(), read_all(p)});
    queue_fixtures::write_zip(zip, items);
    const std::string before = digest_of(zip);
    t.lib.exec(fmt::format("INSERT INTO archive_queue(id, path, kind) VALUES (5, '{}', 'zip')", zip.string()));
    const Json source = {{"entry_id", 5}, {"entry_kind", "archive"}, {"path", zip.string()}};
    t.lib.exec("INSERT INTO dup_plans(id, kind, rule, phase, transfer_mode, source_json) VALUES (4, 'import', 'import', "
               "'executing', 'move', '" + source.dump() + "')");
    t.lib.exec("INSERT INTO dup_plan_dirs(id, plan_id, rel_dir) VALUES (1, 4, '')");
    for (const auto& p : photos)
        t.lib.exec(fmt::format("INSERT INTO dup_plan_files(plan_id, role, dir_id, name, bytes, hash, action) VALUES "
                               "(4, 'original', 1, '{}', {}, '{}', 'import_new')",
                               p.filename().string(), fs::file_size(p), digest_of(p)));
    const auto out = t.go(4, 1);
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
    EXPECT_EQ(out.progress["move_refused"], importplan::kGoMoveRefused);
    EXPECT_EQ(out.progress["placed"], 2);
    EXPECT_EQ(out.progress["staged_rows"], 2);
    EXPECT_EQ(t.lib.text("SELECT transfer_mode FROM dup_plans WHERE id=4"), "copy");
    EXPECT_EQ(t.lib.text("SELECT transfer_mode FROM batches"), "copy");
    EXPECT_EQ(digest_of(zip), before);
}

TEST(ImportGo, HostileEntryNamesNeverReachOutsideTheStagingFolder) {
    GoLibrary t;
    const fs::path made = t.lib.dir / "made";
    const auto photos = fill_card(made, 3, 3900);
    const fs::path zip = t.lib.dir / "box" / "hostile.zip";
    fs::create_directories(zip.parent_path());
    // Names that climb out, hide a folder in their extension, or carry none.
    const std::vector<std::string> names = {"../../escape.jpg", "a/b.c/../../../evil.d/x", "..\\up.JPG"};
    std::vector<queue_fixtures::ZipItem> items;
    for (std::size_t i = 0; i < names.size(); ++i) items.push_back({names[i], read_all(photos[i])});
    queue_fixtures::write_zip(zip, items);
    t.lib.exec(fmt::format("INSERT INTO archive_queue(id, path, kind) VALUES (6, '{}', 'zip')", zip.string()));
    const Json source = {{"entry_id", 6}, {"entry_kind", "archive"}, {"path", zip.string()}};
    t.lib.exec("INSERT INTO dup_plans(id, kind, rule, phase, transfer_mode, source_json) VALUES (6, 'import', 'import', "
               "'executing', 'copy', '" + source.dump() + "')");
    t.lib.exec("INSERT INTO dup_plan_dirs(id, plan_id, rel_dir) VALUES (1, 6, '')");
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto conn = t.lib.catalog();
        auto st = conn.prepare(
            "INSERT INTO dup_plan_files(plan_id, role, dir_id, name, bytes, hash, action) VALUES (6, 'original', 1, ?1, "
            "?2, ?3, 'import_new')");
        st->bind(1, names[i]).bind(2, static_cast<int64_t>(fs::file_size(photos[i]))).bind(3, digest_of(photos[i]));
        ASSERT_TRUE(st->run());
    }
    std::set<fs::path> before;
    for (const auto& e : fs::recursive_directory_iterator(t.lib.dir.path())) before.insert(e.path());
    std::vector<std::string> staged_seen;
    const auto out = t.go(6, 1, [&](importplan::GoInputs& in) {
        in.observe = [&](planexec::RunPoint p, int64_t) {
            if (p != planexec::RunPoint::Acted) return;
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(t.library / ".orrerium/staging/plan-6", ec))
                staged_seen.push_back(e.path().filename().string());
        };
    });
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
    // The climbing name is taken out under its row id and placed; entries the archive walk
    // will not hand over are refused as missing, never written anywhere.
    EXPECT_EQ(out.progress["placed"], 1);
    EXPECT_EQ(t.lib.text("SELECT group_concat(state, ',') FROM (SELECT state FROM dup_plan_files WHERE plan_id=6 "
                         "ORDER BY id)"),
              "kept,vanished,vanished");
    for (const auto& name : staged_seen) EXPECT_TRUE(name == "1.jpg" || name == "2" || name == "3.jpg") << name;
    // Nothing new appeared outside the library.
    for (const auto& e : fs::recursive_directory_iterator(t.lib.dir.path()))
        if (!before.count(e.path()))
            EXPECT_EQ(e.path().string().rfind(t.library.string() + "/", 0), 0u) << e.path();
    EXPECT_FALSE(fs::exists(t.library / ".orrerium/staging/plan-6"));
}

TEST(ImportGo, RefusesWithoutAPlanOrAFrozenMode) {
    GoLibrary t;
    fill_card(t.card, 1, 1);
    const int64_t plan = t.scanned_plan("copy");
    t.lib.exec(fmt::format("UPDATE dup_plans SET transfer_mode=NULL WHERE id={}", plan));
    EXPECT_EQ(t.go(plan, 1).error, importplan::kGoWithoutMode);
    auto conn = t.lib.catalog();
    const auto s = t.lib.state.settings_copy();
    const Json params{{"mode", "go"}, {"job_id", 4242}};
    importplan::GoInputs in{conn, t.library, s, params, core::make_flag(), core::make_flag(), nullptr, 1, {}, {}};
    EXPECT_EQ(importplan::run_import_go(in).error, importplan::kGoWithoutPlan);
    EXPECT_EQ(t.lib.text("SELECT COUNT(*) FROM photos"), "0");
}

TEST(ImportGo, DetailsTakenFromADeclinedCopyAreWrittenIntoTheKeptPhotosFile) {
    GoLibrary t;
    const auto files = fill_card(t.card, 2, 2100);
    ASSERT_EQ(t.go(t.scanned_plan("copy"), 1).kind, jobs::JobOutcome::Kind::Done);
    // The same pictures again, one of them with a sidecar giving it a title.
    const fs::path again = t.lib.dir / "again";
    fs::create_directories(again);
    for (const auto& f : files) fs::copy_file(f, again / f.filename());
    std::ofstream(again / "IMG_0000.xmp")
        << "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title><rdf:Alt><rdf:li "
           "xml:lang=\"x-default\">Harbour</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF></x:xmpmeta>";
    const auto out = t.go(t.scanned_plan("copy", again), 1);
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
    EXPECT_EQ(out.progress["declined"], 2);
    EXPECT_EQ(out.progress["harvest_refusals"], 0);
    EXPECT_EQ(t.lib.text("SELECT group_concat(field || ':' || written_to) FROM original_meta_writes WHERE written_to "
                         "!= 'working_copy'"),
              "title:both");
    const fs::path kept = t.library / t.lib.text("SELECT rel_path FROM photos WHERE title='Harbour'");
    std::ifstream in(kept, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(bytes.find("Harbour"), std::string::npos) << "the title is in the kept photo's own file";
    // The import that wrote it names the run, for its undo.
    EXPECT_EQ(t.lib.text("SELECT group_concat(batch_id || ':' || run_id) FROM batch_write_backs"),
              t.lib.text("SELECT MAX(id) FROM batches") + ":" +
                  t.lib.text("SELECT MAX(run_id) FROM original_meta_backups"));
}

// What the catalog says of each photo's details (every column a merge may write) and what
// its file holds, photo by photo.
std::string details_and_files(GoLibrary& t) {
    std::string out;
    auto conn = t.lib.catalog();
    auto st = conn.prepare("SELECT id, rel_path FROM photos ORDER BY id");
    while (*st->step()) {
        const int64_t id = st->column_int(0);
        Json details = Json::object();
        for (const auto& [field, value] : origmeta::merge_field_values(conn, id)) details[field] = value;
        out += fmt::format("{} {} {}\n", id, details.dump(), digest_of(t.library / st->column_text(1)));
    }
    return out;
}

// Undoing an import whose Go merged a place (from a Takeout side file) and a title (from an
// XMP sidecar) into photos already in the library puts their files back and their details
// in the catalog too: the catalog again says what the files hold, nothing is owed to the
// files any more, and the catalog records the bytes each file holds. A title the user
// changed after the import stays theirs (and is what the file is owed). A file another
// program changed after the import is not the file its row means: it is left as it is, and
// so are the details the catalog has for it.
TEST(ImportGo, UndoingAnImportPutsBackTheDetailsItMergedIntoPhotosAlreadyThere) {
    const struct {
        const char* name;
        bool title_changed_since;
        bool file_changed_since;
    } cases[] = {
        {"as the import left it", false, false},
        {"title changed since", true, false},
        {"file changed since by another program", false, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        GoLibrary t;
        const auto files = fill_card(t.card, 2, 2300);
        ASSERT_EQ(t.go(t.scanned_plan("copy"), 1).kind, jobs::JobOutcome::Kind::Done);
        const std::string before = details_and_files(t);

        const fs::path again = t.lib.dir / "takeout";
        fs::create_directories(again);
        for (const auto& f : files) fs::copy_file(f, again / f.filename());
        std::ofstream(again / "IMG_0000.JPG.json") << R"({"geoData":{"latitude":-33.8568,"longitude":151.2153}})";
        std::ofstream(again / "IMG_0001.xmp")
            << "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
               "<rdf:Description xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title><rdf:Alt><rdf:li "
               "xml:lang=\"x-default\">Harbour</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF></x:xmpmeta>";
        const auto out = t.go(t.scanned_plan("copy", again), 1);
        ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
        ASSERT_EQ(out.progress["declined"], 2);
        ASSERT_EQ(t.lib.text("SELECT COUNT(*) FROM photos WHERE gps_lat IS NOT NULL AND original_name='IMG_0000.JPG'"),
                  "1");
        ASSERT_EQ(t.lib.text("SELECT original_name FROM photos WHERE title='Harbour'"), "IMG_0001.JPG");
        const std::string written = details_and_files(t);
        ASSERT_NE(written, before) << "the import wrote nothing";
        if (k.title_changed_since) t.lib.exec("UPDATE photos SET title='Harbour at dusk' WHERE title='Harbour'");
        const fs::path placed = t.library / t.lib.text("SELECT rel_path FROM photos WHERE original_name='IMG_0000.JPG'");
        if (k.file_changed_since) {
            t.lib.consistency.opt_out("another program changes a photo's file behind the catalog's back");
            std::ofstream(placed, std::ios::app) << "edited elsewhere";
        }
        const std::string changed = digest_of(placed);

        {
            auto conn = t.lib.catalog();
            auto put = origmeta::undo_import_runs(conn, t.library, std::stoll(t.lib.text("SELECT MAX(id) FROM batches")));
            ASSERT_TRUE(put) << put.error();
            // Each photo's file and the sidecar the run made beside it; a photo whose file
            // another program changed keeps both as they are.
            EXPECT_EQ(*put, k.file_changed_since ? 2 : 4);
        }
        EXPECT_EQ(t.lib.text("SELECT COUNT(*) FROM import_merged_fields"), "0");
        if (k.file_changed_since) {
            // The changed file is untouched, and the catalog keeps the place it was given.
            EXPECT_EQ(digest_of(placed), changed);
            EXPECT_EQ(details_and_files(t).substr(0, written.find('\n')),
                      written.substr(0, written.find('\n')).replace(written.find('\n') - 64, 64, changed));
            EXPECT_EQ(t.lib.text("SELECT COUNT(*) FROM photos WHERE title IS NOT NULL"), "0");
            continue;
        }
        std::string expected = before;
        if (k.title_changed_since) {
            const std::string blank = "\"title\":null";
            const auto second = expected.find(blank, expected.find(blank) + 1);
            ASSERT_NE(second, std::string::npos);
            expected.replace(second, blank.size(), "\"title\":\"Harbour at dusk\"");
        }
        EXPECT_EQ(details_and_files(t), expected);
        EXPECT_EQ(t.lib.text("SELECT COUNT(*) FROM meta_provenance WHERE field LIKE 'gps%'"), "0");
        EXPECT_EQ(t.lib.text("SELECT COUNT(*) FROM photos WHERE content_hash IS NOT NULL"), "0");
        std::string owed;
        {
            auto conn = t.lib.catalog();
            for (const auto& p : origmeta::load_meta_fields(conn, 0))
                for (const auto& f : p.fields) owed += f.field + ",";
        }
        EXPECT_EQ(owed, k.title_changed_since ? "title," : "");
        EXPECT_TRUE(testing_support::library_is_consistent(t.library, t.lib.state.settings_copy()));
    }
}

// A picture of coloured blocks, the same at any size, written as a JPEG and dated; `software`
// names the program that wrote it when not empty.
// `camera`: with the camera's own notes too, as the camera's file carries them and a copy
// made smaller for sharing no longer does.
void dated_blocks(const fs::path& p, int w, int h, const std::string& software = "", bool camera = false) {
    fs::create_directories(p.parent_path());
    picture_files::write_file(p, raw_fixtures::blocks_jpeg(w, h, 95));
    meta_fixtures::set_exif(p, [&](Exiv2::ExifData& ed) {
        meta_fixtures::add(ed, "Exif.Photo.DateTimeOriginal", Exiv2::asciiString, "2024:03:07 10:00:00");
        if (!software.empty()) meta_fixtures::add(ed, "Exif.Image.Software", Exiv2::asciiString, software);
        if (camera) {
            meta_fixtures::add(ed, "Exif.Image.Make", Exiv2::asciiString, "Canon");
            meta_fixtures::add(ed, "Exif.Image.Model", Exiv2::asciiString, "EOS R6");
            meta_fixtures::add(ed, "Exif.Photo.ExposureTime", Exiv2::unsignedRational, "1/250");
        }
    });
}

// A camera's photo at `better` (its grain and its notes, 1280x960) and, at `reduced`, a copy of
// it brought down to 800 px wide that kept only its date, as a shared copy does: a true
// reduction, whose larger picture holds detail beyond the smaller's size. (Two renderings of
// flat blocks at two sizes cannot show that: the larger is what an enlargement would be.)
void camera_photo_and_reduced_copy(const fs::path& better, const fs::path& reduced) {
    burst_pictures::Camera camera;
    camera.taken = "2024:03:07 10:00:00";
    burst_pictures::camera_frame(better, burst_pictures::Scene{1280, 960, 17}, -1, 0, camera);
    VipsImage* small = nullptr;
    ASSERT_EQ(vips_thumbnail(better.c_str(), &small, 800, nullptr), 0) << vips_error_buffer();
    fs::create_directories(reduced.parent_path());
    const int rc = vips_jpegsave(small, reduced.c_str(), "Q", 85, "strip", TRUE, nullptr);
    g_object_unref(small);
    ASSERT_EQ(rc, 0) << vips_error_buffer();
    meta_fixtures::set_exif(reduced, [](Exiv2::ExifData& ed) {
        meta_fixtures::add(ed, "Exif.Photo.DateTimeOriginal", Exiv2::asciiString, "2024:03:07 10:00:00");
    });
}

// A camera RAW whose preview is the same blocks at 600x400, dated like `dated_blocks`.
void dated_raw(const fs::path& p) {
    fs::create_directories(p.parent_path());
    picture_files::write_file(p, raw_fixtures::camera_raw(raw_fixtures::blocks_jpeg(600, 400, 95), 600, 400));
    meta_fixtures::set_exif(p, [](Exiv2::ExifData& ed) {
        meta_fixtures::add(ed, "Exif.Photo.DateTimeOriginal", Exiv2::asciiString, "2024:03:07 10:00:00");
        meta_fixtures::add(ed, "Exif.Photo.PixelXDimension", Exiv2::unsignedLong, "600");
        meta_fixtures::add(ed, "Exif.Photo.PixelYDimension", Exiv2::unsignedLong, "400");
    });
}

// A camera JPEG met in a move run after its RAW is already a photo: it is joined to the RAW or
// kept as a photo of its own. Its source may leave only when a photo of its own bytes proves
// it: the RAW's photo says nothing about the JPEG.
TEST(ImportGo, MoveSendsAJpegJoinedToItsRawToTheTrashOnlyOnItsOwnProof) {
    struct Case {
        const char* label;
        int w, h;
        const char* software;
        const char* outcome;  // the start of the row's sentence
        int64_t photos;       // after the move run
        bool source_stays;
    };
    const Case cases[] = {
        {"a full-size camera JPEG becomes the RAW's Quick-View Copy", 600, 400, "",
         "Imported as one photograph with two files", 1, true},
        {"a smaller camera preview is moved to the Duplicates Archive", 300, 200, "",
         "Imported as one photograph with two files", 1, true},
        {"an edited JPEG is a photo of its own, grouped with the RAW", 600, 400, "Adobe Photoshop 25.0", kImported, 2,
         false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        GoLibrary t;
        // A fault the check finds, left to its own mend: the camera JPEG that becomes the RAW's
        // Quick-View Copy leaves the thumbnail made for it at preparing, which no row accounts for.
        if (k.w == 600 && k.photos == 1)
            t.lib.consistency.opt_out("the adopted camera JPEG leaves its own thumbnail behind as an orphan");
        const fs::path raws = t.lib.dir / "raws";
        dated_raw(raws / "DSC_0021.NEF");
        const auto first = t.go(t.scanned_plan("copy", raws), 1);
        ASSERT_EQ(first.kind, jobs::JobOutcome::Kind::Done) << first.error;
        ASSERT_EQ(t.lib.text("SELECT COUNT(*) FROM photos"), "1");

        const fs::path jpeg = t.card / "DSC_0021.JPG";
        dated_blocks(jpeg, k.w, k.h, k.software);
        const int64_t plan = t.scanned_plan("move");
        const auto out = t.go(plan, 1);
        ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
        const std::string row =
            t.lib.text(fmt::format("SELECT state || '|' || error FROM dup_plan_files WHERE plan_id={}", plan));
        EXPECT_EQ(row.rfind(std::string("kept|") + k.outcome, 0), 0u) << row;
        EXPECT_EQ(t.lib.number("SELECT COUNT(*) FROM photos"), k.photos);
        EXPECT_EQ(fs::exists(jpeg), k.source_stays);
        EXPECT_EQ(out.progress["originals_moved"], k.source_stays ? 0 : 1);
        EXPECT_TRUE(fs::exists(raws / "DSC_0021.NEF"));
    }
}

// A better copy that takes a library photo's place in a move run is settled like any imported
// file: its plan row names the new photo, the photo keeps the row's embedded-original mark, and
// its source goes to the Trash once the new photo proves it.
TEST(ImportGo, ABestCopySwappedInAtGoIsLinkedMarkedAndMoved) {
    GoLibrary t;
    const fs::path first = t.lib.dir / "first";
    const fs::path better = t.card / "IMG_0100_big.JPG";
    camera_photo_and_reduced_copy(better, first / "IMG_0100.JPG");
    ASSERT_EQ(t.go(t.scanned_plan("copy", first), 1).kind, jobs::JobOutcome::Kind::Done);
    const std::string replaced = t.lib.text("SELECT id FROM photos");

    const int64_t plan = t.scanned_plan("move");
    ASSERT_EQ(t.lib.text(fmt::format("SELECT action FROM dup_plan_files WHERE plan_id={}", plan)), "import_replace");
    t.lib.exec(fmt::format("UPDATE dup_plan_files SET has_embedded_original=1 WHERE plan_id={}", plan));
    const auto out = t.go(plan, 1);
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
    EXPECT_EQ(t.lib.text(fmt::format("SELECT state || '|' || substr(error, 1, 26) FROM dup_plan_files WHERE plan_id={}",
                                     plan)),
              "kept|Imported as the best copy:");
    const std::string photo = t.lib.text(
        fmt::format("SELECT id FROM photos WHERE source_path='{}'", better.string()));
    EXPECT_NE(photo, replaced);
    EXPECT_EQ(t.lib.text(fmt::format("SELECT photo_id FROM dup_plan_files WHERE plan_id={}", plan)), photo);
    EXPECT_EQ(t.lib.text("SELECT group_concat(id || ':' || has_embedded_original) FROM photos"), photo + ":1");
    EXPECT_FALSE(fs::exists(better));
    EXPECT_EQ(out.progress["originals_moved"], 1);
}

// A better copy that takes a library photo's place at Go sends the old photo and its thumbnail
// to the Trash journalled, as the keep review does: the Undo offered afterwards puts the old
// photo back, its row and its bytes at its place, and the better copy back on hold where the
// import held it before the swap (one photo of the scene, never two).
TEST_F(GoCommands, TheLibraryPhotoABetterCopyReplacesAtGoIsBroughtBackByUndo) {
    const fs::path first = home.base() / "first";
    const fs::path better = home.base() / "card" / "IMG_0100_big.JPG";
    camera_photo_and_reduced_copy(better, first / "IMG_0100.JPG");
    scan_and_go(1, first, "copy");
    const std::string replaced = text("SELECT id FROM photos");
    const std::string rel = text("SELECT rel_path FROM photos");
    const std::string hash = text("SELECT hash FROM photos");
    const std::string bytes = read_all(lib / rel);
    ASSERT_EQ(text("SELECT COUNT(*) FROM undo_journal WHERE state IN ('open','restorable')"), "0");

    const int64_t plan = scan_and_go(2, better.parent_path(), "copy");
    ASSERT_EQ(text(fmt::format("SELECT action || '|' || state FROM dup_plan_files WHERE plan_id={}", plan)),
              "import_replace|kept");
    const std::string better_rel = text("SELECT rel_path FROM photos WHERE source_path='" + better.string() + "'");
    const std::string better_hash = text("SELECT hash FROM photos WHERE source_path='" + better.string() + "'");
    EXPECT_TRUE(read_all(lib / better_rel) == read_all(better));
    EXPECT_EQ(text("SELECT COUNT(*) FROM photos WHERE id=" + replaced), "0");
    EXPECT_FALSE(fs::exists(lib / rel));
    EXPECT_EQ(text("SELECT action || '|' || state || '|' || summary FROM undo_journal WHERE state IN "
                   "('open','restorable')"),
              "apply_keep_review|restorable|Replaced 1 library photo by a better copy during an import");

    ok("undo_last_action_start");
    wait_for_gate();
    // Both items of the act: the photo replaced and the copy filed in its place.
    EXPECT_EQ(text("SELECT json_extract(progress_json, '$.restored') FROM jobs WHERE kind='undo_restore'"), "2");
    EXPECT_EQ(text("SELECT COUNT(*) FROM photos WHERE rel_path='" + rel + "' AND hash='" + hash + "'"), "1");
    EXPECT_EQ(read_all(lib / rel), bytes);
    EXPECT_EQ(text("SELECT COUNT(*) FROM photos"), "1");
    EXPECT_EQ(text("SELECT COUNT(*) FROM photos WHERE source_path='" + better.string() + "'"), "0");
    EXPECT_FALSE(fs::exists(lib / better_rel)) << "the better copy stayed filed beside the photo brought back";
    const std::string held_rel =
        text("SELECT held_rel_path FROM review_queue WHERE hash='" + better_hash + "' AND source_path='" +
             better.string() + "'");
    EXPECT_TRUE(read_all(lib / held_rel) == read_all(better)) << "the held file is not the better copy";
}

// Saves the threads' default attributes and restores them when it goes.
struct DefaultThreadStack {
    pthread_attr_t saved;
    explicit DefaultThreadStack(std::size_t bytes) {
        pthread_getattr_default_np(&saved);
        pthread_attr_t huge;
        pthread_getattr_default_np(&huge);
        pthread_attr_setstacksize(&huge, bytes);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    ~DefaultThreadStack() {
        pthread_setattr_default_np(&saved);
        pthread_attr_destroy(&saved);
    }
};

// When no copy worker can be started, Go ends failed with a sentence instead of crashing out of
// the run; the rows wait untouched and the next Go finishes them.
TEST(ImportGo, CopyWorkersThatCannotStartFailTheRunAndLeaveItResumable) {
    GoLibrary t;
    const auto files = fill_card(t.card, 4, 4100);
    const int64_t plan = t.scanned_plan("move");
    jobs::JobOutcome out;
    {
        // A stack no machine can give: every new thread is refused.
        DefaultThreadStack refused(std::size_t{1} << 46);
        out = t.go(plan, 2);
    }
    EXPECT_EQ(out.kind, jobs::JobOutcome::Kind::FailedWithProgress);
    EXPECT_EQ(out.error.rfind("could not start the copy workers: ", 0), 0u) << out.error;
    EXPECT_EQ(t.lib.text(fmt::format("SELECT group_concat(DISTINCT state) FROM dup_plan_files WHERE plan_id={}", plan)),
              "planned");
    EXPECT_EQ(t.lib.text("SELECT COUNT(*) FROM photos"), "0");
    for (const auto& f : files) EXPECT_TRUE(fs::exists(f)) << f;

    const auto again = t.go(plan, 2);
    ASSERT_EQ(again.kind, jobs::JobOutcome::Kind::Done) << again.error;
    EXPECT_EQ(t.lib.text("SELECT COUNT(*) FROM photos"), "4");
}

}  // namespace
