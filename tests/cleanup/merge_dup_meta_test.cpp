// The job that merges archived duplicates' metadata into their library photos, run by the
// real job runner on a fixture archive: what is merged, skipped and counted, the census, the
// undo entry that holds the run, pausing in the middle of a page and resuming, and a stop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/app_state.h"
#include "cleanup/meta.h"
#include "support/meta_fixtures.h"
#include "support/job_fixture.h"
#include "metamerge/metamerge.h"
#include "recycle/row_proof.h"
#include "metadata/item_file.h"
#include "platform/digest.h"

namespace cleanup_merge_dup_meta_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::JobLibrary;

std::string sidecar_title(const std::string& title) {
    return R"(<x:xmpmeta><rdf:RDF><rdf:Description><dc:title><rdf:Alt><rdf:li xml:lang="x-default">)" + title +
           R"(</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF></x:xmpmeta>)";
}

// Raises the pause (and, when asked, the stop) flag once, when the job first reports at
// least `at` archived copies done; keeps every progress record.
class FlagHost final : public command::Host {
  public:
    FlagHost(app::AppState& state, int64_t at, bool stop) : state_(state), at_(at), stop_(stop) {
        command::store_host(this);
    }
    ~FlagHost() override { command::store_host(nullptr); }
    void emit(std::string_view event, const Json& payload) override {
        if (event != "job_progress" || payload["state"] != "running") return;
        std::lock_guard lock(mutex_);
        details_.push_back(payload["detail"]);
        if (!raised_ && payload["detail"].value("phase", "") == "merging" &&
            payload["detail"]["donors_done"].get<int64_t>() >= at_) {
            raised_ = true;
            if (stop_) state_.stop_requested->store(true);
            state_.pause_requested->store(true);
        }
    }
    void set_asset_scope(std::vector<fs::path>) override {}
    std::vector<Json> details() {
        std::lock_guard lock(mutex_);
        return details_;
    }

  private:
    app::AppState& state_;
    int64_t at_;
    bool stop_;
    std::mutex mutex_;
    std::vector<Json> details_;
    bool raised_ = false;
};

struct ArchiveLibrary : JobLibrary {
    fs::path root = dir / "library";
    fs::path archive = dir / "library" / ".orrerium" / "duplicates";
    ArchiveLibrary() {
        consistency.opt_out("the merge writes rows only, for photos whose files the tests never write");
        jobs::install_program_body("merge_dup_meta", &cleanup::run_merge_dup_meta);
        bodies = jobs::program_kind_table();
        install();
        fs::create_directories(archive);
    }
    void photo(int64_t id, const std::string& set = "") {
        exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) "
                         "VALUES ({0}, 'hash{0}', 1, '2020-01-01 00:00:00', 2020, 1, '2020/p{0}.jpg', 'p{0}.jpg')",
                         id));
        if (!set.empty()) exec(fmt::format("UPDATE photos SET {} WHERE id={}", set, id));
    }
    // An archived copy: its row, and (unless `file` is false) a JPEG with the given EXIF.
    fs::path duplicate(int64_t id, const std::string& hash, std::optional<int64_t> matched,
                       const std::function<void(Exiv2::ExifData&)>& fill = {}, const std::string& title = "") {
        const fs::path file = archive / fmt::format("IMG_{}.jpg", id);
        if (fill) meta_fixtures::exif_jpeg(file, fill);
        if (!title.empty()) meta_fixtures::write_file(archive / fmt::format("IMG_{}.xmp", id), sidecar_title(title));
        // The row records the copy written for it: its length and content (a photo that bears
        // the test's hash bears the copy's).
        std::string recorded = hash;
        int64_t size = 1;
        if (fill) {
            const std::string bytes = meta_fixtures::read_file(file);
            recorded = platform::blake3_hex(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
            size = static_cast<int64_t>(bytes.size());
            exec(fmt::format("UPDATE photos SET hash='{}' WHERE hash='{}'", recorded, hash));
        }
        exec(fmt::format("INSERT INTO duplicates(id, hash, size, original_name, source_path, archive_path, "
                         "matched_photo_id) VALUES ({}, '{}', {}, 'IMG_{}.jpg', '/card/IMG_{}.jpg', '{}', {})",
                         id, recorded, size, id, id, file.string(), matched ? std::to_string(*matched) : "NULL"));
        return file;
    }
    file_guard::Roots roots() const { return recycle::removal_roots(root, nullptr); }
    int64_t start() {
        auto id = jobs::start_job(state, "merge_dup_meta", Json::object());
        EXPECT_TRUE(id) << (id ? "" : id.error());
        wait_gate_free();
        return id ? *id : -1;
    }
    Json record(int64_t job) { return Json::parse(text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", job))); }
    Json counts(int64_t job) {
        const Json r = record(job);
        Json out = Json::object();
        for (const char* k : {"phase", "current", "donors_total", "donors_done", "photos_enriched", "fields_merged",
                              "skipped", "error_count", "stopped_early"})
            out[k] = r[k];
        return out;
    }
};

void lens(Exiv2::ExifData& ed) { ed["Exif.Photo.LensModel"] = "35mm F1.4"; }
void make(Exiv2::ExifData& ed) { ed["Exif.Image.Make"] = "ACME"; }

TEST(MergeDupMetaJob, MergesEachReadableArchivedCopyIntoItsPhotoAndSkipsTheRest) {
    ArchiveLibrary lib;
    lib.photo(1);
    lib.photo(2, "camera_make='ACME', meta_json='[]'");
    lib.duplicate(1, "x1", 1, make, "Harbour");  // fills the title (the make too)
    lib.duplicate(2, "x2", 1, lens, "Other title");  // the title is taken now: only the lens
    const fs::path gone = lib.duplicate(3, "x3", 1, make);
    fs::remove(gone);  // deleted since: skipped
    lib.duplicate(4, "hash2", 77, make);  // its photo is gone, the same content is photo 2: nothing new
    lib.duplicate(5, "nomatch", std::nullopt, lens);  // no photo to fill
    const fs::path fifo = lib.duplicate(6, "x6", 1);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // never read, never waited on
    const fs::path link = lib.duplicate(7, "x7", 1);
    fs::create_symlink(lib.archive / "IMG_2.jpg", link);  // a link is no archived file
    lib.exec("INSERT INTO duplicates(id, hash, size, original_name, source_path, archive_path) "
             "VALUES (8, 'x8', 1, 'IMG_8.jpg', '', '')");  // no archived file at all

    {
        auto c = lib.catalog();
        auto census = cleanup::page_archived_duplicates(c);
        ASSERT_TRUE(census) << census.error();
        Json j;
        cleanup::to_json(j, *census);
        EXPECT_EQ(j.dump(),
                  R"({"donors_available":3,"donors_missing_file":4,"donors_without_steward":1,"duplicates_scanned":8})");
        EXPECT_EQ(cleanup::match_duplicate_photo(c, 4), 2);
        EXPECT_EQ(cleanup::match_duplicate_photo(c, 5), std::nullopt);
        EXPECT_EQ(cleanup::match_duplicate_photo(c, 99), std::nullopt);
        EXPECT_TRUE(metadata::locate_item_file(c, lib.roots(), 1));
        EXPECT_FALSE(metadata::locate_item_file(c, lib.roots(), 6));
        EXPECT_FALSE(metadata::locate_item_file(c, lib.roots(), 7));
        EXPECT_FALSE(metadata::locate_item_file(c, lib.roots(), 99));
    }

    const int64_t job = lib.start();
    EXPECT_EQ(lib.job_state(job), "done");
    EXPECT_EQ(lib.counts(job), Json::parse(R"({"phase":"done","current":"","donors_total":3,"donors_done":3,)"
                                           R"("photos_enriched":2,"fields_merged":3,"skipped":5,"error_count":0,)"
                                           R"("stopped_early":false})"));
    EXPECT_EQ(lib.text("SELECT title||'|'||camera_make||'|'||lens_model FROM photos WHERE id=1"),
              "Harbour|ACME|35mm F1.4");
    EXPECT_EQ(lib.text("SELECT group_concat(field||'<'||from_kind||from_id||'<'||from_name, ',') FROM meta_provenance "
                       "WHERE photo_id=1 ORDER BY id"),
              "camera_make<duplicate1<IMG_1.jpg,title<duplicate1<IMG_1.jpg,lens_model<duplicate2<IMG_2.jpg");
    EXPECT_EQ(lib.text("SELECT from_path FROM meta_provenance WHERE field='title'"), (lib.archive / "IMG_1.jpg").string());
    // Photo 2 had everything photo 4's file carries.
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM meta_provenance WHERE photo_id=2"), 0);
    // The capture date of a file's modified time is never merged.
    EXPECT_EQ(lib.text("SELECT taken_at FROM photos WHERE id=1"), "2020-01-01 00:00:00");

    // One restorable entry holds the run, with one item per merge that filled something.
    EXPECT_EQ(lib.text("SELECT state||'|'||summary FROM undo_journal WHERE action='merge_dup_meta'"),
              "restorable|Merged duplicate metadata \u2014 2 photo(s) enriched, 3 field(s) filled");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_items"), 2);
    EXPECT_EQ(lib.text("SELECT row_json FROM undo_items ORDER BY seq LIMIT 1"),
              R"({"kind":"meta_merge","photo_id":1,"before":{"camera_make":null,"title":null}})");

    // The page heard "preparing" first and the ending last.
    const auto events = lib.host.payloads("job_progress");
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front()["detail"]["phase"], "preparing");
    EXPECT_EQ(events.front()["total"], 0);
    EXPECT_EQ(lib.finals(job).back()["detail"]["phase"], "done");

    // A second run fills nothing and leaves no empty entry behind.
    const int64_t again = lib.start();
    EXPECT_EQ(lib.job_state(again), "done");
    EXPECT_EQ(lib.record(again)["donors_done"], 3);
    EXPECT_EQ(lib.record(again)["fields_merged"], 0);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM meta_provenance"), 3);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_journal WHERE state IN ('open','restorable')"), 0);
}

// An archived copy whose file was replaced since it was archived (by a stranger's picture of
// another length, or of the very same length) is not the copy: nothing of it is merged.
TEST(MergeDupMetaJob, AnArchivedCopyReplacedSinceGivesNothing) {
    ArchiveLibrary lib;
    lib.photo(1);
    const auto gps = [](Exiv2::ExifData& ed) {
        ed["Exif.Image.Make"] = "ACME";
        ed["Exif.Image.ImageDescription"] = std::string(300, 'd');
    };
    const fs::path longer = lib.duplicate(1, "x1", 1, gps);
    const fs::path same = lib.duplicate(2, "x2", 1, gps);
    const fs::path stranger = lib.dir / "stranger.jpg";
    meta_fixtures::exif_jpeg(stranger, [](Exiv2::ExifData& ed) {
        ed["Exif.Image.Make"] = "STRANGER";
        ed["Exif.Image.Artist"] = "A stranger";
    });
    const std::string theirs = meta_fixtures::read_file(stranger);
    const std::string ours = meta_fixtures::read_file(longer);
    ASSERT_LT(theirs.size(), ours.size());
    meta_fixtures::write_file(longer, theirs);
    meta_fixtures::write_file(same, theirs + std::string(ours.size() - theirs.size(), '\0'));
    {
        auto c = lib.catalog();
        EXPECT_FALSE(metadata::locate_item_file(c, lib.roots(), 1));
        EXPECT_FALSE(metadata::locate_item_file(c, lib.roots(), 2));
    }

    const int64_t job = lib.start();
    EXPECT_EQ(lib.job_state(job), "done");
    EXPECT_EQ(lib.record(job)["fields_merged"], 0);
    EXPECT_EQ(lib.record(job)["skipped"], 2);
    EXPECT_EQ(lib.text("SELECT COALESCE(camera_make,'')||'|'||COALESCE(artist,'') FROM photos WHERE id=1"), "|");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM meta_provenance"), 0);
}

TEST(MergeDupMetaJob, AnEmptyArchiveEndsDoneWithNothingAndNoEntry) {
    ArchiveLibrary lib;
    const int64_t job = lib.start();
    EXPECT_EQ(lib.job_state(job), "done");
    EXPECT_EQ(lib.counts(job), Json::parse(R"({"phase":"done","current":"","donors_total":0,"donors_done":0,)"
                                           R"("photos_enriched":0,"fields_merged":0,"skipped":0,"error_count":0,)"
                                           R"("stopped_early":false})"));
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_journal"), 0);
}

TEST(MergeDupMetaJob, APauseInTheSecondPageStopsAfterTheRowInHandAndAResumeFillsNothingTwice) {
    ArchiveLibrary lib;
    // 300 archived copies of one photo (two pages of 256 and 44, then an empty one that ends
    // the walk): the first carries a lens, the one at 290 a title.
    lib.photo(1);
    lib.duplicate(1, "hash1", std::nullopt, lens);
    const fs::path plain = lib.archive / "plain.jpg";
    meta_fixtures::exif_jpeg(plain, make);
    lib.exec("UPDATE photos SET camera_make='ACME' WHERE id=1");
    meta_fixtures::exif_jpeg(lib.archive / "IMG_290.jpg", make);
    meta_fixtures::write_file(lib.archive / "IMG_290.xmp", sidecar_title("Late"));
    // Each row records the length and content of the file it names.
    const auto recorded = [](const fs::path& file) {
        const std::string bytes = meta_fixtures::read_file(file);
        return fmt::format("'{}', {}", platform::blake3_hex(std::span<const uint8_t>(
                                           reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())),
                           bytes.size());
    };
    std::string rows;
    for (int id = 2; id <= 300; ++id) {
        const fs::path file = id == 290 ? lib.archive / "IMG_290.jpg" : plain;
        rows += fmt::format("{}({}, {}, 'copy{}.jpg', '', '{}', 1)", rows.empty() ? "" : ",", id, recorded(file), id,
                            file.string());
    }
    lib.exec("INSERT INTO duplicates(id, hash, size, original_name, source_path, archive_path, matched_photo_id) VALUES " +
             rows);

    int64_t job = 0;
    {
        FlagHost pausing(lib.state, 200, false);
        job = lib.start();
        EXPECT_EQ(lib.job_state(job), "paused");
        const Json r = lib.record(job);
        EXPECT_EQ(r["phase"], "paused");
        EXPECT_EQ(r["stopped_early"], true);
        const int64_t done = r["donors_done"].get<int64_t>();
        EXPECT_GE(done, 200);
        EXPECT_LT(done, 289);  // the copy at 290 was never reached
        EXPECT_EQ(r["photos_enriched"], 1);
        EXPECT_EQ(r["fields_merged"], 1);
        EXPECT_EQ(r["donors_total"], 300);
        EXPECT_EQ(r["current"], fmt::format("copy{}.jpg", done));
        // Reports came at the first row, then at least once every 64 rows.
        std::vector<int64_t> reported;
        for (const auto& d : pausing.details())
            if (d["phase"] == "merging") reported.push_back(d["donors_done"].get<int64_t>());
        ASSERT_GE(reported.size(), 2u);
        EXPECT_EQ(reported.front(), 0);
        for (std::size_t i = 1; i < reported.size(); ++i) EXPECT_LE(reported[i] - reported[i - 1], 64);
    }
    EXPECT_EQ(lib.text("SELECT state||'|'||summary FROM undo_journal WHERE action='merge_dup_meta'"),
              "restorable|Merged duplicate metadata \u2014 1 photo(s) enriched, 1 field(s) filled");
    EXPECT_EQ(lib.text("SELECT quote(title) FROM photos WHERE id=1"), "NULL");

    // Resumed, the walk starts again from the first copy: the lens is not filled twice and
    // the title at 290 is reached.
    auto resumed = jobs::resume_job(lib.state, job);
    ASSERT_TRUE(resumed) << resumed.error();
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(job), "done");
    EXPECT_EQ(lib.record(job)["donors_done"], 300);
    EXPECT_EQ(lib.record(job)["fields_merged"], 1);
    EXPECT_EQ(lib.text("SELECT group_concat(field, ',') FROM meta_provenance ORDER BY id"), "lens_model,title");
}

TEST(MergeDupMetaJob, StopAndPauseTogetherEndCancelled) {
    ArchiveLibrary lib;
    lib.photo(1);
    lib.duplicate(1, "hash1", 1, lens);
    lib.duplicate(2, "hash1", 1, make, "Title");
    FlagHost both(lib.state, 0, true);
    const int64_t job = lib.start();
    EXPECT_EQ(lib.job_state(job), "cancelled");
    const Json r = lib.record(job);
    EXPECT_EQ(r["phase"], "cancelled");
    EXPECT_EQ(r["stopped_early"], true);
    EXPECT_EQ(r["donors_done"], 1);
    EXPECT_EQ(lib.text("SELECT quote(title) FROM photos WHERE id=1"), "NULL");
    EXPECT_EQ(lib.text("SELECT summary FROM undo_journal WHERE action='merge_dup_meta'"),
              "Merged duplicate metadata \u2014 1 photo(s) enriched, 1 field(s) filled");
}

TEST(MergeDupMetaJob, AnArchiveThatCannotBeReadFailsTheJob) {
    ArchiveLibrary lib;
    lib.exec("ALTER TABLE duplicates RENAME COLUMN archive_path TO archive_path_gone");
    const int64_t job = lib.start();
    EXPECT_EQ(lib.job_state(job), "failed");
    EXPECT_NE(lib.text(fmt::format("SELECT error FROM jobs WHERE id={}", job)).find("archive_path"), std::string::npos);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_journal"), 0);  // failed before merging: no entry
}

}  // namespace

namespace cleanup_merge_dup_meta_test {

TEST(MergeDupMetaJob, OneUndoPutsBackEveryFieldTheRunFilled) {
    ArchiveLibrary lib;
    testing_support::JobCommands page(lib);
    lib.bodies = jobs::program_kind_table();  // with the restore job the page's undo starts
    lib.install();
    lib.photo(1, "title='   '");
    lib.photo(2, "camera_make='Kept'");
    lib.duplicate(1, "hash1", 1, lens, "Harbour");
    lib.duplicate(2, "hash2", 2, make, "Field");
    const int64_t job = lib.start();
    ASSERT_EQ(lib.job_state(job), "done");
    ASSERT_EQ(lib.text("SELECT title||'|'||lens_model FROM photos WHERE id=1"), "Harbour|35mm F1.4");
    ASSERT_EQ(lib.text("SELECT title||'|'||camera_make FROM photos WHERE id=2"), "Field|Kept");

    auto undo = page.call("undo_last_action_start");
    ASSERT_TRUE(undo) << undo.error();
    lib.wait_gate_free();
    EXPECT_EQ(lib.text("SELECT state FROM undo_journal WHERE action='merge_dup_meta'"), "restored");
    EXPECT_EQ(lib.text("SELECT quote(title)||'|'||quote(lens_model) FROM photos WHERE id=1"), "'   '|NULL");
    EXPECT_EQ(lib.text("SELECT quote(title)||'|'||camera_make FROM photos WHERE id=2"), "NULL|Kept");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM meta_provenance"), 0);
}

}  // namespace
