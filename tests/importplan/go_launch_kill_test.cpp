// The real program doing a Move import, killed the moment a checkpoint's Trash call returns
// (before the rows and events that say what went are written), then started again: the launch
// settles the send from its record, so every file the Trash took is said to be there (a declined
// duplicate's row "recycled", a source's "recycled" event under its photo), and the library
// stays consistent.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/json.h"
#include "go_fixtures.h"
#include "importer/decline.h"
#include "ledger/reasons.h"
#include "library/transfer.h"
#include "platform/data_home.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "support/file_fixtures.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/program_settings.h"
#include "support/running_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace importplan_go_launch_kill_test {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

std::string digest_of(const fs::path& p) {
    auto d = library::hash_file(p);
    return d ? library::hash_hex(*d) : std::string("unreadable");
}

struct MoveHome {
    testing_support::TempDir tmp;
    testing_support::ScopedEnv any_fs{"ORRERIUM_ALLOW_ANY_FS", "1"};
    fs::path home = tmp / "home", lib = home / "Pictures/Orrerium/Library";
    testing_support::ScopedEnv home_env{"HOME", home.string()};
    testing_support::ScopedEnv data_env{"XDG_DATA_HOME", (home / ".local/share").string()};
    testing_support::ScopedEnv config_env{"XDG_CONFIG_HOME", (home / ".config").string()};
    settings::Settings s;

    MoveHome() {
        s.library_root = lib.string();
        s.governor.disk_floor_enforced = false;
        EXPECT_TRUE(testing_support::save_program_settings(home, s));
        auto conn = testing_support::fresh_catalog(lib);
        EXPECT_TRUE(conn) << (conn ? "" : conn.error());
        decline::ensure_reason_code_column(*conn);
    }

    std::string text(const std::string& sql) const {
        auto conn = catalog::open_catalog(lib);
        if (!conn) return conn.error();
        auto v = conn->query_text(sql);
        if (!v) return v.error();
        return *v ? **v : std::string("<null>");
    }
    void exec(const std::string& sql) const {
        auto conn = catalog::open_catalog(lib);
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(conn->exec(sql)) << sql;
    }

    // Queues `card` as entry `entry` and scans it; the plan's id, once the scan is done.
    int64_t scan(const testing_support::RunningProgram& program, int entry, const fs::path& card) const {
        exec(fmt::format("INSERT INTO import_queue(id, path) VALUES ({}, '{}')", entry, card.string()));
        const auto [ok, job] = program.call("import_plan_scan", Json{{"entryId", entry}, {"entryKind", "folder"}});
        EXPECT_TRUE(ok) << job.dump();
        if (!ok || !job.is_number_integer()) return 0;
        if (!ended(job.get<int64_t>())) return 0;
        const std::string plan = text(fmt::format(
            "SELECT id FROM dup_plans WHERE kind='import' AND json_extract(source_json,'$.entry_id')={}", entry));
        EXPECT_EQ(text(fmt::format("SELECT phase FROM dup_plans WHERE id={}", plan)), "scoring");
        return std::atoll(plan.c_str());
    }
    // Waits for job `id` to leave "running"; false when it did not within the minute.
    bool ended(int64_t id) const {
        for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(50ms))
            if (text(fmt::format("SELECT state FROM jobs WHERE id={}", id)) != "running") return true;
        ADD_FAILURE() << "job " << id << " still running";
        return false;
    }
    // Presses Go in Move mode and waits for the armed crash point to end the program.
    void go_killed(testing_support::RunningProgram& program, int64_t plan) const {
        const auto [ok, job] = program.call("import_plan_go", Json{{"planId", plan}, {"transferMode", "move"}});
        for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(50ms)) {
            if (ok && job.is_number_integer() &&
                text(fmt::format("SELECT state FROM jobs WHERE id={}", job.get<int64_t>())) != "running") {
                ADD_FAILURE() << "the Go finished without reaching its crash point";
                program.kill();
                return;
            }
            if (!program.call("jobs_recent", Json{{"limit", 1}}, 2s).first) break;
        }
        const auto code = program.wait_end_within(60s);
        ASSERT_TRUE(code) << "the Go never reached its crash point: the program was still running a minute after "
                             "the last look at its job, and was killed\n"
                          << program.errors();
        EXPECT_EQ(*code, -SIGKILL) << program.errors();
    }
};

TEST(GoLaunchKill, AMoveGoKilledAfterTheTrashTookItsDeclinedDuplicatesIsSettledByTheLaunch) {
    MoveHome h;
    // A photo imported by copy, then a card holding an exact copy of it, imported by Move: the
    // copy is declined and sent to the Trash at the checkpoint.
    const fs::path first = h.tmp / "first", card = h.tmp / "card";
    go_fixtures::camera_jpeg(first / "IMG_0001.JPG", 11, "2024:03:07 10:00:00");
    fs::create_directories(card);
    fs::copy_file(first / "IMG_0001.JPG", card / "IMG_0001.JPG");
    const std::string declined = (card / "IMG_0001.JPG").string();
    {
        testing_support::ScopedEnv crash("ORRERIUM_CRASH_AT", "go.declined_sent:1");
        testing_support::RunningProgram program(h.home);
        ASSERT_TRUE(program.started()) << "the program did not start";
        const int64_t kept_plan = h.scan(program, 1, first);
        ASSERT_GT(kept_plan, 0);
        const auto [ok, job] = program.call("import_plan_go", Json{{"planId", kept_plan}, {"transferMode", "copy"}});
        ASSERT_TRUE(ok && job.is_number_integer()) << job.dump();
        ASSERT_TRUE(h.ended(job.get<int64_t>()));
        ASSERT_EQ(h.text("SELECT COUNT(*) FROM photos"), "1");

        const int64_t plan = h.scan(program, 2, card);
        ASSERT_GT(plan, 0);
        ASSERT_NO_FATAL_FAILURE(h.go_killed(program, plan));
    }
    // Killed: the duplicate in the Trash, its row still saying it is left in place.
    EXPECT_FALSE(fs::exists(declined));
    ASSERT_EQ(h.text(fmt::format("SELECT disposition FROM import_declined WHERE source_path='{}'", declined)),
              "left_in_place");

    testing_support::RunningProgram program(h.home);
    ASSERT_TRUE(program.started()) << "the program did not start again";
    EXPECT_EQ(h.text(fmt::format("SELECT disposition FROM import_declined WHERE source_path='{}'", declined)),
              "recycled");
    EXPECT_EQ(h.text(fmt::format("SELECT group_concat(reason, '|') FROM photo_events WHERE kind='recycled' AND "
                                 "from_path='{}' AND photo_id IS NULL AND batch_id=(SELECT run_id FROM "
                                 "import_declined WHERE source_path='{}')",
                                 declined, declined)),
              ledger::reasons::kMoveModeDeclinedRecycled);
    EXPECT_EQ(h.text("SELECT COUNT(*) FROM file_intents"), "0");
    EXPECT_FALSE(fs::exists(declined));
    program.kill();
    EXPECT_TRUE(testing_support::library_is_consistent(h.lib, h.s));
}

TEST(GoLaunchKill, AMoveGoKilledAfterTheTrashTookItsSourcesHasTheirHistoryWrittenByTheLaunch) {
    MoveHome h;
    const fs::path card = h.tmp / "card";
    std::map<std::string, std::string> digests;  // source path -> its bytes' hash
    for (int i = 0; i < 3; ++i) {
        const fs::path p = card / fmt::format("IMG_{:04}.JPG", i);
        go_fixtures::camera_jpeg(p, 40 + i, "2023:11:20 08:30:00");
        digests[p.string()] = digest_of(p);
    }
    {
        testing_support::ScopedEnv crash("ORRERIUM_CRASH_AT", "go.sources_sent:1");
        testing_support::RunningProgram program(h.home);
        ASSERT_TRUE(program.started()) << "the program did not start";
        const int64_t plan = h.scan(program, 1, card);
        ASSERT_GT(plan, 0);
        ASSERT_NO_FATAL_FAILURE(h.go_killed(program, plan));
    }
    // Killed: every source in the Trash, its copy in the library, and no event says it went.
    ASSERT_EQ(h.text("SELECT COUNT(*) FROM photos"), "3");
    for (const auto& [source, digest] : digests) EXPECT_FALSE(fs::exists(source)) << source;
    ASSERT_EQ(h.text("SELECT COUNT(*) FROM photo_events WHERE kind='recycled'"), "0");

    testing_support::RunningProgram program(h.home);
    ASSERT_TRUE(program.started()) << "the program did not start again";
    for (const auto& [source, digest] : digests) {
        SCOPED_TRACE(source);
        EXPECT_FALSE(fs::exists(source));
        // One event under the photo copied from it, in the import's words, and the copy holds
        // the source's bytes.
        EXPECT_EQ(h.text(fmt::format("SELECT group_concat(e.reason, '|') FROM photo_events e JOIN photos p ON "
                                     "p.id=e.photo_id AND p.batch_id=e.batch_id WHERE e.kind='recycled' AND "
                                     "e.from_path='{}' AND p.source_path='{}'",
                                     source, source)),
                  ledger::reasons::kMoveModeSourceRecycled);
        EXPECT_EQ(digest_of(h.lib / h.text(fmt::format("SELECT rel_path FROM photos WHERE source_path='{}'", source))),
                  digest);
    }
    EXPECT_EQ(h.text("SELECT COUNT(*) FROM file_intents"), "0");
    program.kill();
    EXPECT_TRUE(testing_support::library_is_consistent(h.lib, h.s));
}

// The Trash refused the send (one of its sources cannot be moved), the program was killed before
// the checkpoint said what went and what stayed: the launch ends the send as the checkpoint
// would have, so the sources still in their folder are proven again and sent once they can go,
// or stay with one sentence each saying so.
TEST(GoLaunchKill, AMoveGoKilledAfterTheTrashRefusedASourceEndsItsSendAtTheLaunch) {
    for (const bool freed : {true, false}) {
        SCOPED_TRACE(freed ? "the source can go when the program starts again" : "the source still cannot go");
        MoveHome h;
        const fs::path card = h.tmp / "card";
        std::map<std::string, std::string> digests;  // source path -> its bytes' hash
        for (int i = 0; i < 3; ++i) {
            const fs::path p = card / fmt::format("IMG_{:04}.JPG", i);
            go_fixtures::camera_jpeg(p, 60 + i, "2023:11:21 08:30:00");
            digests[p.string()] = digest_of(p);
        }
        const std::string stuck = (card / "IMG_0001.JPG").string();
        {
            auto lock = std::make_unique<file_fixtures::UndeletableFile>(stuck);
            if (!lock->held()) GTEST_SKIP() << "a file cannot be made undeletable here";
            {
                testing_support::ScopedEnv crash("ORRERIUM_CRASH_AT", "go.sources_sent:1");
                testing_support::RunningProgram program(h.home);
                ASSERT_TRUE(program.started()) << "the program did not start";
                const int64_t plan = h.scan(program, 1, card);
                ASSERT_GT(plan, 0);
                ASSERT_NO_FATAL_FAILURE(h.go_killed(program, plan));
            }
            // Killed: the refused source still in its folder, and nothing says why.
            ASSERT_EQ(h.text("SELECT COUNT(*) FROM photos"), "3");
            ASSERT_TRUE(fs::exists(stuck));
            ASSERT_EQ(h.text("SELECT COUNT(*) FROM photo_events WHERE reason LIKE 'Move mode%'"), "0");
            if (freed) lock.reset();

            testing_support::RunningProgram program(h.home);
            ASSERT_TRUE(program.started()) << "the program did not start again";
            EXPECT_EQ(h.text("SELECT COUNT(*) FROM file_intents"), "0");
            program.kill();
        }
        for (const auto& [source, digest] : digests) {
            SCOPED_TRACE(source);
            const std::string said = h.text(fmt::format(
                "SELECT group_concat(e.kind || ': ' || e.reason, '|') FROM photo_events e JOIN photos p ON "
                "p.id=e.photo_id AND p.batch_id=e.batch_id WHERE e.reason LIKE 'Move mode%' AND e.from_path='{}' AND "
                "p.source_path='{}'",
                source, source));
            // The Trash takes a call's files all or none: while one cannot go, the whole send stays.
            if (!freed) {
                EXPECT_TRUE(fs::exists(source));
                EXPECT_EQ(said.rfind("imported: Move mode kept the source file", 0), 0u) << said;
                EXPECT_EQ(said.find('|'), std::string::npos) << said;
            } else {
                EXPECT_FALSE(fs::exists(source));
                EXPECT_EQ(said, fmt::format("recycled: {}", ledger::reasons::kMoveModeSourceRecycled));
            }
            EXPECT_EQ(digest_of(h.lib / h.text(fmt::format("SELECT rel_path FROM photos WHERE source_path='{}'", source))),
                      digest);
        }
        EXPECT_TRUE(testing_support::library_is_consistent(h.lib, h.s));
    }
}

// Killed the moment the checkpoint's Trash call returned, before it counted what went and what
// stayed: the launch ends the send and counts its decisions where the Go's figures are kept, so
// the paused Go shows them at once, and once resumed and finished it still shows every source the
// import sent away or kept, as the disk holds them, not only what its last run decided.
TEST(GoLaunchKill, AMoveGoKilledInItsSendShowsWhatTheLaunchDecidedInItsFigures) {
    struct Case {
        const char* name;
        bool refused;  // one source cannot go, at the kill and at the launch
    };
    for (const Case& c : {Case{"the Trash took the sources before the kill", false},
                          Case{"the Trash refused them and they still cannot go", true}}) {
        SCOPED_TRACE(c.name);
        MoveHome h;
        const fs::path card = h.tmp / "card";
        std::vector<fs::path> sources;
        for (int i = 0; i < 3; ++i) {
            sources.push_back(card / fmt::format("IMG_{:04}.JPG", i));
            go_fixtures::camera_jpeg(sources.back(), 70 + i, "2023:11:22 08:30:00");
        }
        std::unique_ptr<file_fixtures::UndeletableFile> lock;
        if (c.refused) {
            lock = std::make_unique<file_fixtures::UndeletableFile>(sources[1]);
            if (!lock->held()) GTEST_SKIP() << "a file cannot be made undeletable here";
        }
        int64_t plan = 0;
        {
            testing_support::ScopedEnv crash("ORRERIUM_CRASH_AT", "go.sources_sent:1");
            testing_support::RunningProgram program(h.home);
            ASSERT_TRUE(program.started()) << "the program did not start";
            plan = h.scan(program, 1, card);
            ASSERT_GT(plan, 0);
            ASSERT_NO_FATAL_FAILURE(h.go_killed(program, plan));
        }
        const int64_t job = std::atoll(h.text(fmt::format("SELECT job_id FROM dup_plans WHERE id={}", plan)).c_str());
        ASSERT_GT(job, 0);
        const auto figures = [&] {
            const Json p = Json::parse(h.text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", job)), nullptr, false);
            if (!p.is_object()) return std::string("no figures");
            return fmt::format("{} moved, {} kept", p.value("originals_moved", int64_t{-1}),
                               p.value("originals_kept", int64_t{-1}));
        };
        const std::string decided = c.refused ? "0 moved, 3 kept" : "3 moved, 0 kept";

        testing_support::RunningProgram program(h.home);
        ASSERT_TRUE(program.started()) << "the program did not start again";
        EXPECT_EQ(h.text("SELECT COUNT(*) FROM file_intents"), "0");
        EXPECT_EQ(h.text(fmt::format("SELECT state FROM jobs WHERE id={}", job)), "paused");
        EXPECT_EQ(figures(), decided);

        const auto [ok, resumed] = program.call("job_resume", Json{{"id", job}});
        ASSERT_TRUE(ok) << resumed.dump();
        ASSERT_TRUE(h.ended(job));
        EXPECT_EQ(h.text(fmt::format("SELECT state FROM jobs WHERE id={}", job)), "done");
        EXPECT_EQ(figures(), decided);
        for (const auto& source : sources) EXPECT_EQ(fs::exists(source), c.refused) << source;
        program.kill();
        EXPECT_TRUE(testing_support::library_is_consistent(h.lib, h.s));
    }
}

// Killed once the Trash took the sources (before the send's journal said so, or after), and
// before the program starts again the user takes one of them back out of the Trash by hand, into
// its folder: the launch does not send it a second time. It says the file was taken back and
// keeps it beside its copy; the others, still in the Trash, are said to be there.
TEST(GoLaunchKill, ASourceTheUserTookBackFromTheTrashBeforeTheLaunchIsKept) {
    for (const char* point : {"go.sources_taken:1", "go.sources_sent:1"}) {
        SCOPED_TRACE(point);
        MoveHome h;
        const fs::path card = h.tmp / "card";
        std::map<std::string, std::string> digests;  // source path -> its bytes' hash
        for (int i = 0; i < 3; ++i) {
            const fs::path p = card / fmt::format("IMG_{:04}.JPG", i);
            go_fixtures::camera_jpeg(p, 80 + i, "2023:11:22 08:30:00");
            digests[p.string()] = digest_of(p);
        }
        {
            testing_support::ScopedEnv crash("ORRERIUM_CRASH_AT", point);
            testing_support::RunningProgram program(h.home);
            ASSERT_TRUE(program.started()) << "the program did not start";
            const int64_t plan = h.scan(program, 1, card);
            ASSERT_GT(plan, 0);
            ASSERT_NO_FATAL_FAILURE(h.go_killed(program, plan));
        }
        // The user restores IMG_0001.JPG from the Trash, as a file manager does: the file back at
        // its place, its entry gone.
        const fs::path back = card / "IMG_0001.JPG";
        const fs::path trash = h.home / ".local/share/Trash";
        ASSERT_FALSE(fs::exists(back));
        bool restored = false;
        for (const auto& e : fs::directory_iterator(trash / "info")) {
            std::ifstream in(e.path());
            const std::string info((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (info.find("Path=" + back.string() + "\n") == std::string::npos) continue;
            fs::rename(trash / "files" / e.path().stem(), back);
            fs::remove(e.path());
            restored = true;
        }
        ASSERT_TRUE(restored) << "the source is not in this test's Trash";

        testing_support::RunningProgram program(h.home);
        ASSERT_TRUE(program.started()) << "the program did not start again";
        EXPECT_EQ(h.text("SELECT COUNT(*) FROM file_intents"), "0");
        program.kill();
        for (const auto& [source, digest] : digests) {
            SCOPED_TRACE(source);
            const std::string said = h.text(fmt::format(
                "SELECT group_concat(e.kind || ': ' || e.reason, '|') FROM photo_events e JOIN photos p ON "
                "p.id=e.photo_id AND p.batch_id=e.batch_id WHERE e.reason LIKE 'Move mode%' AND e.from_path='{}' AND "
                "p.source_path='{}'",
                source, source));
            if (source == back.string()) {
                EXPECT_TRUE(fs::exists(source));
                EXPECT_EQ(digest_of(source), digest);
                EXPECT_EQ(said, fmt::format("imported: {}", ledger::reasons::kMoveModeSourcePutBack));
            } else {
                EXPECT_FALSE(fs::exists(source));
                EXPECT_EQ(said, fmt::format("recycled: {}", ledger::reasons::kMoveModeSourceRecycled));
            }
            EXPECT_EQ(
                digest_of(h.lib / h.text(fmt::format("SELECT rel_path FROM photos WHERE source_path='{}'", source))),
                digest);
        }
        EXPECT_TRUE(testing_support::library_is_consistent(h.lib, h.s));
    }
}

}  // namespace importplan_go_launch_kill_test
