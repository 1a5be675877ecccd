// What an import decides of a file that looks like a photo the library holds, on camera-sized
// pictures (4000 × 3000, made at test time): a different frame of a burst that hashes alike
// is imported, never declined as a copy; an edited copy of a camera original (brightened, an
// upscale, a re-encode of its turned pixels) never takes the original's place; and a plain
// re-save or a plainly better file still is declined or replaces, as before. Each runs the
// real scan and Go through the commands, as the page does, and ends with the library check.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <chrono>

#include "cleanup/survey_phase.h"
#include "imaging/phash.h"
#include "importplan/plan_model.h"
#include "library/transfer.h"
#include "support/burst_pictures.h"
#include "support/go_library_test.h"

namespace importplan_copy_decisions_test {

namespace fs = std::filesystem;
using core::Json;
using namespace burst_pictures;

std::string digest_of(const fs::path& p) {
    auto d = library::hash_file(p);
    return d ? library::hash_hex(*d) : std::string("unreadable");
}

uint64_t phash_of(const fs::path& p) { return phash::phash_of_path(p).value_or(0); }

// A scene whose frames with the person at 20 % and at 85 % of the width share their hash.
constexpr uint32_t kBurstSeed = 23;

class CopyDecisions : public testing_support::GoLibraryTest {
  protected:
    int next_entry = 1;

    // Queues the folder, scans it and answers the plan id (the plan waits in Review).
    int64_t scan(const fs::path& card) {
        const int entry = next_entry++;
        exec(fmt::format("INSERT INTO import_queue(id, path) VALUES ({}, '{}')", entry, card.string()));
        ok("import_plan_scan", {{"entryId", entry}, {"entryKind", "folder"}});
        wait_for_gate();
        const int64_t plan = std::stoll(text(fmt::format(
            "SELECT id FROM dup_plans WHERE kind='import' AND json_extract(source_json,'$.entry_id')={}", entry)));
        EXPECT_EQ(text(fmt::format("SELECT phase FROM dup_plans WHERE id={}", plan)), "scoring");
        return plan;
    }
    void go(int64_t plan) {
        ok("import_plan_go", {{"planId", plan}, {"transferMode", "copy"}});
        wait_for_gate();
    }
    std::string action_of(int64_t plan, const std::string& name) {
        return text(fmt::format("SELECT action FROM dup_plan_files WHERE plan_id={} AND name='{}'", plan, name));
    }
    int64_t photos_holding(const std::string& hash) {
        return std::stoll(text(fmt::format("SELECT COUNT(*) FROM photos WHERE hash='{}'", hash)));
    }
    // Everything on the card comes into the library as a photo of its own, whatever the scan
    // made of it: the library a rescan and a clean-up start from.
    void import_all(const fs::path& card) {
        const int64_t plan = scan(card);
        exec(fmt::format("UPDATE dup_plan_files SET action='import_new', steward_photo_id=NULL WHERE plan_id={}", plan));
        go(plan);
    }
    std::vector<int64_t> ids(catalog::Connection& conn, const std::string& sql) {
        std::vector<int64_t> out;
        auto st = conn.prepare(sql);
        EXPECT_TRUE(st);
        if (!st) return out;
        for (auto r = st->step(); r && *r; r = st->step()) out.push_back(st->column_int(0));
        return out;
    }
    void expect_not_in_trash(const std::string& hash) {
        const fs::path trash = home.home() / ".local/share/Trash/files";
        if (fs::exists(trash))
            for (const auto& e : fs::directory_iterator(trash)) EXPECT_NE(digest_of(e.path()), hash) << e.path();
    }
};

TEST_F(CopyDecisions, AnotherFrameOfABurstIsImportedNotDeclinedAsACopy) {
    // Three frames of one second: the person at 20 % and 62 % of the width are in the
    // library; the frame with the person at 85 % hashes alike (the scene's low frequencies
    // hold the same) but is a photograph of its own.
    const Scene scene{4000, 3000, kBurstSeed};
    const fs::path first = home.base() / "card1";
    camera_frame(first / "DSCF0001.JPG", scene, 0.20, 1);
    camera_frame(first / "DSCF0002.JPG", scene, 0.62, 2);
    go(scan(first));
    ASSERT_EQ(text("SELECT COUNT(*) FROM photos"), "2");

    const fs::path second = home.base() / "card2";
    camera_frame(second / "DSCF0003.JPG", scene, 0.85, 3);
    // The new frame hashes as the first one does, alike at the default likeness of 98 (at
    // most one bit apart).
    const uint64_t h = phash_of(second / "DSCF0003.JPG");
    const int bits = std::min(std::popcount(h ^ phash_of(first / "DSCF0001.JPG")),
                              std::popcount(h ^ phash_of(first / "DSCF0002.JPG")));
    ASSERT_LE(bits, 1) << "the frames no longer hash alike: the test would show nothing";
    ASSERT_EQ(c.state.settings_copy().likeness_threshold, 98);

    const int64_t plan = scan(second);
    EXPECT_EQ(action_of(plan, "DSCF0003.JPG"), "import_new");
    go(plan);
    EXPECT_EQ(photos_holding(digest_of(second / "DSCF0003.JPG")), 1);
    EXPECT_EQ(text("SELECT COUNT(*) FROM photos"), "3");
    EXPECT_TRUE(fs::exists(second / "DSCF0003.JPG"));
}

TEST_F(CopyDecisions, AnEditedCopyNeverTakesTheCameraOriginalsPlace) {
    const Scene scene{4000, 3000, 2};
    const fs::path first = home.base() / "card1";
    const fs::path original = first / "DSCF1000.JPG";
    camera_frame(original, scene, 0.30, 1);
    go(scan(first));
    ASSERT_EQ(text("SELECT COUNT(*) FROM photos"), "1");
    const std::string original_hash = digest_of(original);
    const std::string original_rel = text(fmt::format("SELECT rel_path FROM photos WHERE hash='{}'", original_hash));

    // Each copy is the same photograph changed; none may send the original away.
    const fs::path second = home.base() / "card2";
    struct Case {
        std::string name;
        Copy copy;
        double amount;
    };
    const std::vector<Case> cases = {
        {"brightened4.jpg", Copy::Brightened, 0.04},
        {"brightened8.jpg", Copy::Brightened, 0.08},
        {"upscaled.jpg", Copy::Upscaled, 0},
        {"turned.jpg", Copy::TurnedReencode, 0},
    };
    for (const auto& c : cases) make_copy(original, second / c.name, c.copy, c.amount);
    const int64_t plan = scan(second);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string action = action_of(plan, c.name);
        EXPECT_NE(action, "import_replace");
        EXPECT_EQ(action.rfind("decline_", 0), std::string::npos) << action;
    }
    go(plan);
    // The camera's file is still the library photo, at its place, byte for byte.
    EXPECT_EQ(photos_holding(original_hash), 1);
    EXPECT_EQ(digest_of(lib / original_rel), original_hash);
    const fs::path trash = home.home() / ".local/share/Trash/files";
    if (fs::exists(trash))
        for (const auto& e : fs::directory_iterator(trash)) EXPECT_NE(digest_of(e.path()), original_hash) << e.path();
}

TEST_F(CopyDecisions, TheCamerasFileReplacesALowerReSaveOfIt) {
    const Scene scene{4000, 3000, 3};
    const fs::path original = home.base() / "made" / "DSCF2000.JPG";
    camera_frame(original, scene, 0.40, 1);
    // The library holds a re-save at quality 60 of the camera's file...
    const fs::path first = home.base() / "card1";
    make_copy(original, first / "shared.jpg", Copy::Resaved, 60);
    go(scan(first));
    const std::string lesser = digest_of(first / "shared.jpg");
    ASSERT_EQ(photos_holding(lesser), 1);

    // ...then the camera's file arrives and takes its place.
    const fs::path second = home.base() / "card2";
    fs::create_directories(second);
    fs::copy_file(original, second / "DSCF2000.JPG");
    const int64_t plan = scan(second);
    EXPECT_EQ(action_of(plan, "DSCF2000.JPG"), "import_replace");
    go(plan);
    EXPECT_EQ(photos_holding(digest_of(original)), 1);
    EXPECT_EQ(photos_holding(lesser), 0);

    // The photo swapped in is looked at as closely as any: a smaller share of it, stripped of
    // the camera's notes, is declined.
    const fs::path third = home.base() / "card3";
    make_copy(original, home.base() / "made" / "half.jpg", Copy::Smaller);
    make_copy(home.base() / "made" / "half.jpg", third / "half.jpg", Copy::Stripped);
    const int64_t again = scan(third);
    EXPECT_EQ(action_of(again, "half.jpg").rfind("decline_", 0), 0u) << action_of(again, "half.jpg");
}

TEST_F(CopyDecisions, ASmallerCopyAndALowerReSaveOfTheCamerasFileAreDeclined) {
    const Scene scene{4000, 3000, 3};
    const fs::path first = home.base() / "card1";
    const fs::path original = first / "DSCF2000.JPG";
    camera_frame(original, scene, 0.40, 1);
    go(scan(first));
    const fs::path second = home.base() / "card2";
    make_copy(original, second / "q50.jpg", Copy::Resaved, 50);
    make_copy(original, second / "half.jpg", Copy::Smaller);
    // A share's smaller copy, stripped of the camera's notes.
    make_copy(second / "half.jpg", second / "half-shared.jpg", Copy::Stripped);
    const int64_t plan = scan(second);
    EXPECT_EQ(action_of(plan, "q50.jpg").rfind("decline_", 0), 0u) << action_of(plan, "q50.jpg");
    EXPECT_EQ(action_of(plan, "half-shared.jpg").rfind("decline_", 0), 0u) << action_of(plan, "half-shared.jpg");
    // A smaller copy keeping every note of the camera's file: its pixels show it reduced from
    // the photo's, which holds detail beyond its size.
    EXPECT_EQ(action_of(plan, "half.jpg").rfind("decline_", 0), 0u) << action_of(plan, "half.jpg");
}

TEST_F(CopyDecisions, TheCamerasFileIsNeverDeclinedBesideAnEnlargementOfIt) {
    const Scene scene{4000, 3000, 4};
    const fs::path camera = home.base() / "camera";
    const fs::path original = camera / "DSCF2500.JPG";
    camera_frame(original, scene, 0.35, 1);
    // The library holds only an upscale of the photo, with the camera's notes.
    const fs::path shared = home.base() / "shared";
    make_copy(original, shared / "upscaled.jpg", Copy::Upscaled);
    go(scan(shared));
    ASSERT_EQ(text("SELECT COUNT(*) FROM photos"), "1");
    const int64_t plan = scan(camera);
    const std::string action = action_of(plan, "DSCF2500.JPG");
    EXPECT_EQ(action.rfind("decline_", 0), std::string::npos) << action;
    EXPECT_NE(action, "import_replace");
    go(plan);
    EXPECT_EQ(fs::exists(original), true);
    expect_not_in_trash(digest_of(original));
}

TEST_F(CopyDecisions, TheRescanGroupsAHeavyReSaveButNotOtherFramesOfABurst) {
    const Scene scene{4000, 3000, kBurstSeed};
    const fs::path card = home.base() / "card";
    const fs::path original = card / "DSCF0001.JPG";
    camera_frame(original, scene, 0.20, 1);
    camera_frame(card / "DSCF0002.JPG", scene, 0.62, 2);
    camera_frame(card / "DSCF0003.JPG", scene, 0.85, 3);
    make_copy(original, card / "resaved35.jpg", Copy::Resaved, 35);
    make_copy(original, card / "cropped.jpg", Copy::Cropped);
    import_all(card);
    ASSERT_EQ(text("SELECT COUNT(*) FROM photos"), "5");
    ASSERT_EQ(c.state.settings_copy().likeness_threshold, 98);

    ok("rescan_start", {{"threshold", 98}});
    wait_for_gate();
    const auto group_of = [&](const std::string& name) {
        return text(fmt::format("SELECT COALESCE(MIN(m.group_id), 'none') FROM dup_members m JOIN dup_groups g ON "
                                "g.id=m.group_id JOIN photos p ON p.id=m.photo_id WHERE g.kind='similar' AND "
                                "p.original_name='{}'",
                                name));
    };
    const std::string group = group_of("DSCF0001.JPG");
    ASSERT_NE(group, "none") << "the re-save was not set with its original";
    EXPECT_EQ(group_of("resaved35.jpg"), group);
    // A 5 % crop hashes further off than the rescan proposes pairs at 98: it is never set
    // with another frame either.
    const std::string crop = group_of("cropped.jpg");
    EXPECT_TRUE(crop == "none" || crop == group) << crop;
    // The other frames are photographs of their own: with none of them, and not with each other.
    EXPECT_EQ(group_of("DSCF0002.JPG"), "none");
    EXPECT_EQ(group_of("DSCF0003.JPG"), "none");
}

TEST_F(CopyDecisions, TheKeepReviewNeverSwapsAnEditedCopyForTheCameraOriginal) {
    const Scene scene{4000, 3000, 2};
    const fs::path first = home.base() / "card1";
    const fs::path original = first / "DSCF1000.JPG";
    camera_frame(original, scene, 0.30, 1);
    go(scan(first));
    const std::string original_hash = digest_of(original);

    // The edited copies wait for a person at import...
    const fs::path second = home.base() / "card2";
    make_copy(original, second / "brightened8.jpg", Copy::Brightened, 0.08);
    make_copy(original, second / "upscaled.jpg", Copy::Upscaled);
    make_copy(original, second / "turned.jpg", Copy::TurnedReencode);
    go(scan(second));
    ASSERT_EQ(text("SELECT COUNT(*) FROM review_queue"), "3");

    // ...and the review's smart rule, which ranks bytes and pixels first, lets none of them in
    // the camera's file's place.
    ok("apply_keep_review_start", {{"rule", "smart"}});
    wait_for_gate();
    EXPECT_EQ(photos_holding(original_hash), 1);
    EXPECT_EQ(text("SELECT COUNT(*) FROM photos"), "1");
    EXPECT_EQ(text("SELECT COUNT(*) FROM review_queue"), "3");
    expect_not_in_trash(original_hash);
}

TEST_F(CopyDecisions, ACleanUpNeverPlansTheCameraOriginalAwayBesideAnEditOfIt) {
    const Scene scene{4000, 3000, 5};
    const fs::path card = home.base() / "card";
    const fs::path original = card / "DSCF3000.JPG";
    camera_frame(original, scene, 0.30, 1);
    make_copy(original, card / "brightened8.jpg", Copy::Brightened, 0.08);
    make_copy(original, card / "upscaled.jpg", Copy::Upscaled);
    make_copy(original, card / "turned.jpg", Copy::TurnedReencode);
    // A plain lower re-save beside it still goes.
    make_copy(original, card / "resaved60.jpg", Copy::Resaved, 60);
    import_all(card);
    ok("rescan_start", {{"threshold", 98}});
    wait_for_gate();
    const int64_t original_id = std::stoll(text("SELECT id FROM photos WHERE original_name='DSCF3000.JPG'"));

    auto conn = catalog();
    const auto groups = ids(conn, "SELECT id FROM dup_groups WHERE kind='similar' AND resolved_at IS NULL");
    ASSERT_FALSE(groups.empty()) << "the copies were not grouped: the clean-up would show nothing";
    // Each copy in a pair with the original, as a person might have set them: every pair is
    // surveyed by the keep ranking the clean-up plans with.
    const auto copies = ids(conn, "SELECT id FROM photos WHERE original_name <> 'DSCF3000.JPG'");
    for (const int64_t copy : copies) {
        const std::string name = text(fmt::format("SELECT original_name FROM photos WHERE id={}", copy));
        SCOPED_TRACE(name);
        ASSERT_TRUE(conn.exec("DELETE FROM dup_members; DELETE FROM dup_groups;"));
        ASSERT_TRUE(conn.exec(fmt::format(
            "INSERT INTO dup_groups(id, kind, threshold, member_count) VALUES (1, 'similar', 98, 2);"
            "INSERT INTO dup_members(group_id, photo_id, bytes, width, height, format, likeness) SELECT 1, id, size, "
            "width, height, 'jpg', 98 FROM photos WHERE id IN ({}, {}) ORDER BY id",
            original_id, copy)));
        auto plan = importplan::insert_plan(conn, "cleanup", "smart", 0, "");
        ASSERT_TRUE(plan);
        cleanup::SurveyStats stats;
        before_act();
        auto tally = cleanup::survey_group(conn, file_guard::Roots::of(lib, c.state.settings_copy()), lib,
                                           cleanup::working_folders(lib, c.state.settings_copy()), *plan, 1, "smart",
                                           stats);
        ASSERT_TRUE(tally) << tally.error();
        const std::string role = text(fmt::format(
            "SELECT COALESCE(MIN(role), 'none') FROM dup_plan_files WHERE plan_id={} AND photo_id={} AND role IN "
            "('original','duplicate')",
            *plan, original_id));
        if (name == "resaved60.jpg") EXPECT_EQ(role, "original");
        else EXPECT_NE(role, "duplicate");
    }
}

TEST_F(CopyDecisions, AnEditSavedAtAHigherQualityNeverStandsForTheCameraOriginal) {
    const Scene scene{4000, 3000, 6};
    const fs::path first = home.base() / "card1";
    const fs::path original = first / "DSCF4000.JPG";
    camera_frame(original, scene, 0.30, 1);
    go(scan(first));
    const std::string original_hash = digest_of(original);

    // Brightened, then saved at a higher quality than the camera's: more bytes and a better
    // encoder's quality, the pixels of an edit.
    const fs::path second = home.base() / "card2";
    make_copy(original, home.base() / "made" / "bright.jpg", Copy::Brightened, 0.08);
    make_copy(home.base() / "made" / "bright.jpg", second / "bright97.jpg", Copy::Resaved, 97);
    const int64_t plan = scan(second);
    const std::string action = action_of(plan, "bright97.jpg");
    EXPECT_EQ(action.rfind("decline_", 0), std::string::npos) << action;
    EXPECT_NE(action, "import_replace");
    go(plan);

    ok("apply_keep_review_start", {{"rule", "smart"}});
    wait_for_gate();
    EXPECT_EQ(photos_holding(original_hash), 1) << "the review let the edit take the camera's file's place";
    expect_not_in_trash(original_hash);
}

// Three corpora of copies and bursts made here, at three sizes from a small camera's to a phone
// share's: the camera's file; its plain copies (a re-save at quality 60, the camera's
// file with its EXIF stripped); a half-size copy keeping the camera's notes; a 5 % crop; its
// edits (brightened by 8 %, an upscale, a re-encode of its turned pixels); a viewer's turn
// that only changes the EXIF orientation; and two other frames of its burst with the person
// moved on.
struct CorpusFile {
    std::string name;
    enum Kind { Original, Plain, Smaller, Crop, Edit, Turn, Burst } kind;
};
constexpr const char* kKindNames[] = {"original", "plain copy", "half size", "crop", "edit", "EXIF turn", "other frame"};

std::vector<CorpusFile> make_corpus(int n, const fs::path& originals, const fs::path& others) {
    struct Corpus {
        Scene scene;
        double at;
    };
    // Sizes kept to a few million pixels in all: the decisions at 4000 × 3000 have tests of
    // their own above, and these run in every build under the sanitizers.
    const Corpus corpora[] = {{{2400, 1800, 31}, 0.25}, {{1800, 1200, 37}, 0.45}, {{1200, 900, 41}, 0.30}};
    const Corpus& k = corpora[n];
    const std::string stem = fmt::format("C{}", n);
    std::vector<CorpusFile> out;
    const fs::path original = originals / (stem + "_0001.JPG");
    camera_frame(original, k.scene, k.at, 1);
    out.push_back({original.filename().string(), CorpusFile::Original});
    const auto copy_as = [&](const std::string& suffix, Copy c, double amount, CorpusFile::Kind kind) {
        make_copy(original, others / (stem + suffix), c, amount);
        out.push_back({stem + suffix, kind});
    };
    copy_as("_q60.jpg", Copy::Resaved, 60, CorpusFile::Plain);
    copy_as("_half.jpg", Copy::Smaller, 0, CorpusFile::Smaller);
    copy_as("_stripped.jpg", Copy::Stripped, 0, CorpusFile::Plain);
    copy_as("_crop5.jpg", Copy::Cropped, 0, CorpusFile::Crop);
    copy_as("_bright8.jpg", Copy::Brightened, 0.08, CorpusFile::Edit);
    copy_as("_upscaled.jpg", Copy::Upscaled, 0, CorpusFile::Edit);
    copy_as("_turned.jpg", Copy::TurnedReencode, 0, CorpusFile::Edit);
    copy_as("_exifturn.jpg", Copy::ExifTurn, 0, CorpusFile::Turn);
    for (int f = 0; f < 2; ++f) {
        const std::string name = fmt::format("{}_{:04}.JPG", stem, f + 2);
        camera_frame(others / name, k.scene, k.at + 0.22 * (f + 1), f + 2);
        out.push_back({name, CorpusFile::Burst});
    }
    return out;
}

// How one kind of file of one corpus fared: how many, how many the scan found alike (at import:
// anything but a plain new photo; at the rescan: in a group), set with their original (at
// import: declined naming it as the copy kept; at the rescan: in its group), and how many took
// the original's place.
struct KindCount {
    int files = 0, found = 0, with_original = 0, declined = 0, replacing = 0;
};

// At import, with the camera's file in the library: a plain copy the hashes find at 98, and a
// half-size copy its pixels show reduced from it, are declined beside it; nothing else is declined, nothing takes the original's place, and the
// original stays in the library, out of the Trash. The counts are printed per corpus.
TEST_F(CopyDecisions, CountsAtImportOnThreeCorporaOfCopiesAndBursts) {
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE(fmt::format("corpus {}", n));
        const auto started = std::chrono::steady_clock::now();
        const fs::path first = home.base() / fmt::format("c{}-card1", n);
        const fs::path second = home.base() / fmt::format("c{}-card2", n);
        const auto files = make_corpus(n, first, second);
        go(scan(first));
        const std::string original_hash = digest_of(first / files.front().name);
        const std::string original_id =
            text(fmt::format("SELECT id FROM photos WHERE original_name='{}'", files.front().name));
        const int64_t plan = scan(second);
        KindCount counts[std::size(kKindNames)];
        for (const CorpusFile& f : files) {
            if (f.kind == CorpusFile::Original) continue;
            const std::string action = action_of(plan, f.name);
            const std::string kept = text(fmt::format(
                "SELECT COALESCE(steward_photo_id, 'none') FROM dup_plan_files WHERE plan_id={} AND name='{}'", plan,
                f.name));
            const bool declines = action.rfind("decline_", 0) == 0;
            KindCount& k = counts[f.kind];
            ++k.files;
            if (action != "import_new") ++k.found;
            if (declines) ++k.declined;
            if (declines && kept == original_id) ++k.with_original;
            if (action == "import_replace") ++k.replacing;
            fmt::print("import: {:20} {:12} {}\n", f.name, kKindNames[f.kind], action);
            if (f.kind == CorpusFile::Plain || f.kind == CorpusFile::Smaller) {
                if (action != "import_new") {
                    EXPECT_TRUE(declines) << f.name << " " << action;
                    EXPECT_EQ(kept, original_id) << f.name << " was not set with its original";
                }
            } else {
                EXPECT_FALSE(declines) << f.name << " " << action;
                EXPECT_NE(action, "import_replace") << f.name;
            }
            if (f.kind == CorpusFile::Burst) EXPECT_EQ(action, "import_new") << f.name;
        }
        go(plan);
        EXPECT_EQ(photos_holding(original_hash), 1) << "the camera's file left the library";
        expect_not_in_trash(original_hash);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        for (std::size_t kind = 1; kind < std::size(kKindNames); ++kind) {
            const KindCount& k = counts[kind];
            fmt::print("import at 98, corpus {} ({}): {:11} {} files, {} found, {} declined ({} set with the original), "
                       "{} taking the original's place\n",
                       n, files.front().name, kKindNames[kind], k.files, k.found, k.declined, k.with_original,
                       k.replacing);
        }
        fmt::print("import at 98, corpus {}: {} ms\n", n, took.count());
    }
}

// At the rescan at 98, every file a photo of its own: the plain copies and the half-size copy
// set with their original, no other frame with anything. The counts are printed per corpus.
TEST_F(CopyDecisions, CountsAtTheRescanOnThreeCorporaOfCopiesAndBursts) {
    std::vector<std::vector<CorpusFile>> corpora;
    const fs::path card = home.base() / "card";
    for (int n = 0; n < 3; ++n) corpora.push_back(make_corpus(n, card, card));
    import_all(card);
    ASSERT_EQ(text("SELECT COUNT(*) FROM photos"), std::to_string(3 * corpora.front().size()));
    const auto started = std::chrono::steady_clock::now();
    ok("rescan_start", {{"threshold", 98}});
    wait_for_gate();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const auto group_of = [&](const std::string& name) {
        return text(fmt::format("SELECT COALESCE(MIN(m.group_id), 'none') FROM dup_members m JOIN dup_groups g ON "
                                "g.id=m.group_id JOIN photos p ON p.id=m.photo_id WHERE g.kind='similar' AND "
                                "p.original_name='{}'",
                                name));
    };
    for (std::size_t n = 0; n < corpora.size(); ++n) {
        const auto& files = corpora[n];
        SCOPED_TRACE(fmt::format("corpus {}", n));
        const std::string with = group_of(files.front().name);
        KindCount counts[std::size(kKindNames)];
        for (const CorpusFile& f : files) {
            if (f.kind == CorpusFile::Original) continue;
            const std::string g = group_of(f.name);
            const bool together = g != "none" && g == with;
            KindCount& k = counts[f.kind];
            ++k.files;
            if (g != "none") ++k.found;
            if (together) ++k.with_original;
            fmt::print("rescan: {:20} {:12} {}\n", f.name, kKindNames[f.kind],
                       g == "none" ? "alone" : together ? "with its original" : "in another group");
            if (f.kind == CorpusFile::Plain || f.kind == CorpusFile::Smaller) EXPECT_TRUE(together) << f.name;
            // Another frame is a photograph of its own: with none of them, and not with the
            // corpus's other frame.
            if (f.kind == CorpusFile::Burst) EXPECT_EQ(g, "none") << f.name;
        }
        for (std::size_t kind = 1; kind < std::size(kKindNames); ++kind)
            fmt::print("rescan at 98, corpus {} ({}): {:11} {} files, {} grouped, {} with the original\n", n,
                       files.front().name, kKindNames[kind], counts[kind].files, counts[kind].found,
                       counts[kind].with_original);
    }
    fmt::print("rescan at 98 of {} photos: {} ms\n", 3 * corpora.front().size(), took.count());
}

}  // namespace importplan_copy_decisions_test
