// Persisted jobs from start to their final row: the gate, the row, the events, crashes,
// pause and resume from the checkpoint, and Stop on running and paused jobs. Bodies are the
// test's own, installed through the job environment; commands go through the dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <memory>

#include "app/dispatcher.h"
#include "app/modules.h"
#include "support/job_fixture.h"
#include "catalog/catalog.h"
#include "importwizard/interrupted.h"
#include "jobs/commands.h"
#include "jobs/params.h"
#include "jobs/store.h"
#include "library/file_acts.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "support/file_fixtures.h"
#include "support/vault_env.h"
#include "settings/settings.h"

namespace jobs_runner_test {

using jobs::JobInputs;
using jobs::JobOutcome;
using core::Json;
using testing_support::Door;
using testing_support::JobLibrary;

using Commands = testing_support::JobCommands;

int64_t checkpoint_of(JobInputs& in) {
    auto st = in.conn.prepare("SELECT checkpoint FROM jobs WHERE id=?1");
    st->bind(1, *jobs::param_int(in.params, "job_id"));
    (void)st->step();
    return st->column_int(0);
}

void save_checkpoint(JobInputs& in, int64_t at) {
    auto st = in.conn.prepare("UPDATE jobs SET checkpoint=?2 WHERE id=?1");
    st->bind(1, *jobs::param_int(in.params, "job_id")).bind(2, at);
    ASSERT_TRUE(st->run());
}

// Ten items from the checkpoint; waits at `door` before item 3 once; honours pause and stop
// between items.
struct CountingBody {
    std::mutex mutex;
    std::vector<int> handled;
    Door door;
    std::atomic<bool> wait_at_three{true};

    JobOutcome operator()(JobInputs& in) {
        in.progress.phase_started("copying");
        for (int i = static_cast<int>(checkpoint_of(in)); i < 10; ++i) {
            if (i == 3 && wait_at_three.exchange(false)) door.wait();
            if (in.pause->load()) {
                save_checkpoint(in, i);
                return JobOutcome::paused(Json{{"phase", "copying"}, {"done", i}});
            }
            if (in.stop->load()) return JobOutcome::cancelled(Json{{"phase", "copying"}, {"done", i}});
            {
                std::lock_guard lock(mutex);
                handled.push_back(i);
            }
            in.progress.report(i + 1, 10, Json{{"phase", "copying"}});
        }
        return JobOutcome::done(Json{{"phase", "done"}, {"done", 10}});
    }
};

jobs::JobBody body_of(CountingBody& b) {
    return [&b](JobInputs& in) { return b(in); };
}

TEST(JobRunner, RunsTheBodyAndRecordsItsOutcomeInTheRowAndTheFinalEvent) {
    JobLibrary lib;
    Json seen_params;
    lib.bodies.set("thumb_regen", [&](JobInputs& in) {
        seen_params = in.params;
        in.progress.report(1, 2, Json{{"z", 1}, {"a", 2}});
        return JobOutcome::failed_with_progress("T", Json{{"phase", "copying"}, {"done", 3}});
    });
    lib.install();

    auto id = jobs::start_thumb_regen(lib.state, std::nullopt, true);
    ASSERT_TRUE(id) << id.error();
    lib.wait_gate_free();

    EXPECT_EQ(lib.job_state(*id), "failed");
    EXPECT_EQ(lib.text("SELECT error FROM jobs"), "T");
    EXPECT_EQ(lib.text("SELECT progress_json FROM jobs"), R"({"done":3,"error":"T","phase":"failed"})");
    // The parameters are stored as the starter built them, without the id the runner adds.
    EXPECT_EQ(lib.text("SELECT params_json FROM jobs"), R"({"only_ghosts":false,"only_missing":true})");
    EXPECT_EQ(seen_params["job_id"], *id);
    EXPECT_NE(lib.text("SELECT finished_at FROM jobs"), "<null>");
    EXPECT_NE(lib.text("SELECT started_at FROM jobs"), "<null>");

    auto finals = lib.finals(*id);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].dump(),
              R"({"job_id":)" + std::to_string(*id) +
                  R"(,"kind":"thumb_regen","state":"failed","done":0,"total":0,"detail":{"done":3,"error":"T","phase":"failed"},"rate":null,"eta_secs":null})");
    auto running = lib.host.payloads("job_progress").front();
    EXPECT_EQ(running["state"], "running");
    EXPECT_EQ(running["detail"].dump(), R"({"a":2,"z":1})");

    // The gate was taken under the kind's name and given back.
    auto gates = lib.host.payloads("gate_status");
    ASSERT_GE(gates.size(), 2u);
    EXPECT_EQ(gates.front()["what"], "Rebuilding thumbnails");
    EXPECT_EQ(gates.back()["held"], false);
}

// A body that fails with the catalog's own message: the row keeps, and the page is shown, the
// program's words for it.
TEST(JobRunner, AFailureInSqlitesWordsIsRecordedAndShownInTheProgramsWords) {
    JobLibrary lib;
    lib.bodies.set("thumb_regen", [&](JobInputs&) {
        return JobOutcome::failed_with_progress("Orrerium could not record the thumbnails: database or disk is full",
                                                Json{{"phase", "copying"}});
    });
    lib.install();
    auto id = jobs::start_thumb_regen(lib.state, std::nullopt, true);
    ASSERT_TRUE(id) << id.error();
    lib.wait_gate_free();
    const std::string shown = "Orrerium could not record the thumbnails: the drive that holds " +
                              (lib.dir / "library").string() +
                              " is full, so the library's catalog could not take the change. Free some space on it, "
                              "then try again";
    EXPECT_EQ(lib.text("SELECT error FROM jobs"), shown);
    auto finals = lib.finals(*id);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0]["detail"]["error"], shown);
}

// The catalog refuses the job's end (its library moved away, or held by another program for
// longer than the wait): once the gate is free the job list and the interrupted work already
// say the job failed and why, whatever the body's own outcome, and the row takes that end as
// soon as the same catalog can be written again.
TEST(JobRunner, AnEndTheCatalogRefusesIsToldAtOnceAndRecordedOnceItCanBe) {
    struct Case {
        const char* name;
        const char* outcome;  // the body's own: "done" or "failed"
        bool move_library_away;
        const char* why;  // in the sentence either way
    };
    const Case cases[] = {
        {"library moved away, body done", "done", true, "is not there any more"},
        {"library moved away, body failed", "failed", true, "is not there any more"},
        {"catalog held by another, body done", "done", false, "could not note its end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobLibrary lib;
        const auto library = lib.dir / "library";
        const auto aside = lib.dir / "library-aside";
        catalog::BusyTimeoutForTests quick(100);
        std::optional<catalog::Connection> holder;
        lib.bodies.set("thumb_regen", [&](JobInputs& in) {
            in.progress.report(3, 10, Json{{"phase", "copying"}});
            if (c.move_library_away) {
                std::filesystem::rename(library, aside);
            } else {
                auto other = catalog::open_catalog(library);
                if (other && other->exec("BEGIN IMMEDIATE")) holder.emplace(std::move(*other));
            }
            if (std::string(c.outcome) == "done") return JobOutcome::done(Json{{"phase", "done"}});
            return JobOutcome::failed("Orrerium could not read the next photo: its file is gone");
        });
        lib.install();

        auto id = jobs::start_job(lib.state, "thumb_regen", Json::object());
        ASSERT_TRUE(id) << id.error();
        lib.wait_gate_free();
        ASSERT_TRUE(c.move_library_away || holder) << "the test could not hold the catalog";

        command::MigrationNotice notice;
        command::CallContext ctx{lib.state, notice, lib.host};
        auto recent = jobs::jobs_recent(ctx, 10);
        ASSERT_TRUE(recent) << recent.error();
        ASSERT_FALSE(recent->empty());
        EXPECT_EQ(recent->front().id, *id);
        EXPECT_EQ(recent->front().state, "failed");
        ASSERT_TRUE(recent->front().error);
        const std::string sentence = *recent->front().error;
        EXPECT_NE(sentence.find(c.why), std::string::npos) << sentence;
        if (std::string(c.outcome) == "failed")
            EXPECT_NE(sentence.find("its file is gone"), std::string::npos) << sentence;
        EXPECT_TRUE(recent->front().finished_at);

        auto interrupted = importwizard::interrupted_work(ctx);
        ASSERT_TRUE(interrupted) << interrupted.error();
        ASSERT_EQ(interrupted->work.size(), 1u);
        EXPECT_EQ(interrupted->work[0].job_id, *id);
        EXPECT_EQ(interrupted->work[0].kind, "job");
        EXPECT_EQ(interrupted->work[0].left, 7);
        EXPECT_EQ(interrupted->work[0].total, 10);
        EXPECT_EQ(interrupted->work[0].error, sentence);

        // The page was told the same end.
        auto finals = lib.finals(*id);
        ASSERT_EQ(finals.size(), 1u);
        EXPECT_EQ(finals[0]["state"], "failed");
        EXPECT_EQ(finals[0]["detail"]["error"], sentence);

        // The catalog can be written again: the next look at the gate records the end in the row.
        if (c.move_library_away) std::filesystem::rename(aside, library);
        holder.reset();
        auto gate = jobs::gate_status_command(ctx);
        ASSERT_TRUE(gate);
        EXPECT_FALSE(gate->held);
        EXPECT_EQ(lib.job_state(*id), "failed");
        EXPECT_EQ(lib.text("SELECT error FROM jobs WHERE id=" + std::to_string(*id)), sentence);
        EXPECT_NE(lib.text("SELECT finished_at FROM jobs WHERE id=" + std::to_string(*id)), "<null>");
        interrupted = importwizard::interrupted_work(ctx);
        ASSERT_TRUE(interrupted) << interrupted.error();
        EXPECT_TRUE(interrupted->work.empty());
    }
}

TEST(JobRunner, AStartWhileAnotherJobRunsIsRefusedAndWritesNoRow) {
    JobLibrary lib;
    CountingBody body;
    lib.bodies.set("thumb_regen", body_of(body));
    lib.install();

    auto first = jobs::start_job(lib.state, "thumb_regen", Json::object());
    ASSERT_TRUE(first) << first.error();
    body.door.wait_for_arrival();
    lib.state.pause_requested->store(false);
    lib.state.stop_requested->store(true);  // whatever the flags say, the refusal is the running one

    auto second = jobs::start_job(lib.state, "rescan", Json{{"threshold", 99}});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Rebuilding thumbnails is running \u2014 pause or finish it on the Import page first.");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM jobs"), 1);
    EXPECT_TRUE(lib.state.stop_requested->load());  // the refused start changed nothing

    lib.state.stop_requested->store(false);
    body.door.open();
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(*first), "done");
    EXPECT_EQ(body.handled.size(), 10u);
}

TEST(JobRunner, ACrashingBodyEndsFailedAndFreesTheGate) {
    struct Case {
        const char* name;
        std::function<void()> crash;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"exception with text", [] { throw std::runtime_error("index out of range"); },
         "the job crashed: index out of range"},
        {"exception without text", [] { throw std::runtime_error(""); }, "the job crashed: unexpected crash"},
        {"something that is no exception", [] { throw 42; }, "the job crashed: unexpected crash"},
    };
    for (const auto& c : cases) {
        JobLibrary lib;
        lib.bodies.set("rescan", [&](JobInputs&) -> JobOutcome {
            c.crash();
            return JobOutcome::done(Json::object());
        });
        lib.install();
        auto id = jobs::start_job(lib.state, "rescan", Json::object());
        ASSERT_TRUE(id) << c.name;
        lib.wait_gate_free();
        EXPECT_EQ(lib.job_state(*id), "failed") << c.name;
        EXPECT_EQ(lib.text("SELECT error FROM jobs"), c.error) << c.name;
        ASSERT_EQ(lib.finals(*id).size(), 1u) << c.name;
        EXPECT_EQ(lib.finals(*id)[0]["detail"]["error"], c.error) << c.name;
        EXPECT_FALSE(jobs::gate_holder()) << c.name;
    }
}

TEST(JobRunner, KindsWithoutABodyInThisBuildFailWithAClearSentence) {
    JobLibrary lib;
    // A table as a build without the export module carries. The program's own table is filled by
    // whichever modules registered their commands in this process, so it cannot stand for that.
    jobs::install_job_environment({std::make_shared<const jobs::KindTable>()});
    auto id = jobs::start_job(lib.state, "export", Json{{"album", 3}});
    ASSERT_TRUE(id);
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(*id), "failed");
    EXPECT_EQ(lib.text("SELECT error FROM jobs"), "This kind of work is not available in this version of Orrerium.");
}

TEST(JobRunner, StartRefusalsChangeNothing) {
    JobLibrary lib;
    // A kind the catalog does not admit: the insert fails and the gate is given back.
    auto unknown = jobs::start_job(lib.state, "defragment", Json::object());
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().find("CHECK constraint failed"), std::string::npos) << unknown.error();
    EXPECT_FALSE(lib.state.work_gate->load());
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM jobs"), 0);

    // The free-space floor of the write-heavy kinds, before the gate.
    auto s = lib.state.settings_copy();
    s.governor.disk_floor_enforced = true;
    s.governor.disk_floor_gb = 4096;
    s.governor.disk_floor_pct = 25;
    lib.state.replace_settings(s);
    auto floor = jobs::start_job(lib.state, "thumb_regen", Json::object());
    ASSERT_FALSE(floor);
    EXPECT_TRUE(floor.error().starts_with("Not enough free space on ")) << floor.error();
    EXPECT_FALSE(lib.state.work_gate->load());

    for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>(""),
                                                   std::optional<std::string>(" \t ")}) {
        s.library_root = none;
        lib.state.replace_settings(s);
        EXPECT_EQ(jobs::start_job(lib.state, "rescan", Json::object()).error(), "no library configured");
        EXPECT_EQ(jobs::resume_job(lib.state, 1).error(), "no library configured");
    }
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM jobs"), 0);
    EXPECT_FALSE(std::filesystem::exists(".orrerium"));  // no catalog made where the tests run
}

TEST(JobRunner, NonObjectParamsReachTheBodyUnchanged) {
    JobLibrary lib;
    Json seen;
    lib.bodies.set("rescan", [&](JobInputs& in) {
        seen = in.params;
        return JobOutcome::done(Json::object());
    });
    lib.install();
    auto id = jobs::start_job(lib.state, "rescan", Json(5));
    ASSERT_TRUE(id);
    lib.wait_gate_free();
    EXPECT_EQ(seen, Json(5));
    EXPECT_EQ(lib.text("SELECT params_json FROM jobs"), "5");
}

// Undo entries: id 1 open of plan 7, 2 restorable of plan 8, 3 restorable without plan,
// 4 open opened by job 1 (the job resumed below), 5 restoring.
void seed_undo(JobLibrary& lib) {
    lib.exec(
        "INSERT INTO undo_journal(id, action, summary, started_at, state, plan_id, source_job_id) VALUES "
        "(1,'dup_plan','',0,'open',7,NULL),(2,'dup_plan','',0,'restorable',8,NULL),"
        "(3,'delete_photo','',0,'restorable',NULL,NULL),(4,'dup_plan','',0,'open',NULL,1),"
        "(5,'delete_photo','',0,'restoring',NULL,NULL)");
}
std::string undo_states(JobLibrary& lib) {
    return lib.text("SELECT group_concat(state, ',') FROM (SELECT state FROM undo_journal ORDER BY id)");
}

TEST(JobRunner, StartsSupersedeTheUndoEntriesTheirWorkMakesUnsafe) {
    struct Case {
        const char* kind;
        Json params;
        std::string states;
    };
    const std::vector<Case> cases = {
        {"rescan", Json::object(), "superseded,superseded,superseded,superseded,restoring"},
        {"export", Json::object(), "open,restorable,restorable,open,restoring"},
        {"dup_plan", Json{{"plan_id", 7}}, "open,superseded,superseded,superseded,restoring"},
        {"dup_plan", Json{{"plan_id", "7"}}, "superseded,superseded,superseded,superseded,restoring"},
    };
    for (const auto& c : cases) {
        JobLibrary lib;
        lib.bodies.set(c.kind, [](JobInputs&) { return JobOutcome::done(Json::object()); });
        lib.bodies.set("dup_plan:survey", [](JobInputs&) { return JobOutcome::done(Json::object()); });
        lib.install();
        seed_undo(lib);
        ASSERT_TRUE(jobs::start_job(lib.state, c.kind, c.params));
        lib.wait_gate_free();
        EXPECT_EQ(undo_states(lib), c.states) << c.kind << c.params.dump();
    }
}

// A start whose job the catalog will not record (a kind its table does not know) starts
// nothing, and so supersedes nothing: the user can still undo what they did last.
TEST(JobRunner, AStartTheCatalogRefusesLeavesTheUndoEntriesOnOffer) {
    JobLibrary lib;
    lib.install();
    seed_undo(lib);
    auto refused = jobs::start_job(lib.state, "no_such_kind", Json::object());
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
    lib.wait_gate_free();
    EXPECT_EQ(undo_states(lib), "open,restorable,restorable,open,restoring");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM jobs"), 0);
}

// The same for a resume: one the catalog will not mark running again (its row refuses the
// change) resumes nothing, and so supersedes nothing.
TEST(JobRunner, AResumeTheCatalogRefusesLeavesTheUndoEntriesOnOffer) {
    JobLibrary lib;
    std::atomic<bool> ran{false};
    lib.bodies.set("rescan", [&](JobInputs&) {
        ran = true;
        return JobOutcome::done(Json::object());
    });
    lib.install();
    seed_undo(lib);
    lib.exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (1,'rescan','paused','{}')");
    lib.exec("CREATE TRIGGER refuse_running BEFORE UPDATE OF state ON jobs WHEN NEW.state='running' "
             "BEGIN SELECT RAISE(ABORT, 'the catalog refuses this change'); END");
    auto refused = jobs::resume_job(lib.state, 1);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("the catalog refuses this change"), std::string::npos) << refused.error();
    lib.wait_gate_free();
    EXPECT_FALSE(lib.state.work_gate->load());
    EXPECT_FALSE(ran);
    EXPECT_EQ(lib.job_state(1), "paused");
    EXPECT_EQ(undo_states(lib), "open,restorable,restorable,open,restoring");
}

TEST(JobControl, PauseThenResumeCarriesOnFromTheCheckpoint) {
    JobLibrary lib;
    Commands cmd(lib);
    CountingBody body;
    lib.bodies.set("thumb_regen", body_of(body));
    lib.install();

    auto id = jobs::start_job(lib.state, "thumb_regen", Json::object());
    ASSERT_TRUE(id);
    body.door.wait_for_arrival();
    ASSERT_TRUE(cmd.call("job_pause"));
    auto status = cmd.call("gate_status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["winding_down"], true);
    body.door.open();
    lib.wait_gate_free();

    EXPECT_EQ(lib.job_state(*id), "paused");
    EXPECT_EQ(lib.number("SELECT checkpoint FROM jobs"), 3);
    EXPECT_EQ(lib.text("SELECT finished_at FROM jobs"), "<null>");
    EXPECT_EQ(lib.text("SELECT error FROM jobs"), "<null>");
    EXPECT_EQ(lib.finals(*id).back()["state"], "paused");
    EXPECT_TRUE(lib.state.pause_requested->load());  // stays raised until the next start

    auto resumed = cmd.call("job_resume", Json{{"id", *id}});
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(*resumed, *id);
    EXPECT_FALSE(lib.state.pause_requested->load());
    lib.wait_gate_free();

    EXPECT_EQ(lib.job_state(*id), "done");
    EXPECT_EQ(body.handled, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM jobs"), 1);  // the same row
    EXPECT_EQ(lib.finals(*id).back()["state"], "done");
}

// The governor's pin as the gate's hooks drive it, from the job thread.
struct Pin {
    std::atomic<bool> pinned{false}, attached{false};
};
Pin pin;

TEST(JobControl, AFullPowerPinSurvivesAPausedRunAndIsUsedUpByTheRunThatFinishes) {
    jobs::install_run_pin_hooks({[] { pin.attached = pin.pinned.load(); },
                                 [] {
                                     if (pin.attached) pin.attached = pin.pinned = false;
                                 },
                                 [] { pin.attached = false; }});
    JobLibrary lib;
    CountingBody body;
    lib.bodies.set("thumb_regen", body_of(body));
    lib.install();
    pin.pinned = true;

    auto id = jobs::start_job(lib.state, "thumb_regen", Json::object());
    ASSERT_TRUE(id);
    body.door.wait_for_arrival();
    EXPECT_TRUE(pin.attached);
    lib.state.pause_requested->store(true);
    body.door.open();
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(*id), "paused");
    EXPECT_TRUE(pin.pinned);
    EXPECT_FALSE(pin.attached);

    ASSERT_TRUE(jobs::resume_job(lib.state, *id));
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(*id), "done");
    // Leaving runs the pin's action just after the gate flag is lowered.
    for (int i = 0; i < 200 && pin.pinned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(pin.pinned);
    jobs::install_run_pin_hooks({});
}

TEST(JobControl, ResumeRefusesWhatCannotBeResumed) {
    JobLibrary lib;
    Commands cmd(lib);
    lib.exec(
        "INSERT INTO jobs(id, kind, state, params_json) VALUES (1,'rescan','done','{}'),"
        "(2,'rescan','cancelled','{}')");
    EXPECT_EQ(cmd.call("job_resume", Json{{"id", 1}}).error(), "job 1 is done, not resumable");
    EXPECT_EQ(cmd.call("job_resume", Json{{"id", 2}}).error(), "job 2 is cancelled, not resumable");
    auto missing = cmd.call("job_resume", Json{{"id", 99}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "job 99 not found: it is not in the library's catalog");
    EXPECT_FALSE(lib.state.work_gate->load());

    // While another job runs normally the resume is refused at once.
    Door door;
    lib.bodies.set("rescan", [&](JobInputs&) {
        door.wait();
        return JobOutcome::done(Json::object());
    });
    lib.install();
    lib.exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (3,'rescan','paused','{}')");
    auto running = jobs::start_job(lib.state, "rescan", Json::object());
    ASSERT_TRUE(running);
    door.wait_for_arrival();
    EXPECT_EQ(cmd.call("job_resume", Json{{"id", 3}}).error(),
              "Rescanning for duplicates is running \u2014 pause or finish it on the Duplicates page first.");
    door.open();
}

// A kill after the run had closed its undo entry, before its row said so, leaves a closed
// entry of a job that resumes: resuming keeps it, or the whole run could no longer be undone.
TEST(JobControl, AFailedJobResumesWithItsErrorClearedAndItsOwnUndoEntriesKept) {
    JobLibrary lib;
    Json seen;
    lib.bodies.set("rescan", [&](JobInputs& in) {
        seen = in.params;
        return JobOutcome::done(Json::object());
    });
    lib.install();
    seed_undo(lib);
    lib.exec("INSERT INTO undo_journal(id, action, summary, started_at, state, source_job_id) VALUES "
             "(6,'library_restructure','',0,'restorable',1),(7,'library_restructure','',0,'restorable',2)");
    lib.exec("INSERT INTO jobs(id, kind, state, params_json, error, checkpoint) VALUES (1,'rescan','failed','not json',"
             "'gave up',41)");
    auto id = jobs::resume_job(lib.state, 1);
    ASSERT_TRUE(id) << id.error();
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(1), "done");
    EXPECT_EQ(lib.text("SELECT error FROM jobs"), "<null>");
    EXPECT_EQ(lib.number("SELECT checkpoint FROM jobs"), 41);
    EXPECT_TRUE(seen.is_null());  // parameters that are not JSON resume as null
    EXPECT_EQ(undo_states(lib), "superseded,superseded,superseded,open,restoring,restorable,superseded");
}

TEST(JobControl, StopWhileRunningRaisesTheFlagAndTheRunnerRecordsCancelled) {
    JobLibrary lib;
    Commands cmd(lib);
    CountingBody body;
    lib.bodies.set("thumb_regen", body_of(body));
    lib.install();
    lib.exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (50,'rescan','paused','{}')");

    auto id = jobs::start_job(lib.state, "thumb_regen", Json::object());
    ASSERT_TRUE(id);
    body.door.wait_for_arrival();
    lib.host.clear();
    ASSERT_TRUE(cmd.call("job_cancel"));
    auto gates = lib.host.payloads("gate_status");
    ASSERT_EQ(gates.size(), 1u);
    EXPECT_EQ(gates[0]["held"], true);
    EXPECT_EQ(gates[0]["winding_down"], true);
    EXPECT_EQ(lib.job_state(50), "paused");  // paused rows are left alone while work runs
    body.door.open();
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(*id), "cancelled");
    EXPECT_NE(lib.text("SELECT finished_at FROM jobs WHERE id=" + std::to_string(*id)), "<null>");
}

TEST(JobControl, StopWithNothingRunningCancelsPausedJobsAndSettlesTheirUndoEntries) {
    JobLibrary lib;
    lib.consistency.opt_out("the test writes undo items without a record of what they removed");
    Commands cmd(lib);
    lib.exec(
        "INSERT INTO jobs(id, kind, state, params_json) VALUES (1,'undo_restore','paused','{}'),"
        "(2,'dup_plan','paused','{}'),(3,'rescan','paused','{}'),(4,'rescan','done','{}');"
        // the restore put back one of two items; the plan's open entry holds an item; the
        // rescan's open entry recorded nothing
        "INSERT INTO undo_journal(id, action, summary, started_at, state, restore_job_id, source_job_id) VALUES "
        "(10,'delete_photo','x',0,'restoring',1,NULL),(11,'dup_plan','',0,'open',NULL,2),"
        "(12,'delete_photo','',0,'open',NULL,3);"
        "INSERT INTO undo_items(journal_id, seq, row_json, restored) VALUES (10,1,'{}',1),(10,2,'{}',0),(11,1,'{}',0);");
    lib.host.clear();
    ASSERT_TRUE(cmd.call("job_cancel"));

    EXPECT_EQ(lib.text("SELECT group_concat(state, ',') FROM (SELECT state FROM jobs ORDER BY id)"),
              "cancelled,cancelled,cancelled,done");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM jobs WHERE state='cancelled' AND finished_at IS NOT NULL"), 3);
    EXPECT_EQ(lib.text("SELECT state FROM undo_journal WHERE id=10"), "partially_restored");
    EXPECT_EQ(lib.text("SELECT state || '/' || summary FROM undo_journal WHERE id=11"),
              "restorable/stopped partway through");
    EXPECT_GT(lib.number("SELECT finished_at FROM undo_journal WHERE id=11"), 0);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_journal WHERE id=12"), 0);

    auto progress = lib.host.payloads("job_progress");
    ASSERT_EQ(progress.size(), 3u);
    for (const auto& p : progress) {
        EXPECT_EQ(p["state"], "cancelled");
        EXPECT_EQ(p["detail"], Json::object());
    }
    auto gates = lib.host.payloads("gate_status");
    ASSERT_EQ(gates.size(), 2u);
    EXPECT_EQ(gates[0]["winding_down"], false);
    EXPECT_FALSE(lib.state.stop_requested->load());

    // A second Stop finds nothing paused: no progress event, the flag lowered again.
    lib.host.clear();
    ASSERT_TRUE(cmd.call("job_cancel"));
    EXPECT_TRUE(lib.host.payloads("job_progress").empty());
    EXPECT_EQ(lib.host.payloads("gate_status").size(), 2u);
}

// A resume reads the row, then waits for the gate while paused work winds down. A Stop that
// cancels the paused job in that moment (it found the gate free, before the resume took it)
// has the last word: the job stays cancelled, the undo entries as the Stop left them, and its
// body never runs.
TEST(JobControl, AResumeOfAJobStoppedWhileItWaitedForTheGateIsRefusedAndRunsNothing) {
    JobLibrary lib;
    CountingBody winding;
    std::atomic<bool> resumed_ran{false};
    lib.bodies.set("thumb_regen", body_of(winding));
    lib.bodies.set("rescan", [&](JobInputs&) {
        resumed_ran = true;
        return JobOutcome::done(Json::object());
    });
    lib.install();
    auto id = jobs::start_job(lib.state, "thumb_regen", Json::object());
    ASSERT_TRUE(id);
    winding.door.wait_for_arrival();
    lib.exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (7,'rescan','paused','{}');"
             "INSERT INTO undo_journal(id, action, summary, started_at, state, source_job_id) VALUES "
             "(20,'delete_photo','x',0,'restorable',NULL),(21,'dup_plan','',0,'open',7)");
    lib.state.pause_requested->store(true);  // the running work now winds down, holding the gate

    auto resume = std::async(std::launch::async, [&] { return jobs::resume_job(lib.state, 7); });
    // The resume has read its row by now and waits for the gate (a resume that had not yet read
    // it would find the job cancelled below and refuse all the same).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        auto conn = lib.catalog();
        const auto cancelled = jobs::cancel_paused_jobs(conn);
        ASSERT_EQ(cancelled.size(), 1u);
        EXPECT_EQ(cancelled[0].id, 7);
    }
    winding.door.open();

    auto answer = resume.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "job 7 is cancelled, not resumable");
    lib.wait_gate_free();
    EXPECT_FALSE(resumed_ran);
    EXPECT_EQ(lib.job_state(7), "cancelled");
    EXPECT_EQ(lib.job_state(*id), "paused");
    // The entry the resume would have superseded is still on offer; the job's own, which
    // recorded nothing, went with the Stop.
    EXPECT_EQ(lib.text("SELECT group_concat(state || '/' || summary, ',') FROM (SELECT * FROM undo_journal ORDER BY id)"),
              "restorable/x");
}

TEST(JobControl, RecentJobsAreNewestFirstWithinTheClampedLimit) {
    JobLibrary lib;
    Commands cmd(lib);
    lib.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<105) "
             "INSERT INTO jobs(kind, state, error) SELECT 'rescan','failed','e' FROM n");
    struct Case {
        Json limit;
        size_t rows;
    };
    for (const auto& c : std::vector<Case>{{0, 1}, {-5, 1}, {1, 1}, {2, 2}, {1000, 100}}) {
        auto r = cmd.call("jobs_recent", Json{{"limit", c.limit}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->size(), c.rows) << c.limit;
    }
    auto one = cmd.call("jobs_recent", Json{{"limit", 1}});
    const auto& row = (*one)[0];
    EXPECT_EQ(row["id"], 105);
    std::vector<std::string> keys;
    for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "state", "params_json", "progress_json", "error",
                                              "added_at", "started_at", "finished_at"}));
    EXPECT_EQ(row["params_json"], "{}");
    EXPECT_TRUE(row["started_at"].is_null());
    EXPECT_FALSE(cmd.call("jobs_recent", Json{{"limit", 2.5}}));
    EXPECT_FALSE(cmd.call("jobs_recent", Json{{"limit", "3"}}));

    auto s = lib.state.settings_copy();
    s.library_root.reset();
    lib.state.replace_settings(s);
    EXPECT_EQ(*cmd.call("jobs_recent", Json{{"limit", 5}}), Json::array());
}

TEST(JobControl, InterruptedWorkListsUnfinishedImportsAndTheCatalogCheck) {
    JobLibrary lib;
    Commands cmd(lib);
    lib.exec(
        "INSERT INTO dup_plans(id, rule, kind) VALUES (7,'r','import'),(8,'r','postprocess'),(9,'r','import');"
        "INSERT INTO dup_plan_files(plan_id, role, dir_id, name, state) VALUES "
        "(7,'original',1,'a','gone'),(7,'original',1,'b','planned'),(7,'original',1,'c','staged'),"
        "(9,'original',1,'a','gone');"
        // Post-import work is counted in photos: two photos with two options each, one of the
        // four rows done, is one photo of two.
        "INSERT INTO dup_plan_files(plan_id, role, dir_id, name, state, action, photo_id) VALUES "
        "(8,'original',1,'a','kept','ocr',1),(8,'original',1,'a','planned','tags',1),"
        "(8,'original',1,'b','planned','ocr',2),(8,'original',1,'b','planned','tags',2);"
        "INSERT INTO jobs(id, kind, state, params_json) VALUES "
        "(1,'import_plan','paused','{\"mode\":\"go\",\"plan_id\":7}'),"
        "(2,'import_plan','paused','{\"mode\":\"scan\",\"plan_id\":7}'),"
        "(3,'postprocess','paused','{\"plan_id\":8}'),"
        "(4,'import_plan','paused','{\"mode\":\"go\",\"plan_id\":9}'),"
        "(5,'import_plan','done','{\"mode\":\"go\",\"plan_id\":7}');"
        "INSERT INTO schema_meta(key, value) VALUES ('interrupted_jobs','[5,3,2,1,4,77]'),"
        "('unclean_check','failed: 2 rows point at missing files');");
    auto r = cmd.call("interrupted_work");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(),
              R"({"work":[{"job_id":3,"kind":"process","left":1,"total":2},{"job_id":1,"kind":"import","left":2,"total":3}],)"
              R"("catalog_check":"failed","check_detail":"2 rows point at missing files"})");

    // The import taken up again by a running job of the same plan drops out.
    lib.exec("INSERT INTO jobs(id, kind, state, params_json) VALUES (6,'import_plan','running','{\"plan_id\":7}');"
             "UPDATE schema_meta SET value='pending' WHERE key='unclean_check'");
    r = cmd.call("interrupted_work");
    EXPECT_EQ(r->dump(),
              R"({"work":[{"job_id":3,"kind":"process","left":1,"total":2}],"catalog_check":"pending","check_detail":null})");

    // One id that is not a whole number makes the whole list unreadable: nothing is offered.
    for (const char* list : {R"([3,"1"])", "[3,1.5]", "[3,null]", "{\"3\":1}"}) {
        lib.exec(std::string("UPDATE schema_meta SET value='") + list + "' WHERE key='interrupted_jobs'");
        r = cmd.call("interrupted_work");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)["work"], Json::array()) << list;
    }
}

TEST(JobWatchdog, GivingUpFailsOnlyAStillRunningRowAndTellsThePage) {
    JobLibrary lib;
    lib.exec("INSERT INTO jobs(id, kind, state) VALUES (1,'rescan','running'),(2,'rescan','done')");
    auto stop = core::make_flag();
    const auto root = lib.dir / "library";
    jobs::give_up_on_job({1, "rescan", root, stop}, 21603);
    jobs::give_up_on_job({2, "rescan", root, stop}, 21603);
    EXPECT_TRUE(stop->load());
    EXPECT_EQ(lib.job_state(1), "failed");
    EXPECT_EQ(lib.text("SELECT error FROM jobs WHERE id=1"), jobs::give_up_message(21603));
    EXPECT_EQ(lib.job_state(2), "done");
    auto finals = lib.finals(1);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0]["detail"]["stalled"], true);
}

}  // namespace

namespace jobs_runner_test {

// A job whose removal could not give a file its name back (the system refused to remove it while
// another file stood at its name, gone again before the job ended) has it back at its name by
// the time the job gives the gate back: the job's end tries again what it left.
TEST(JobRunner, WhatAJobLeftSetAsideIsPutBackBeforeItGivesTheGateBack) {
    testing_support::TempHome home;
    JobLibrary lib;
    const std::filesystem::path file = home.base() / "folder" / "a.jpg";
    file_fixtures::write(file, "the file told to go");
    // Whether the gate was still held as the job's end settled what it left: the file must be
    // back before another act can start, not merely soon after the gate is free. Kept off this
    // stack: an end that ran after the gate was given back might still be running once the test
    // has looked.
    const auto settled_with_gate_held = std::make_shared<std::atomic<int>>(-1);
    const core::SharedFlag gate = lib.state.work_gate;
    jobs::on_every_job_end([settled_with_gate_held, gate] {
        const bool held = gate->load();
        (void)move_intent::settle_left_for_later();
        settled_with_gate_held->store(held ? 1 : 0);
    });
    lib.bodies.set("thumb_regen", [&](JobInputs&) {
        const auto identity = own_file::identity_of(file);
        if (!identity) return JobOutcome::failed("no file");
        {
            const file_acts::AfterOwnFileSetAsideForTests taken(
                [&](const std::filesystem::path&) { file_fixtures::write(file, "a file put at its name"); });
            const file_acts::RemovalRefusedForTests refusing([](const std::filesystem::path&) { return EACCES; });
            if (file_acts::remove_unchanged(file, *identity) != EACCES) return JobOutcome::failed("not refused");
        }
        std::filesystem::remove(file);
        return JobOutcome::done(Json{{"phase", "done"}});
    });
    lib.install();
    auto id = jobs::start_thumb_regen(lib.state, std::nullopt, true);
    ASSERT_TRUE(id) << id.error();
    lib.wait_gate_free();
    jobs::on_every_job_end({});
    EXPECT_EQ(lib.job_state(*id), "done");
    EXPECT_EQ(settled_with_gate_held->load(), 1) << "settled only once the gate was free, or not by the time it was";
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"a.jpg"});
    EXPECT_EQ(file_fixtures::read(file), "the file told to go");
}

}  // namespace jobs_runner_test
