// A source move killed with SIGKILL: the test runs its own binary as a child that moves an
// import's sources and kills itself right after a file moved but before its item said so
// (or is killed from outside at whatever it was doing). No file is ever lost; the next start
// finishes the move without moving anything twice, and the undo then puts every file back,
// the one whose record the kill cut short included. On one file system and across two.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>

#include "source_library.h"
#include "sourcemove/run.h"
#include "support/library_consistency.h"
#include "support/test_child.h"

namespace sourcemove_kill_test {

using namespace sourcemove_testing;
using sourcemove::RunEnd;

TEST(SourceMoveKillChild, RunsOneMove) {
    const char* lib = std::getenv("ORR_SM_CHILD_LIBRARY");
    if (!lib) GTEST_SKIP() << "only run as the kill test's child";
    const std::string destination = std::getenv("ORR_SM_CHILD_DEST");
    const int at = std::atoi(std::getenv("ORR_SM_CHILD_AT"));
    auto conn = catalog::open_catalog(lib);
    ASSERT_TRUE(conn);
    settings::Settings s;
    s.library_root = lib;
    sourcemove::RunHooks hooks;
    int moved = 0;
    hooks.after_move = [&](int64_t) {
        if (++moved == at) ::kill(::getpid(), SIGKILL);
    };
    // Killed at a step of one file's move (the crash points' own steps) instead: its copy
    // placed with the source still there, or its source removed, before its item says so.
    int placed = 0;
    if (const char* step = std::getenv("ORR_SM_CHILD_STEP")) {
        const auto wanted = std::string_view(step) == "copy_placed" ? sourcemove::MoveStep::CopyPlaced
                            : std::string_view(step) == "put_back"  ? sourcemove::MoveStep::PutBack
                                                                     : sourcemove::MoveStep::SourceRemoved;
        hooks.after_move = {};
        sourcemove::observe_move_steps([&, wanted](sourcemove::MoveStep s) {
            if (s == wanted && ++placed == at) ::kill(::getpid(), SIGKILL);
        });
    }
    if (const char* undo = std::getenv("ORR_SM_CHILD_UNDO")) {
        sourcemove::UndoInputs in{*conn, std::atoll(undo), 0, core::make_flag(), core::make_flag(), {}, hooks,
                                  fs::path(lib), s};
        const auto r = sourcemove::run_source_move_undo(in);
        EXPECT_EQ(r.end, RunEnd::Done);
        return;
    }
    sourcemove::MoveInputs in{*conn, fs::path(lib), s, 1, destination, 0, core::make_flag(), core::make_flag(), {},
                              hooks};
    const auto r = sourcemove::run_source_move(in);
    EXPECT_EQ(r.end, RunEnd::Done);
}

int run_child(const fs::path& lib, const fs::path& dest, int at, std::chrono::milliseconds kill_after = {},
              int64_t undo_run = 0, const std::string& step = {}) {
    std::vector<std::string> env{"ORR_SM_CHILD_LIBRARY=" + lib.string(), "ORR_SM_CHILD_DEST=" + dest.string(),
                                 "ORR_SM_CHILD_AT=" + std::to_string(at)};
    if (!step.empty()) env.push_back("ORR_SM_CHILD_STEP=" + step);
    if (undo_run > 0) env.push_back("ORR_SM_CHILD_UNDO=" + std::to_string(undo_run));
    return testing_support::run_test_child("SourceMoveKillChild.RunsOneMove", env, kill_after);
}

void kill_move_and_undo(SourceLibrary& l, const fs::path& dest, std::size_t file_size, bool kill_from_outside) {
    fs::create_directories(dest);
    std::map<fs::path, std::string> digests;  // source -> its bytes' hash
    for (int i = 0; i < 16; ++i) {
        std::string bytes(file_size, '\0');
        for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * 31 + i * 7) & 0xff);
        const fs::path p = l.card / fmt::format("DCIM/IMG_{:04}.JPG", i);
        l.source(1, p, bytes);
        digests[p] = hash_of(p);
    }

    // Every photo is whole at its source or in the destination; none is whole in both, except
    // that a kill from outside may land between a verified copy across file systems and the
    // removal of its source (both whole: nothing lost, and the next start settles it).
    auto check = [&](bool finished, bool may_be_in_both = false) {
        std::map<std::string, int> in_dest;
        std::size_t files = 0;
        for (const auto& e : fs::directory_iterator(dest)) {
            ++files;
            ++in_dest[hash_of(e.path())];
        }
        std::size_t whole = 0;
        for (const auto& [source, digest] : digests) {
            const bool at_source = fs::exists(source) && hash_of(source) == digest;
            EXPECT_LE(in_dest[digest], 1) << source << " is in the destination twice";
            if (may_be_in_both)
                EXPECT_TRUE(at_source || in_dest[digest] == 1) << source << " is whole nowhere";
            else
                EXPECT_NE(at_source, in_dest[digest] == 1) << source;
            whole += in_dest[digest];
        }
        if (finished) EXPECT_EQ(files, whole) << "nothing half-written is left in the destination";
    };

    const int status = run_child(l.lib, dest, 5);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    check(false);
    EXPECT_EQ(l.text("SELECT group_concat(state||':'||n) FROM (SELECT state, COUNT(*) n FROM source_move_items "
                     "GROUP BY state ORDER BY state)"),
              "moved:4,planned:1");

    if (kill_from_outside) {
        run_child(l.lib, dest, 0, std::chrono::milliseconds(40));
        check(false, true);
    }

    // The next start settles the item the kill cut short and moves the rest, each once.
    const int finished = run_child(l.lib, dest, 0);
    ASSERT_TRUE(WIFEXITED(finished) && WEXITSTATUS(finished) == 0) << finished;
    check(true);
    for (const auto& [source, digest] : digests) EXPECT_FALSE(fs::exists(source)) << source;
    EXPECT_EQ(l.text("SELECT COUNT(*) FROM source_move_items WHERE state='moved'"), "16");
    EXPECT_EQ(l.text("SELECT COUNT(*) FROM source_move_items WHERE state='planned'"), "0");

    const int64_t run_id = std::stoll(l.text("SELECT id FROM source_move_runs"));
    const auto undone = l.undo(run_id);
    ASSERT_EQ(undone.end, RunEnd::Done);
    EXPECT_EQ(undone.progress.restored, 16u);
    for (const auto& [source, digest] : digests) EXPECT_EQ(hash_of(source), digest) << source;
    EXPECT_TRUE(fs::is_empty(dest));
    EXPECT_EQ(l.text("SELECT state FROM source_move_runs"), "undone");
}

TEST(SourceMoveKill, OnOneFileSystemNothingIsLostAndEveryFileComesBack) {
    SourceLibrary l;
    kill_move_and_undo(l, l.env.first() / "Sorted", 4096, false);
}

TEST(SourceMoveKill, AcrossFileSystemsNothingIsLostAndEveryFileComesBack) {
    SourceLibrary l;
    if (!l.env.second()) GTEST_SKIP() << l.env.second_reason();
    kill_move_and_undo(l, *l.env.second() / "Sorted", 600'000, true);
}

// Across file systems, killed with the third file's copy placed and its source still there, or
// with its source just removed, before its item says so: the next start finishes that item
// (the source goes only while it holds the bytes its copy was proven against) without copying
// it twice, and the undo puts every file back.
TEST(SourceMoveKill, AcrossFileSystemsAKillBetweenTheCopyAndItsRecordIsSettledByTheNextStart) {
    for (const std::string step : {"copy_placed", "source_removed"}) {
        SCOPED_TRACE(step);
        SourceLibrary l;
        if (!l.env.second()) GTEST_SKIP() << l.env.second_reason();
        const fs::path dest = *l.env.second() / ("Sorted-" + step);
        fs::create_directories(dest);
        std::map<fs::path, std::string> bytes;
        for (int i = 0; i < 5; ++i) {
            const fs::path p = l.card / fmt::format("IMG_{:04}.JPG", i);
            bytes[p] = fmt::format("picture {} {}", i, std::string(1000 + i, static_cast<char>('a' + i)));
            l.source(1, p, bytes[p]);
        }
        const int status = run_child(l.lib, dest, 3, {}, 0, step);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const fs::path third = l.card / "IMG_0002.JPG";
        EXPECT_EQ(fs::exists(third), step == "copy_placed");
        EXPECT_EQ(read_file(dest / "IMG_0002.JPG"), bytes[third]);
        EXPECT_EQ(l.text("SELECT state FROM source_move_items WHERE from_path='" + third.string() + "'"), "planned");

        const int finished = run_child(l.lib, dest, 0);
        ASSERT_TRUE(WIFEXITED(finished) && WEXITSTATUS(finished) == 0) << finished;
        EXPECT_EQ(l.text("SELECT COUNT(*) FROM source_move_items WHERE state='moved'"), "5");
        for (const auto& [source, b] : bytes) {
            EXPECT_FALSE(fs::exists(source)) << source;
            EXPECT_EQ(read_file(dest / source.filename()), b) << source;
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 5);

        const auto undone = l.undo(std::stoll(l.text("SELECT id FROM source_move_runs")));
        ASSERT_EQ(undone.end, RunEnd::Done);
        EXPECT_EQ(undone.progress.restored, 5u);
        for (const auto& [source, b] : bytes) EXPECT_EQ(read_file(source), b) << source;
        EXPECT_TRUE(fs::is_empty(dest));
    }
}

// The undo killed with the third file back in the folder it came from and its item still saying
// "moved" (on one file system, and across two with the moved copy still there): the next undo
// finds that file put back by what it recorded, takes only its own copy away, and puts the rest
// back; nothing is in both places or lost.
TEST(SourceMoveKill, AnUndoKilledWithAFileBackBeforeItsRecordIsSettledByTheNextUndo) {
    for (const bool across : {false, true}) {
        SCOPED_TRACE(across ? "across file systems" : "on one file system");
        SourceLibrary l;
        if (across && !l.env.second()) GTEST_SKIP() << l.env.second_reason();
        const fs::path dest = (across ? *l.env.second() : l.env.first()) / "Sorted";
        fs::create_directories(dest);
        std::map<fs::path, std::string> bytes;
        for (int i = 0; i < 5; ++i) {
            const fs::path p = l.card / fmt::format("IMG_{:04}.JPG", i);
            bytes[p] = fmt::format("picture {} {}", i, std::string(1000 + i, static_cast<char>('a' + i)));
            l.source(1, p, bytes[p]);
        }
        ASSERT_EQ(l.move(1, dest).end, RunEnd::Done);
        const int64_t run_id = std::stoll(l.text("SELECT id FROM source_move_runs"));

        const int status = run_child(l.lib, dest, 3, {}, run_id, "put_back");
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const fs::path third = l.card / "IMG_0002.JPG";
        EXPECT_EQ(read_file(third), bytes[third]);
        EXPECT_EQ(l.text("SELECT state FROM source_move_items WHERE from_path='" + third.string() + "'"), "moved");

        const auto undone = l.undo(run_id);
        ASSERT_EQ(undone.end, RunEnd::Done);
        EXPECT_EQ(undone.progress.restored, 2u);
        EXPECT_EQ(undone.progress.failed, 0u);
        for (const auto& [source, b] : bytes) EXPECT_EQ(read_file(source), b) << source;
        EXPECT_TRUE(fs::is_empty(dest));
        EXPECT_EQ(l.text("SELECT COUNT(*) FROM source_move_items WHERE state='undone'"), "5");
        EXPECT_EQ(l.text("SELECT state FROM source_move_runs"), "undone");
    }
}

// Killed right after the move when the only record left is the planned item: the undo alone
// (without another start of the move) puts that file back too.
TEST(SourceMoveKill, TheUndoPutsBackTheFileWhoseRecordTheKillCutShort) {
    SourceLibrary l;
    const fs::path dest = l.env.first() / "Sorted";
    fs::create_directories(dest);
    for (int i = 0; i < 4; ++i) l.source(1, l.card / fmt::format("{}.jpg", i), std::to_string(i));
    const int status = run_child(l.lib, dest, 2);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    const int64_t run_id = std::stoll(l.text("SELECT id FROM source_move_runs"));
    const auto undone = l.undo(run_id);
    ASSERT_EQ(undone.end, RunEnd::Done);
    EXPECT_EQ(undone.progress.restored, 2u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(read_file(l.card / fmt::format("{}.jpg", i)), std::to_string(i));
    EXPECT_TRUE(fs::is_empty(dest));
}

// Killed at 16 points of the move and 16 of its undo (after each of its six files moved and
// before its item said so, once each, and at ten random times from outside wherever the run
// then was, mid-copy included), each followed by a start that runs to the end: every file is whole where the catalog's hash says it is
// (at its source or in the destination, once), nothing half-written or staged is left, the
// catalog passes its own check and the library its consistency check.
void random_kills(bool across) {
    const uint32_t seed = testing_support::kill_seed();
    SCOPED_TRACE(fmt::format("ORRERIUM_KILL_SEED={}", seed));
    std::mt19937 rng(seed);
    constexpr int kFiles = 6;
    std::chrono::milliseconds span(40);  // replaced by how long an unkilled start takes
    constexpr int kRounds = kFiles + 10;
    testing_support::KillPlan move_points(rng, kRounds, kFiles, 10), undo_points(rng, kRounds, kFiles, 10);
    for (int round = 0; round < kRounds; ++round) {
        SourceLibrary l;
        if (across && !l.env.second()) GTEST_SKIP() << l.env.second_reason();
        const fs::path dest = (across ? *l.env.second() : l.env.first()) / "Sorted";
        fs::create_directories(dest);
        std::map<fs::path, std::string> digests;
        for (int i = 0; i < kFiles; ++i) {
            std::string bytes(across ? 300'000 : 3000, '\0');
            for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * 13 + round * 7 + i) & 0xff);
            const fs::path p = l.card / fmt::format("DCIM/IMG_{:04}.JPG", i);
            l.source(1, p, bytes);
            digests[p] = hash_of(p);
            testing_support::TrashEnv::write(l.lib / "2024/05" / p.filename(), bytes);  // the library's own copy
        }
        testing_support::record_files_as_they_are(l.lib, l.settings);
        // Every recorded hash is whole at its source or in the destination, never lost;
        // `settled`: exactly one of the two, and nothing else in the destination.
        const auto check = [&](bool settled, const std::string& when) {
            SCOPED_TRACE(when);
            std::map<std::string, int> in_dest;
            std::size_t files = 0;
            for (const auto& e : fs::directory_iterator(dest)) {
                ++files;
                ++in_dest[hash_of(e.path())];
            }
            std::size_t whole = 0;
            for (const auto& [source, digest] : digests) {
                const bool at_source = fs::exists(source) && hash_of(source) == digest;
                EXPECT_LE(in_dest[digest], 1) << source << " is in the destination twice";
                EXPECT_TRUE(at_source || in_dest[digest] == 1) << source << " is whole nowhere";
                if (settled) EXPECT_NE(at_source, in_dest[digest] == 1) << source;
                whole += std::min(in_dest[digest], 1);
            }
            if (settled) EXPECT_EQ(files, whole) << "something half-written or staged is left in the destination";
            EXPECT_EQ(l.text("PRAGMA quick_check"), "ok");
            EXPECT_TRUE(testing_support::library_is_consistent(l.lib, l.settings));
        };
        const auto killed_then_finished = [&](int64_t undo_run, const std::string& what) {
            const auto point = (undo_run > 0 ? undo_points : move_points).at(round, span);
            SCOPED_TRACE(fmt::format("round {}: {} killed {}", round, what, point.text()));
            const int status = run_child(l.lib, dest, point.step, point.after, undo_run);
            EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
            check(false, "after the kill");
            const auto started = std::chrono::steady_clock::now();
            const int finished = run_child(l.lib, dest, 0, {}, undo_run);
            span = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            ASSERT_TRUE(WIFEXITED(finished) && WEXITSTATUS(finished) == 0) << finished;
            check(true, "after the next start");
        };
        killed_then_finished(0, "the move");
        for (const auto& [source, digest] : digests) EXPECT_FALSE(fs::exists(source)) << source;
        // The run that moved them (a start after a kill that came too late opens one of its own
        // that moves nothing).
        const int64_t run_id = std::stoll(l.text("SELECT MAX(run_id) FROM source_move_items WHERE state='moved'"));
        killed_then_finished(run_id, "the undo");
        for (const auto& [source, digest] : digests) EXPECT_EQ(hash_of(source), digest) << source;
        EXPECT_TRUE(fs::is_empty(dest));
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(SourceMoveKill, KilledAtRandomPointsOnOneFileSystemNothingIsLost) { random_kills(false); }
TEST(SourceMoveKill, KilledAtRandomPointsAcrossFileSystemsNothingIsLost) { random_kills(true); }

}  // namespace sourcemove_kill_test
