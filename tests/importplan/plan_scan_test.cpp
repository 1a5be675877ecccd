// The scan of an import plan over a generated folder: the decision for each kind of file
// against a library that already holds some of them, and a scan stopped or paused part way
// and resumed, with one reader and with four.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <cmath>
#include <memory>
#include <set>

#include <vips/vips.h>

#include "imaging/imaging.h"
#include "imaging/phash.h"
#include "support/photo_fixtures.h"
#include "support/picture_files.h"
#include "queue/archive_scan.h"
#include "support/file_fixtures.h"
#include "support/queue_fixtures.h"
#include "queue/entry_plans.h"
#include "support/hostile_zip.h"
#include "library/transfer.h"
#include "library/folders.h"
#include "imaging/pictures.h"
#include "importplan/plan_scan.h"
#include "importplan/scan_categories.h"
#include "support/meme_pictures.h"
#include "support/lookalike_pair.h"
#include "importplan/scan_decide.h"
#include "support/job_fixture.h"
#include "jobs/runner.h"
#include "settings/settings.h"
#include "support/vault_env.h"
#include "tiffconvert/pending.h"

namespace importplan_plan_scan_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::JobLibrary;

struct ScanLibrary {
    testing_support::TempHome home;
    JobLibrary lib;
    fs::path library = lib.dir / "library";
    fs::path card = lib.dir / "card";
    uint64_t entry_limit = queue::kArchiveEntryLimit;

    ScanLibrary() { fs::create_directories(card); }

    void set_likeness(uint8_t threshold) {
        auto s = lib.state.settings_copy();
        s.likeness_threshold = threshold;
        lib.state.replace_settings(s);
    }

    int64_t add_plan(const std::string& kind = "folder", const fs::path& path = {}) {
        const Json source = {{"entry_id", 7}, {"entry_kind", kind}, {"path", path.empty() ? card.string() : path.string()}};
        auto conn = lib.catalog();
        auto st = conn.prepare("INSERT INTO dup_plans(kind, rule, source_json) VALUES ('import','import',?1)");
        st->bind(1, source.dump());
        EXPECT_TRUE(st->run());
        return conn.last_insert_rowid();
    }

    // A library photo whose file is `file` copied in (or only named, when `keep_file` is false).
    int64_t add_photo(const fs::path& file, const std::string& name, std::optional<int> width,
                      std::optional<int> height, bool keep_file = true) {
        const std::string rel = "2020/01/" + name;
        fs::create_directories(library / "2020/01");
        fs::copy_file(file, library / rel, fs::copy_options::overwrite_existing);
        const auto digest = library::hash_file(library / rel);
        EXPECT_TRUE(digest);
        const auto ph = phash::phash_of_path(library / rel);
        if (!keep_file) fs::remove(library / rel);
        auto conn = lib.catalog();
        auto st = conn.prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, phash, width, height) "
            "VALUES (?1, ?2, '2020-01-05 10:00:00', 2020, 1, ?3, ?4, ?5, ?6, ?7)");
        st->bind(1, library::hash_hex(*digest))
            .bind(2, static_cast<int64_t>(fs::file_size(file)))
            .bind(3, rel)
            .bind(4, name);
        if (ph) st->bind(5, static_cast<int64_t>(*ph));
        if (width) st->bind(6, int64_t{*width});
        if (height) st->bind(7, int64_t{*height});
        EXPECT_TRUE(st->run());
        const int64_t id = conn.last_insert_rowid();
        // Its thumbnail, recorded as the import records it: the closer look of the library side.
        if (keep_file) {
            const std::string key = library::hash_hex(*digest);
            const fs::path thumbs = library / ".orrerium" / "thumbs";
            EXPECT_TRUE(imaging::make_thumbnail(library / rel, thumbs, key));
            const fs::path thumb = library::bucketed_path(thumbs, key);
            const auto thumb_digest = library::hash_file(thumb);
            auto art = conn.prepare(
                "INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES (?1, 'thumb', ?2, ?3, ?4)");
            art->bind(1, id)
                .bind(2, fs::relative(thumb, library).string())
                .bind(3, static_cast<int64_t>(fs::file_size(thumb)))
                .bind(4, library::hash_hex(*thumb_digest));
            EXPECT_TRUE(art->run());
        }
        return id;
    }

    jobs::JobOutcome scan(int64_t plan, uint64_t workers, std::function<void(int64_t, core::SharedFlag&,
                                                                             core::SharedFlag&)> watch = {}) {
        auto conn = lib.catalog();
        const auto s = lib.state.settings_copy();
        const Json params{{"mode", "scan"}, {"plan_id", plan}};
        core::SharedFlag stop = std::make_shared<std::atomic<bool>>(false);
        core::SharedFlag pause = std::make_shared<std::atomic<bool>>(false);
        importplan::ScanInputs in{conn, library, s, params, stop, pause, nullptr, workers, {}};
        in.archive_entry_limit = entry_limit;
        if (watch) in.on_decided = [&](int64_t decided) { watch(decided, stop, pause); };
        return importplan::run_import_scan(in);
    }

    // The plan's rows in ordinal order, everything the decision wrote.
    std::string rows(int64_t plan) {
        return lib.text(fmt::format(
            "SELECT COALESCE(group_concat(r, char(10)), '') FROM (SELECT f.group_id||'|'||d.rel_dir||'|'||f.name||'|'||"
            "f.action||'|'||f.refusal||'|'||COALESCE(f.hash,'-')||'|'||COALESCE(f.fingerprint,'-')||'|'||f.role||'|'||"
            "f.bytes AS r FROM dup_plan_files f JOIN dup_plan_dirs d ON d.id=f.dir_id WHERE f.plan_id={} "
            "ORDER BY f.group_id)",
            plan));
    }
    std::string row_of(int64_t plan, const std::string& name, const std::string& columns) {
        return lib.text(fmt::format("SELECT {} FROM dup_plan_files WHERE plan_id={} AND name='{}'", columns, plan, name));
    }
};

// One colour per file, so that every file has bytes of its own.
void write_solid(const fs::path& p, int i) {
    fs::create_directories(p.parent_path());
    photo_fixtures::solid_jpeg(p, 16, 16,
                               {static_cast<uint8_t>(i * 37 % 256), static_cast<uint8_t>(i * 11 % 256),
                                static_cast<uint8_t>(i * 5 % 256)});
}

TEST(ImportPlanScan, DecidesEachFileAgainstTheLibrary) {
    ScanLibrary t;
    t.lib.consistency.opt_out("a plan scan only reads; the test's library row stands for a file it lost on purpose");
    const fs::path made = t.lib.dir / "made";
    fs::create_directories(made);

    // Held and present: the same bytes are declined.
    photo_fixtures::card_jpeg(made / "held.jpg", 64, 48);
    const int64_t held = t.add_photo(made / "held.jpg", "held.jpg", 64, 48);
    fs::copy_file(made / "held.jpg", t.card / "twin.jpg");
    // Catalogued but the library file is gone: the only copy left is imported.
    write_solid(made / "lost.jpg", 3);
    t.add_photo(made / "lost.jpg", "lost.jpg", 16, 16, false);
    fs::copy_file(made / "lost.jpg", t.card / "lost_again.jpg");
    // Nothing like it in the library.
    write_solid(t.card / "fresh.jpg", 9);
    // Another copy of a library photo that has no recorded size, the same picture with a note
    // of its colour space: the keep rule cannot weigh them.
    photo_fixtures::waves_jpeg(made / "sizeless.jpg", 300, 200, {200, 40, 40});
    const int64_t sizeless = t.add_photo(made / "sizeless.jpg", "sizeless.jpg", std::nullopt, std::nullopt);
    fs::create_directories(t.card / "sub");
    photo_fixtures::waves_jpeg(t.card / "sub/small_red.jpg", 300, 200, {200, 40, 40}, {.colour_space = 1});

    const int64_t plan = t.add_plan();
    const auto out = t.scan(plan, 1);
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;

    struct Case {
        std::string name, action;
        std::string_view sentence;
        std::string steward;
    };
    const std::vector<Case> cases = {
        {"twin.jpg", "decline_harvest", importplan::kSentenceSameBytes, std::to_string(held)},
        {"lost_again.jpg", "import_new", importplan::kSentenceLastCopy, "-"},
        {"fresh.jpg", "import_new", "", "-"},
        {"small_red.jpg", "hold_review", importplan::kSentenceUndecided, std::to_string(sizeless)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(t.row_of(plan, c.name, "action||'|'||refusal||'|'||COALESCE(steward_photo_id,'-')"),
                  c.action + "|" + std::string(c.sentence) + "|" + c.steward)
            << c.name;
    EXPECT_EQ(t.row_of(plan, "twin.jpg", "role"), "duplicate");
    // The details the catalog row lacks are carried over; the probe left the row as it was.
    const Json harvest = Json::parse(t.row_of(plan, "twin.jpg", "meta_plan_json"));
    EXPECT_EQ(harvest["steward_photo_id"], held);
    EXPECT_EQ(harvest["into"], Json::array({"catalog", "file", "sidecar", "working_copy"}));
    EXPECT_FALSE(harvest["fields"].empty());
    EXPECT_TRUE(harvest["refused"].is_array());
    EXPECT_EQ(t.lib.text(fmt::format("SELECT COALESCE(meta_json,'-')||COALESCE(color_space,'-') FROM photos WHERE id={}",
                                     held)),
              "--");
    EXPECT_EQ(t.row_of(plan, "small_red.jpg", "(SELECT rel_dir FROM dup_plan_dirs WHERE id=dir_id)"), "sub");
    EXPECT_EQ(t.lib.text(fmt::format("SELECT phase||'|'||preflight_json FROM dup_plans WHERE id={}", plan)),
              R"(scoring|{"import_scan":{"already_imported_skipped":0,"total_files":4}})");
}

// A 240 × 180 picture of soft waves and a bright corner, which keeps its look at any JPEG quality.
void blocks_jpeg(const fs::path& p, int quality) {
    (void)imaging::start();
    std::vector<uint8_t> px;
    for (int y = 0; y < 180; ++y)
        for (int x = 0; x < 240; ++x) {
            const auto v = static_cast<uint8_t>(128 + 90 * std::sin(x / 23.0) * std::cos(y / 17.0) + (x > 120 ? 30 : -30) * (y > 60 ? 1 : 0));
            px.insert(px.end(), {v, v, v});
        }
    VipsImage* img = vips_image_new_from_memory_copy(px.data(), px.size(), 240, 180, 3, VIPS_FORMAT_UCHAR);
    img->Type = VIPS_INTERPRETATION_sRGB;
    const int rc = vips_jpegsave(img, p.c_str(), "Q", quality, nullptr);
    g_object_unref(img);
    ASSERT_EQ(rc, 0);
}

TEST(ImportPlanScan, KeepRuleDecidesBetweenLookAlikes) {
    // The same picture saved at two qualities: the larger file is the better copy.
    struct Case {
        int held_q, file_q;
        std::string action;
        std::string_view sentence;
    };
    const std::vector<Case> cases = {
        {40, 95, "import_replace", importplan::kSentenceHigherQuality},
        {95, 40, "decline_", importplan::kSentenceLowerQuality},
    };
    for (const auto& c : cases) {
        ScanLibrary t;
        // Asked for 80, the scan compares at 95: these two copies are 97 alike.
        t.set_likeness(80);
        blocks_jpeg(t.lib.dir / "held.jpg", c.held_q);
        const int64_t held = t.add_photo(t.lib.dir / "held.jpg", "held.jpg", 240, 180);
        blocks_jpeg(t.card / "IMG_1.jpg", c.file_q);
        const int64_t plan = t.add_plan();
        const auto out = t.scan(plan, 1);
        ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
        const std::string row = t.row_of(plan, "IMG_1.jpg", "action||'|'||refusal||'|'||steward_photo_id");
        EXPECT_EQ(row.rfind(c.action, 0), 0u) << row;
        EXPECT_NE(row.find(std::string(c.sentence) + "|" + std::to_string(held)), std::string::npos) << row;
    }
}

TEST(ImportPlanScan, ALookAlikeIsFoundWhicheverOrientationWonInEachPicture) {
    // A photo and its half-size copy whose hashes lie far apart (the copy's smallest is another
    // orientation's); the library photo has only its hash, as photos imported before kept, and
    // the file scanned is looked up by its eight.
    struct Case {
        const char* what;
        lookalike_pair::Pair pair;
        bool library_has_photo;
        std::string action;
        std::string_view sentence;
    };
    const std::vector<Case> cases = {
        // Smaller, but at 48 and 96 samples wide too small for their pixels to tell a reduction
        // from the photo being an upscale of it: held beside the photo for a person, not declined.
        {"the copy comes after the photo", lookalike_pair::kFoundByTheCopysEight, true, "hold_review",
         importplan::kSentenceUndecided},
        // Larger, but neither carries camera notes: it could as well be an upscale, so it is
        // held for a person rather than let replace the copy.
        {"the photo comes after the copy", lookalike_pair::kFoundByThePhotosEight, false, "hold_review",
         importplan::kSentenceUndecided},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScanLibrary t;
        const auto photo = c.pair.photo(), copy = c.pair.copy();
        ASSERT_TRUE(lookalike_pair::write_png(t.lib.dir / "held.png", c.library_has_photo ? photo : copy));
        const int64_t held = t.add_photo(t.lib.dir / "held.png", "held.png", c.library_has_photo ? 96 : 48,
                                         c.library_has_photo ? 72 : 36);
        ASSERT_TRUE(lookalike_pair::write_png(t.card / "IMG_1.png", c.library_has_photo ? copy : photo));
        const int64_t plan = t.add_plan();
        const auto out = t.scan(plan, 1);
        ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
        const std::string row = t.row_of(plan, "IMG_1.png", "action||'|'||refusal||'|'||COALESCE(steward_photo_id,'-')");
        EXPECT_EQ(row.rfind(c.action, 0), 0u) << row;
        EXPECT_NE(row.find(std::string(c.sentence) + "|" + std::to_string(held)), std::string::npos) << row;
    }
}

TEST(ImportPlanScan, TheJpegConvertedFromALibraryScanComesInBesideIt) {
    // The converted copy is smaller and of a lesser format than its source: the keep rule
    // alone would decline it as a lesser look-alike, and the source could never go. It is told
    // apart whichever same-looking photo the look-alike walk meets first: a copy of the scan
    // imported before it (another print of it, a scan of the same slide) included.
    for (const bool another_first : {false, true}) {
        SCOPED_TRACE(another_first ? "another same-looking photo comes first" : "the scan is the only look-alike");
        ScanLibrary t;
        t.set_likeness(80);
        if (another_first) {
            blocks_jpeg(t.lib.dir / "print.jpg", 90);
            t.add_photo(t.lib.dir / "print.jpg", "print.jpg", 240, 180);
        }
        blocks_jpeg(t.lib.dir / "scan.jpg", 95);
        t.add_photo(t.lib.dir / "scan.jpg", "scan.jpg", 240, 180);
        blocks_jpeg(t.card / "scan-converted.jpg", 40);
        const auto digest = library::hash_file(t.card / "scan-converted.jpg");
        ASSERT_TRUE(digest);
        for (const bool recorded : {false, true}) {
            SCOPED_TRACE(recorded);
            if (recorded)
                ASSERT_TRUE(tiffconvert::save_pending(
                    tiffconvert::pending_file_path(),
                    {{(t.library / "2020/01/scan.jpg").string(), library::hash_hex(*digest),
                      (t.card / "scan-converted.jpg").string(), 1, false}}));
            const int64_t plan = t.add_plan();
            const auto out = t.scan(plan, 1);
            ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
            const std::string action = t.row_of(plan, "scan-converted.jpg", "action");
            if (recorded) EXPECT_EQ(action, "import_new");
            else EXPECT_EQ(action.rfind("decline_", 0), 0u) << action;
        }
    }
}

// A library photo's own file reached under a second name (a hard link in the folder scanned)
// is not declined as a copy of itself, which would let Move mode or "Send the rest to the
// Trash" send the photo's only file away: it is left where it is. A true copy is declined
// against the photo, and once another photo holds the same bytes in a file of its own, the
// second name is declined against that one.
TEST(ImportPlanScan, APhotosOwnFileIsNeverDeclinedAsACopyOfItself) {
    ScanLibrary t;
    blocks_jpeg(t.lib.dir / "held.jpg", 40);
    const int64_t held = t.add_photo(t.lib.dir / "held.jpg", "held.jpg", 240, 180);
    fs::create_hard_link(t.library / "2020/01/held.jpg", t.card / "second-name.jpg");
    fs::copy_file(t.lib.dir / "held.jpg", t.card / "copy.jpg");
    const std::string columns = "action||'|'||refusal||'|'||COALESCE(steward_photo_id,'-')";

    int64_t plan = t.add_plan();
    ASSERT_EQ(t.scan(plan, 1).kind, jobs::JobOutcome::Kind::Done);
    EXPECT_EQ(t.row_of(plan, "second-name.jpg", columns),
              "decline_skip|" + std::string(importplan::kSentenceOwnFile) + "|-");
    EXPECT_EQ(t.row_of(plan, "copy.jpg", "refusal||'|'||steward_photo_id"),
              std::string(importplan::kSentenceSameBytes) + "|" + std::to_string(held));

    // A second photo of the same bytes, in a file of its own, sharing the first one's thumbnail.
    fs::copy_file(t.lib.dir / "held.jpg", t.library / "2020/01/other.jpg");
    t.lib.exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, phash, width, height) "
               "SELECT hash, size, taken_at, year, month, '2020/01/other.jpg', 'other.jpg', phash, width, height "
               "FROM photos WHERE id=" + std::to_string(held));
    const int64_t other = t.lib.number("SELECT MAX(id) FROM photos");
    t.lib.exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) SELECT " + std::to_string(other) +
               ", tier, rel_path, bytes, content_hash FROM artifacts WHERE photo_id=" + std::to_string(held));
    plan = t.add_plan();
    ASSERT_EQ(t.scan(plan, 1).kind, jobs::JobOutcome::Kind::Done);
    EXPECT_EQ(t.row_of(plan, "second-name.jpg", "refusal||'|'||steward_photo_id"),
              std::string(importplan::kSentenceSameBytes) + "|" + std::to_string(other));
    fs::remove(t.card / "second-name.jpg");  // the test's own second name, before the library is checked
}

TEST(ImportPlanScan, AFingerprintManyHeldFilesShareProvesNothing) {
    ScanLibrary t;
    t.set_likeness(95);
    blocks_jpeg(t.lib.dir / "held.jpg", 40);
    t.add_photo(t.lib.dir / "held.jpg", "held.jpg", 240, 180);
    blocks_jpeg(t.card / "IMG_1.jpg", 95);
    const auto ph = phash::phash_of_path(t.card / "IMG_1.jpg");
    ASSERT_TRUE(ph && *ph != 0);
    // Ten files held for review, each its own bytes, all with the card photo's fingerprint.
    for (int i = 0; i < 10; ++i) {
        const std::string rel = fmt::format(".orrerium/review/r{}.jpg", i);
        const std::string bytes = fmt::format("held file {}", i);
        fs::create_directories((t.library / rel).parent_path());
        std::ofstream(t.library / rel, std::ios::binary) << bytes;
        const auto digest = library::hash_file(t.library / rel);
        ASSERT_TRUE(digest);
        t.lib.exec(fmt::format("INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, likeness, "
                               "taken_at, year, month) VALUES ('{0}', '{1}', {2}, {3}, 'r{4}.jpg', '/x/r{4}.jpg', "
                               "99, '2020-01-01 00:00:00', 2020, 1)",
                               rel, library::hash_hex(*digest), static_cast<int64_t>(*ph), bytes.size(), i));
    }
    const int64_t plan = t.add_plan();
    ASSERT_EQ(t.scan(plan, 1).kind, jobs::JobOutcome::Kind::Done);
    EXPECT_EQ(t.row_of(plan, "IMG_1.jpg", "action||'|'||refusal||'|'||COALESCE(steward_photo_id,'-')"),
              "import_new|" + std::string(importplan::kSentenceLowInformation) + "|-");
    EXPECT_EQ(t.lib.text("SELECT phash||'|'||occurrences FROM low_info_hash_log"),
              std::to_string(static_cast<int64_t>(*ph)) + "|1");
}

TEST(ImportPlanScan, AFileThatCannotBeReadIsHeldUndecided) {
    ScanLibrary t;
    importplan::ScanEntry entry;
    entry.name = "gone.jpg";
    entry.path = t.card / "gone.jpg";
    entry.bytes = 10;
    const auto facts = importplan::read_file_facts(entry);
    EXPECT_FALSE(facts.hash);
    EXPECT_EQ(facts.fingerprint, "10:0");
    auto conn = t.lib.catalog();
    lookalike_index::LockedIndex index;
    const auto row = importplan::decide_file(conn, t.library, file_guard::Roots::library_only(t.library), index, 98, facts, entry);
    EXPECT_EQ(row.action, "hold_review");
    EXPECT_EQ(row.refusal, importplan::kSentenceUnreadable);
    EXPECT_EQ(row.hash, "");
    EXPECT_EQ(importplan::clamp_likeness(80), 95);
    EXPECT_EQ(importplan::clamp_likeness(100), 100);
    EXPECT_EQ(importplan::clamp_likeness(250), 100);
}

// A JPEG cut short comes in with a sentence that says so, on the review before Go; a whole one,
// one with bytes after its end marker and a file that is no JPEG at all come in without it.
TEST(ImportPlanScan, AJpegCutShortIsToldAsDamagedBeforeGo) {
    ScanLibrary t;
    fs::create_directories(t.card);
    photo_fixtures::card_jpeg(t.card / "whole.jpg", 320, 240);
    auto bytes = picture_files::read_file(t.card / "whole.jpg");
    picture_files::write_file(t.card / "cut.jpg", std::vector<uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2));
    photo_fixtures::card_jpeg(t.card / "trailer.jpg", 300, 200);
    auto trailer = picture_files::read_file(t.card / "trailer.jpg");
    trailer.insert(trailer.end(), {'E', 'X', 'T', 'R', 'A'});
    picture_files::write_file(t.card / "trailer.jpg", trailer);
    picture_files::write_file(t.card / "noise.png", std::vector<uint8_t>{'n', 'o', 'p', 'e', '!', '!'});
    const int64_t plan = t.add_plan();
    ASSERT_EQ(t.scan(plan, 2).kind, jobs::JobOutcome::Kind::Done);
    EXPECT_EQ(t.row_of(plan, "cut.jpg", "action||'|'||refusal"),
              "import_new|" + std::string(importplan::kSentenceCutShort));
    for (const char* name : {"whole.jpg", "trailer.jpg", "noise.png"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(t.row_of(plan, name, "action||'|'||refusal"), "import_new|");
    }
    // The review lists it by that sentence, the file named.
    auto conn = t.lib.catalog();
    const auto refusals = queue::plan_refusals(conn, plan);
    ASSERT_TRUE(refusals);
    ASSERT_EQ(refusals->size(), 1u);
    EXPECT_EQ(refusals->front().reason, importplan::kSentenceCutShort);
    EXPECT_EQ(refusals->front().example, "cut.jpg");
}

// 70 files in the root and two folders, already-imported and library files among them.
void write_source(ScanLibrary& t) {
    for (int i = 0; i < 70; ++i) {
        const std::string folder = i < 20 ? "" : (i < 45 ? "2019/Trip/" : "b/");
        write_solid(t.card / fmt::format("{}f{:03}.jpg", folder, i), i);
    }
    file_fixtures::write(t.card / "notes.txt", "not a picture");
}

TEST(ImportPlanScan, AStoppedScanResumedEqualsAnUnbrokenOne) {
    for (const uint64_t workers : {1u, 4u}) {
        ScanLibrary t;
        write_source(t);
        const int64_t whole = t.add_plan();
        ASSERT_EQ(t.scan(whole, workers).kind, jobs::JobOutcome::Kind::Done);
        const std::string expected = t.rows(whole);
        EXPECT_EQ(t.lib.number(fmt::format("SELECT COUNT(*) FROM dup_plan_files WHERE plan_id={}", whole)), 70);

        const int64_t broken = t.add_plan();
        const auto stopped = t.scan(broken, workers, [](int64_t decided, core::SharedFlag& stop, core::SharedFlag&) {
            if (decided == 40) stop->store(true);
        });
        EXPECT_EQ(stopped.kind, jobs::JobOutcome::Kind::Cancelled);
        EXPECT_EQ(stopped.progress["files_decided"], 40);
        EXPECT_EQ(stopped.progress["rows_committed"], 40);
        EXPECT_EQ(t.lib.text(fmt::format("SELECT COUNT(*)||'|'||MAX(group_id) FROM dup_plan_files WHERE plan_id={}",
                                         broken)),
                  "40|39");
        // The resumed run decides the last decided file again and goes on from there.
        int64_t first_seen = -1;
        const auto resumed = t.scan(broken, workers, [&](int64_t decided, core::SharedFlag&, core::SharedFlag&) {
            if (first_seen < 0) first_seen = decided;
        });
        ASSERT_EQ(resumed.kind, jobs::JobOutcome::Kind::Done) << resumed.error;
        EXPECT_EQ(first_seen, 40) << workers;
        EXPECT_EQ(t.rows(broken), expected) << workers << " workers";
        EXPECT_EQ(resumed.progress["files_decided"], 70);
    }
}

// A picture that takes far longer to read than the many small ones after it: the workers read
// on past it, and the rows come out as one reader decides them, each file once and in walk
// order, a decision against the library among them.
TEST(ImportPlanScan, ASlowPictureAheadOfQuickOnesLeavesTheRowsAsOneReaderWritesThem) {
    ScanLibrary t;
    photo_fixtures::waves_jpeg(t.card / "a_slow.jpg", 800, 600, {90, 120, 150});
    for (int i = 0; i < 30; ++i) write_solid(t.card / fmt::format("f{:03}.jpg", i), i);
    const fs::path held = t.lib.dir / "held.jpg";
    fs::copy_file(t.card / "f007.jpg", held);
    t.add_photo(held, "held.jpg", 16, 16);
    std::string expected;
    for (const uint64_t workers : {1u, 4u}) {
        const int64_t plan = t.add_plan();
        ASSERT_EQ(t.scan(plan, workers).kind, jobs::JobOutcome::Kind::Done);
        EXPECT_EQ(t.lib.number(fmt::format("SELECT COUNT(*) FROM dup_plan_files WHERE plan_id={}", plan)), 31);
        EXPECT_EQ(t.row_of(plan, "f007.jpg", "action"), "decline_harvest") << workers << " workers";
        const std::string rows = t.rows(plan);
        if (expected.empty()) expected = rows;
        else EXPECT_EQ(rows, expected) << workers << " workers";
    }
}

// Bytes this process has read through system calls so far.
uint64_t bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

TEST(ImportPlanScan, APictureIsReadFromItsFileOnceForItsHashAndItsLook) {
    ScanLibrary t;
    // Noise hardly compresses: a picture of well over a megabyte.
    const fs::path photo = t.card / "IMG_0001.JPG";
    {
        std::vector<uint8_t> px(1400 * 1000 * 3);
        uint32_t x = 2463534242u;
        for (auto& b : px) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<uint8_t>(x);
        }
        (void)imaging::start();
        VipsImage* img = vips_image_new_from_memory(px.data(), px.size(), 1400, 1000, 3, VIPS_FORMAT_UCHAR);
        ASSERT_EQ(vips_jpegsave(img, photo.c_str(), "Q", 95, nullptr), 0);
        g_object_unref(img);
    }
    const uint64_t size = fs::file_size(photo);
    ASSERT_GT(size, 1000000u);
    const int64_t plan = t.add_plan();
    const uint64_t before = bytes_read_so_far();
    ASSERT_EQ(t.scan(plan, 1).kind, jobs::JobOutcome::Kind::Done);
    const uint64_t read = bytes_read_so_far() - before;
    EXPECT_LT(read, size + size / 2) << "read " << read << " bytes of a file of " << size;
    // What was read once is what the plan records.
    EXPECT_EQ(t.row_of(plan, "IMG_0001.JPG", "hash"), library::hash_hex(*library::hash_file(photo)));
    EXPECT_EQ(t.row_of(plan, "IMG_0001.JPG", "action"), "import_new");
}

TEST(ImportPlanScan, AFileAddedWhilePausedIsDecidedOnce) {
    for (const uint64_t workers : {1u, 4u}) {
        ScanLibrary t;
        write_source(t);
        const int64_t plan = t.add_plan();
        const auto paused = t.scan(plan, workers, [](int64_t decided, core::SharedFlag&, core::SharedFlag& pause) {
            if (decided == 40) pause->store(true);
        });
        ASSERT_EQ(paused.kind, jobs::JobOutcome::Kind::Paused);
        // Sorts first in the root folder, long before the resume point.
        write_solid(t.card / "a_new.jpg", 200);
        ASSERT_EQ(t.scan(plan, workers).kind, jobs::JobOutcome::Kind::Done);
        EXPECT_EQ(t.lib.text(fmt::format("SELECT COUNT(*)||'|'||COUNT(DISTINCT dir_id||'/'||name)||'|'||"
                                         "COUNT(DISTINCT group_id)||'|'||SUM(action='undecided') FROM dup_plan_files "
                                         "WHERE plan_id={}",
                                         plan)),
                  "71|71|71|0")
            << workers;
        EXPECT_EQ(t.row_of(plan, "a_new.jpg", "action"), "import_new");
    }
}

TEST(ImportPlanScan, PassesOverKnownSourcesAndTheLibrarysOwnFolders) {
    ScanLibrary t;
    write_solid(t.card / "IMG_1.JPG", 1);
    write_solid(t.card / "img_1.jpg", 2);
    write_solid(t.card / "keep.jpg", 3);
    // A name that is not UTF-8 is refused by a row, not dropped.
    write_solid(t.card / std::string("bad\xff.jpg"), 4);
    // Already imported from this very path, declined for holding a kept photo's bytes; the
    // other spelling is another file, and so is a file at a path an older version declined a
    // lesser copy from, which left no record of what it held.
    fs::create_directories(t.library / "2020/01");
    fs::copy_file(t.card / "IMG_1.JPG", t.library / "2020/01/kept.jpg");
    t.lib.exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) "
                           "VALUES (40, '{}', {}, '2020-01-01 00:00:00', 2020, 1, '2020/01/kept.jpg', 'kept.jpg')",
                           library::hash_hex(*library::hash_file(t.card / "IMG_1.JPG")),
                           fs::file_size(t.card / "IMG_1.JPG")));
    t.lib.exec(fmt::format("INSERT INTO import_declined(run_id, source_path, reason, matched_photo_id) VALUES (1, "
                           "'{}', 'Not imported: this is byte-for-byte the same file as one Orrerium already holds.', "
                           "40)",
                           (t.card / "IMG_1.JPG").string()));
    t.lib.exec(fmt::format("INSERT INTO import_declined(run_id, source_path, reason, matched_photo_id) VALUES (1, "
                           "'{}', 'Not imported: this is the same photograph at lower quality.', 40)",
                           (t.card / "keep.jpg").string()));
    // The library itself lies inside the scanned folder here; its files are not a source.
    auto s = t.lib.state.settings_copy();
    s.library_root = (t.card / "Library").string();
    t.lib.state.replace_settings(s);
    write_solid(t.card / "Library/2020/01/held.jpg", 5);
    write_solid(t.card / "Library/.orrerium/review/abc.jpg", 6);
    const int64_t plan = t.add_plan();
    ASSERT_EQ(t.scan(plan, 1).kind, jobs::JobOutcome::Kind::Done);
    EXPECT_EQ(t.lib.text(fmt::format("SELECT group_concat(name, ',') FROM (SELECT name FROM dup_plan_files WHERE "
                                     "plan_id={} ORDER BY group_id)",
                                     plan)),
              "bad\ufffd.jpg,img_1.jpg,keep.jpg");
    EXPECT_EQ(t.row_of(plan, "bad\ufffd.jpg", "action||'|'||refusal||'|'||(hash IS NULL)"),
              "decline_skip|" + (t.card / "bad\ufffd.jpg").string() +
                  ": its name is not valid UTF-8; rename it and import again|1");
    EXPECT_EQ(t.lib.text(fmt::format("SELECT preflight_json FROM dup_plans WHERE id={}", plan)),
              R"({"import_scan":{"already_imported_skipped":1,"total_files":3}})");
}

TEST(ImportPlanScan, TellsWhatItLeavesWhereItIsByKind) {
    ScanLibrary t;
    auto s = t.lib.state.settings_copy();
    s.include_videos = false;
    t.lib.state.replace_settings(s);
    write_solid(t.card / "keep.jpg", 1);
    for (const char* name : {"keep.jpg.json", "clip.mp4", "CLIP2.MOV", "pack.zip", "notes.txt"})
        std::ofstream(t.card / name) << "x";
    const int64_t plan = t.add_plan();
    ASSERT_EQ(t.scan(plan, 1).kind, jobs::JobOutcome::Kind::Done);
    // The videos a library leaves out are told as videos, not as files that are neither.
    EXPECT_EQ(t.lib.text(fmt::format("SELECT json_extract(preflight_json, '$.import_scan.left_out') FROM dup_plans "
                                     "WHERE id={}",
                                     plan)),
              R"({"archives":1,"companions":1,"other":1,"videos":2})");
}

TEST(ImportPlanScan, RunsAsTheImportPlanJob) {
    ScanLibrary t;
    testing_support::JobCommands commands{t.lib};
    t.lib.bodies = jobs::program_kind_table();
    t.lib.install();
    write_solid(t.card / "IMG_1.jpg", 1);
    t.lib.exec(fmt::format("INSERT INTO import_queue(id, path) VALUES (7, '{}')", t.card.string()));

    const auto final_of = [&](int64_t job) {
        for (int i = 0; i < 4000; ++i) {
            if (auto f = t.lib.finals(job); !f.empty()) {
                t.lib.wait_gate_free();
                return f.back();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "the job never ended";
        return Json();
    };
    const int64_t plan = t.add_plan();
    const Json params{{"entry_id", 7}, {"entry_kind", "folder"}, {"mode", "scan"}, {"plan_id", plan}};
    auto job = jobs::start_job(t.lib.state, "import_plan", params);
    ASSERT_TRUE(job) << job.error();
    const Json done = final_of(*job);
    EXPECT_EQ(done["state"], "done") << done.dump();
    // The last beat too: a page that did not start the scan knows it ended by the entry alone.
    EXPECT_EQ(done["detail"].value("entry_id", 0), 7) << done.dump();
    EXPECT_EQ(done["detail"].value("entry_kind", ""), "folder") << done.dump();
    EXPECT_EQ(t.lib.text("SELECT phase||'|'||(SELECT COUNT(*) FROM dup_plan_files) FROM dup_plans"), "scoring|1");
    bool tied = false;
    for (auto& p : t.lib.host.payloads("job_progress"))
        if (p["job_id"] == *job && p["detail"].is_object() && p["detail"].value("entry_id", 0) == 7) tied = true;
    EXPECT_TRUE(tied) << "no progress report named the queue entry";

    // A job of this kind with a mode no body answers to fails and says which.
    for (const auto& [params, given] : std::vector<std::pair<Json, std::string>>{
             {Json{{"mode", "rescan"}}, "rescan"}, {Json::object(), ""}, {Json{{"mode", 3}}, ""}}) {
        const auto out = importplan::refuse_unknown_mode(params);
        EXPECT_EQ(out.error, "the import plan job was started without a known mode \u2014 a defect in Orrerium, not "
                             "something you did (mode given: '" + given + "'). Nothing was touched.");
    }
    // A missing source folder fails the scan and leaves the plan to be scanned again.
    t.lib.exec("UPDATE dup_plans SET phase='survey'");
    fs::remove_all(t.card);
    auto again = jobs::start_job(t.lib.state, "import_plan", params);
    ASSERT_TRUE(again) << again.error();
    const Json failed = final_of(*again);
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_NE(failed.dump().find(t.card.string()), std::string::npos) << failed.dump();
    EXPECT_EQ(t.lib.text("SELECT phase FROM dup_plans"), "survey");
}

TEST(ImportPlanScan, RowsBroughtInGetTheirExpectedCategory) {
    ScanLibrary t;
    const fs::path made = t.lib.dir / "made";
    fs::create_directories(made);
    file_fixtures::write(t.card / "IMG_0002.CR3", std::string(3000, 'r'));
    file_fixtures::write(t.card / "art.psd", "8BPS not really");
    write_solid(t.card / "Screen Shot 2024.png", 1);
    photo_fixtures::card_jpeg(t.card / "camera.jpg", 64, 48);
    {
        auto image = Exiv2::ImageFactory::open((t.card / "camera.jpg").string());
        image->readMetadata();
        Exiv2::ExifData exif = image->exifData();
        exif["Exif.Image.Make"] = "Orrerium Optics";
        image->setExifData(exif);
        image->writeMetadata();
    }
    file_fixtures::write(t.card / "broken.jpg", "\xff\xd8 not a picture at all");
    write_solid(t.card / "plain.jpg", 2);
    write_solid(t.card / "chosen.jpg", 3);
    t.lib.exec(fmt::format("INSERT INTO sort_corrections(hash, guessed_kind, chosen_kind) VALUES ('{}', 'photo', "
                           "'meme')",
                           library::hash_hex(*library::hash_file(t.card / "chosen.jpg"))));
    // Declined at the scan: never categorised.
    write_solid(made / "held.jpg", 4);
    t.add_photo(made / "held.jpg", "held.jpg", 16, 16);
    fs::copy_file(made / "held.jpg", t.card / "twin.jpg");

    const int64_t plan = t.add_plan();
    const auto out = t.scan(plan, 2);
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"IMG_0002.CR3", "raw|gte95"},      {"art.psd", "other|gte95"},
        // A name that says screenshot is one signal among the detector's: a plain field under
        // it scores below the move score, so the import leaves it among the photographs and
        // the forecast says so.
        {"Screen Shot 2024.png", "library|b60_80"},
        {"camera.jpg", "library|b80_95"}, {"broken.jpg", "library|lt20"},  {"chosen.jpg", "memes|gte95"},
        // A plain field scores 75 but looks like a bordered photograph: not a meme.
        {"plain.jpg", "library|b60_80"},  {"twin.jpg", "-|-"},
    };
    for (const auto& [name, want] : cases)
        EXPECT_EQ(t.row_of(plan, name, "COALESCE(category,'-')||'|'||COALESCE(category_band,'-')"), want) << name;
    EXPECT_EQ(out.progress["categorised"], 7);

    // A second run over the same rows finds nothing left to categorise.
    auto conn = t.lib.catalog();
    const auto stop = std::make_shared<std::atomic<bool>>(false);
    const auto settings = t.lib.state.settings_copy();
    const auto again = importplan::categorise_steward_rows(conn, settings, plan, t.card, stop, stop);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, 0);
    // A stop request ends it before the first row.
    t.lib.exec(fmt::format("UPDATE dup_plan_files SET category=NULL WHERE plan_id={}", plan));
    stop->store(true);
    EXPECT_EQ(importplan::categorise_steward_rows(conn, settings, plan, t.card, stop,
                                                  std::make_shared<std::atomic<bool>>(false))
                  .value_or(-1),
              0);

    // With filing as photos come in switched off, a remembered answer files nothing either.
    {
        auto s = t.lib.state.settings_copy();
        s.meme_auto_route = false;
        t.lib.state.replace_settings(s);
    }
    t.lib.exec(fmt::format("UPDATE dup_plan_files SET category=NULL, category_band=NULL WHERE plan_id={}", plan));
    const auto go = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(importplan::categorise_steward_rows(conn, t.lib.state.settings_copy(), plan, t.card, go, go));
    EXPECT_EQ(t.row_of(plan, "chosen.jpg", "category||'|'||category_band"), "library|gte95");
    EXPECT_EQ(t.row_of(plan, "IMG_0002.CR3", "category||'|'||category_band"), "raw|gte95");
}

// Pictures only the meme detector can place, against the move threshold and the unsure band
// the import's routing will use; the same files categorised again from disk (no scan's look at
// hand) land in the same places.
TEST(ImportPlanScan, ThePictureThatOnlyTheDetectorCanPlaceGetsItsCategory) {
    ScanLibrary t;
    {
        auto s = t.lib.state.settings_copy();
        s.meme_move_threshold = 90;
        s.unsure_band = 50;  // counts as 25: the band starts at 65
        t.lib.state.replace_settings(s);
    }
    ASSERT_TRUE(meme_pictures::captioned_meme().write_png(t.card / "funny_meme.png"));           // 92
    ASSERT_TRUE(meme_pictures::phone_screenshot().write_png(t.card / "Capture 2024.png"));       // 100
    ASSERT_TRUE(meme_pictures::captioned_meme().write_png(t.card / "IMG_4411.png"));             // 77
    ASSERT_TRUE(meme_pictures::smooth_photo().write_png(t.card / "holiday.png"));                // 50, a photo
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"funny_meme.png", "memes|b80_95"},
        {"Capture 2024.png", "screenshots|gte95"},
        {"IMG_4411.png", "unsure|b60_80"},
        {"holiday.png", "library|b40_60"},
    };
    const int64_t plan = t.add_plan();
    const auto out = t.scan(plan, 2);
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
    for (const auto& [name, want] : cases)
        EXPECT_EQ(t.row_of(plan, name, "COALESCE(category,'-')||'|'||COALESCE(category_band,'-')"), want) << name;

    t.lib.exec(fmt::format("UPDATE dup_plan_files SET category=NULL, category_band=NULL WHERE plan_id={}", plan));
    auto conn = t.lib.catalog();
    const auto flag = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(importplan::categorise_steward_rows(conn, t.lib.state.settings_copy(), plan, t.card, flag, flag)
                  .value_or(-1),
              4);
    for (const auto& [name, want] : cases)
        EXPECT_EQ(t.row_of(plan, name, "COALESCE(category,'-')||'|'||COALESCE(category_band,'-')"), want) << name;
}

TEST(ImportPlanScan, ADetectionFilesUnderTheThresholdsOfTheSettings) {
    using K = meme_detector::MemeKind;
    auto thresholds = [](uint8_t move, std::optional<uint8_t> band, bool files) {
        settings::Settings s;
        s.meme_move_threshold = move;
        s.unsure_band = band;
        s.meme_auto_route = files;
        return importplan::MemeThresholds::of(s);
    };
    struct Case {
        uint8_t move;
        std::optional<uint8_t> band;
        importplan::MemeLook look;
        const char* want;
        bool files = true;
    };
    const Case cases[] = {
        {70, 10, {65, K::meme, true}, "unsure|b60_80"},
        {70, 10, {55, K::meme, true}, "library|b40_60"},
        {70, 10, {70, K::meme, true}, "memes|b60_80"},
        {70, 10, {95, K::screenshot, true}, "screenshots|gte95"},
        {70, 10, {80, K::unsure, true}, "unsure|b80_95"},
        {70, 10, {100, K::none, false}, "library|gte95"},  // no look of a meme at all
        {30, std::nullopt, {50, K::meme, true}, "memes|b40_60"},  // the threshold counts as 50
        {30, std::nullopt, {49, K::meme, true}, "library|b40_60"},
        {98, 40, {73, K::meme, true}, "unsure|b60_80"},  // the band counts as 25
        {98, 40, {72, K::meme, true}, "library|b60_80"},
        {98, std::nullopt, {19, K::meme, true}, "library|lt20"},
        {98, std::nullopt, {20, K::meme, true}, "library|b20_40"},
        // Filing as photos come in switched off: the import files nothing by its look.
        {98, std::nullopt, {100, K::screenshot, true}, "library|gte95", false},
        {98, std::nullopt, {100, K::meme, true}, "library|gte95", false},
        {98, 10, {90, K::unsure, true}, "library|b80_95", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.move) + " " + std::to_string(c.look.score) + (c.files ? "" : " off"));
        const auto got = importplan::category_of_look(c.look, thresholds(c.move, c.band, c.files));
        EXPECT_EQ(got.category + "|" + got.band, c.want);
    }
}

// ---- archives

// 7-Zip adds the files of `folder` named in `names` to `zip` with `method` (and a password).
void seven_zip(const fs::path& zip, const fs::path& folder, const std::vector<std::string>& names,
               const std::string& method, const std::string& password = {}) {
    std::string cmd = "cd '" + folder.string() + "' && 7z a -tzip -bd -bso0 -bsp0 -mm=" + method;
    if (!password.empty()) cmd += " -mem=ZipCrypto -p" + password;
    cmd += " '" + zip.string() + "'";
    for (const auto& n : names) cmd += " '" + n + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The compression method the central directory records for an entry.
int zip_method(const fs::path& zip, const std::string& name) {
    std::ifstream f(zip, std::ios::binary);
    const std::string z((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::string sig("PK\x01\x02", 4);
    for (std::size_t at = z.find(sig); at != std::string::npos; at = z.find(sig, at + 1))
        if (z.compare(at + 46, name.size(), name) == 0)
            return static_cast<uint8_t>(z[at + 10]) | static_cast<uint8_t>(z[at + 11]) << 8;
    return -1;
}

struct ArchiveSource {
    fs::path zip;
    int64_t held = 0, sizeless = 0;
    std::string fresh_hash;
};

// A ZIP with a byte-for-byte twin of a library photo, a new picture stored with Deflate64, a
// smaller look-alike of a library photo, a RAW file, a nested archive, an encrypted picture
// and a text file, with the library holding the twin's and the look-alike's originals.
ArchiveSource write_archive_source(ScanLibrary& t) {
    ArchiveSource a;
    const fs::path made = t.lib.dir / "made";
    const fs::path in = t.lib.dir / "zip-in";
    fs::create_directories(made);
    fs::create_directories(in / "DCIM");
    photo_fixtures::card_jpeg(made / "held.jpg", 64, 48);
    a.held = t.add_photo(made / "held.jpg", "held.jpg", 64, 48);
    fs::copy_file(made / "held.jpg", in / "DCIM/twin.jpg");
    photo_fixtures::waves_jpeg(made / "sizeless.jpg", 300, 200, {200, 40, 40});
    a.sizeless = t.add_photo(made / "sizeless.jpg", "sizeless.jpg", std::nullopt, std::nullopt);
    photo_fixtures::waves_jpeg(in / "DCIM/small_red.jpg", 300, 200, {200, 40, 40}, {.colour_space = 1});
    photo_fixtures::card_jpeg(in / "DCIM/fresh.jpg", 400, 300);
    a.fresh_hash = library::hash_hex(*library::hash_file(in / "DCIM/fresh.jpg"));
    file_fixtures::write(in / "DCIM/IMG_0002.CR3", std::string(3000, 'r'));
    file_fixtures::write(in / "more.zip", "PK");
    write_solid(in / "locked.jpg", 7);
    file_fixtures::write(in / "notes.txt", "words");
    a.zip = t.lib.dir / "photos.zip";
    seven_zip(a.zip, in, {"DCIM/fresh.jpg"}, "Deflate64");
    seven_zip(a.zip, in, {"DCIM/twin.jpg", "DCIM/small_red.jpg", "DCIM/IMG_0002.CR3", "more.zip", "notes.txt"},
              "Deflate");
    seven_zip(a.zip, in, {"locked.jpg"}, "Deflate", "secret");
    EXPECT_EQ(zip_method(a.zip, "DCIM/fresh.jpg"), 9) << "not stored with Deflate64";
    return a;
}

TEST(ImportPlanScan, AnArchiveIsDecidedEntryByEntry) {
    std::string rows_with_one;
    for (const uint64_t workers : {1u, 4u}) {
        ScanLibrary t;
        const ArchiveSource a = write_archive_source(t);
        const int64_t plan = t.add_plan("archive", a.zip);
        const auto out = t.scan(plan, workers);
        ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
        struct Case {
            std::string name, action;
            std::string_view sentence;
            std::string steward;
        };
        const std::vector<Case> cases = {
            {"DCIM/fresh.jpg", "import_new", "", "-"},
            {"DCIM/twin.jpg", "decline_harvest", importplan::kSentenceSameBytes, std::to_string(a.held)},
            {"DCIM/small_red.jpg", "hold_review", importplan::kSentenceUndecided, std::to_string(a.sizeless)},
            {"DCIM/IMG_0002.CR3", "import_new", "", "-"},
            {"more.zip", "decline_skip", importplan::kEntryNestedArchive, "-"},
            {"locked.jpg", "decline_skip", importplan::kEntryEncrypted, "-"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(t.row_of(plan, c.name, "action||'|'||refusal||'|'||COALESCE(steward_photo_id,'-')"),
                      c.action + "|" + std::string(c.sentence) + "|" + c.steward)
                << c.name << " with " << workers << " workers";
        // The Deflate64 entry was read whole: its fingerprint is that of the original file.
        EXPECT_EQ(t.row_of(plan, "DCIM/fresh.jpg", "hash"), a.fresh_hash);
        // Refused entries carry no bytes; their fingerprint is the listed size.
        EXPECT_EQ(t.row_of(plan, "locked.jpg", "bytes||'|'||(hash IS NULL)||'|'||fingerprint||'|'||role"),
                  "0|1|" + std::to_string(fs::file_size(t.lib.dir / "zip-in/locked.jpg")) + ":0|duplicate");
        EXPECT_EQ(t.lib.number(fmt::format("SELECT COUNT(*) FROM dup_plan_files WHERE plan_id={}", plan)), 6);
        EXPECT_EQ(t.lib.text(fmt::format("SELECT phase||'|'||preflight_json FROM dup_plans WHERE id={}", plan)),
                  R"(scoring|{"import_scan":{"already_imported_skipped":0,"total_files":0}})");
        EXPECT_EQ(out.progress["files_decided"], 6);
        // Nothing of the scan is left in the scratch folder.
        const fs::path scratch = importplan::scratch_dir();
        EXPECT_EQ(scratch.filename(), "scratch");
        for (const auto& f : fs::directory_iterator(scratch))
            EXPECT_EQ(f.path().filename().string().rfind("qz_importplan_", 0), std::string::npos) << f.path();
        if (rows_with_one.empty())
            rows_with_one = t.rows(plan);
        else
            EXPECT_EQ(t.rows(plan), rows_with_one);
    }
}

TEST(ImportPlanScan, AnArchiveOfLockedEntriesIsRefused) {
    ScanLibrary t;
    const fs::path in = t.lib.dir / "zip-in";
    write_solid(in / "a.jpg", 1);
    write_solid(in / "b.jpg", 2);
    file_fixtures::write(in / "inner.rar", "Rar!");
    const fs::path locked = t.lib.dir / "locked.zip";
    seven_zip(locked, in, {"a.jpg", "b.jpg"}, "Deflate", "secret");
    seven_zip(locked, in, {"inner.rar"}, "Deflate");
    const int64_t plan = t.add_plan("archive", locked);
    const auto out = t.scan(plan, 1);
    EXPECT_EQ(out.kind, jobs::JobOutcome::Kind::Failed);
    EXPECT_EQ(out.error, "password-protected files aren't accepted");
    EXPECT_EQ(t.lib.number(fmt::format("SELECT COUNT(*) FROM dup_plan_files WHERE plan_id={}", plan)), 0);

    // One readable picture besides: every row stays and the scan finishes.
    write_solid(in / "open.jpg", 3);
    seven_zip(locked, in, {"open.jpg"}, "Deflate");
    const int64_t again = t.add_plan("archive", locked);
    ASSERT_EQ(t.scan(again, 1).kind, jobs::JobOutcome::Kind::Done);
    EXPECT_EQ(t.lib.number(fmt::format("SELECT COUNT(*) FROM dup_plan_files WHERE plan_id={}", again)), 4);

    // An archive that is not there fails without closing the plan.
    fs::remove(locked);
    const int64_t gone = t.add_plan("archive", locked);
    const auto missing = t.scan(gone, 1);
    EXPECT_EQ(missing.kind, jobs::JobOutcome::Kind::Failed);
    EXPECT_EQ(missing.error, queue::kArchiveUnreachable);
    EXPECT_EQ(t.lib.text(fmt::format("SELECT phase FROM dup_plans WHERE id={}", gone)), "survey");
}

TEST(ImportPlanScan, AStoppedArchiveScanResumedEqualsAnUnbrokenOne) {
    for (const uint64_t workers : {1u, 4u}) {
        ScanLibrary t;
        const fs::path in = t.lib.dir / "zip-in";
        std::vector<std::string> names;
        for (int i = 0; i < 30; ++i) {
            names.push_back(fmt::format("{}/f{:02}.jpg", i % 2 ? "b" : "a", i));
            write_solid(in / names.back(), i);
        }
        const fs::path zip = t.lib.dir / "many.zip";
        seven_zip(zip, in, names, "Deflate64");
        const int64_t whole = t.add_plan("archive", zip);
        ASSERT_EQ(t.scan(whole, workers).kind, jobs::JobOutcome::Kind::Done);
        const std::string expected = t.rows(whole);

        const int64_t broken = t.add_plan("archive", zip);
        const auto stopped = t.scan(broken, workers, [](int64_t decided, core::SharedFlag& stop, core::SharedFlag&) {
            if (decided == 17) stop->store(true);
        });
        EXPECT_EQ(stopped.kind, jobs::JobOutcome::Kind::Cancelled);
        EXPECT_EQ(t.lib.number(fmt::format("SELECT COUNT(*) FROM dup_plan_files WHERE plan_id={}", broken)), 17);
        const auto resumed = t.scan(broken, workers);
        ASSERT_EQ(resumed.kind, jobs::JobOutcome::Kind::Done) << resumed.error;
        EXPECT_EQ(t.rows(broken), expected) << workers << " workers";
    }
}

// Entries that cannot be read get a refused row saying why, as any other unreadable file
// does; an archive whose list of contents does not read fails the scan with a sentence.
TEST(ImportPlanScan, AZip64ArchiveIsDecidedLikeAnyOther) {
    std::string plain_rows;
    for (const bool zip64 : {false, true}) {
        SCOPED_TRACE(zip64 ? "ZIP64" : "plain");
        ScanLibrary t;
        const fs::path made = t.lib.dir / "made";
        fs::create_directories(made);
        photo_fixtures::card_jpeg(made / "held.jpg", 64, 48);
        const int64_t held = t.add_photo(made / "held.jpg", "held.jpg", 64, 48);
        photo_fixtures::card_jpeg(made / "fresh.jpg", 400, 300);
        const std::vector<hostile_zip::Entry> entries = {{"DCIM/twin.jpg", file_fixtures::read(made / "held.jpg")},
                                                         {"DCIM/fresh.jpg", file_fixtures::read(made / "fresh.jpg")},
                                                         {"DCIM/IMG_0002.CR3", std::string(3000, 'r')}};
        const fs::path zip = t.lib.dir / "big.zip";
        hostile_zip::write(zip, zip64 ? hostile_zip::zip64_bytes(entries) : hostile_zip::bytes(entries));
        const int64_t plan = t.add_plan("archive", zip);
        const auto out = t.scan(plan, 2);
        ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
        EXPECT_EQ(t.row_of(plan, "DCIM/twin.jpg", "action||'|'||steward_photo_id"),
                  "decline_harvest|" + std::to_string(held));
        EXPECT_EQ(t.row_of(plan, "DCIM/fresh.jpg", "action||'|'||hash"),
                  "import_new|" + library::hash_hex(*library::hash_file(made / "fresh.jpg")));
        EXPECT_EQ(t.row_of(plan, "DCIM/IMG_0002.CR3", "action||'|'||bytes"), "import_new|3000");
        if (plain_rows.empty())
            plain_rows = t.rows(plan);
        else
            EXPECT_EQ(t.rows(plan), plain_rows);
    }
}

TEST(ImportPlanScan, ArchiveEntriesThatCannotBeReadAreRefusedWithWhy) {
    using hostile_zip::Entry;
    const std::vector<Entry> five = {
        {"a.jpg", "aaaa"}, {"b.jpg", "bbbb"}, {"c.jpg", "cccc"}, {"d.jpg", "dddd"}, {"e.jpg", "eeee"}};
    auto damaged = five;
    damaged[1].broken_local = true;
    const std::vector<Entry> odd = {{"ok.jpg", "12345"},
                                    {"shortcut.jpg", "../../etc/passwd", std::nullopt, true},
                                    {std::string("nul\0.jpg", 8), "nnnn"},
                                    {"huge.jpg", "xyz", uint64_t{10} << 30}};
    struct Case {
        std::string label;
        std::vector<Entry> entries;
        uint64_t limit;
        std::vector<std::pair<std::string, std::string>> refused;  // name, the refusal's start
        int64_t rows;
    };
    const std::string earlier = "the archive is damaged at an earlier entry (";
    const std::vector<Case> cases = {
        {"second local header damaged",
         damaged,
         queue::kArchiveEntryLimit,
         {{"b.jpg", "the archive is damaged at this entry ("}, {"c.jpg", earlier}, {"d.jpg", earlier}, {"e.jpg", earlier}},
         5},
        {"link, NUL in the name, 10 GB declared",
         odd,
         queue::kArchiveEntryLimit,
         {{"shortcut.jpg", queue::kEntryIsLink},
          {"nul\uFFFD.jpg", queue::kEntryBadName},
          {"huge.jpg", queue::too_large_sentence(uint64_t{10} << 30)}},
         4},
        {"more entries than the limit", five, 2, {{"c.jpg", queue::left_out_sentence(2, 3)}}, 3},
    };
    for (const uint64_t workers : {1u, 4u}) {
        for (const Case& c : cases) {
            ScanLibrary t;
            t.entry_limit = c.limit;
            const fs::path zip = t.lib.dir / "hostile.zip";
            hostile_zip::write(zip, hostile_zip::bytes(c.entries));
            const int64_t plan = t.add_plan("archive", zip);
            const auto out = t.scan(plan, workers);
            ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << c.label << ": " << out.error;
            EXPECT_EQ(t.lib.number(fmt::format("SELECT COUNT(*) FROM dup_plan_files WHERE plan_id={}", plan)), c.rows)
                << c.label;
            for (const auto& [name, start] : c.refused) {
                EXPECT_EQ(t.row_of(plan, name, "action||'|'||bytes"), "decline_skip|0") << c.label << " " << name;
                const std::string refusal = t.row_of(plan, name, "refusal");
                EXPECT_EQ(refusal.rfind(start, 0), 0u) << c.label << ": " << refusal;
            }
            // The plan's refusals, as the page is given them, hold every refused entry.
            auto conn = t.lib.catalog();
            const auto refusals = queue::plan_refusals(conn, plan);
            ASSERT_TRUE(refusals);
            int64_t refused = 0;
            for (const auto& r : *refusals) refused += r.count;
            EXPECT_GE(refused, static_cast<int64_t>(c.refused.size())) << c.label;
        }
    }

    // Cut short: its list of contents is gone, and the scan says so instead of finishing empty.
    ScanLibrary t;
    const std::string whole = hostile_zip::bytes(five);
    const fs::path zip = t.lib.dir / "cut.zip";
    hostile_zip::write(zip, whole.substr(0, whole.size() * 6 / 10));
    const int64_t plan = t.add_plan("archive", zip);
    const auto out = t.scan(plan, 1);
    EXPECT_EQ(out.kind, jobs::JobOutcome::Kind::FailedWithProgress);
    EXPECT_EQ(out.error.rfind("this archive is damaged or incomplete, and its list of contents could not be read (", 0),
              0u)
        << out.error;
    EXPECT_EQ(t.lib.text(fmt::format("SELECT phase FROM dup_plans WHERE id={}", plan)), "survey");
}

// The scratch folder of the data home swapped for a link to another folder (another program's,
// or one the user keeps): the entries are never taken out into that folder, whose files stay as
// they were, and the link stays. Each entry is refused with why, so that a scan made again once
// the folder is a folder again decides it.
TEST(ImportPlanScan, ArchiveEntriesAreNeverTakenOutThroughALinkAtTheScratchFolder) {
    for (const uint64_t workers : {1u, 4u}) {
        ScanLibrary t;
        const fs::path zip = t.lib.dir / "two.zip";
        hostile_zip::write(zip, hostile_zip::bytes({{"a.jpg", "aaaa"}, {"b.jpg", "bbbb"}}));
        const fs::path scratch = importplan::scratch_dir();
        const fs::path elsewhere = t.lib.dir / "someone-elses";
        fs::create_directories(elsewhere);
        file_fixtures::write(elsewhere / "theirs.txt", "theirs");
        fs::remove_all(scratch);
        fs::create_directory_symlink(elsewhere, scratch);

        const int64_t plan = t.add_plan("archive", zip);
        const auto out = t.scan(plan, workers);
        ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
        std::vector<std::string> there;
        for (const auto& f : fs::directory_iterator(elsewhere)) there.push_back(f.path().filename().string());
        EXPECT_EQ(there, std::vector<std::string>{"theirs.txt"}) << workers << " workers";
        EXPECT_EQ(file_fixtures::read(elsewhere / "theirs.txt"), "theirs");
        EXPECT_TRUE(fs::is_symlink(scratch));
        for (const std::string name : {"a.jpg", "b.jpg"}) {
            EXPECT_EQ(t.row_of(plan, name, "action||'|'||bytes"), "decline_skip|0") << name;
            EXPECT_NE(t.row_of(plan, name, "refusal").find("could not be taken out of the archive"), std::string::npos)
                << t.row_of(plan, name, "refusal");
        }
        fs::remove(scratch);
    }
}

}  // namespace
