// Filing the library's videos into the video folder: the preview's counts, samples and room,
// the job's moves into the layout's dated folder with their rows, artifacts and events, taken
// names, the reconnection of a file an interrupted run moved, failures that leave a video
// where it was (a copy that fails its proof, a library file that cannot be removed), too
// little room, pause in the preflight, and a job whose every video failed.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "jobs/clock.h"
#include "jobs/progress.h"
#include "library/folders.h"
#include "support/file_substitutes.h"
#include "video_library.h"
#include "videos/videovault.h"

namespace videos_folder_move_test {

namespace fs = std::filesystem;
using namespace videos_testing;
using Kind = jobs::JobOutcome::Kind;

// Calls the folder move's body directly, with no job runner, gate or worker thread, so a test gets
// the JobOutcome back as a return value and can read its kind, error and final progress at once.
// The library is held by reference and must outlive this object; settings and connection are read
// from it at each run, so a change made between two runs takes effect in the second.
struct FolderJob {
    VideoLibrary& l;
    std::vector<core::Json> reports;
    jobs::KindTable unused;

    // The default flags are made anew for each call, as C++ evaluates default arguments at the
    // call: a stop raised for one run cannot leak into the next. A test that wants to raise a flag
    // during the run keeps its own copy and passes it in.
    jobs::JobOutcome run(core::SharedFlag stop = core::make_flag(), core::SharedFlag pause = core::make_flag(),
                         videovault::FolderMoveHooks hooks = {}) {
        jobs::ProgressReporter progress("video_folder_move", 1, std::make_shared<std::atomic<uint64_t>>(0),
                                        jobs::system_clock().now(), jobs::system_clock());
        const std::string kind = "video_folder_move";
        const core::Json params = core::Json::object();
        const jobs::BodyChoice choice{kind};
        // Everything handed over here is a named local or a member of the library, so it all stays
        // alive until the body has returned.
        jobs::JobInputs in{l.conn, kind, l.lib, l.settings, params, choice, stop, pause, progress};
        // Runs right before the body. A test that puts files out of step with their rows on
        // purpose calls before_act itself first, while they still agree, and only then makes its
        // change.
        l.before_act();
        return videovault::run_video_folder_move(in, hooks);
    }
};

// One run over the library as it stands. Calling it again on the same library is how a resume is
// played: nothing but the rows, the files and the settings carries over from one call to the next.
jobs::JobOutcome run_job(VideoLibrary& l, core::SharedFlag stop = core::make_flag(),
                         core::SharedFlag pause = core::make_flag(), videovault::FolderMoveHooks hooks = {}) {
    return FolderJob{l}.run(std::move(stop), std::move(pause), std::move(hooks));
}

// Builds a library where each outcome has its own count: 2 filed (100 + 7 bytes), 1 to move (1000
// bytes) and 14 that cannot move. The three must add up to the 17 rows, so a video counted twice
// or dropped shows at once.
TEST(VideoFolderAnalysis, SortsEveryVideoIntoFiledToMoveOrCannotMove) {
    VideoLibrary l;
    // With no videos the analysis must still succeed: zero bytes are needed, so the answer is that
    // they fit, and the list of reasons is empty rather than holding a group with count 0.
    auto empty = videovault::analyze_video_folder(l.conn, l.lib, l.settings, nullptr);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->videos_scanned, 0);
    EXPECT_EQ(empty->bytes_required, 0);
    EXPECT_TRUE(empty->fits);
    EXPECT_TRUE(empty->cannot.empty());
    EXPECT_TRUE(empty->folder_reachable) << "the library, its parent, exists";

    l.video("Videos/2021/07 JUL/filed.mp4", std::string(100, 'f'));
    // A row without a file. Its size of 7 comes from the row alone, which is why the filed bytes
    // are expected to be 107 and not 100.
    l.record("Videos/2021/07 JUL/filed-but-gone.mp4", "g", 7, "2021-07-04 10:00:00");
    l.video("2021/07 JUL/loose.mp4", std::string(1000, 'l'));
    // Twelve is more than the eight samples a reason may show, so this loop tests the cap as well
    // as the count.
    for (int i = 0; i < 12; ++i) l.record(fmt::format("2021/07 JUL/missing{:02}.mp4", i), "m", 1, "2021-07-04 10:00:00");
    l.record("", "e", 1, "2021-07-04 10:00:00");  // the library folder itself: a folder, not a file
    fs::create_directories(l.lib / "2021/07 JUL");
    // The link's target is a regular file of the size the row gives. Were the link followed, this
    // row would count as movable; expecting it among those that cannot move pins that the link
    // itself is examined.
    fs::create_symlink(l.lib / "2021/07 JUL/loose.mp4", l.lib / "2021/07 JUL/link.mp4");
    l.record("2021/07 JUL/link.mp4", "k", 1000, "2021-07-04 10:00:00");

    auto a = videovault::analyze_video_folder(l.conn, l.lib, l.settings, nullptr);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->folder_path, (l.lib / "Videos").string());
    EXPECT_EQ(a->library_path, l.lib.string());
    EXPECT_TRUE(a->same_volume);
    EXPECT_EQ(a->already_filed, 2) << "filed by its path, whether or not the file is there";
    EXPECT_EQ(a->already_filed_bytes, 107);
    EXPECT_EQ(a->to_relocate, 1);
    EXPECT_EQ(a->to_relocate_bytes, 1000);
    EXPECT_EQ(a->cannot_move, 14) << "twelve missing, the library folder, and a link";
    // Missing files, a folder and a link share one reason, so they form a single group.
    ASSERT_EQ(a->cannot.size(), 1u);
    EXPECT_EQ(a->cannot[0].reason, videovault::kNotOnDisk);
    EXPECT_EQ(a->cannot[0].count, 14);
    // The samples stop at eight while the count goes on to 14. They are full paths in row order,
    // missing00 to missing07, so the folder and the link, recorded later, appear only in the
    // count.
    ASSERT_EQ(a->cannot[0].samples.size(), 8u);
    EXPECT_EQ(a->cannot[0].samples[0], (l.lib / "2021/07 JUL/missing00.mp4").string());
    EXPECT_EQ(a->cannot[0].samples[7], (l.lib / "2021/07 JUL/missing07.mp4").string());
    EXPECT_EQ(a->videos_scanned, 17);
    EXPECT_EQ(a->already_filed + a->to_relocate + a->cannot_move, a->videos_scanned);
    EXPECT_EQ(a->bytes_required, 0) << "a rename needs no room";
    EXPECT_TRUE(a->fits);
    const core::Json j = videovault::to_json(*a);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // Vectors are compared element by element, so this fixes the order of the keys as well as
    // their names. The order is not alphabetical: a JSON type that sorts its keys would fail here,
    // and so would a field added to the answer without being added to this list.
    EXPECT_EQ(keys, (std::vector<std::string>{"folder_path", "folder_reachable", "library_path", "same_volume",
                                              "already_filed", "already_filed_bytes", "to_relocate", "to_relocate_bytes",
                                              "cannot_move", "cannot", "bytes_required", "destination_free_bytes",
                                              "fits", "videos_scanned"}));
    EXPECT_EQ(j["cannot"][0].size(), 3u);
}

// A video is recognised as filed by comparing its path with the folder's, so the setting has to be
// normalised first: "Film//" must match a row under "Film/2021". The row holds an absolute path
// because this folder lies outside the library.
TEST(VideoFolderAnalysis, AFolderWrittenWithATrailingSeparatorStillHoldsItsVideos) {
    VideoLibrary l;
    const fs::path film = l.env.base() / "Film";
    l.settings.video_folder_dir = film.string() + "//";
    l.record((film / "2021/a.mp4").string(), "a", 5, "2021-07-04 10:00:00");
    auto a = videovault::analyze_video_folder(l.conn, l.lib, l.settings, nullptr);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->already_filed, 1);
    EXPECT_TRUE(a->folder_reachable) << "its parent exists";
    // The key is the folder without its trailing separators, the form the rows are matched
    // against.
    EXPECT_EQ(videovault::video_folder_keys(l.settings).front(), film.string());
    // With no folder chosen the video folder is Videos inside the library, as the first analysis
    // shows. With the library gone too there is nothing to derive it from, so the keys are empty
    // and the analysis returns an error instead of zero counts.
    l.settings.library_root.reset();
    l.settings.video_folder_dir.reset();
    EXPECT_TRUE(videovault::video_folder_keys(l.settings).empty());
    auto none = videovault::analyze_video_folder(l.conn, l.lib, l.settings, nullptr);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no library configured");
}

TEST(VideoFolderAnalysis, AnotherDriveNeedsTheVideosSizesAndTwoPercent) {
    VideoLibrary l;
    if (!l.env.second()) GTEST_SKIP() << l.env.second_reason();
    l.settings.video_folder_dir = (*l.env.second() / "Film").string();
    l.video("2021/07/a.mp4", std::string(1000, 'a'));
    // The single extra byte makes the rounding visible: 1000 bytes and 2 % are exactly 1020, while
    // 1001 bytes give 1021.02, which must come out as 1021 and not 1022.
    l.video("2021/07/b.mp4", std::string(1, 'b'));
    auto a = videovault::analyze_video_folder(l.conn, l.lib, l.settings, nullptr);
    ASSERT_TRUE(a) << a.error();
    EXPECT_FALSE(a->same_volume);
    EXPECT_EQ(a->bytes_required, 1021) << "1001 bytes and 2 %, rounded down";
    // The drive is shared with whatever else runs (other tests write to it in parallel): the
    // free space read by the analysis and a moment later agree but for what was written since.
    const auto now_free = static_cast<int64_t>(*library::free_space_at(*l.env.second()));
    EXPECT_GT(a->destination_free_bytes, 0);
    // The shift makes 256 MiB (268,435,456 bytes), the drift allowed between the two readings.
    EXPECT_LE(std::llabs(a->destination_free_bytes - now_free), int64_t{256} << 20)
        << a->destination_free_bytes << " against " << now_free;
}

// Follows one successful move through each place that records it: the file, the photo row, the
// artifact row, the event and the final progress. These have to agree, since a row left on the old
// path would point at a file that is no longer there.
TEST(VideoFolderMove, FilesAVideoIntoTheDatedFolderWithItsRowArtifactAndEvent) {
    VideoLibrary l;
    const int64_t id = l.video("2021/07 JUL/clip.mp4", "the clip", "2021-07-04 18:30:00");
    l.video("Videos/2020/01 JAN/old.mp4", "already filed", "2020-01-02 10:00:00");
    // The event is expected to carry this row's id. FolderJob creates no job row of its own, so it
    // has to be inserted before the run.
    l.exec("INSERT INTO jobs(kind, state, params_json) VALUES ('video_folder_move', 'running', '{}')");
    const auto out = run_job(l);
    ASSERT_EQ(out.kind, Kind::Done) << out.error;
    const fs::path moved = l.lib / "Videos/2021/07 JUL/clip.mp4";
    EXPECT_EQ(read_file(moved), "the clip");
    EXPECT_FALSE(fs::exists(l.lib / "2021/07 JUL/clip.mp4"));
    // Inside the library the row stores a path relative to it, including the Videos part; the
    // file's own name is kept when it is free.
    EXPECT_EQ(l.text("SELECT rel_path FROM photos WHERE id=" + std::to_string(id)), "Videos/2021/07 JUL/clip.mp4");
    EXPECT_EQ(l.text("SELECT rel_path||'|'||bytes FROM artifacts WHERE tier='original_copy' AND photo_id=" +
                     std::to_string(id)),
              "Videos/2021/07 JUL/clip.mp4|8");
    EXPECT_EQ(l.text("SELECT kind||'|'||from_path||'|'||to_path||'|'||reason||'|'||job_id FROM photo_events WHERE "
                     "photo_id=" + std::to_string(id)),
              "moved|2021/07 JUL/clip.mp4|Videos/2021/07 JUL/clip.mp4|video folder move|" +
                  std::to_string(l.number("SELECT id FROM jobs")));
    const core::Json& p = out.progress;
    EXPECT_EQ(p["phase"], "done");
    EXPECT_EQ(p["current"], "");
    // The total covers only the videos that need moving. The one already under Videos appears in
    // already_filed and in neither videos_total nor videos_done, so a finished job reads 1 of 1
    // and not 1 of 2.
    EXPECT_EQ(p["videos_total"], 1);
    EXPECT_EQ(p["videos_done"], 1) << "an already filed video is not counted as done";
    EXPECT_EQ(p["relocated"], 1);
    EXPECT_EQ(p["already_filed"], 1);
    EXPECT_EQ(p["bytes_moved"], 8);
    EXPECT_EQ(p["stopped_early"], false);

    // Another layout files by day: the day comes from the capture time.
    l.settings.library_layout = "yyyy_mm_dd";
    // The source folder names only the year, so the 03 and 09 in the expected path can come from
    // nowhere but the row's capture time.
    l.video("2022/clip2.mp4", "two", "2022-03-09 08:00:00");
    ASSERT_EQ(run_job(l).kind, Kind::Done);
    EXPECT_EQ(read_file(l.lib / "Videos/2022/03/09/clip2.mp4"), "two");
}

// The two files standing in the way have no rows, so only a look at the disk can reveal them. The
// search goes clip, clip_0001, clip_0002 and takes the first free name.
TEST(VideoFolderMove, ATakenNameGetsTheNextNumberAndNothingIsReplaced) {
    VideoLibrary l;
    testing_support::TrashEnv::write(l.lib / "Videos/2021/07 JUL/clip.mp4", "someone else's");
    testing_support::TrashEnv::write(l.lib / "Videos/2021/07 JUL/clip_0001.mp4", "and another");
    l.video("2021/07 JUL/clip.mp4", "ours");
    ASSERT_EQ(run_job(l).kind, Kind::Done);
    EXPECT_EQ(read_file(l.lib / "Videos/2021/07 JUL/clip.mp4"), "someone else's");
    EXPECT_EQ(read_file(l.lib / "Videos/2021/07 JUL/clip_0001.mp4"), "and another");
    EXPECT_EQ(read_file(l.lib / "Videos/2021/07 JUL/clip_0002.mp4"), "ours");
    // The row must hold the name the file really got, not the one first tried; pointing at
    // clip.mp4 would hand the user someone else's file.
    EXPECT_EQ(l.text("SELECT rel_path FROM photos"), "Videos/2021/07 JUL/clip_0002.mp4");
}

// A file in the dated folder holding a video's very bytes that the run did not write is the
// user's, never the video: a video whose own file is gone is not pointed at it, and a video
// still in place moves beside it under the next free name.
TEST(VideoFolderMove, AFileHoldingAVideosBytesThatTheRunDidNotWriteIsNeverTakenForIt) {
    VideoLibrary l;
    // The last argument leaves the file unwritten: the row describes these bytes, but nothing
    // stands at its path. The same bytes are then placed under clip_0001.mp4, exactly where a move
    // past a taken name could have put them, so bytes and name alone would suggest a match.
    const int64_t gone = l.video("2021/07 JUL/clip.mp4", "the real clip", "2021-07-04 10:00:00", false);
    testing_support::TrashEnv::write(l.lib / "Videos/2021/07 JUL/clip.mp4", "a different clip");
    testing_support::TrashEnv::write(l.lib / "Videos/2021/07 JUL/clip_0001.mp4", "the real clip");
    const int64_t here = l.video("2021/07 JUL/here.mp4", "here I am", "2021-07-04 10:00:00");
    testing_support::TrashEnv::write(l.lib / "Videos/2021/07 JUL/here.mp4", "here I am");
    const auto out = run_job(l);
    // One of the two videos fails and the job still ends Done, with the failure listed in its
    // errors. FailedWithProgress is kept for a run in which not one video succeeded.
    ASSERT_EQ(out.kind, Kind::Done) << out.error;
    EXPECT_EQ(out.progress["repaired"], 0);
    EXPECT_EQ(out.progress["relocated"], 1);
    EXPECT_EQ(out.progress["skipped"], 1);
    EXPECT_EQ(out.progress["errors"][0], fmt::format("clip.mp4: not on disk at {} \u2014 left alone",
                                                     (l.lib / "2021/07 JUL/clip.mp4").string()));
    EXPECT_EQ(l.text("SELECT rel_path FROM photos WHERE id=" + std::to_string(gone)), "2021/07 JUL/clip.mp4");
    EXPECT_EQ(read_file(l.lib / "Videos/2021/07 JUL/clip_0001.mp4"), "the real clip");
    EXPECT_EQ(read_file(l.lib / "Videos/2021/07 JUL/here.mp4"), "here I am");
    EXPECT_EQ(read_file(l.lib / "Videos/2021/07 JUL/here_0001.mp4"), "here I am");
    EXPECT_EQ(l.text("SELECT rel_path FROM photos WHERE id=" + std::to_string(here)), "Videos/2021/07 JUL/here_0001.mp4");
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM photo_events WHERE photo_id=" + std::to_string(gone)), 0);
    // No intent may outlive the run, neither for the video that was left alone nor for the one
    // that moved.
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM file_intents"), 0);
}

// A file at a video's place that is not the video its row means (other bytes, another
// length, a link to its very bytes) never moves: the job says the guard's sentence, and the
// file, the row, the video folder and the events stay as they were, on one file system and
// across two.
TEST(VideoFolderMove, AFileThatIsNotTheVideoItsRowMeansIsRefusedAndLeftWhereItIs) {
    // The single file system pass has to come first: GTEST_SKIP returns from the whole test body,
    // so where no second file system is available the cases already run still count and only the
    // rest are skipped.
    for (const bool across : {false, true}) {
        for (const auto& substitute : testing_support::file_substitutes()) {
            SCOPED_TRACE(fmt::format("{}, {}", substitute.name, across ? "across file systems" : "on one file system"));
            VideoLibrary l;
            if (across && !l.env.second()) GTEST_SKIP() << l.env.second_reason();
            const fs::path film = across ? *l.env.second() / "Film" : l.lib / "Videos";
            if (across) l.choose_video_folder(film);
            const int64_t id = l.video("2021/07/clip.mp4", "the clip itself");
            const fs::path place = l.lib / "2021/07/clip.mp4";
            l.before_act();
            l.check.opt_out("each case stands another file at the video's place; the library is checked whole once "
                            "the video's bytes are back");
            substitute.apply(place, "the clip itself", l.env.base() / "aside.mp4");
            // symlink_status looks at the link and not at its target. Contents are recorded and
            // compared only for a plain file, because reading through a link would show the
            // target's bytes and say nothing of what stands here.
            const bool link = fs::is_symlink(fs::symlink_status(place));
            const std::string standing = link ? std::string() : read_file(place);

            const auto out = run_job(l);
            ASSERT_EQ(out.kind, Kind::FailedWithProgress) << "its one video failed";
            const std::string error = out.progress["errors"][0];
            EXPECT_TRUE(error.starts_with("clip.mp4: Orrerium did not move ")) << error;
            // The sentence must also name what was wrong in this particular case, not just that
            // the move was refused.
            EXPECT_NE(error.find(substitute.what), std::string::npos) << error;
            EXPECT_TRUE(error.ends_with("Nothing was changed.")) << error;
            EXPECT_EQ(fs::is_symlink(fs::symlink_status(place)), link);
            if (!link) EXPECT_EQ(read_file(place), standing);
            // The source lies in 2021/07 and the target would be 2021/07 JUL. That folder's
            // absence shows the refusal came before any folder was made for the video.
            EXPECT_FALSE(fs::exists(film / "2021/07 JUL"));
            EXPECT_EQ(l.text("SELECT rel_path FROM photos WHERE id=" + std::to_string(id)), "2021/07/clip.mp4");
            EXPECT_EQ(l.number("SELECT COUNT(*) FROM photo_events"), 0);
            EXPECT_EQ(l.number("SELECT COUNT(*) FROM file_intents"), 0);

            testing_support::restore_file(place, "the clip itself");
            EXPECT_TRUE(testing_support::library_is_consistent(l.lib, l.settings));
        }
    }
}

// Three rows without files. A failed video counts as skipped, as an error and as done, so
// videos_done reaches 3 although nothing moved: it measures how far the run got, not how much
// succeeded.
TEST(VideoFolderMove, EveryVideoFailingEndsTheJobFailedWithNothingLost) {
    VideoLibrary l;
    for (int i = 0; i < 3; ++i) l.video(fmt::format("2021/07/gone{}.mp4", i), "x", "2021-07-04 10:00:00", false);
    const auto out = run_job(l);
    ASSERT_EQ(out.kind, Kind::FailedWithProgress);
    EXPECT_EQ(out.error, "Nothing could be done: all 3 videos failed. Nothing was lost \u2014 see the details below for "
                         "why, fix it, and press Resume.");
    EXPECT_EQ(out.progress["skipped"], 3);
    EXPECT_EQ(out.progress["error_count"], 3);
    EXPECT_EQ(out.progress["videos_done"], 3);
    EXPECT_EQ(out.progress["errors"][0],
              fmt::format("gone0.mp4: not on disk at {} \u2014 left alone", (l.lib / "2021/07/gone0.mp4").string()));
}

// One altered and one intact video cross to another drive in the same run, which shows that a
// refusal stops neither the job nor the next video.
TEST(VideoFolderMove, ACopyThatFailsItsProofLeavesTheVideoWhereItWas) {
    VideoLibrary l;
    if (!l.env.second()) GTEST_SKIP() << l.env.second_reason();
    const fs::path film = *l.env.second() / "Film";
    l.choose_video_folder(film);
    l.video("2021/07/changed.mp4", "as imported");
    l.video("2021/07/fine.mp4", "fine");
    l.before_act();  // the rows describe the files as written; then one changes behind the catalog's back
    l.check.opt_out("the first video's file was changed behind the catalog's back on purpose");
    // The new content differs in length too, 13 bytes against the 11 the row was written with.
    testing_support::TrashEnv::write(l.lib / "2021/07/changed.mp4", "changed since");
    const auto out = run_job(l);
    ASSERT_EQ(out.kind, Kind::Done) << out.error;
    EXPECT_EQ(out.progress["relocated"], 1);
    EXPECT_EQ(out.progress["skipped"], 1);
    const std::string error = out.progress["errors"][0];
    EXPECT_TRUE(error.starts_with("changed.mp4: Orrerium did not move ")) << error;
    EXPECT_TRUE(error.ends_with("Nothing was changed.")) << error;
    EXPECT_EQ(read_file(l.lib / "2021/07/changed.mp4"), "changed since");
    EXPECT_EQ(l.text("SELECT rel_path FROM photos WHERE original_name='changed.mp4'"), "2021/07/changed.mp4");
    EXPECT_EQ(read_file(film / "2021/07 JUL/fine.mp4"), "fine");
    EXPECT_FALSE(fs::exists(l.lib / "2021/07/fine.mp4"));
    // Outside the library the row holds the absolute path, where a video filed under Videos has a
    // relative one.
    EXPECT_EQ(l.text("SELECT rel_path FROM photos WHERE original_name='fine.mp4'"), (film / "2021/07 JUL/fine.mp4").string());
    // Counts the regular files in the whole tree under whatever name, so a partial or temporary
    // copy left behind would be caught as well as one under the video's own name.
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(film)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u) << "no copy of the refused video is left";
    testing_support::restore_file(l.lib / "2021/07/changed.mp4", "as imported");
    EXPECT_TRUE(testing_support::library_is_consistent(l.lib, l.settings));
}

// Across drives a move is a copy followed by a removal, and here only the removal fails. The run
// must then undo its own half: the new copy goes, while the row and the artifact stay on the old
// path. Keeping both files would leave a second copy that no row knows of.
TEST(VideoFolderMove, ALibraryFileThatCannotBeRemovedKeepsItsRowAndLosesItsCopy) {
    VideoLibrary l;
    if (!l.env.second()) GTEST_SKIP() << l.env.second_reason();
    const fs::path film = *l.env.second() / "Film";
    l.choose_video_folder(film);
    // Mounted before the video is written, since mounting afterwards would hide the file. Locals
    // are destroyed in reverse order, so this mount goes before the library does; that is why the
    // library's closing check is called by hand further down.
    SmallMount locked(l.lib / "2021/07");
    if (!locked.mounted()) GTEST_SKIP() << "a small tmpfs could not be mounted here";
    l.video("2021/07/stuck.mp4", "stuck");
    // Must follow the writing of the video. A read-only mount still lets the file be read and
    // copied but refuses its removal, even to root, whom permission bits would not stop.
    ASSERT_TRUE(locked.make_read_only());
    const auto out = run_job(l);
    ASSERT_EQ(out.kind, Kind::FailedWithProgress) << "its one video failed";
    const std::string error = out.progress["errors"][0];
    // The name appears twice because the job puts the video's name in front of each error, and
    // this error's own sentence begins with the name as well.
    EXPECT_TRUE(error.starts_with(fmt::format("stuck.mp4: stuck.mp4 could not be removed from {} (",
                                              (l.lib / "2021/07").string())))
        << error;
    EXPECT_TRUE(error.ends_with("so Orrerium took away the copy it had made at " + (film / "2021/07 JUL").string() +
                                ". The file stayed where it is."))
        << error;
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM file_intents"), 0);
    EXPECT_EQ(out.progress["relocated"], 0);
    l.finish_check();  // before the mount holding the library's file goes
    EXPECT_EQ(l.text("SELECT rel_path FROM photos"), "2021/07/stuck.mp4");
    EXPECT_EQ(l.text("SELECT rel_path FROM artifacts"), "2021/07/stuck.mp4");
    EXPECT_FALSE(fs::exists(film / "2021/07 JUL/stuck.mp4"));
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM photo_events"), 0);
}

TEST(VideoFolderMove, TooLittleRoomOnTheFolderDriveFailsBeforeAnythingMoves) {
    VideoLibrary l;
    SmallMount small(l.env.base() / "small");
    if (!small.mounted()) GTEST_SKIP() << "a small tmpfs could not be mounted here";
    // Set directly rather than through choose_video_folder, so the folder does not exist yet and
    // its room has to be judged without making it. It must still be absent after the refusal.
    l.settings.video_folder_dir = (l.env.base() / "small/Film").string();
    l.video("2021/07/big.mp4", std::string(1'100'000, 'b'));
    const auto out = run_job(l);
    ASSERT_EQ(out.kind, Kind::Failed);
    // The figure includes the 2 % margin: 1,100,000 bytes become 1,122,000, which is 1.07 units of
    // 1,048,576 and prints as 1.1. Without the margin it would be 1.05 and print as 1.0.
    EXPECT_TRUE(out.error.starts_with("Not enough room in the video folder. This needs about 1.1 MB and " +
                                      (l.env.base() / "small/Film").string() + " has "))
        << out.error;
    EXPECT_TRUE(out.error.ends_with(" free. Nothing was moved.")) << out.error;
    EXPECT_TRUE(fs::exists(l.lib / "2021/07/big.mp4"));
    EXPECT_FALSE(fs::exists(l.env.base() / "small/Film"));
}

// Three runs over one library: one paused before it begins, one stopped after its first video, and
// one that finishes the other two.
TEST(VideoFolderMove, APauseOrStopEndsTheJobBetweenVideosAndAResumeFinishes) {
    VideoLibrary l;
    for (int i = 0; i < 3; ++i) l.video(fmt::format("2021/07/v{}.mp4", i), fmt::format("v{}", i));
    // Raised before the job starts: the preflight stops at once, before anything moves.
    const auto paused = run_job(l, core::make_flag(), core::make_flag(true));
    ASSERT_EQ(paused.kind, Kind::Paused);
    EXPECT_EQ(paused.progress["phase"], "paused");
    EXPECT_EQ(paused.progress["stopped_early"], true);
    EXPECT_EQ(paused.progress["relocated"], 0);
    EXPECT_TRUE(fs::exists(l.lib / "2021/07/v0.mp4"));

    auto stop = core::make_flag();
    // The hook shares the flag with the job and raises it while the run is under way. Exactly one
    // video is then expected to have moved, so the flag must be looked at again before the second.
    videovault::FolderMoveHooks hooks{[&](int64_t) { stop->store(true); }};
    const auto stopped = run_job(l, stop, core::make_flag(), hooks);
    ASSERT_EQ(stopped.kind, Kind::Cancelled);
    EXPECT_EQ(stopped.progress["phase"], "cancelled");
    EXPECT_EQ(stopped.progress["relocated"], 1) << "the video in hand is finished and recorded";
    EXPECT_EQ(stopped.progress["current"], "");

    const auto resumed = run_job(l);
    ASSERT_EQ(resumed.kind, Kind::Done) << resumed.error;
    // The resumed run gets no saved position. It finds the first video by its row's path under
    // Videos, counts it as filed and moves the remaining two.
    EXPECT_EQ(resumed.progress["already_filed"], 1);
    EXPECT_EQ(resumed.progress["relocated"], 2);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read_file(l.lib / fmt::format("Videos/2021/07 JUL/v{}.mp4", i)), fmt::format("v{}", i));

    // A word the function does not know ends as Paused, an outcome that can be resumed, and not as
    // a failure or a cancellation.
    const auto word = videovault::stopped_outcome(videovault::VideoFolderMoveProgress{}, "anything else");
    EXPECT_EQ(word.kind, Kind::Paused);
}

// A video folder chosen on a drive that is then unplugged leaves its path leading onto the
// system disk: an empty mount point, or none at all. The move-out never makes the folder there
// and moves nothing, so no video leaves the library for a disk the user never chose.
TEST(VideoFolderMove, AVideoFolderWhoseDriveIsGoneIsNeverMadeAgainAndNothingMoves) {
    const struct {
        const char* name;
        bool mount_point_left;
    } cases[] = {{"an empty mount point", true}, {"no mount point at all", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VideoLibrary l;
        const fs::path drive = l.env.base() / "media/Drive";
        const fs::path film = drive / "Videos";
        l.choose_video_folder(film);  // while the drive was there
        const int64_t id = l.video("2021/07 JUL/clip.mp4", "the clip");
        // Removing only the folder leaves its parent standing like an empty mount point; removing
        // the parent takes both away. The video is untouched either way, as it still lies in the
        // library.
        fs::remove_all(c.mount_point_left ? film : drive);
        const auto out = run_job(l);
        // Plain Failed, unlike the runs in which each video was tried and failed: the missing
        // folder ends the job before the first video.
        ASSERT_EQ(out.kind, Kind::Failed);
        EXPECT_EQ(out.error, "Your library's video folder " + film.string() +
                                 " is not there (its drive may not be connected, or the folder was moved or deleted), "
                                 "so nothing was put in it and it was not made again. Connect its drive, or choose "
                                 "another folder for it in Settings.");
        EXPECT_FALSE(fs::exists(film));
        // The parent must be as the case left it: not removed where it stood, and not made again
        // where it was gone.
        EXPECT_EQ(fs::exists(drive), c.mount_point_left);
        EXPECT_EQ(read_file(l.lib / "2021/07 JUL/clip.mp4"), "the clip");
        EXPECT_EQ(l.text("SELECT rel_path FROM photos WHERE id=" + std::to_string(id)), "2021/07 JUL/clip.mp4");
    }
}

// The video folder kept in the library is made from the library folder: a library moved away
// under the run is not made again at its old place around the video folder.
TEST(VideoFolderMove, ALibraryMovedAwayUnderTheRunIsNotMadeAgainForItsVideoFolder) {
    VideoLibrary l;
    const int64_t id = l.video("2021/07 JUL/clip.mp4", "the clip");
    const fs::path away = l.env.base() / "library moved";
    const fs::path lib = l.lib;
    // Has to come before the rename, while the rows and the files still agree.
    l.before_act();
    fs::rename(lib, away);
    const auto out = run_job(l);
    // Checked before the outcome's kind, because a failing ASSERT leaves the test at once and this
    // finding would then go unreported.
    EXPECT_FALSE(fs::exists(lib)) << "the library was made again at its old place";
    ASSERT_EQ(out.kind, Kind::Failed);
    EXPECT_EQ(out.error, "The video folder " + (lib / "Videos").string() + " could not be created or reached. Nothing "
                         "was moved.");
    // Put back so that the original paths can be read again. Had the run made the library anew
    // with a Videos folder inside, this rename would throw, as a directory cannot replace one that
    // is not empty.
    fs::rename(away, lib);
    EXPECT_EQ(read_file(lib / "2021/07 JUL/clip.mp4"), "the clip");
    EXPECT_FALSE(fs::exists(lib / "Videos"));
    EXPECT_EQ(l.text("SELECT rel_path FROM photos WHERE id=" + std::to_string(id)), "2021/07 JUL/clip.mp4");
}

}  // namespace videos_folder_move_test
