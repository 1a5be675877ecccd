// Scope actions that file a few hundred photos, killed with SIGKILL at chosen points and started
// again: the test runs its own binary as a child that runs the two scope actions (one reclassifies
// into a Memes folder on another file system when there is one, so its moves are copies, the
// other approves the guess Screenshots inside the library, so its moves are renames) and kills itself at the n-th
// time a move reaches a given step, or is killed from outside whatever it was doing. After each
// kill the launch's recovery runs, and then every photo's bytes are where the catalog says, the
// catalog is whole, the library is consistent and every file that moved has the log row undo
// needs; a last child finishes both actions. One action run as its job and killed between a
// move and its undo item, or before its first move, is resumed or stopped and then undone:
// every move it made goes back, and nothing filed meanwhile by hand.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "catalog/session.h"
#include "jobs/clock.h"
#include "jobs/progress.h"
#include "jobs/store.h"
#include "library/move_intent.h"
#include "library/transfer.h"
#include "scopes/scopes.h"
#include "sorting/meme.h"
#include "sorting/organize.h"
#include "undo/restore_job.h"
#include "support/file_fixtures.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/temp_dir.h"
#include "support/test_child.h"

namespace sorting_filing_kill_test {

namespace fs = std::filesystem;
using core::Json;

constexpr int kPhotos = 240;

settings::Settings library_settings(const fs::path& lib, const std::string& memes) {
    settings::Settings s;
    s.library_root = lib.string();
    if (!memes.empty()) {
        s.memes_dir = memes;
        fs::create_directories(memes);  // as the settings make a folder chosen
    }
    s.governor.disk_floor_enforced = false;
    return s;
}

std::string digest_of(const fs::path& p) {
    auto d = library::hash_file(p);
    return d ? library::hash_hex(*d) : std::string("<unreadable>");
}

Json page(int from, int to) {
    Json ids = Json::array();
    for (int id = from; id <= to; ++id) ids.push_back(id);
    return Json{{"kind", "page"}, {"photo_ids", ids}};
}

// The child: both scope actions, stopping itself where the environment says.
TEST(FilingKillChild, RunsTheScopeActions) {
    const char* lib = std::getenv("ORR_FILING_CHILD_LIBRARY");
    if (!lib) GTEST_SKIP() << "only run as the kill test's child";
    const std::string step = std::getenv("ORR_FILING_CHILD_STEP");
    const int at = std::atoi(std::getenv("ORR_FILING_CHILD_AT"));
    const auto s = library_settings(lib, std::getenv("ORR_FILING_CHILD_MEMES"));
    auto conn = catalog::open_catalog(lib);
    ASSERT_TRUE(conn) << conn.error();
    int seen = 0;
    move_intent::observe_steps([&](move_intent::Step reached) {
        static constexpr const char* kNames[] = {"recorded", "placed", "followers_placed", "source_removed", "committed"};
        if (kNames[static_cast<int>(reached)] == step && ++seen == at) ::kill(::getpid(), SIGKILL);
    });
    // Reclassify the first half into Memes; approve the second half's guess, Screenshots.
    const std::pair<Json, Json> actions[] = {
        {page(1, kPhotos / 2), Json{{"action", "reclassify"}, {"into", "memes"}}},
        {page(kPhotos / 2 + 1, kPhotos), Json{{"action", "approve"}}}};
    for (const auto& [scope, action] : actions) {
        jobs::ProgressReporter progress("meme_rescan", 1, std::make_shared<std::atomic<uint64_t>>(0),
                                        jobs::system_clock().now(), jobs::system_clock());
        const std::string kind = "meme_rescan";
        const fs::path root = lib;
        const Json params{{"mode", "scope_refile"}, {"scope", scope}, {"action", action}};
        const jobs::BodyChoice choice{kind};
        jobs::JobInputs in{*conn, kind, root, s, params, choice, core::make_flag(), core::make_flag(), progress};
        const auto out = scopes::run_scope_action_job(in);
        EXPECT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error << " " << out.progress.dump();
    }
    move_intent::observe_steps({});
}

int run_child(const fs::path& lib, const std::string& memes, const std::string& step, int at,
              std::chrono::milliseconds kill_after = {}) {
    return testing_support::run_test_child(
        "FilingKillChild.RunsTheScopeActions",
        {"ORR_FILING_CHILD_LIBRARY=" + lib.string(), "ORR_FILING_CHILD_MEMES=" + memes, "ORR_FILING_CHILD_STEP=" + step,
         "ORR_FILING_CHILD_AT=" + std::to_string(at)},
        kill_after);
}

// The child of one scope action run as its job: the job's row (or, when the launch left one
// paused, that row set running again, as Resume does), then the body, killing itself once the
// n-th move reaches the step named (its catalog change committed, unless said otherwise).
TEST(FilingKillChild, RunsOneScopeActionAsItsJob) {
    const char* lib = std::getenv("ORR_SCOPE_JOB_LIBRARY");
    if (!lib) GTEST_SKIP() << "only run as the kill test's child";
    const int at = std::atoi(std::getenv("ORR_SCOPE_JOB_AT"));
    const char* step_env = std::getenv("ORR_SCOPE_JOB_STEP");
    const std::string step = step_env ? step_env : "committed";
    const auto s = library_settings(lib, "");
    auto conn = catalog::open_catalog(lib);
    ASSERT_TRUE(conn) << conn.error();
    const Json params{{"mode", "scope_refile"}, {"scope", page(1, 4)}, {"action", Json{{"action", "reclassify"}, {"into", "memes"}}}};
    const int64_t paused = **conn->query_int("SELECT COALESCE(MAX(id), 0) FROM jobs WHERE state='paused'");
    if (paused > 0) ASSERT_TRUE(conn->exec(fmt::format("UPDATE jobs SET state='running' WHERE id={}", paused)));
    else ASSERT_TRUE(jobs::insert_running_job(*conn, "meme_rescan", params));
    int reached_count = 0;
    move_intent::observe_steps([&](move_intent::Step reached) {
        static constexpr const char* kNames[] = {"recorded", "placed", "followers_placed", "source_removed", "committed"};
        if (kNames[static_cast<int>(reached)] == step && ++reached_count == at) ::kill(::getpid(), SIGKILL);
    });
    jobs::ProgressReporter progress("meme_rescan", 1, std::make_shared<std::atomic<uint64_t>>(0),
                                    jobs::system_clock().now(), jobs::system_clock());
    const std::string kind = "meme_rescan";
    const fs::path root = lib;
    const jobs::BodyChoice choice{kind};
    jobs::JobInputs in{*conn, kind, root, s, params, choice, core::make_flag(), core::make_flag(), progress};
    const auto out = scopes::run_scope_action_job(in);
    EXPECT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error << " " << out.progress.dump();
    move_intent::observe_steps({});
}

// A scope action over photos 1-4 run as its job and killed, then Resumed or Stopped from the
// paused row the launch leaves: right after a move's catalog change and before its undo item
// (the first move, a middle one, the last one), or before it logged any move, with photo 5
// (outside the scope) then filed by hand from the page while the job waits. Afterwards the
// job's entry holds an item for every move the job made and none of anyone else's, and the
// sidebar's Undo puts back every one of them whole and leaves the hand filing alone.
TEST(FilingKill, AMoveKilledBeforeItsUndoItemIsStillPutBackByUndo) {
    organize::register_filing_recovery();
    undo::put_back_items_of("scope_refile", &scopes::put_back_filing_move);
    jobs::mend_stopped_entries_of("scope_refile", &scopes::journal_moves_left_out);
    struct Case {
        const char* step;
        int at;
        bool filed_by_hand;  // photo 5, while the job is paused
        bool stop;           // Stop instead of Resume
    };
    const Case cases[] = {
        {"committed", 1, false, false}, {"committed", 2, false, false}, {"committed", 4, false, false},
        {"committed", 1, false, true},  {"committed", 2, false, true},  {"committed", 4, false, true},
        {"recorded", 1, true, false},   {"recorded", 1, true, true},    {"committed", 2, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("killed at move {} reaching \"{}\"{}, then {}", c.at, c.step,
                                 c.filed_by_hand ? ", photo 5 filed by hand" : "", c.stop ? "Stop" : "Resume"));
        testing_support::TempDir tmp;
        const fs::path lib = tmp / "library";
        fs::create_directories(lib);
        const auto s = library_settings(lib, "");
        const auto place = [&](const std::string& stored) {
            return fs::path(stored).is_absolute() ? fs::path(stored) : lib / stored;
        };
        std::map<int64_t, std::string> digests;
        {
            auto conn = testing_support::fresh_catalog(lib);
            ASSERT_TRUE(conn) << conn.error();
            for (int i = 1; i <= 5; ++i) {
                const std::string rel = fmt::format("2019/05 MAY/p{:03}.jpg", i);
                fs::create_directories((lib / rel).parent_path());
                std::ofstream(lib / rel, std::ios::binary) << "photo " << i;
                digests[i] = digest_of(lib / rel);
                auto st = conn->prepare(
                    "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, meme_score, "
                    "meme_reasons, meme_routable) VALUES (?1,?2,?3,'2019-05-17 10:00:00',2019,5,?4,?5,99,'no_exif',1)");
                ASSERT_TRUE(st);
                st->bind(1, int64_t{i}).bind(2, digests[i]).bind(3, int64_t{7}).bind(4, rel);
                st->bind(5, fs::path(rel).filename().string());
                ASSERT_TRUE(st->run());
            }
        }
        const auto run = [&](const std::string& step, int kill_at) {
            return testing_support::run_test_child(
                "FilingKillChild.RunsOneScopeActionAsItsJob",
                {"ORR_SCOPE_JOB_LIBRARY=" + lib.string(), "ORR_SCOPE_JOB_AT=" + std::to_string(kill_at),
                 "ORR_SCOPE_JOB_STEP=" + step});
        };
        const int killed = run(c.step, c.at);
        ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
        auto conn = catalog::open_catalog(lib);
        ASSERT_TRUE(conn) << conn.error();
        catalog::recover_interrupted_work(*conn, lib);
        (void)move_intent::recover(*conn, file_guard::Roots::of(lib, s));
        EXPECT_EQ(**conn->query_text("SELECT state FROM jobs"), "paused");
        const int64_t job = **conn->query_int("SELECT id FROM jobs");
        std::string filed_rel;
        if (c.filed_by_hand) {
            // As the page files one photo: a batch of its own, no undo entry.
            auto batch = meme::next_move_batch(*conn);
            ASSERT_TRUE(batch) << batch.error();
            auto filed = organize::set_sort_verdict(*conn, lib, s, *batch, 5, 1, "reclassify");
            ASSERT_TRUE(filed && *filed) << (filed ? "not moved" : filed.error());
            filed_rel = **conn->query_text("SELECT rel_path FROM photos WHERE id=5");
        }
        if (c.stop) {
            jobs::cancel_paused_jobs(*conn);
        } else {
            const int resumed = run("none", 0);
            ASSERT_TRUE(WIFEXITED(resumed) && WEXITSTATUS(resumed) == 0) << resumed;
        }

        // The moves the job made: all four once resumed, those before the kill once stopped.
        const int64_t job_moves =
            **conn->query_int("SELECT COUNT(*) FROM meme_moves WHERE reversed_at IS NULL AND photo_id <= 4");
        if (!c.stop) EXPECT_EQ(job_moves, 4);
        const auto entry = *conn->query_int(
            fmt::format("SELECT id FROM undo_journal WHERE source_job_id={} AND state='restorable'", job));
        if (job_moves == 0) {
            EXPECT_FALSE(entry) << "the entry of a job that moved nothing took a move it did not make";
        } else if (!entry) {
            ADD_FAILURE() << "the job's moves are outside Undo";
        } else {
            EXPECT_EQ(**conn->query_int(fmt::format("SELECT COUNT(*) FROM undo_items WHERE journal_id={}", *entry)),
                      job_moves);
            undo::RestoreRun restore{*conn, *entry, std::nullopt, lib, s};
            restore.stop = core::make_flag();
            restore.pause = core::make_flag();
            restore.phase_started = [](const std::string&) {};
            restore.report = [](uint64_t, uint64_t, Json) {};
            const auto out = undo::run_undo_restore_job(restore);
            EXPECT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error << " " << out.progress.dump();
        }
        for (int i = 1; i <= 4; ++i) {
            const std::string rel = fmt::format("2019/05 MAY/p{:03}.jpg", i);
            EXPECT_EQ(**conn->query_text(fmt::format("SELECT rel_path FROM photos WHERE id={}", i)), rel);
            EXPECT_EQ(digest_of(lib / rel), digests[i]) << rel;
        }
        if (c.filed_by_hand) {
            EXPECT_EQ(**conn->query_text("SELECT rel_path FROM photos WHERE id=5"), filed_rel)
                << "the job's undo took back a filing made by hand";
            EXPECT_EQ(digest_of(place(filed_rel)), digests[5]);
        }
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
    }
}

TEST(FilingKill, AScopeActionKilledAnywhereLosesNothingAndResumes) {
    testing_support::TempDir tmp;
    const fs::path lib = tmp / "library";
    fs::create_directories(lib);
    file_fixtures::OtherVolumeDir other(lib);
    const std::string memes = other.path().empty() ? std::string() : (other.path() / "Memes").string();
    const auto s = library_settings(lib, memes);
    organize::register_filing_recovery();

    std::map<int64_t, std::string> digests;  // photo id -> its bytes' hash
    {
        auto conn = testing_support::fresh_catalog(lib);
        ASSERT_TRUE(conn) << conn.error();
        for (int i = 1; i <= kPhotos; ++i) {
            const std::string rel = fmt::format("2019/05 MAY/p{:03}.jpg", i);
            const std::string bytes = fmt::format("photo {} {}", i, std::string(static_cast<std::size_t>(i % 17), 'x'));
            fs::create_directories((lib / rel).parent_path());
            std::ofstream(lib / rel, std::ios::binary) << bytes;
            const std::string hash = digest_of(lib / rel);
            auto st = conn->prepare(
                "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, meme_score, "
                "meme_reasons, meme_routable) VALUES (?1,?2,?3,'2019-05-17 10:00:00',2019,5,?4,?5,99,?6,1)");
            ASSERT_TRUE(st);
            st->bind(1, int64_t{i}).bind(2, hash).bind(3, static_cast<int64_t>(bytes.size())).bind(4, rel);
            st->bind(5, fs::path(rel).filename().string()).bind(6, i <= kPhotos / 2 ? "no_exif" : "no_exif,#screenshot");
            ASSERT_TRUE(st->run());
            digests[i] = hash;
        }
    }
    ASSERT_TRUE(testing_support::library_is_consistent(lib, s));

    // The place a stored path names.
    const auto place = [&](const std::string& stored) { return fs::path(stored).is_absolute() ? fs::path(stored) : lib / stored; };
    // The launch's recovery, then everything a kill must never break.
    const auto restart_and_check = [&](bool finished) {
        auto conn = catalog::open_catalog(lib);
        ASSERT_TRUE(conn) << conn.error();
        catalog::recover_interrupted_work(*conn, lib);
        const auto recovery = move_intent::recover(*conn, file_guard::Roots::of(lib, s));
        EXPECT_EQ(recovery.stuck, 0) << (recovery.notes.empty() ? "" : recovery.notes.back());
        EXPECT_EQ(**conn->query_text("PRAGMA quick_check"), "ok");
        EXPECT_EQ(**conn->query_int("SELECT COUNT(*) FROM file_intents"), 0);
        EXPECT_EQ(**conn->query_int("SELECT COUNT(*) FROM photos"), kPhotos);
        auto st = conn->prepare(
            "SELECT p.id, p.rel_path, COALESCE(p.routed_kind,''), (SELECT COUNT(*) FROM meme_moves m WHERE "
            "m.photo_id=p.id AND m.reversed_at IS NULL AND m.to_rel=p.rel_path) FROM photos p ORDER BY p.id");
        ASSERT_TRUE(st);
        int filed = 0;
        while (st->step().value_or(false)) {
            const int64_t id = st->column_int(0);
            const std::string rel = st->column_text(1);
            const std::string kind = st->column_text(2);
            EXPECT_EQ(digest_of(place(rel)), digests[id]) << "photo " << id << " at " << rel;
            if (kind.empty()) {
                EXPECT_EQ(rel, fmt::format("2019/05 MAY/p{:03}.jpg", id)) << "moved, nothing recorded";
            } else {
                ++filed;
                EXPECT_EQ(kind, id <= kPhotos / 2 ? "memes" : "screenshots") << id;
                EXPECT_EQ(st->column_int(3), 1) << "photo " << id << " has no move row undo could follow";
            }
            if (finished) EXPECT_FALSE(kind.empty()) << "photo " << id << " was never filed";
        }
        EXPECT_EQ(**conn->query_int("SELECT COUNT(*) FROM meme_moves WHERE reversed_at IS NULL"), filed);
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
    };

    const char* env_seed = std::getenv("ORR_FILING_KILL_SEED");
    const uint64_t seed = env_seed ? std::strtoull(env_seed, nullptr, 10) : std::random_device{}();
    SCOPED_TRACE(fmt::format("kill points from seed {} (ORR_FILING_KILL_SEED={} repeats them)", seed, seed));
    std::mt19937_64 random(seed);
    std::vector<std::string> steps = {"recorded", "placed", "committed"};
    if (!memes.empty()) steps.push_back("source_removed");
    for (int k = 0; k < 20; ++k) {
        if (k % 5 == 4) {
            const auto after = std::chrono::milliseconds(5 + random() % 120);
            SCOPED_TRACE(fmt::format("kill {}: from outside after {} ms", k, after.count()));
            const int status = run_child(lib, memes, "none", 0, after);
            EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
            restart_and_check(false);
        } else {
            const std::string step = steps[random() % steps.size()];
            const int at = 1 + static_cast<int>(random() % 30);
            SCOPED_TRACE(fmt::format("kill {}: at the {}th move that reached \"{}\"", k, at, step));
            // Both actions may end before a late point is reached; then nothing was killed.
            const int status = run_child(lib, memes, step, at);
            EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
                << status;
            restart_and_check(false);
        }
        if (HasFailure()) return;
    }
    // Started again and left alone, both actions finish what the kills left.
    const int status = run_child(lib, memes, "none", 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    restart_and_check(true);
}

}  // namespace sorting_filing_kill_test
