// The two video moves killed with SIGKILL: the test runs its own binary as a child that
// moves the library's videos and kills itself right after a file moved but before its rows
// said so (or is killed from outside, whatever it was doing). No video is ever lost; for the
// move-out, the next launch leaves the catalog consistent before any run; the next run
// finishes the move without moving anything twice or leaving a stray copy, and, for the
// move-out, the one undo then brings every row and every file back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "jobs/clock.h"
#include "jobs/progress.h"
#include "library/file_guard.h"
#include "library/move_intent.h"
#include "platform/data_home.h"
#include "recycle/mass_run.h"
#include "support/library_consistency.h"
#include "support/test_child.h"
#include "vaults/move_checks.h"
#include "undo/restore_job.h"
#include "video_library.h"
#include "videos/video_moveout.h"
#include "videos/videovault.h"

namespace videos_kill_test {

namespace fs = std::filesystem;
using namespace videos_testing;

TEST(VideoKillChild, RunsOneMove) {
    const char* lib = std::getenv("ORR_VIDEO_CHILD_LIBRARY");
    if (!lib) GTEST_SKIP() << "only run as the kill test's child";
    const std::string what = std::getenv("ORR_VIDEO_CHILD_WHAT");
    const int at = std::atoi(std::getenv("ORR_VIDEO_CHILD_AT"));
    auto conn = catalog::open_catalog(lib);
    ASSERT_TRUE(conn);
    int moved = 0;
    const auto after_move = [&](int64_t) {
        if (++moved == at) ::kill(::getpid(), SIGKILL);
    };
    if (what == "moveout") {
        video_moveout::RunHooks hooks;
        hooks.after_move = after_move;
        video_moveout::MoveoutInputs in{*conn, fs::path(lib), std::getenv("ORR_VIDEO_CHILD_DEST"),
                                        std::string(std::getenv("ORR_VIDEO_CHILD_SAME")) == "1", 0,
                                        core::make_flag(), core::make_flag(), {}, hooks};
        EXPECT_EQ(video_moveout::run_video_moveout(in).end, video_moveout::MoveoutEnd::Done);
    } else if (what == "undo") {
        // The undo of the newest move-out, as its job runs it.
        settings::Settings s;
        s.library_root = lib;
        s.governor.disk_floor_enforced = false;
        auto entry = conn->query_int(
            "SELECT id FROM undo_journal WHERE state IN ('restorable','open','restoring') ORDER BY id DESC LIMIT 1");
        ASSERT_TRUE(entry && *entry);
        undo::RestoreRun run{*conn, **entry, std::nullopt, fs::path(lib), s};
        EXPECT_EQ(undo::run_undo_restore_job(run).kind, jobs::JobOutcome::Kind::Done);
    } else {
        settings::Settings s;
        s.library_root = lib;
        s.video_folder_dir = std::getenv("ORR_VIDEO_CHILD_DEST");
        s.governor.disk_floor_enforced = false;
        jobs::ProgressReporter progress("video_folder_move", 1, std::make_shared<std::atomic<uint64_t>>(0),
                                        jobs::system_clock().now(), jobs::system_clock());
        const std::string kind = "video_folder_move";
        const fs::path root = lib;
        const core::Json params = core::Json::object();
        const jobs::BodyChoice choice{kind};
        jobs::JobInputs in{*conn, kind, root, s, params, choice, core::make_flag(), core::make_flag(), progress};
        videovault::FolderMoveHooks hooks{after_move};
        EXPECT_EQ(videovault::run_video_folder_move(in, hooks).kind, jobs::JobOutcome::Kind::Done);
    }
}

// What the next launch does for a move-out cut short, in the launch's order (the removals a
// kill cut short are settled first, and must leave the move-out's entry to it); the library is
// consistent after it.
uint64_t launch_recovery(VideoLibrary& l) {
    auto conn = catalog::open_catalog(l.lib);
    if (!conn) {
        ADD_FAILURE() << conn.error();
        return 0;
    }
    (void)recycle::settle_interrupted_sends(*conn, l.lib, l.settings);
    video_moveout::register_settler();
    const auto before = l.number("SELECT COUNT(*) FROM photos");
    const auto settled = move_intent::recover(*conn, move_intent::launch_roots(*conn, l.lib, l.settings), &l.settings);
    EXPECT_EQ(settled.stuck, 0) << fmt::format("{}", fmt::join(settled.notes, "\n"));
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM file_intents WHERE kind='video_moveout'"), 0) << "left unsettled";
    EXPECT_TRUE(testing_support::library_is_consistent(l.lib, l.settings)) << "right after the launch's recovery";
    return static_cast<uint64_t>(before - l.number("SELECT COUNT(*) FROM photos"));
}

int run_child(const std::string& what, const fs::path& lib, const fs::path& dest, bool same, int at,
              std::chrono::milliseconds kill_after = {}) {
    return testing_support::run_test_child("VideoKillChild.RunsOneMove",
                                           {"ORR_VIDEO_CHILD_LIBRARY=" + lib.string(), "ORR_VIDEO_CHILD_WHAT=" + what,
                                            "ORR_VIDEO_CHILD_DEST=" + dest.string(),
                                            std::string("ORR_VIDEO_CHILD_SAME=") + (same ? "1" : "0"),
                                            "ORR_VIDEO_CHILD_AT=" + std::to_string(at)},
                                           kill_after);
}

// Every video is whole in the library or at the destination and never twice there; once the
// move has finished, it is at the destination only, which holds nothing else. (Between a
// proved copy and the removal of the library's file a video is whole in both places.)
void check(const std::map<std::string, std::string>& digests, const fs::path& lib, const fs::path& dest, bool finished) {
    std::map<std::string, int> there;
    std::size_t files = 0;
    if (fs::exists(dest))
        for (const auto& e : fs::recursive_directory_iterator(dest))
            if (e.is_regular_file() && e.path().string().find("/.orrerium/") == std::string::npos) {
                ++files;
                ++there[hash_of(e.path())];
            }
    std::size_t whole = 0;
    for (const auto& [rel, digest] : digests) {
        const bool at_home = fs::exists(lib / rel) && hash_of(lib / rel) == digest;
        EXPECT_LE(there[digest], 1) << rel << " is at the destination twice";
        EXPECT_TRUE(at_home || there[digest] == 1) << rel << " is nowhere whole";
        if (finished) EXPECT_FALSE(at_home) << rel << " is still in the library";
        whole += static_cast<std::size_t>(there[digest]);
    }
    if (finished) EXPECT_EQ(files, whole) << "nothing half-written is left at the destination";
}

std::map<std::string, std::string> lay_videos(VideoLibrary& l, std::size_t size) {
    std::map<std::string, std::string> digests;
    for (int i = 0; i < 16; ++i) {
        const std::string rel = fmt::format("2021/07/clip{:02}.mp4", i);
        l.video(rel, clip_bytes(i, size), fmt::format("2021-07-{:02} 10:00:00", 1 + i % 3));
        digests[rel] = hash_of(l.lib / rel);
    }
    return digests;
}

// `older`: the catalog the kill left is taken back to the form an older version left it in (the
// move under way told only by its undo item), which the next opening brings up to date.
void kill_move_out_and_undo(VideoLibrary& l, const fs::path& dest, bool same, std::size_t size, bool from_outside,
                            bool older = false) {
    const auto digests = lay_videos(l, size);
    fs::create_directories(dest);
    const int status = run_child("moveout", l.lib, dest, same, 5);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    check(digests, l.lib, dest, false);
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM photos"), 12) << "the fifth video moved but kept its rows";
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM file_intents WHERE kind='video_moveout'"), 1) << "its move is recorded";
    if (older) {
        l.exec("DELETE FROM file_intents; UPDATE schema_meta SET value='116' WHERE key='schema_version'");
        auto upgraded = catalog::open_catalog(l.lib);
        ASSERT_TRUE(upgraded) << upgraded.error();
        EXPECT_EQ(l.number("SELECT COUNT(*) FROM file_intents WHERE kind='video_moveout'"), 1) << "carried over";
    }
    const auto refusal = vaults::waiting_acts_refusal(l.lib, "Main");
    EXPECT_TRUE(refusal) << "the vault is not moved while the move-out waits";
    // The next launch releases them, before any run; a second launch finds nothing left to do.
    EXPECT_EQ(launch_recovery(l), 1u) << "the video whose rows the kill kept";
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM photos"), 11);
    EXPECT_EQ(launch_recovery(l), 0u);
    check(digests, l.lib, dest, false);
    if (from_outside) {
        run_child("moveout", l.lib, dest, same, 0, std::chrono::milliseconds(40));
        check(digests, l.lib, dest, false);
        launch_recovery(l);
        check(digests, l.lib, dest, false);
    }

    // The next run moves the rest, each once.
    const auto r = l.move_out(dest, same);
    ASSERT_EQ(r.end, video_moveout::MoveoutEnd::Done);
    EXPECT_EQ(r.progress.error_count, 0u) << (r.progress.errors.empty() ? "" : r.progress.errors.front());
    if (!from_outside) EXPECT_EQ(r.progress.repaired, 0u) << "the launch had released the rows the kill kept";
    check(digests, l.lib, dest, true);
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM photos"), 0);
    for (const auto& [rel, digest] : digests) EXPECT_FALSE(fs::exists(l.lib / rel)) << rel;

    // One undo entry holds the whole move-out, the killed runs included: it brings all back.
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM undo_journal WHERE state='restorable'"), 1);
    const auto undone = l.undo_last();
    ASSERT_EQ(undone.kind, jobs::JobOutcome::Kind::Done) << undone.error << " " << undone.progress.dump();
    EXPECT_EQ(undone.progress["restored"], 16);
    for (const auto& [rel, digest] : digests) EXPECT_EQ(hash_of(l.lib / rel), digest) << rel;
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM photos WHERE is_video=1"), 16);
    EXPECT_TRUE(fs::is_empty(dest));
}

TEST(VideoMoveoutKill, OnOneFileSystemNothingIsLostAndTheUndoBringsEverythingBack) {
    VideoLibrary l;
    kill_move_out_and_undo(l, l.env.base() / "Old Videos", true, 4096, false);
}

TEST(VideoMoveoutKill, AcrossFileSystemsNothingIsLostAndTheUndoBringsEverythingBack) {
    VideoLibrary l;
    if (!l.env.second()) GTEST_SKIP() << l.env.second_reason();
    kill_move_out_and_undo(l, *l.env.second() / "Old Videos", false, 600'000, true);
}

TEST(VideoMoveoutKill, ACatalogAnOlderVersionLeftIsSettledByTheNextLaunchAsThisVersionsWouldBe) {
    VideoLibrary l;
    kill_move_out_and_undo(l, l.env.base() / "Old Videos", true, 4096, false, /*older=*/true);
}

// What the next launch does for the file moves a kill cut short: each is completed or
// reversed (none left stuck), and the library is consistent after it.
void finish_recorded_moves(VideoLibrary& l) {
    // The data home's intents first, as the launch settles them (a file set aside as it was
    // removed stays under its aside name until then).
    if (const auto home = platform::data_home_dir()) (void)move_intent::recover_home(*home);
    auto conn = catalog::open_catalog(l.lib);
    ASSERT_TRUE(conn) << conn.error();
    const auto recovered = move_intent::recover(*conn, file_guard::Roots::of(l.lib, l.settings));
    EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM file_intents"), 0);
    EXPECT_TRUE(testing_support::library_is_consistent(l.lib, l.settings)) << "right after the launch's recovery";
}

void kill_folder_move(VideoLibrary& l, const fs::path& folder, std::size_t size, bool from_outside) {
    l.choose_video_folder(folder);
    const auto digests = lay_videos(l, size);
    const int status = run_child("folder", l.lib, folder, true, 5);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    check(digests, l.lib, folder, false);
    EXPECT_EQ(l.number("SELECT COUNT(*) FROM file_intents"), 1) << "the move the kill cut short is on record";
    finish_recorded_moves(l);
    check(digests, l.lib, folder, false);
    if (from_outside) {
        run_child("folder", l.lib, folder, true, 0, std::chrono::milliseconds(40));
        check(digests, l.lib, folder, false);
        finish_recorded_moves(l);
        check(digests, l.lib, folder, false);
    }
    const int finished = run_child("folder", l.lib, folder, true, 0);
    ASSERT_TRUE(WIFEXITED(finished) && WEXITSTATUS(finished) == 0) << finished;
    check(digests, l.lib, folder, true);
    // Every row names its file in the video folder, and every file there is named by one row.
    for (const auto& [rel, digest] : digests) {
        const std::string now = l.text("SELECT rel_path FROM photos WHERE hash='" + digest + "'");
        const fs::path file = fs::path(now).is_absolute() ? fs::path(now) : l.lib / now;
        EXPECT_EQ(hash_of(file), digest) << rel << " → " << now;
        EXPECT_TRUE(file.string().starts_with(folder.string() + "/")) << file;
    }
}

TEST(VideoFolderMoveKill, OnOneFileSystemEveryVideoEndsInTheFolderOnce) {
    VideoLibrary l;
    kill_folder_move(l, l.env.base() / "Film", 4096, false);
}

TEST(VideoFolderMoveKill, AcrossFileSystemsEveryVideoEndsInTheFolderOnce) {
    VideoLibrary l;
    if (!l.env.second()) GTEST_SKIP() << l.env.second_reason();
    kill_folder_move(l, *l.env.second() / "Film", 600'000, true);
}

// The move-out killed at 16 points (after each of its six videos moved and before its rows
// went, once each, and at ten random times from outside wherever the run then was; in four
// more rounds it runs to its end) and its undo killed at 20 random times, each followed by a
// run to the end: every video whole where the catalog's hash says (the library or the
// destination, once), nothing half-written left, and after the launch that follows a killed
// move-out and after every finish the catalog's quick check and the library's consistency
// check pass.
void random_kills(bool across) {
    const uint32_t seed = testing_support::kill_seed();
    SCOPED_TRACE(fmt::format("ORRERIUM_KILL_SEED={}", seed));
    std::mt19937 rng(seed);
    constexpr int kVideos = 6;
    std::chrono::milliseconds span(40);  // replaced by how long an unkilled run takes
    testing_support::KillPlan moveout_points(rng, 20, kVideos, 10), undo_points(rng, 20, 0, 20);
    for (int round = 0; round < 20; ++round) {
        VideoLibrary l;
        if (across && !l.env.second()) GTEST_SKIP() << l.env.second_reason();
        const fs::path dest = (across ? *l.env.second() : l.env.base()) / "Out";
        fs::create_directories(dest);
        std::map<std::string, std::string> digests;
        for (int i = 0; i < kVideos; ++i) {
            const std::string rel = fmt::format("2021/07/clip{:02}.mp4", i);
            l.video(rel, clip_bytes(i + round * kVideos, across ? 300'000 : 3000));
            digests[rel] = hash_of(l.lib / rel);
        }
        const auto consistent = [&] {
            EXPECT_EQ(l.text("PRAGMA quick_check"), "ok");
            EXPECT_TRUE(testing_support::library_is_consistent(l.lib, l.settings));
        };
        const auto killed_then_finished = [&](const std::string& what) {
            const auto point = (what == "undo" ? undo_points : moveout_points).at(round, span);
            SCOPED_TRACE(fmt::format("round {}: the {} killed {}", round, what, point.text()));
            const int status = run_child(what, l.lib, dest, !across, point.step, point.after);
            EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
            // As every start does first: a removal of a file of the run's own that the kill cut
            // short between its two steps (set aside, not yet gone) is settled from the data
            // home's record.
            if (const auto home = platform::data_home_dir()) (void)move_intent::recover_home(*home);
            check(digests, l.lib, dest, false);
            if (what == "moveout") {
                launch_recovery(l);
                EXPECT_EQ(l.text("PRAGMA quick_check"), "ok");
                check(digests, l.lib, dest, false);
            }
            // The kill came after the run had finished: nothing is left to start again for (the
            // start refuses a move-out with no videos, and the undo has no entry left).
            if ((what == "undo" &&
                 l.number("SELECT COUNT(*) FROM undo_journal WHERE state IN ('restorable','open','restoring')") == 0) ||
                (what == "moveout" && l.number("SELECT COUNT(*) FROM photos WHERE is_video=1") == 0)) {
                consistent();
                return;
            }
            const auto started = std::chrono::steady_clock::now();
            const int finished = run_child(what, l.lib, dest, !across, 0);
            span = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            ASSERT_TRUE(WIFEXITED(finished) && WEXITSTATUS(finished) == 0) << finished;
            consistent();
        };
        killed_then_finished("moveout");
        check(digests, l.lib, dest, true);
        EXPECT_EQ(l.number("SELECT COUNT(*) FROM photos"), 0);
        killed_then_finished("undo");
        for (const auto& [rel, digest] : digests) EXPECT_EQ(hash_of(l.lib / rel), digest) << rel;
        EXPECT_EQ(l.number("SELECT COUNT(*) FROM photos WHERE is_video=1"), kVideos);
        for (const auto& e : fs::directory_iterator(dest)) ADD_FAILURE() << "left at the destination: " << e.path();
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(VideoMoveoutKill, KilledAtRandomPointsOnOneFileSystemNothingIsLost) { random_kills(false); }
TEST(VideoMoveoutKill, KilledAtRandomPointsAcrossFileSystemsNothingIsLost) { random_kills(true); }

}  // namespace videos_kill_test
