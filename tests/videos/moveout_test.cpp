// The video move-out as the run does it: its figures, the destination's refusals and room,
// the names a video takes, renames on one file system and proved copies across two, taken
// names, files that cannot be moved or removed, pause and resume into one undo entry, and
// the undo that brings every row and file back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/json.h"
#include "core/text.h"
#include "journal/journal.h"
#include "journal/snapshot.h"
#include "settings/folders.h"
#include "library/folders.h"
#include "sourcemove/analysis.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/staged_place.h"
#include "recycle/mass_run.h"
#include "support/file_fixtures.h"
#include "support/file_substitutes.h"
#include "support/test_child.h"
#include "vaults/move_checks.h"
#include "video_library.h"
#include "videos/video_moveout.h"

namespace videos_moveout_test {

namespace fs = std::filesystem;
using namespace videos_testing;
using video_moveout::MoveoutEnd;

TEST(VideoStats, CountsBytesAndYearsNewestFirstAndLeavesPhotosOut) {
    VideoLibrary l;
    auto empty = video_moveout::video_stats(l.conn);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(core::Json(*empty).dump(), R"({"count":0,"bytes":0,"by_year":[]})");

    l.record("a.mp4", "h1", 100, "2019-03-01 10:00:00");
    l.record("b.mp4", "h2", 200, "2021-01-01 10:00:00");
    l.record("c.mp4", "h3", 300, "2021-12-31 10:00:00");
    l.record("p.jpg", "h4", 5000, "2021-06-01 10:00:00", 0);
    auto stats = video_moveout::video_stats(l.conn);
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(core::Json(*stats).dump(),
              R"({"count":3,"bytes":600,"by_year":[{"year":2021,"count":2,"bytes":500},{"year":2019,"count":1,"bytes":100}]})");
}

TEST(VideoMoveoutAnalysis, RefusesEveryDestinationThatCannotTakeTheVideos) {
    VideoLibrary l;
    const fs::path outside = l.env.base() / "outside";
    l.settings.video_folder_dir = (outside / "Film").string();
    l.settings.originals_vault_dir = (outside / "Safe").string();
    const std::string protected_copy = settings::default_originals_dir(*l.settings.originals_vault_dir)->string();
    const std::string phrase = sourcemove::describe_place(l.settings);
    EXPECT_EQ(phrase, "library, video folder and protected copy");
    const auto managed = [&](const std::string& d, const std::string& folder) {
        return fmt::format("{} is inside a folder Orrerium already manages ({}). This action moves videos OUT of "
                           "Orrerium \u2014 choose a folder outside your {}.",
                           d, folder, phrase);
    };
    const std::string lib = l.lib.string();
    struct Case {
        std::string destination;
        std::string refusal;
    };
    const Case cases[] = {
        {"", "Choose a folder to move your videos to."},
        {" \t ", "Choose a folder to move your videos to."},
        {"Old Videos", "Old Videos is not a full path. Choose an absolute folder, like /media/you/Videos Backup."},
        {std::string("/tmp/a\0b", 8),
         "That folder name holds a character no folder name can have. Choose an absolute folder, like /media/you/Videos "
         "Backup."},
        {"/", "/ is the root of a drive. Choose a folder ON a drive, not the drive itself."},
        {lib, managed(lib, lib)},
        {lib + "/", managed(lib + "/", lib)},
        {"  " + lib + "/Old  ", managed(lib + "/Old", lib)},
        {lib + "/../library/x", managed(lib + "/../library/x", lib)},
        {(outside / "Film/2021").string(), managed((outside / "Film/2021").string(), (outside / "Film").string())},
        {protected_copy + "/x", managed(protected_copy + "/x", protected_copy)},
        // Through a link to the library with a folder still to make, and a detour through
        // folders that do not exist: where the videos would land is what counts.
        {(outside / "shortcut/new").string(), managed((outside / "shortcut/new").string(), lib)},
        {(outside / "x/nonexistent/../../../library/new").string(),
         managed((outside / "x/nonexistent/../../../library/new").string(), lib)},
    };
    fs::create_directories(outside);
    fs::create_directory_symlink(l.lib, outside / "shortcut");
    for (const auto& k : cases) {
        SCOPED_TRACE(k.destination);
        const auto a = video_moveout::analyze_moveout(l.conn, l.lib, l.settings, k.destination);
        EXPECT_EQ(a.refusal, k.refusal);
        EXPECT_EQ(a.destination, k.destination) << "kept as received";
        EXPECT_FALSE(a.fits);
        EXPECT_FALSE(a.destination_reachable);
        EXPECT_EQ(a.count, 0);
        // Whatever the move-out refuses as managed, the program's own list of managed folders holds.
        if (k.refusal.find("already manages") != std::string::npos)
            EXPECT_TRUE(library::is_under_any(library::managed_folders(lib, l.settings), core::trimmed(k.destination)));
    }
    // Beside the library, not inside it.
    const auto beside = video_moveout::analyze_moveout(l.conn, l.lib, l.settings, lib + "2");
    EXPECT_EQ(beside.refusal, "");
    EXPECT_TRUE(beside.fits);
}

TEST(VideoMoveoutAnalysis, AFolderOnTheSameDriveNeedsNoRoomAndAnotherDriveNeedsTwoPercentMore) {
    VideoLibrary l;
    l.video("2021/07/a.mp4", std::string(600'000, 'a'));
    l.video("2021/07/b.mp4", std::string(400'000, 'b'));
    const std::string beside = (l.env.base() / "Old Videos").string();
    auto same = video_moveout::analyze_moveout(l.conn, l.lib, l.settings, "  " + beside + " ");
    EXPECT_EQ(same.refusal, "");
    EXPECT_EQ(same.destination, "  " + beside + " ");
    EXPECT_TRUE(same.destination_reachable) << "its parent exists";
    EXPECT_TRUE(same.same_volume);
    EXPECT_EQ(same.count, 2);
    EXPECT_EQ(same.bytes_required, 0);
    EXPECT_TRUE(same.fits);
    EXPECT_GT(same.destination_free_bytes, 0u);
    EXPECT_EQ(core::Json(same).dump(),
              fmt::format(R"({{"destination":"  {} ","refusal":"","destination_reachable":true,"same_volume":true,)"
                          R"("count":2,"bytes_required":0,"destination_free_bytes":{},"fits":true}})",
                          beside, same.destination_free_bytes));

    const auto far = video_moveout::analyze_moveout(l.conn, l.lib, l.settings, "/no-such-root/at/all");
    EXPECT_FALSE(far.destination_reachable);

    if (!l.env.second()) GTEST_SKIP() << l.env.second_reason();
    // The second drive is shared with whatever else runs here: its free room may move while the
    // analysis reads it, so the answer is held to the room seen just before and just after.
    const uint64_t before = *library::free_space_at(*l.env.second());
    const auto other = video_moveout::analyze_moveout(l.conn, l.lib, l.settings, (*l.env.second() / "New/Old").string());
    const uint64_t after = *library::free_space_at(*l.env.second());
    EXPECT_FALSE(other.same_volume);
    EXPECT_FALSE(other.destination_reachable) << "neither it nor its parent exists yet";
    EXPECT_EQ(other.bytes_required, 1'020'000);
    constexpr uint64_t kSlack = 256u << 20;
    EXPECT_GE(other.destination_free_bytes + kSlack, std::min(before, after));
    EXPECT_LE(other.destination_free_bytes, std::max(before, after) + kSlack);
    EXPECT_EQ(other.fits, other.destination_free_bytes >= 1'020'000u);
}

TEST(VideoMoveout, NamesAndTheSummaryReadAsTheyShould) {
    testing_support::TempDir d;
    const std::string hash = "3fa9c02e" + std::string(56, '0');
    struct Case {
        const char* name;
        const char* taken;  // a file already there under the plain name, or null
        const char* expected;
    };
    const Case cases[] = {
        {"clip.mp4", nullptr, "clip.mp4"},
        {"clip.mp4", "clip.mp4", "clip (3fa9c02e).mp4"},
        {"archive.tar.gz", "archive.tar.gz", "archive.tar (3fa9c02e).gz"},
        {"README", "README", "README (3fa9c02e)"},
        {".hidden", ".hidden", ".hidden (3fa9c02e)"},
        // A name the catalog holds never leads out of the destination.
        {"../../escape.mp4", nullptr, "escape.mp4"},
        {"..", nullptr, "video"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        fs::remove_all(d.path());
        fs::create_directories(d.path());
        if (k.taken) testing_support::TrashEnv::write(d / k.taken, "theirs");
        auto held = library::HeldFolder::open(d.path());
        ASSERT_TRUE(held);
        EXPECT_EQ(video_moveout::destination_name(*held, k.name, hash), k.expected);
    }
    auto held = library::HeldFolder::open(d.path());
    ASSERT_TRUE(held);
    EXPECT_EQ(video_moveout::destination_name(*held, "x.mp4", "ab"), "x.mp4");

    video_moveout::VideoMoveoutProgress p;
    p.destination = "/media/you/Old Videos";
    p.moved = 1;
    p.bytes_moved = 1536;
    EXPECT_EQ(video_moveout::summary_text(p), "Moved 1 video (1.5 KB) out of Orrerium to /media/you/Old Videos");
    p.moved = 0;
    p.bytes_moved = 0;
    EXPECT_EQ(video_moveout::summary_text(p), "Moved 0 videos (0.0 B) out of Orrerium to /media/you/Old Videos");
    p.moved = 2;
    p.repaired = 1;
    EXPECT_EQ(video_moveout::summary_text(p), "Moved 3 videos (0.0 B) out of Orrerium to /media/you/Old Videos");
}

TEST(VideoMoveout, ARunWithNothingToMoveEndsAtOnceAndLeavesNoUndoEntry) {
    VideoLibrary l;
    const auto r = l.move_out(l.env.base() / "Out", true);
    EXPECT_EQ(r.end, MoveoutEnd::Done);
    EXPECT_EQ(r.progress.phase, "done");
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM undo_journal"), 0);
    EXPECT_FALSE(video_moveout::remembered_run_journal(l.lib));
}

// Three videos out and back: on one file system they are renamed (the same file), across two
// copied and proved; either way every row goes with one undo entry, and the undo puts every
// row and every file back byte for byte.
void out_and_back(VideoLibrary& l, const fs::path& dest, bool same_volume) {
    std::map<std::string, std::string> bytes;
    std::map<std::string, ino_t> inodes;
    for (int i = 0; i < 3; ++i) {
        const std::string rel = fmt::format("Videos/2021/07 JUL/clip{}.mp4", i);
        bytes[rel] = clip_bytes(i, 70'000 + static_cast<std::size_t>(i));
        l.video(rel, bytes[rel]);
        struct stat st {};
        ::stat((l.lib / rel).c_str(), &st);
        inodes[rel] = st.st_ino;
    }
    const int64_t photo = l.number("SELECT id FROM photos WHERE original_name='clip0.mp4'");
    l.exec(fmt::format("INSERT INTO duplicates(hash, size, original_name, source_path, archive_path, batch_id, "
                       "matched_photo_id) VALUES ('d', 1, 'd.mp4', '/card/d.mp4', '', 1, {})",
                       photo));
    const std::string before = l.text(
        "SELECT group_concat(hash||'|'||size||'|'||rel_path||'|'||original_name||'|'||is_video, ';') FROM "
        "(SELECT * FROM photos ORDER BY rel_path)");

    std::vector<core::Json> reports;
    video_moveout::MoveoutInputs in{l.conn, l.lib, dest.string(), same_volume, 3, core::make_flag(), core::make_flag(),
                                    [&](uint64_t, uint64_t, const core::Json& d) { reports.push_back(d); }};
    fs::create_directories(dest);
    const auto r = video_moveout::run_video_moveout(in);
    ASSERT_EQ(r.end, MoveoutEnd::Done);
    EXPECT_EQ(r.progress.moved, 3u);
    EXPECT_EQ(r.progress.bytes_moved, 210'003u);
    EXPECT_EQ(r.progress.error_count, 0u) << (r.progress.errors.empty() ? "" : r.progress.errors.front());
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.front()["phase"], "moving");
    EXPECT_EQ(reports.front()["total"], 3);
    EXPECT_EQ(reports.back()["phase"], "done");
    EXPECT_EQ(reports.back()["current"], "");
    for (const auto& [rel, b] : bytes) {
        const fs::path out = dest / fs::path(rel).filename();
        EXPECT_EQ(read_file(out), b) << out;
        EXPECT_FALSE(fs::exists(l.lib / rel)) << rel;
        struct stat st {};
        ::stat(out.c_str(), &st);
        EXPECT_EQ(st.st_ino == inodes[rel], same_volume) << "renamed on one file system, copied across two";
    }
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM photos"), 0);
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM artifacts"), 0);
    EXPECT_EQ(l.text("SELECT COALESCE(matched_photo_id, 'none') FROM duplicates"), "none");
    EXPECT_EQ(l.text("SELECT group_concat(kind||'|'||reason||'|'||from_path||'|'||to_path, ';') FROM photo_events "
                     "WHERE photo_id=" + std::to_string(photo)),
              fmt::format("moved|video move-out|Videos/2021/07 JUL/clip0.mp4|{}", (dest / "clip0.mp4").string()));
    EXPECT_EQ(l.text("SELECT action||'|'||state||'|'||summary FROM undo_journal"),
              fmt::format("delete_photo|restorable|Moved 3 videos (205.1 KB) out of Orrerium to {}", dest.string()));
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM undo_items WHERE file_real_path IS NULL AND row_json LIKE "
                       "'{\"kind\":\"video_moved_out\",\"photo_id\":%'"),
              3);
    EXPECT_FALSE(video_moveout::remembered_run_journal(l.lib)) << "a finished run lets its entry go";

    const auto undone = l.undo_last();
    ASSERT_EQ(undone.kind, jobs::JobOutcome::Kind::Done) << undone.error;
    EXPECT_EQ(undone.progress["restored"], 3);
    for (const auto& [rel, b] : bytes) EXPECT_EQ(read_file(l.lib / rel), b) << rel;
    EXPECT_TRUE(fs::is_empty(dest));
    EXPECT_EQ(l.text("SELECT group_concat(hash||'|'||size||'|'||rel_path||'|'||original_name||'|'||is_video, ';') FROM "
                     "(SELECT * FROM photos ORDER BY rel_path)"),
              before);
}

TEST(VideoMoveout, OnOneFileSystemVideosAreRenamedAndTheUndoBringsThemBack) {
    VideoLibrary l;
    out_and_back(l, l.env.base() / "Old Videos", true);
}

TEST(VideoMoveout, AcrossFileSystemsVideosAreCopiedProvedAndTheUndoBringsThemBack) {
    VideoLibrary l;
    if (!l.env.second()) GTEST_SKIP() << l.env.second_reason();
    out_and_back(l, *l.env.second() / "Old Videos", false);
}

TEST(VideoMoveout, ATakenNameIsPassedOverAndNothingThereIsEverReplaced) {
    VideoLibrary l;
    const fs::path dest = l.env.base() / "Out";
    testing_support::TrashEnv::write(dest / "clip.mp4", "somebody else's clip");
    const int64_t id = l.video("2021/07/clip.mp4", "our clip");
    const std::string hash = l.text("SELECT hash FROM photos");
    const std::string tagged = fmt::format("clip ({}).mp4", hash.substr(0, 8));
    // A second video whose two names are both taken stays where it is.
    l.video("2021/08/clip2.mp4", "the second clip");
    const std::string hash2 = l.text("SELECT hash FROM photos WHERE original_name='clip2.mp4'");
    testing_support::TrashEnv::write(dest / "clip2.mp4", "theirs");
    testing_support::TrashEnv::write(dest / fmt::format("clip2 ({}).mp4", hash2.substr(0, 8)), "theirs too");

    const auto r = l.move_out(dest, true);
    ASSERT_EQ(r.end, MoveoutEnd::Done);
    EXPECT_EQ(r.progress.moved, 1u);
    EXPECT_EQ(r.progress.skipped, 1u);
    EXPECT_EQ(read_file(dest / "clip.mp4"), "somebody else's clip");
    EXPECT_EQ(read_file(dest / tagged), "our clip");
    ASSERT_EQ(r.progress.errors.size(), 1u);
    EXPECT_EQ(r.progress.errors[0], fmt::format("clip2.mp4: {} and {} are both taken in the destination folder \u2014 "
                                                "nothing was removed",
                                                (dest / "clip2.mp4").string(),
                                                (dest / fmt::format("clip2 ({}).mp4", hash2.substr(0, 8))).string()));
    EXPECT_EQ(read_file(l.lib / "2021/08/clip2.mp4"), "the second clip");
    EXPECT_EQ(read_file(dest / "clip2.mp4"), "theirs");
    EXPECT_EQ(l.text("SELECT original_name FROM photos"), "clip2.mp4");
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM undo_items"), 1) << "only the moved video is journalled";
    EXPECT_NE(l.text("SELECT row_json FROM undo_items").find(fmt::format("\"photo_id\":{},", id)), std::string::npos);
}

// A run cut short leaves its copy under a staging name its video's and undo item's numbers fix,
// in the user's destination folder; the next run clears it before the video moves. Only the
// start of the video's bytes is that copy: another program's file at the name stays as it was.
TEST(VideoMoveout, AFileAtTheNameOfARecordedCopyGoesOnlyAsThatCopy) {
    const std::string ours = "our clip bytes";
    const struct {
        const char* what;
        const char* standing;
        bool stays;
    } cases[] = {{"a copy cut short", "our cl", false}, {"another program's file", "their file", true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        VideoLibrary l;
        const fs::path dest = l.env.base() / "Out";
        const int64_t id = l.video("2021/07/clip.mp4", ours);
        // A run that recorded the move of the video and was cut short before the file moved.
        const auto entry = journal::open_journal_entry(l.conn, "delete_photo", std::nullopt);
        ASSERT_TRUE(entry);
        auto photo = journal::snapshot_photo(l.conn, id);
        ASSERT_TRUE(photo);
        const journal::RowSnapshot item{journal::RowSnapshot::VideoMovedOut{id, *photo, (dest / "clip.mp4").string()}};
        ASSERT_TRUE(journal::RowSnapshot::serialize(l.conn, *entry, item));
        const int64_t item_id = l.conn.last_insert_rowid();
        const fs::path named = own_file::staging_path(
            dest / "clip.mp4", fmt::format("{:016x}{:016x}", static_cast<uint64_t>(id), static_cast<uint64_t>(item_id)));
        testing_support::TrashEnv::write(named, k.standing);

        const auto r = l.move_out(dest, true);
        ASSERT_EQ(r.end, MoveoutEnd::Done);
        EXPECT_EQ(r.progress.moved, 1u);
        EXPECT_EQ(read_file(dest / "clip.mp4"), ours);
        EXPECT_EQ(fs::exists(named), k.stays);
        if (k.stays) EXPECT_EQ(read_file(named), k.standing);
    }
}

TEST(VideoMoveout, AVideoThatCannotMoveStaysWithItsRowsAndLeavesNoUndoItem) {
    VideoLibrary l;
    if (!l.env.second()) GTEST_SKIP() << l.env.second_reason();
    const fs::path dest = *l.env.second() / "Out";
    // Its content changed behind the catalog's back: the guard refuses it before any copy.
    l.video("2021/07/changed.mp4", "as imported");
    l.video("2021/07/gone.mp4", "never written", "2021-07-04 10:00:00", false);
    l.video("2021/07/fine.mp4", "fine");
    l.before_act();  // the rows describe the files as written; then one changes
    l.check.opt_out("the first video's file was changed behind the catalog's back on purpose");
    testing_support::TrashEnv::write(l.lib / "2021/07/changed.mp4", "as it is now");
    const auto r = l.move_out(dest, false);
    ASSERT_EQ(r.end, MoveoutEnd::Done);
    EXPECT_EQ(r.progress.moved, 1u);
    EXPECT_EQ(r.progress.skipped, 2u);
    EXPECT_EQ(r.progress.done, 3u);
    ASSERT_EQ(r.progress.errors.size(), 2u);
    EXPECT_TRUE(r.progress.errors[0].starts_with("changed.mp4: Orrerium did not move out of the library "))
        << r.progress.errors[0];
    EXPECT_TRUE(r.progress.errors[0].ends_with("Nothing was changed.")) << r.progress.errors[0];
    EXPECT_EQ(r.progress.errors[1],
              fmt::format("gone.mp4: not on disk at {} \u2014 left alone", (l.lib / "2021/07/gone.mp4").string()));
    EXPECT_EQ(read_file(l.lib / "2021/07/changed.mp4"), "as it is now");
    EXPECT_FALSE(fs::exists(dest / "changed.mp4")) << "no half-proved copy is left";
    EXPECT_EQ(l.text("SELECT group_concat(original_name, ',') FROM (SELECT original_name FROM photos ORDER BY id)"),
              "changed.mp4,gone.mp4");
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM undo_items"), 1);
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM artifacts"), 2) << "their rows are untouched";
    testing_support::restore_file(l.lib / "2021/07/changed.mp4", "as imported");
    EXPECT_EQ(testing_support::library_discrepancies(l.lib, l.settings).size(), 1u) << "only the file never written";
}

// A file at a video's place that is not the video its row means (other bytes, another
// length, a link to its very bytes) never leaves the library: the run says the guard's
// sentence, and the file, the video's rows, the destination and the undo stay as they were,
// on one file system and across two.
TEST(VideoMoveout, AFileThatIsNotTheVideoItsRowMeansIsRefusedAndLeftWhereItIs) {
    for (const bool same : {true, false}) {
        for (const auto& substitute : testing_support::file_substitutes()) {
            SCOPED_TRACE(fmt::format("{}, {}", substitute.name, same ? "on one file system" : "across file systems"));
            VideoLibrary l;
            if (!same && !l.env.second()) GTEST_SKIP() << l.env.second_reason();
            const fs::path dest = (same ? l.env.base() : *l.env.second()) / "Out";
            const int64_t id = l.video("2021/07/clip.mp4", "the clip itself");
            const fs::path place = l.lib / "2021/07/clip.mp4";
            l.before_act();
            l.check.opt_out("each case stands another file at the video's place; the library is checked whole once "
                            "the video's bytes are back");
            substitute.apply(place, "the clip itself", l.env.base() / "aside.mp4");
            const bool link = fs::is_symlink(fs::symlink_status(place));
            const std::string standing = link ? std::string() : read_file(place);

            const auto r = l.move_out(dest, same);
            ASSERT_EQ(r.end, MoveoutEnd::Done);
            EXPECT_EQ(r.progress.moved, 0u);
            EXPECT_EQ(r.progress.skipped, 1u);
            ASSERT_EQ(r.progress.errors.size(), 1u);
            const std::string& error = r.progress.errors[0];
            EXPECT_TRUE(error.starts_with("clip.mp4: Orrerium did not move out of the library ")) << error;
            EXPECT_NE(error.find(substitute.what), std::string::npos) << error;
            EXPECT_TRUE(error.ends_with("Nothing was changed.")) << error;
            EXPECT_EQ(fs::is_symlink(fs::symlink_status(place)), link);
            if (!link) EXPECT_EQ(read_file(place), standing);
            EXPECT_TRUE(fs::is_empty(dest));
            EXPECT_EQ(l.number("SELECT COUNT(*) FROM photos WHERE id=" + std::to_string(id)), 1);
            EXPECT_EQ(l.number("SELECT COUNT(*) FROM artifacts WHERE photo_id=" + std::to_string(id)), 1);
            EXPECT_EQ(l.number("SELECT COUNT(*) FROM undo_items"), 0);
            EXPECT_EQ(l.number("SELECT COUNT(*) FROM photo_events"), 0);

            testing_support::restore_file(place, "the clip itself");
            EXPECT_TRUE(testing_support::library_is_consistent(l.lib, l.settings));
        }
    }
}

// The library's file cannot be removed once its copy is proved (its folder is read-only): the
// copy is taken away again and the video counts as not moved, never as in both places.
TEST(VideoMoveout, ALibraryFileThatCannotBeRemovedTakesItsCopyAwayAndIsNotCountedMoved) {
    VideoLibrary l;
    if (!l.env.second()) GTEST_SKIP() << l.env.second_reason();
    SmallMount locked(l.lib / "2021/07");
    if (!locked.mounted()) GTEST_SKIP() << "a small tmpfs could not be mounted here";
    l.video("2021/07/stuck.mp4", "stuck bytes");
    ASSERT_TRUE(locked.make_read_only());
    const fs::path dest = *l.env.second() / "Out";
    const auto r = l.move_out(dest, false);
    ASSERT_EQ(r.end, MoveoutEnd::Done);
    EXPECT_EQ(r.progress.moved, 0u);
    EXPECT_EQ(r.progress.skipped, 1u);
    ASSERT_EQ(r.progress.errors.size(), 1u);
    EXPECT_TRUE(r.progress.errors[0].starts_with(fmt::format(
        "stuck.mp4: the copy at {} was proved, but the library's file could not be removed (", (dest / "stuck.mp4").string())))
        << r.progress.errors[0];
    EXPECT_TRUE(r.progress.errors[0].ends_with("so the copy was taken away again \u2014 nothing was removed"));
    EXPECT_TRUE(fs::is_empty(dest));
    EXPECT_EQ(read_file(l.lib / "2021/07/stuck.mp4"), "stuck bytes");
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM photos"), 1);
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM undo_journal"), 0) << "an entry without items is dropped";
    l.finish_check();  // before the mount that holds the library's file goes
}

TEST(VideoMoveout, APausedRunResumesItsEntryAndTheUndoTakesBothRuns) {
    VideoLibrary l;
    const fs::path dest = l.env.base() / "Out";
    for (int i = 0; i < 30; ++i) l.video(fmt::format("2021/07/v{:02}.mp4", i), fmt::format("video {}", i));
    auto pause = core::make_flag();
    int moved = 0;
    video_moveout::RunHooks hooks;
    hooks.after_move = [&](int64_t) {
        if (++moved == 10) pause->store(true);
    };
    const auto first = l.move_out(dest, true, hooks, core::make_flag(), pause);
    ASSERT_EQ(first.end, MoveoutEnd::Paused);
    EXPECT_EQ(first.progress.phase, "paused");
    EXPECT_TRUE(first.progress.stopped_early);
    EXPECT_EQ(first.progress.current, "");
    EXPECT_EQ(first.progress.moved, 10u);
    const int64_t entry = l.number("SELECT id FROM undo_journal");
    EXPECT_EQ(l.text("SELECT state FROM undo_journal"), "open");
    EXPECT_EQ(video_moveout::remembered_run_journal(l.lib), entry);

    const auto second = l.move_out(dest, true);
    ASSERT_EQ(second.end, MoveoutEnd::Done);
    EXPECT_EQ(second.progress.moved, 20u) << "the counts are the second run's own";
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM undo_journal"), 1);
    // The entry's words are of both runs: its undo brings back all thirty.
    EXPECT_EQ(l.text("SELECT state||'|'||summary FROM undo_journal"),
              fmt::format("restorable|Moved 30 videos (230.0 B) out of Orrerium to {}", dest.string()));
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM undo_items WHERE journal_id=" + std::to_string(entry)), 30);

    const auto undone = l.undo_last();
    ASSERT_EQ(undone.kind, jobs::JobOutcome::Kind::Done) << undone.error;
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM photos"), 30);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(read_file(l.lib / fmt::format("2021/07/v{:02}.mp4", i)), fmt::format("video {}", i));
}

// Paused after its first video, the program closed and started again (what the process kept
// in memory is gone; the launch settles what removals left), then started again: the launch
// leaves the move-out's entry open, the new start goes on writing it, and the one undo brings
// back all four videos, the first one too.
TEST(VideoMoveout, APausedRunResumedAfterARestartStaysOneUndoThatBringsEveryVideoBack) {
    VideoLibrary l;
    const fs::path dest = l.env.base() / "Out";
    for (int i = 0; i < 4; ++i) l.video(fmt::format("2021/07/v{}.mp4", i), fmt::format("video {}", i));
    auto pause = core::make_flag();
    video_moveout::RunHooks hooks;
    hooks.after_move = [&](int64_t) { pause->store(true); };
    ASSERT_EQ(l.move_out(dest, true, hooks, core::make_flag(), pause).end, MoveoutEnd::Paused);
    const int64_t entry = l.number("SELECT id FROM undo_journal");

    // The program closes and starts again.
    video_moveout::forget_run_journal(l.lib);
    {
        auto conn = catalog::open_catalog(l.lib);
        ASSERT_TRUE(conn) << conn.error();
        (void)recycle::settle_interrupted_sends(*conn, l.lib, l.settings);
        video_moveout::register_settler();
        (void)move_intent::recover(*conn, move_intent::launch_roots(*conn, l.lib, l.settings), &l.settings);
    }
    EXPECT_EQ(l.text("SELECT state||'|'||summary FROM undo_journal"), "open|");

    const auto resumed = l.move_out(dest, true);
    ASSERT_EQ(resumed.end, MoveoutEnd::Done);
    EXPECT_EQ(resumed.progress.moved, 3u);
    EXPECT_EQ(l.text("SELECT group_concat(id||'|'||state) FROM undo_journal"), fmt::format("{}|restorable", entry));
    EXPECT_EQ(l.number(fmt::format("SELECT COUNT(*) FROM undo_items WHERE journal_id={}", entry)), 4);
    // The entry's words are of what its undo brings back, the first run's video included, not
    // of the resumed run alone.
    EXPECT_EQ(l.text("SELECT summary FROM undo_journal"),
              fmt::format("Moved 4 videos (28.0 B) out of Orrerium to {}", dest.string()));

    const auto undone = l.undo_last();
    ASSERT_EQ(undone.kind, jobs::JobOutcome::Kind::Done) << undone.error;
    EXPECT_EQ(undone.progress["restored"], 4);
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM photos WHERE is_video=1"), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(read_file(l.lib / fmt::format("2021/07/v{}.mp4", i)), fmt::format("video {}", i));
    EXPECT_TRUE(fs::is_empty(dest));
}

// What a run records before a video's first step, as the run writes it: the video's undo item in
// a move-out entry naming `place`, and the record that its move is under way. Item and record ids.
std::pair<int64_t, int64_t> move_recorded(VideoLibrary& l, int64_t id, const std::string& rel, const fs::path& place) {
    const auto entry = journal::open_journal_entry(l.conn, "delete_photo", std::nullopt);
    EXPECT_TRUE(entry);
    auto photo = journal::snapshot_photo(l.conn, id);
    EXPECT_TRUE(photo);
    if (!entry || !photo) return {0, 0};
    const journal::RowSnapshot item{journal::RowSnapshot::VideoMovedOut{id, *photo, place.string()}};
    EXPECT_TRUE(journal::RowSnapshot::serialize(l.conn, *entry, item));
    const int64_t item_id = l.conn.last_insert_rowid();
    move_intent::Intent i;
    i.kind = video_moveout::kMoveOutKind;
    i.photo_id = id;
    i.from_path = rel;
    i.to_path = place.string();
    i.payload["items"] = core::Json::array({item_id});
    auto begun = move_intent::begin(l.conn, i);
    EXPECT_TRUE(begun) << (begun ? "" : begun.error());
    return {item_id, i.id};
}

fs::path staging_of(int64_t id, int64_t item, const fs::path& place) {
    return own_file::staging_path(place, fmt::format("{:016x}{:016x}", static_cast<uint64_t>(id), static_cast<uint64_t>(item)));
}

move_intent::Recovery launch_settling(VideoLibrary& l) {
    video_moveout::register_settler();
    return move_intent::recover(l.conn, move_intent::launch_roots(l.conn, l.lib, l.settings), &l.settings);
}

// A move-out cut short between its record and the release of its video's rows, in each state a
// kill can leave the video in: the launch's one pass finishes what the run had done (the video
// whole at the place its item named) and takes back, with its undo item, what it had not, and
// leaves a file at the recorded name that is not the run's as it is.
TEST(VideoMoveoutLaunch, AMoveCutShortIsFinishedOrTakenBackByWhatStandsOnDisk) {
    const std::string ours = "our clip bytes";
    enum class Left { Moved, CopiedBesideIt, CopyCutShort, Nothing, AnotherFile, ChangedSince };
    const struct {
        const char* what;
        Left left;
        bool released;
    } cases[] = {
        {"moved, its rows still there", Left::Moved, true},
        {"copied whole, the library's file not yet removed", Left::CopiedBesideIt, true},
        {"a copy cut short under its staging name", Left::CopyCutShort, false},
        {"nothing moved yet", Left::Nothing, false},
        {"another program's file at the recorded name", Left::AnotherFile, false},
        {"nothing moved, the library's file changed since", Left::ChangedSince, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        VideoLibrary l;
        const fs::path dest = l.env.base() / "Out";
        fs::create_directories(dest);
        const std::string rel = "2021/07/clip.mp4";
        const int64_t id = l.video(rel, ours);
        const fs::path place = dest / "clip.mp4";
        const auto [item, intent] = move_recorded(l, id, rel, place);
        const fs::path staged = staging_of(id, item, place);
        switch (k.left) {
            case Left::Moved: fs::rename(l.lib / rel, place); break;
            case Left::CopiedBesideIt: fs::copy_file(l.lib / rel, place); break;
            case Left::CopyCutShort: testing_support::TrashEnv::write(staged, ours.substr(0, 6)); break;
            case Left::Nothing: break;
            case Left::AnotherFile: testing_support::TrashEnv::write(place, "their file"); break;
            case Left::ChangedSince: break;
        }
        l.check.setup_done(l.lib, l.settings);
        if (k.left == Left::ChangedSince) {
            testing_support::TrashEnv::write(l.lib / rel, "changed by hand");
            l.check.opt_out("the library's file is changed by hand on purpose, and stays so");
        }
        l.before_act();
        const auto settled = launch_settling(l);
        EXPECT_EQ(settled.stuck, 0) << fmt::format("{}", fmt::join(settled.notes, "\n"));
        EXPECT_EQ(l.number("SELECT COUNT(*) FROM file_intents"), 0) << "the act is settled";
        EXPECT_EQ(l.number(fmt::format("SELECT COUNT(*) FROM photos WHERE id={}", id)), k.released ? 0 : 1);
        EXPECT_EQ(fs::exists(l.lib / rel), !k.released);
        EXPECT_EQ(l.number(fmt::format("SELECT COUNT(*) FROM undo_items WHERE id={}", item)), k.released ? 1 : 0)
            << "an act taken back takes its undo item with it";
        EXPECT_FALSE(fs::exists(staged));
        if (k.left == Left::ChangedSince) EXPECT_EQ(read_file(l.lib / rel), "changed by hand");
        if (k.left == Left::AnotherFile) EXPECT_EQ(read_file(place), "their file");
        else EXPECT_EQ(fs::exists(place), k.released);
        if (!k.released) continue;
        EXPECT_EQ(read_file(place), ours);
        const auto undone = l.undo_last();
        ASSERT_EQ(undone.kind, jobs::JobOutcome::Kind::Done) << undone.error;
        EXPECT_EQ(read_file(l.lib / rel), ours);
        EXPECT_FALSE(fs::exists(place));
    }
}

// The move-out of the library at ORR_VM_CHILD_LIBRARY into ORR_VM_CHILD_DEST on another drive,
// killed once its first copy is whole and proven under its staging name, before it takes its name.
TEST(VideoMoveoutCopyKillChild, MovesOut) {
    const char* lib = std::getenv("ORR_VM_CHILD_LIBRARY");
    if (!lib) GTEST_SKIP() << "only run as the copy kill test's child";
    auto conn = catalog::open_catalog(lib);
    ASSERT_TRUE(conn);
    settings::Settings s;
    s.library_root = lib;
    s.governor.disk_floor_enforced = false;
    const library::BeforeStagedPlaceForTests killed([](const fs::path&) { ::kill(::getpid(), SIGKILL); });
    video_moveout::MoveoutInputs in{*conn, lib, std::getenv("ORR_VM_CHILD_DEST"), false, 1, core::make_flag(),
                                    core::make_flag(), {}, {}, s};
    (void)video_moveout::run_video_moveout(in);
}

// A copy to another drive killed under its staging name, the library's file then changed (or
// as it was): the launch takes the move back, and the copy at the staging name goes only as the
// file the run recorded making there; a file another program put at that name since stays,
// whatever it holds, and nothing takes the video's name at the destination.
TEST(VideoMoveoutLaunch, ACopyCutShortGoesOnlyAsTheFileTheRunMadeWhenItsMoveIsTakenBack) {
    const std::string ours = clip_bytes(3, 64 * 1024);
    const struct {
        const char* what;
        bool changed;    // the library's file rewritten by hand after the kill
        bool stranger;   // another program's file put at the staging name after the kill
        bool half;       // cut short as it was written: only what it was made as recorded
    } cases[] = {
        {"the run's own copy, the library's file changed since", true, false, false},
        {"the run's own copy cut short as it was written, the library's file changed since", true, false, true},
        {"another program's file at the staging name, the library's file changed since", true, true, false},
        {"the run's own copy, the library's file as it was", false, false, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        VideoLibrary l;
        if (!l.env.second()) GTEST_SKIP() << l.env.second_reason();
        const fs::path dest = *l.env.second() / "Out";
        fs::create_directories(dest);
        const std::string rel = "2021/07/clip.mp4";
        const int64_t id = l.video(rel, ours);
        const int status = testing_support::run_test_child(
            "VideoMoveoutCopyKillChild.MovesOut",
            {"ORR_VM_CHILD_LIBRARY=" + l.lib.string(), "ORR_VM_CHILD_DEST=" + dest.string()});
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not killed: " << status;
        auto reopened = catalog::open_catalog(l.lib);
        ASSERT_TRUE(reopened) << reopened.error();
        l.conn = std::move(*reopened);
        // What the run recorded before the copy: the staging name, and the copy it proved there.
        const fs::path place = l.text("SELECT to_path FROM file_intents");
        const std::string token = l.text("SELECT json_extract(payload, '$.staging') FROM file_intents");
        EXPECT_NE(l.text("SELECT COALESCE(identity, '') FROM file_intents"), "");
        EXPECT_NE(l.text("SELECT COALESCE(json_extract(payload, '$.made_as'), '') FROM file_intents"), "");
        const fs::path staged = own_file::staging_path(place, token);
        ASSERT_EQ(read_file(staged), ours) << "the copy is cut short under its staging name";
        const int64_t item = l.number("SELECT json_extract(payload, '$.items[0]') FROM file_intents");
        if (k.half) {
            fs::resize_file(staged, ours.size() / 2);
            l.exec("UPDATE file_intents SET identity=NULL");
        }
        if (k.stranger) {
            fs::remove(staged);
            testing_support::TrashEnv::write(staged, ours);  // the very bytes, another file
        }
        l.check.setup_done(l.lib, l.settings);
        if (k.changed) {
            testing_support::TrashEnv::write(l.lib / rel, "changed by hand");
            l.check.opt_out("the library's file is changed by hand on purpose, and stays so");
        }
        l.before_act();
        const auto settled = launch_settling(l);
        EXPECT_EQ(settled.stuck, 0) << fmt::format("{}", fmt::join(settled.notes, "\n"));
        EXPECT_EQ(l.number("SELECT COUNT(*) FROM file_intents"), 0) << "the move is taken back";
        EXPECT_EQ(l.number(fmt::format("SELECT COUNT(*) FROM undo_items WHERE id={}", item)), 0);
        EXPECT_EQ(l.number(fmt::format("SELECT COUNT(*) FROM photos WHERE id={}", id)), 1);
        EXPECT_EQ(read_file(l.lib / rel), k.changed ? "changed by hand" : ours);
        EXPECT_FALSE(fs::exists(place));
        EXPECT_EQ(fs::exists(staged), k.stranger) << "the run's own copy goes, another program's file stays";
        if (k.stranger) EXPECT_EQ(read_file(staged), ours);
    }
}

// Another program holding the catalog's write lock for a moment as the launch settles a move-out
// cut short: the settling waits for the lock, as every write does, and settles the act (the
// moved video's rows released, a video that never left taken back with its item) rather than
// leaving it stuck with the video's rows naming a file that already moved.
TEST(VideoMoveoutLaunch, AMoveCutShortIsSettledOnceAMomentsLockOnTheCatalogIsLetGo) {
    const struct {
        const char* what;
        bool moved;
    } cases[] = {
        {"moved, its rows still there", true},
        {"nothing moved yet", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        VideoLibrary l;
        const fs::path dest = l.env.base() / "Out";
        fs::create_directories(dest);
        const std::string rel = "2021/07/clip.mp4";
        const int64_t id = l.video(rel, "our clip bytes");
        const fs::path place = dest / "clip.mp4";
        const auto [item, intent] = move_recorded(l, id, rel, place);
        if (k.moved) fs::rename(l.lib / rel, place);
        l.check.setup_done(l.lib, l.settings);
        l.before_act();

        auto other = catalog::open_catalog(l.lib);
        ASSERT_TRUE(other) << other.error();
        auto held = catalog::Transaction::begin(*other);
        ASSERT_TRUE(held) << held.error();
        std::thread let_go([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_TRUE(held->commit());
        });
        const auto settled = launch_settling(l);
        let_go.join();
        EXPECT_EQ(settled.stuck, 0) << fmt::format("{}", fmt::join(settled.notes, "\n"));
        // No settler of the pass (the removals' closing their undo entries included) began a
        // write on top of a read it still held.
        EXPECT_EQ(settled.reads_left_open, std::vector<std::string>{});
        EXPECT_EQ(l.number("SELECT COUNT(*) FROM file_intents"), 0) << "the act is settled";
        EXPECT_EQ(l.number(fmt::format("SELECT COUNT(*) FROM photos WHERE id={}", id)), k.moved ? 0 : 1);
        EXPECT_EQ(l.number(fmt::format("SELECT COUNT(*) FROM undo_items WHERE id={}", item)), k.moved ? 1 : 0);
        EXPECT_EQ(fs::exists(place), k.moved);
        EXPECT_EQ(fs::exists(l.lib / rel), !k.moved);
    }
}

// A video the launch finds nowhere whole (its library file gone, nothing at the place its item
// named) is never guessed at: its record stays, the vault is not moved while it does, and a later
// launch that finds the video at that place settles it.
TEST(VideoMoveoutLaunch, AVideoNowhereWholeStaysRecordedUntilALaterLaunchFindsIt) {
    VideoLibrary l;
    const fs::path dest = l.env.base() / "Out";
    fs::create_directories(dest);
    const std::string rel = "2021/07/clip.mp4";
    const int64_t id = l.video(rel, "our clip bytes");
    const fs::path place = dest / "clip.mp4";
    const auto [item, intent] = move_recorded(l, id, rel, place);
    const auto refusal = vaults::waiting_acts_refusal(l.lib, "Main");
    ASSERT_TRUE(refusal) << "a vault whose move-out is under way is not moved";
    EXPECT_NE(refusal->find("1 change of a file and its rows"), std::string::npos) << *refusal;

    fs::rename(l.lib / rel, dest / "elsewhere.mp4");
    const auto first = launch_settling(l);
    EXPECT_EQ(first.stuck, 1) << fmt::format("{}", fmt::join(first.notes, "\n"));
    EXPECT_EQ(l.text(fmt::format("SELECT state FROM file_intents WHERE id={}", intent)), "stuck");
    EXPECT_EQ(l.number(fmt::format("SELECT COUNT(*) FROM photos WHERE id={}", id)), 1);
    EXPECT_EQ(l.number(fmt::format("SELECT COUNT(*) FROM undo_items WHERE id={}", item)), 1);
    const auto still = vaults::waiting_acts_refusal(l.lib, "Main");
    ASSERT_TRUE(still);
    EXPECT_NE(still->find("could not be finished yet"), std::string::npos) << *still;

    fs::rename(dest / "elsewhere.mp4", place);
    l.check.setup_done(l.lib, l.settings);
    l.before_act();
    const auto second = launch_settling(l);
    EXPECT_EQ(second.stuck, 0) << fmt::format("{}", fmt::join(second.notes, "\n"));
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM file_intents"), 0);
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM photos"), 0);
    EXPECT_FALSE(vaults::waiting_acts_refusal(l.lib, "Main"));
}

// A catalog an older version left with a move-out cut short (told then only by the video's undo
// items still to be put back while its row is there) is brought up to date with that move recorded
// as one act naming every item of the video, and nothing else: a video whose rows went, or whose
// item was put back, is no act under way.
TEST(VideoMoveoutLaunch, AnOlderCatalogsMoveOutCutShortIsRecordedAndSettledAtTheLaunch) {
    VideoLibrary l;
    const fs::path dest = l.env.base() / "Out";
    fs::create_directories(dest);
    const std::string rel = "2021/07/clip.mp4";
    const int64_t id = l.video(rel, "our clip bytes");
    const int64_t other = l.video("2021/07/other.mp4", "other bytes");
    const auto entry = journal::open_journal_entry(l.conn, "delete_photo", std::nullopt);
    ASSERT_TRUE(entry);
    const auto item_of = [&](int64_t photo_id, const fs::path& place) {
        auto photo = journal::snapshot_photo(l.conn, photo_id);
        EXPECT_TRUE(photo);
        const journal::RowSnapshot item{journal::RowSnapshot::VideoMovedOut{photo_id, *photo, place.string()}};
        EXPECT_TRUE(journal::RowSnapshot::serialize(l.conn, *entry, item));
        return l.conn.last_insert_rowid();
    };
    // An earlier attempt at another name, then the one that moved it.
    const int64_t earlier = item_of(id, dest / "clip (1).mp4");
    const int64_t latest = item_of(id, dest / "clip.mp4");
    // Another video's item already put back, and an item whose video's rows went.
    l.exec(fmt::format("UPDATE undo_items SET restored=1 WHERE id={}", item_of(other, dest / "other.mp4")));
    const int64_t gone = l.video("2021/07/gone.mp4", "gone bytes");
    (void)item_of(gone, dest / "gone.mp4");
    l.exec(fmt::format("DELETE FROM artifacts WHERE photo_id={0}; DELETE FROM photos WHERE id={0}", gone));
    fs::rename(l.lib / "2021/07/gone.mp4", dest / "gone.mp4");
    fs::rename(l.lib / rel, dest / "clip.mp4");
    l.exec("DELETE FROM file_intents; UPDATE schema_meta SET value='116' WHERE key='schema_version'");
    {
        auto upgraded = catalog::open_catalog(l.lib);  // the schema step
        ASSERT_TRUE(upgraded) << upgraded.error();
    }
    EXPECT_EQ(l.text("SELECT group_concat(kind || '|' || photo_id || '|' || from_path || '|' || to_path, ' / ') FROM "
                     "file_intents"),
              fmt::format("video_moveout|{}|{}|{}", id, rel, (dest / "clip.mp4").string()));
    EXPECT_EQ(l.text("SELECT group_concat(value) FROM (SELECT e.value FROM file_intents, json_each(payload, '$.items') e "
                     "ORDER BY e.value)"),
              fmt::format("{},{}", earlier, latest));

    l.check.setup_done(l.lib, l.settings);
    l.before_act();
    const auto settled = launch_settling(l);
    EXPECT_EQ(settled.stuck, 0) << fmt::format("{}", fmt::join(settled.notes, "\n"));
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM file_intents"), 0);
    EXPECT_EQ(l.number(fmt::format("SELECT COUNT(*) FROM photos WHERE id={}", id)), 0);
    EXPECT_EQ(l.number(fmt::format("SELECT COUNT(*) FROM photos WHERE id={}", other)), 1);
}

TEST(VideoMoveout, StopWinsOverPauseAndACancelledRunClosesItsEntry) {
    VideoLibrary l;
    l.video("2021/07/a.mp4", "a");
    l.video("2021/07/b.mp4", "b");
    auto stop = core::make_flag(), pause = core::make_flag();
    video_moveout::RunHooks hooks;
    hooks.after_move = [&](int64_t) {
        stop->store(true);
        pause->store(true);
    };
    const auto r = l.move_out(l.env.base() / "Out", true, hooks, stop, pause);
    ASSERT_EQ(r.end, MoveoutEnd::Cancelled);
    EXPECT_EQ(r.progress.phase, "cancelled");
    EXPECT_EQ(r.progress.moved, 1u);
    EXPECT_EQ(l.text("SELECT state||'|'||summary FROM undo_journal"),
              fmt::format("restorable|Moved 1 video (1.0 B) out of Orrerium to {}", (l.env.base() / "Out").string()));
    EXPECT_FALSE(video_moveout::remembered_run_journal(l.lib));
}

TEST(VideoMoveout, ErrorsAreAllCountedButOnlyTheFirstFiftyKept) {
    VideoLibrary l;
    for (int i = 0; i < 60; ++i) l.video(fmt::format("2021/07/m{:02}.mp4", i), "x", "2021-07-04 10:00:00", false);
    const auto r = l.move_out(l.env.base() / "Out", true);
    ASSERT_EQ(r.end, MoveoutEnd::Done);
    EXPECT_EQ(r.progress.error_count, 60u);
    EXPECT_EQ(r.progress.skipped, 60u);
    ASSERT_EQ(r.progress.errors.size(), 50u);
    EXPECT_TRUE(r.progress.errors[49].starts_with("m49.mp4: not on disk at ")) << r.progress.errors[49];
}

TEST(VideoMoveout, ARowTheCatalogWillNotReleaseKeepsItsFileAtTheDestinationAndIsRepairedLater) {
    VideoLibrary l;
    const fs::path dest = l.env.base() / "Out";
    const int64_t id = l.video("2021/07/held.mp4", "held");
    l.exec("CREATE TRIGGER keep_held BEFORE DELETE ON photos BEGIN SELECT RAISE(ABORT, 'held by a test'); END");
    const auto r = l.move_out(dest, true);
    ASSERT_EQ(r.end, MoveoutEnd::Done);
    EXPECT_EQ(r.progress.moved, 0u);
    ASSERT_EQ(r.progress.errors.size(), 1u);
    EXPECT_EQ(r.progress.errors[0], fmt::format("the video's file moved to {}, but the catalog would not release its "
                                                "row: held by a test",
                                                (dest / "held.mp4").string()));
    EXPECT_EQ(read_file(dest / "held.mp4"), "held");
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM artifacts WHERE photo_id=" + std::to_string(id)), 1) << "rolled back";

    l.exec("DROP TRIGGER keep_held");
    // What the held row left (a video at the destination whose row is still there) is the
    // state this next run repairs.
    l.check.setup_done(l.lib, l.settings);
    const auto again = l.move_out(dest, true);
    ASSERT_EQ(again.end, MoveoutEnd::Done);
    EXPECT_EQ(again.progress.repaired, 1u);
    EXPECT_EQ(again.progress.moved, 0u);
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM photos"), 0);
    EXPECT_EQ(l.text("SELECT reason FROM photo_events WHERE photo_id=" + std::to_string(id)), "video move-out (resumed)");
    EXPECT_EQ(l.text("SELECT summary FROM undo_journal WHERE state='restorable'"),
              fmt::format("Moved 1 video (4.0 B) out of Orrerium to {}", dest.string()));
    // Its undo item came through: Undo brings it back.
    const auto undone = l.undo_last();
    ASSERT_EQ(undone.kind, jobs::JobOutcome::Kind::Done) << undone.error;
    EXPECT_EQ(read_file(l.lib / "2021/07/held.mp4"), "held");
}

// A file the user already had at the destination is never taken for the run's own copy, not
// even with the very same bytes: the video goes under its other name, the library's file is
// removed only after its own move, and the undo brings back the video, not the user's file.
TEST(VideoMoveout, TheUsersIdenticalFileAtTheDestinationIsANameTakenNotTheMovedVideo) {
    for (const bool same_volume : {true, false}) {
        SCOPED_TRACE(same_volume ? "one file system" : "two");
        VideoLibrary l;
        if (!same_volume && !l.env.second()) GTEST_SKIP() << l.env.second_reason();
        const fs::path dest = (same_volume ? l.env.base() : *l.env.second()) / "Out";
        l.video("2021/07/clip.mp4", "the clip");
        const std::string hash = l.text("SELECT hash FROM photos");
        testing_support::TrashEnv::write(dest / "clip.mp4", "the clip");  // the user's own copy
        const auto users = own_file::identity_of(dest / "clip.mp4");
        const fs::path tagged = dest / fmt::format("clip ({}).mp4", hash.substr(0, 8));

        const auto r = l.move_out(dest, same_volume);
        ASSERT_EQ(r.end, MoveoutEnd::Done);
        EXPECT_EQ(r.progress.moved, 1u);
        EXPECT_EQ(r.progress.repaired, 0u);
        EXPECT_EQ(own_file::identity_of(dest / "clip.mp4"), users) << "the user's file is where it was";
        EXPECT_EQ(read_file(tagged), "the clip");
        EXPECT_NE(l.text("SELECT row_json FROM undo_items").find(tagged.filename().string()), std::string::npos);

        const auto undone = l.undo_last();
        ASSERT_EQ(undone.kind, jobs::JobOutcome::Kind::Done) << undone.error;
        EXPECT_EQ(read_file(l.lib / "2021/07/clip.mp4"), "the clip");
        EXPECT_EQ(own_file::identity_of(dest / "clip.mp4"), users) << "the undo left the user's file alone";
        EXPECT_FALSE(fs::exists(tagged));
    }
}

// The rows of a moved video go in one unit: when the photo row will not go, none of the rows
// that hang on it went either, also where the unit is a savepoint in a caller's transaction.
TEST(VideoMoveout, ThePhotoRowAndTheRowsThatHangOnItGoTogetherOrNotAtAll) {
    VideoLibrary l;
    const int64_t id = l.video("2021/07/held.mp4", "held");
    l.exec(fmt::format("INSERT INTO photo_metadata(photo_id, grp, key, value) VALUES ({}, 'g', 'k', 'v')", id));
    l.exec("CREATE TEMP TRIGGER keep_held BEFORE DELETE ON photos BEGIN SELECT RAISE(ABORT, 'held by a test'); END");
    l.before_act();
    l.exec("BEGIN");
    video_moveout::VideoMoveoutProgress p;
    EXPECT_FALSE(video_moveout::delete_photo_rows(l.conn, id, "", "2021/07/held.mp4", l.env.base() / "Out/held.mp4",
                                                  "test", p));
    l.exec("COMMIT");
    EXPECT_EQ(l.number(fmt::format("SELECT COUNT(*) FROM artifacts WHERE photo_id={}", id)), 1);
    EXPECT_EQ(l.number(fmt::format("SELECT COUNT(*) FROM photo_metadata WHERE photo_id={}", id)), 1);
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM photos"), 1);
    ASSERT_EQ(p.errors.size(), 1u);
    EXPECT_NE(p.errors[0].find("held by a test"), std::string::npos) << p.errors[0];
}

// An undo killed between copying a video back from another drive and removing the copy it
// came from: the next undo finds the video home with its bytes and takes the copy left at
// the destination away, so the video is not left in two places.
TEST(VideoMoveout, AnUndoCutShortAfterItsCopyBackLeavesNoSecondCopyAtTheDestination) {
    VideoLibrary l;
    // Another drive for real: within one file system the move back is a rename, which never
    // leaves the video in both places, so a copy at home there is the user's, not the undo's.
    file_fixtures::OtherVolumeDir other(l.lib);
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    const fs::path dest = other / "Out";
    l.video("2021/07/clip.mp4", "the clip");
    ASSERT_EQ(l.move_out(dest, false).progress.moved, 1u);
    // What the kill left: the copy back in the library, the moved file still at the destination.
    testing_support::TrashEnv::write(l.lib / "2021/07/clip.mp4", "the clip");
    l.check.setup_done(l.lib, l.settings);
    const auto undone = l.undo_last();
    ASSERT_EQ(undone.kind, jobs::JobOutcome::Kind::Done) << undone.error;
    EXPECT_EQ(read_file(l.lib / "2021/07/clip.mp4"), "the clip");
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM photos WHERE is_video=1"), 1);
    EXPECT_FALSE(fs::exists(dest / "clip.mp4"));
}

}  // namespace videos_moveout_test
