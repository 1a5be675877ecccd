// A straighten run killed with SIGKILL: the test runs its own binary as a child that runs the
// plan and kills itself right after its claim was committed, or right after a file reached
// its bucket but before the batch's outcome was written. The next run moves nothing twice,
// adopts what already arrived, and the undo then puts every file back where it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include "catalog/session.h"
#include "platform/durable.h"
#include "straighten_fixture.h"
#include "support/file_fixtures.h"
#include "support/library_consistency.h"
#include "support/test_child.h"
#include "library/move_intent.h"
#include "vaults/move_checks.h"
#include "undo/restore_rows.h"
#include "undo/status.h"

namespace straighten_kill_test {

namespace fs = std::filesystem;
using core::Json;
using straighten_testing::Archive;
using straighten_testing::read;
using straighten_testing::write;

TEST(StraightenKillChild, RunsThePlan) {
    const char* lib = std::getenv("ORR_ST_CHILD_LIBRARY");
    if (!lib) GTEST_SKIP() << "only run as the kill test's child";
    const int at = std::atoi(std::getenv("ORR_ST_CHILD_AT"));
    const int64_t plan = std::atoll(std::getenv("ORR_ST_CHILD_PLAN"));
    auto conn = catalog::open_catalog(lib);
    ASSERT_TRUE(conn);
    settings::Settings s;
    s.library_root = lib;
    straighten::RunHooks hooks;
    int renamed = 0;
    // at 0: killed once the claim is on disk, before any file is touched.
    hooks.after_claim = [&](const std::vector<straighten::Move>&) {
        if (at == 0) ::kill(::getpid(), SIGKILL);
        return false;
    };
    hooks.rename = [&](const fs::path& from, const fs::path& to) {
        const int code = platform::rename_no_replace_code(from, to);
        if (code == 0 && ++renamed == at) ::kill(::getpid(), SIGKILL);
        return code;
    };
    // A copy across file systems: killed at the named step of its first copy.
    const std::string copy_step = std::getenv("ORR_ST_CHILD_COPY_STEP") ? std::getenv("ORR_ST_CHILD_COPY_STEP") : "";
    hooks.copy_step = [&](const straighten::Move&, std::string_view step) {
        if (step == copy_step) ::kill(::getpid(), SIGKILL);
    };
    // Killed as the finished run ends, between its undo entry's close and its plan's "done".
    if (std::getenv("ORR_ST_CHILD_FINISHING")) straighten::observe_finishing([] { ::kill(::getpid(), SIGKILL); });
    const core::Json params{{"mode", "move"}, {"plan_id", plan}};
    const std::string kind = "archive_straighten";
    auto choice = jobs::choose_body(kind, params);
    ASSERT_TRUE(choice);
    jobs::ProgressReporter reporter{kind, 1, std::make_shared<std::atomic<uint64_t>>(0), jobs::system_clock().now(),
                                    jobs::system_clock()};
    jobs::JobInputs in{*conn, kind, fs::path(lib), s, params, *choice, core::make_flag(), core::make_flag(), reporter};
    straighten::run_straighten(in, hooks);
}

class StraightenKill : public ::testing::Test {
  protected:
    Archive a;

    int64_t plan_of(const fs::path& root) {
        auto out = a.plan(root.string());
        EXPECT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
        const int64_t id = out.progress.value("plan_id", int64_t{0});
        a.approve(id);
        return id;
    }
    void killed_run(int64_t plan, int at, const std::string& copy_step = "", bool finishing = false) {
        std::vector<std::string> env = {"ORR_ST_CHILD_LIBRARY=" + a.library.string(),
                                        "ORR_ST_CHILD_AT=" + std::to_string(at),
                                        "ORR_ST_CHILD_PLAN=" + std::to_string(plan),
                                        "ORR_ST_CHILD_COPY_STEP=" + copy_step};
        if (finishing) env.push_back("ORR_ST_CHILD_FINISHING=1");
        const int status = testing_support::run_test_child("StraightenKillChild.RunsThePlan", env);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not killed: " << status;
    }
    // The launch's one pass of the recorded acts, as the launch runs it.
    move_intent::Recovery launch_settling() {
        straighten::register_settler();
        return move_intent::recover(a.conn, move_intent::launch_roots(a.conn, a.library, a.s), &a.s);
    }
    // Every item of the run's undo entries put back, newest first, as the undo job does.
    void undo_all() {
        auto st = a.conn.prepare("SELECT row_json FROM undo_items ORDER BY journal_id DESC, seq DESC");
        ASSERT_TRUE(st);
        std::vector<std::string> items;
        while (*st->step()) items.push_back(st->column_text(0));
        st = catalog::Statement();
        for (const auto& text : items) {
            auto snap = journal::read_row_json(text);
            ASSERT_TRUE(snap);
            ASSERT_TRUE(std::holds_alternative<journal::RowSnapshot::ArchiveFileRelocated>(snap->value));
            undo::RestoreItem item;
            item.snapshot = *snap;
            item.ready = true;
            auto r = undo::restore_item_rows(item, a.conn, a.library, a.s, nullptr);
            EXPECT_TRUE(r) << (r ? "" : r.error());
        }
    }
};

TEST_F(StraightenKill, KilledAfterItsClaimOrAfterAMoveNothingIsLostOrMovedTwice) {
    for (int at : {0, 2}) {
        SCOPED_TRACE(at);
        const fs::path root = a.dir / fmt::format("archive-{}", at);
        for (int i = 0; i < 4; ++i) write(root / fmt::format("in/p{}.jpg", i), fmt::format("photo {}", i));
        const int64_t plan = plan_of(root);
        killed_run(plan, at);
        EXPECT_EQ(a.number(fmt::format("SELECT COUNT(*) FROM straighten_moves WHERE plan_id={} AND state='moving'", plan)), 4);
        EXPECT_EQ(a.number(fmt::format("SELECT COUNT(*) FROM straighten_plans WHERE id={} AND state='running'", plan)), 1);
        auto out = a.move(plan);
        ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
        EXPECT_EQ(out.progress["adopted"], at);
        EXPECT_EQ(out.progress["moved"], 4 - at);
        EXPECT_EQ(out.progress["failed"], 0);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(read(root / fmt::format("NON-RAW/p{}.jpg", i)), fmt::format("photo {}", i));
        EXPECT_EQ(a.number(fmt::format("SELECT COUNT(*) FROM straighten_moves WHERE plan_id={} AND dest_name<>src_name", plan)), 0);
        undo_all();
        for (int i = 0; i < 4; ++i) EXPECT_EQ(read(root / fmt::format("in/p{}.jpg", i)), fmt::format("photo {}", i));
        EXPECT_FALSE(fs::exists(root / "NON-RAW/p0.jpg"));
        EXPECT_EQ(a.number(fmt::format("SELECT COUNT(*) FROM straighten_moves WHERE plan_id={} AND state='pending'", plan)), 4);
        ASSERT_TRUE(a.conn.exec("DELETE FROM undo_items"));
        ASSERT_TRUE(a.conn.exec(fmt::format("UPDATE straighten_plans SET state='abandoned' WHERE id={}", plan)));
    }
}

// The next launch, before any run, settles a run killed after its claim or after some of its
// files reached their buckets, from a catalog this version left or one an older version left (its
// moves under way told only by their state): the files that arrived are done, the ones that never
// left are handed back untried with their undo items, and the vault is not moved until then. The
// plan's next run then moves only what is left, each file once, and the undo puts every file back.
TEST_F(StraightenKill, TheLaunchSettlesARunKilledAfterItsClaimOrAfterItsFirstMoves) {
    const struct {
        int at;
        bool older;
    } cases[] = {{0, false}, {2, false}, {2, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(fmt::format("killed at {}{}", k.at, k.older ? ", older catalog" : ""));
        const fs::path root = a.dir / fmt::format("launch-at-{}-{}", k.at, k.older);
        for (int i = 0; i < 4; ++i) write(root / fmt::format("in/p{}.jpg", i), fmt::format("photo {}", i));
        const int64_t plan = plan_of(root);
        killed_run(plan, k.at);
        auto reopened = catalog::open_catalog(a.library);
        ASSERT_TRUE(reopened) << reopened.error();
        a.conn = std::move(*reopened);
        EXPECT_EQ(a.number("SELECT COUNT(*) FROM file_intents WHERE kind='straighten_run'"), 1) << "recorded with the claim";
        if (k.older) {
            ASSERT_TRUE(a.conn.exec("DELETE FROM file_intents; UPDATE schema_meta SET value='117' WHERE key='schema_version'"));
            auto upgraded = catalog::open_catalog(a.library);
            ASSERT_TRUE(upgraded) << upgraded.error();
            a.conn = std::move(*upgraded);
            EXPECT_EQ(a.number("SELECT COUNT(*) FROM file_intents WHERE kind='straighten_run'"), 1) << "carried over";
        }
        EXPECT_TRUE(vaults::waiting_acts_refusal(a.library, "Main")) << "the vault is not moved while the run waits";

        const auto settled = launch_settling();
        EXPECT_EQ(settled.stuck, 0) << fmt::format("{}", fmt::join(settled.notes, "; "));
        EXPECT_EQ(a.number("SELECT COUNT(*) FROM file_intents"), 0);
        EXPECT_FALSE(vaults::waiting_acts_refusal(a.library, "Main"));
        EXPECT_EQ(a.number(fmt::format("SELECT COUNT(*) FROM straighten_moves WHERE plan_id={} AND state='done'", plan)), k.at);
        EXPECT_EQ(a.number(fmt::format("SELECT COUNT(*) FROM straighten_moves WHERE plan_id={} AND state='pending'", plan)),
                  4 - k.at);
        EXPECT_EQ(a.number("SELECT COUNT(*) FROM undo_items"), k.at) << "an item for each file that arrived, none for the rest";
        EXPECT_TRUE(testing_support::library_is_consistent(a.library, a.s));

        auto out = a.move(plan);
        ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
        EXPECT_EQ(out.progress["adopted"], 0);
        EXPECT_EQ(out.progress["moved"], 4 - k.at);
        EXPECT_EQ(out.progress["failed"], 0);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(read(root / fmt::format("NON-RAW/p{}.jpg", i)), fmt::format("photo {}", i));
        EXPECT_EQ(a.number("SELECT COUNT(*) FROM file_intents"), 0);
        EXPECT_TRUE(testing_support::library_is_consistent(a.library, a.s));
        undo_all();
        for (int i = 0; i < 4; ++i) EXPECT_EQ(read(root / fmt::format("in/p{}.jpg", i)), fmt::format("photo {}", i));
        EXPECT_FALSE(fs::exists(root / "NON-RAW/p0.jpg"));
        ASSERT_TRUE(a.conn.exec("DELETE FROM undo_items"));
        ASSERT_TRUE(a.conn.exec(fmt::format("UPDATE straighten_plans SET state='abandoned' WHERE id={}", plan)));
    }
}

// The first file of `folder` by name.
fs::path first_in(const fs::path& folder) {
    std::set<fs::path> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path());
    return names.empty() ? fs::path() : *names.begin();
}

// A run killed where the next launch cannot tell a move by what stands on disk: its file both
// where it was and in its bucket (a copy to another drive placed beside its source, or a copy of
// a moved file put back at its old place by the user), or in neither (a moved file deleted from
// its bucket). The launch settles what it can and keeps the record of the rest, says so, and the
// vault is not moved, launch after launch, until the plan's next run writes their outcome.
TEST_F(StraightenKill, AMoveTheLaunchCannotTellKeepsTheRecordAndTheVaultUntilThePlansNextRun) {
    file_fixtures::OtherVolumeDir other(a.dir.path());
    const struct {
        const char* name;
        int at;                // renames before the kill (0: once the claim is on disk)
        const char* copy_step; // a copy to another drive killed at this step instead
        // What the user does after the kill, with the plan's folder.
        std::function<void(const fs::path& root)> then;
        int adopted, failed, lost;
    } cases[] = {
        {"a source copied to its bucket after the claim", 0, "",
         [](const fs::path& root) { write(root / "NON-RAW/p1.jpg", "photo 1"); }, 0, 1, 0},
        {"a moved file's copy put back where it was", 2, "",
         [](const fs::path& root) {
             const fs::path moved = first_in(root / "NON-RAW");
             write(root / "in" / moved.filename(), read(moved));
         },
         0, 1, 0},
        {"a moved file deleted from its bucket", 2, "", [](const fs::path& root) { fs::remove(first_in(root / "NON-RAW")); },
         0, 0, 1},
        {"a copy to another drive placed beside its source", -1, "placed", [](const fs::path&) {}, 1, 0, 0},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ++n;
        const bool across = *k.copy_step != 0;
        if (across && other.path().empty()) continue;  // /dev/shm is not a second file system here
        const fs::path root = a.dir / fmt::format("waits-{}", n);
        fs::create_directories(root);
        if (across) {
            fs::create_directories(other / k.copy_step / "NON-RAW");
            fs::create_directory_symlink(other / k.copy_step / "NON-RAW", root / "NON-RAW");
        }
        for (int i = 0; i < 4; ++i) write(root / fmt::format("in/p{}.jpg", i), fmt::format("photo {}", i));
        const int64_t plan = plan_of(root);
        killed_run(plan, k.at, k.copy_step);
        k.then(root);
        auto reopened = catalog::open_catalog(a.library);
        ASSERT_TRUE(reopened) << reopened.error();
        a.conn = std::move(*reopened);

        for (int launch = 0; launch < 2; ++launch) {
            SCOPED_TRACE(fmt::format("launch {}", launch + 1));
            const auto settled = launch_settling();
            const std::string said = fmt::format("{}", fmt::join(settled.notes, "; "));
            EXPECT_EQ(settled.stuck, 0) << said;
            EXPECT_EQ(settled.completed, 0) << said;
            EXPECT_NE(said.find("1 wait for the plan's next run"), std::string::npos) << said;
            ASSERT_EQ(settled.told.size(), 1u) << said;
            EXPECT_NE(settled.told[0].find("1 of its files stands both where it was and in its bucket, or in neither"),
                      std::string::npos)
                << settled.told[0];
            EXPECT_EQ(a.number(fmt::format("SELECT COUNT(*) FROM file_intents WHERE kind='straighten_run' AND "
                                           "json_extract(payload,'$.plan')={} AND state='begun'",
                                           plan)),
                      1);
            const auto refused = vaults::waiting_acts_refusal(a.library, "Main");
            ASSERT_TRUE(refused) << "the vault moved while a move waits for the plan's next run";
            EXPECT_NE(refused->find("1 straightening whose files wait for its plan to be resumed"), std::string::npos)
                << *refused;
            EXPECT_NE(refused->find("resume that straightening"), std::string::npos) << *refused;
            // Recorded, told and waiting for the user to resume it: no fault of the library's.
            EXPECT_TRUE(testing_support::library_is_consistent(a.library, a.s)) << "while the move waits";
            if (launch == 1) break;
            // The plan's next run claims the waiting move again and is cut short at once: its
            // record is that of a run under way again, which the settling of the vault takes up.
            straighten::RunHooks claim_only;
            claim_only.after_claim = [](const std::vector<straighten::Move>&) { return true; };
            (void)a.move(plan, claim_only);
            EXPECT_EQ(a.number("SELECT COUNT(*) FROM file_intents WHERE kind='straighten_run' AND "
                               "json_extract(payload,'$.waiting_for_run') IS NULL"),
                      1);
            const auto again = vaults::waiting_acts_refusal(a.library, "Main");
            ASSERT_TRUE(again);
            EXPECT_NE(again->find("Orrerium finishes it when it opens the vault"), std::string::npos) << *again;
        }

        auto out = a.move(plan);
        ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
        EXPECT_EQ(out.progress["adopted"], k.adopted);
        EXPECT_EQ(out.progress["failed"], k.failed);
        EXPECT_EQ(out.progress["lost"], k.lost);
        EXPECT_EQ(a.number("SELECT COUNT(*) FROM file_intents"), 0) << "the plan's run settled what waited";
        EXPECT_FALSE(vaults::waiting_acts_refusal(a.library, "Main"));
        EXPECT_TRUE(testing_support::library_is_consistent(a.library, a.s));
        ASSERT_TRUE(a.conn.exec("DELETE FROM undo_items"));
        ASSERT_TRUE(a.conn.exec(fmt::format("UPDATE straighten_plans SET state='abandoned' WHERE id={}", plan)));
    }
}

// Killed as a run that moved every file ends, between closing its undo entry and marking its
// plan done, while the job's row says it runs. The next launch pauses the job; resumed, it
// finishes (a plan already done would refuse it, and its entry would stay open under a failed
// job, never on offer), and the undo on offer then puts every file back.
TEST_F(StraightenKill, KilledAsAFinishedRunEndsItsUndoIsStillOnOffer) {
    const fs::path root = a.dir / "archive-finishing";
    for (int i = 0; i < 3; ++i) write(root / fmt::format("in/p{}.jpg", i), fmt::format("photo {}", i));
    const int64_t plan = plan_of(root);
    ASSERT_TRUE(a.conn.exec(fmt::format(
        "INSERT INTO jobs(id, kind, state, params_json) VALUES (7, 'archive_straighten', 'running', "
        "'{{\"mode\":\"move\",\"plan_id\":{}}}')",
        plan)));
    killed_run(plan, -1, "", true);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read(root / fmt::format("NON-RAW/p{}.jpg", i)), fmt::format("photo {}", i));

    auto reopened = catalog::open_catalog(a.library);
    ASSERT_TRUE(reopened) << reopened.error();
    a.conn = std::move(*reopened);
    catalog::pause_interrupted_work(a.conn);
    EXPECT_EQ(a.text("SELECT state FROM jobs WHERE id=7"), "paused");

    ASSERT_TRUE(a.conn.exec("UPDATE jobs SET state='running' WHERE id=7"));
    auto out = a.move(plan);
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
    ASSERT_TRUE(a.conn.exec("UPDATE jobs SET state='done' WHERE id=7"));
    EXPECT_EQ(a.text(fmt::format("SELECT state FROM straighten_plans WHERE id={}", plan)), "done");

    auto offered = undo::undo_status_of(a.conn, false);
    ASSERT_TRUE(offered) << offered.error();
    ASSERT_TRUE(*offered) << "no undo on offer after the resumed run";
    EXPECT_EQ(a.text(fmt::format("SELECT action FROM undo_journal WHERE id={}", (*offered)->journal_id)),
              "archive_straighten");
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM undo_journal WHERE state='open'"), 0);
    EXPECT_TRUE(testing_support::library_is_consistent(a.library, a.s));
    undo_all();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read(root / fmt::format("in/p{}.jpg", i)), fmt::format("photo {}", i));
    EXPECT_FALSE(fs::exists(root / "NON-RAW/p0.jpg"));
    // The undo job marks what it put back; the helper above only puts it back.
    ASSERT_TRUE(a.conn.exec(fmt::format("UPDATE undo_items SET restored=1 WHERE journal_id={}", (*offered)->journal_id)));
    EXPECT_TRUE(testing_support::library_is_consistent(a.library, a.s));
}

// Killed once its claim is on disk; the user then copies one source to where the plan would
// put it. The next run moves the rest and adopts nothing: the copy at the destination is the
// user's, not the run's, so the source and the copy both stay and the move fails saying so;
// the undo then puts back only what the run moved and never touches the user's copy.
TEST_F(StraightenKill, AFileTheUserPutAtADestinationAfterAKillIsNeverAdopted) {
    const fs::path root = a.dir / "archive-users";
    for (int i = 0; i < 3; ++i) write(root / fmt::format("in/p{}.jpg", i), fmt::format("photo {}", i));
    const int64_t plan = plan_of(root);
    killed_run(plan, 0);
    fs::create_directories(root / "NON-RAW");
    fs::copy_file(root / "in/p1.jpg", root / "NON-RAW/p1.jpg");
    auto out = a.move(plan);
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
    EXPECT_EQ(out.progress["adopted"], 0);
    EXPECT_EQ(out.progress["moved"], 2);
    EXPECT_EQ(out.progress["failed"], 1);
    EXPECT_EQ(a.text(fmt::format("SELECT error FROM straighten_moves WHERE plan_id={} AND src_name='p1.jpg'", plan)),
              (root / "NON-RAW/p1.jpg").string() +
                  " already exists, and Orrerium did not put it there \u2014 it kept both files as they are and moved "
                  "nothing");
    EXPECT_EQ(read(root / "in/p1.jpg"), "photo 1");
    EXPECT_EQ(read(root / "NON-RAW/p1.jpg"), "photo 1");
    EXPECT_TRUE(testing_support::library_is_consistent(a.library, a.s));
    undo_all();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read(root / fmt::format("in/p{}.jpg", i)), fmt::format("photo {}", i));
    EXPECT_EQ(read(root / "NON-RAW/p1.jpg"), "photo 1");
    EXPECT_FALSE(fs::exists(root / "NON-RAW/p0.jpg"));
}

// A copy to another file system killed once proven and recorded under its staging name, or
// once placed with its source not yet removed. The next run removes the first (its own by the
// recorded name) and copies again, or proves the second equal to the source and adopts it;
// the user's files in the bucket, whatever their names, stay as they were.
TEST_F(StraightenKill, ACopyAcrossFileSystemsKilledIsMadeAgainOrAdoptedAndNothingOfTheUsersIsTouched) {
    file_fixtures::OtherVolumeDir other(a.dir.path());
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    const struct {
        const char* step;
        int adopted;
    } cases[] = {{"recorded", 0}, {"placed", 1}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.step);
        const fs::path root = a.dir / fmt::format("archive-{}", k.step);
        const fs::path bucket = other / k.step / "NON-RAW";
        fs::create_directories(bucket);
        fs::create_directories(root);
        fs::create_directory_symlink(bucket, root / "NON-RAW");
        write(root / "in/a.jpg", std::string(200'000, 'a'));
        write(root / "in/b.jpg", std::string(200'000, 'b'));
        const int64_t plan = plan_of(root);
        // Names a run once staged under, or that look like a run's staging name.
        const std::map<std::string, std::string> users = {
            {fmt::format(".{}-1.qzstraighten", plan), "the user's own"},
            {fmt::format(".{}-2.qzstraighten", plan), "the user's own too"},
            {".qz-own-" + std::string(32, '0') + "-a.jpg", "a look-alike"},
        };
        for (const auto& [name, bytes] : users) write(bucket / name, bytes);
        killed_run(plan, -1, k.step);
        auto out = a.move(plan);
        ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
        EXPECT_EQ(out.progress["adopted"], k.adopted);
        EXPECT_EQ(out.progress["moved"], 2 - k.adopted);
        EXPECT_EQ(out.progress["failed"], 0);
        EXPECT_EQ(read(bucket / "a.jpg"), std::string(200'000, 'a'));
        EXPECT_EQ(read(bucket / "b.jpg"), std::string(200'000, 'b'));
        EXPECT_FALSE(fs::exists(root / "in/a.jpg"));
        std::map<std::string, std::string> left;
        for (const auto& e : fs::directory_iterator(bucket))
            if (e.path().filename() != "a.jpg" && e.path().filename() != "b.jpg")
                left[e.path().filename().string()] = read(e.path());
        EXPECT_EQ(left, users);
    }
}

// The next launch, before any run: a copy to another drive killed under its staging name
// leaves nothing of the run's in the user's bucket, even when the plan is never resumed; a copy
// killed once placed stays for the run to adopt, its record kept until then; the user's files,
// whatever their names, stay.
TEST_F(StraightenKill, TheLaunchRemovesOnlyTheStagingFileACopyKilledLeft) {
    file_fixtures::OtherVolumeDir other(a.dir.path());
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    const struct {
        const char* step;
        std::size_t removed;  // lines the launch writes
        bool placed_stays;
    } cases[] = {{"recorded", 1, false}, {"placed", 0, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.step);
        const fs::path root = a.dir / fmt::format("launch-{}", k.step);
        const fs::path bucket = other / fmt::format("launch-{}", k.step) / "NON-RAW";
        fs::create_directories(bucket);
        fs::create_directories(root);
        fs::create_directory_symlink(bucket, root / "NON-RAW");
        const std::string bytes(150'000, 'a');
        write(root / "in/a.jpg", bytes);
        const int64_t plan = plan_of(root);
        const std::map<std::string, std::string> users = {
            {".qz-own-" + std::string(32, '0') + "-a.jpg", "a look-alike of a staging file"},
            {"b.jpg", "the user's own"},
        };
        for (const auto& [name, text] : users) write(bucket / name, text);
        killed_run(plan, -1, k.step);
        auto reopened = catalog::open_catalog(a.library);
        ASSERT_TRUE(reopened) << reopened.error();
        a.conn = std::move(*reopened);

        const auto settled = launch_settling();
        const std::string said = fmt::format("{}", fmt::join(settled.notes, "; "));
        EXPECT_EQ(settled.stuck, 0) << said;
        EXPECT_EQ(said.find("left by a straighten copy that was cut short") != std::string::npos, k.removed == 1) << said;
        EXPECT_EQ(a.number("SELECT COUNT(*) FROM file_intents"), k.placed_stays ? 1 : 0)
            << "the run cut short is settled, but for a copy placed beside its source, which waits for the plan's run";
        std::map<std::string, std::string> left;
        for (const auto& e : fs::directory_iterator(bucket)) left[e.path().filename().string()] = read(e.path());
        auto expected = users;
        if (k.placed_stays) expected["a.jpg"] = bytes;
        EXPECT_EQ(left, expected);
        EXPECT_EQ(read(root / "in/a.jpg"), bytes);
        // A second launch finds nothing more to do.
        const auto again = launch_settling();
        EXPECT_EQ(again.completed + again.stuck, 0) << fmt::format("{}", fmt::join(again.notes, "; "));

        // The plan resumed later still moves its file once, or adopts the placed copy.
        auto out = a.move(plan);
        ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
        EXPECT_EQ(out.progress["adopted"], k.placed_stays ? 1 : 0);
        EXPECT_EQ(out.progress["moved"], k.placed_stays ? 0 : 1);
        EXPECT_EQ(read(bucket / "a.jpg"), bytes);
        EXPECT_FALSE(fs::exists(root / "in/a.jpg"));
        EXPECT_EQ(read(bucket / "b.jpg"), "the user's own");
        EXPECT_EQ(a.number("SELECT COUNT(*) FROM file_intents"), 0);
        EXPECT_TRUE(testing_support::library_is_consistent(a.library, a.s));
    }
}

}  // namespace straighten_kill_test
