// The cleanup plan's three commands through the dispatcher, as the cleanup wizard calls them:
// the arguments refused, the step each plan phase allows, the survey started, resumed or
// begun afresh after a stopped survey, the metadata steps run on a real group, and the status
// and review of the open plan.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/meta_fixtures.h"
#include "cleanup/wizard.h"
#include "jobs/executor.h"
#include "support/job_fixture.h"
#include "settings/settings.h"
#include "support/temp_dir.h"

namespace cleanup_wizard_test {

namespace fs = std::filesystem;
using core::Json;

// The same refusal is expected when the table holds no plan at all and when its plan is done or
// abandoned.
constexpr const char* kNoPlan = "there is no duplicate-cleanup plan open yet — run \"Find every copy\" first";

// The commands object refers to lib and root is built from lib.dir, so lib has to stay the first
// member.
struct Wizard {
    testing_support::JobLibrary lib;
    testing_support::JobCommands commands{lib};
    fs::path root = lib.dir / "library";

    Wizard() {
        // The program's own job table is set before install, so the steps started here do their
        // real work on the test library.
        lib.bodies = jobs::program_kind_table();
        lib.install();
    }
    // A refusal is recorded as a failure and answered with a null Json, so the calling test goes
    // on with its other checks.
    Json ok(const std::string& name, Json args = Json::object()) {
        auto a = commands.call(name, std::move(args));
        EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error());
        return a ? *a : Json();
    }
    // Answers the refusal text for comparison, or an empty string after a recorded failure when
    // the command went through.
    std::string refused(const std::string& name, Json args = Json::object()) {
        auto a = commands.call(name, std::move(args));
        EXPECT_FALSE(a) << name << " answered " << (a ? a->dump() : "");
        return a ? std::string() : a.error();
    }
    // Starts a step, waits for its job to end and answers the job's id.
    int64_t run(int step, Json extra = Json::object()) {
        Json args = Json{{"phase", step}};
        // The extra arguments are merged over the step, so a "phase" among them would replace the
        // one given.
        args.update(extra);
        const Json id = ok("dup_plan_run_phase", args);
        // The step runs as a job in the background. Waiting for the gate lets the caller read the
        // catalog straight afterwards without racing the job.
        lib.wait_gate_free();
        // An answer that is not an integer becomes -1, so later lookups by that id find no job.
        return id.is_number_integer() ? id.get<int64_t>() : -1;
    }
    // The job argument is placed into the SQL as it stands, so "NULL" gives a plan without a job
    // and "5" links it to job 5.
    void plan(int64_t id, const std::string& phase, const std::string& job = "NULL") {
        lib.exec(fmt::format("INSERT INTO dup_plans(id, kind, rule, phase, job_id) VALUES ({}, 'cleanup', 'smart', '{}', {})",
                             id, phase, job));
    }
    // The doubled braces are format escapes. The stored parameters are those the command itself
    // writes for step 1 when no likeness is given.
    void job(int64_t id, const std::string& state) {
        lib.exec(fmt::format("INSERT INTO jobs(id, kind, state, params_json) VALUES ({}, 'dup_plan', '{}', "
                             "'{{\"permanent\":false,\"rule\":\"smart\"}}')",
                             id, state));
    }
    // A group of two library photos on disk.
    void group(int64_t id) {
        lib.exec(fmt::format("INSERT INTO dup_groups(id, kind, threshold) VALUES ({}, 'exact', 100)", id));
        for (int64_t k : {0, 1}) {
            const std::string rel = fmt::format("2024/05/g{}_{}.jpg", id, k);
            lib.exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) "
                                 "VALUES ({0}, '{1:064x}', 10, '2024-05-01', 2024, 5, '{2}', 'x')",
                                 id * 10 + k, id, rel));
            lib.exec(fmt::format("INSERT INTO dup_members(group_id, photo_id, bytes, width, height, format) VALUES "
                                 "({}, {}, {}, 40, 30, 'jpg')",
                                 id, id * 10 + k, 5 + k));
            // Both files of a group hold the same text and different groups hold different text,
            // so the two copies are truly identical on disk. The length of that text is what the
            // review test later expects as the size of a file.
            testing_support::touch(root / rel, "photo of group " + std::to_string(id));
        }
    }
};

TEST(CleanupPlanCommands, BadArgumentsAreRefusedBeforeAnythingHappens) {
    Wizard w;
    const std::string phase_refusal = "invalid args `phase` for command `dup_plan_run_phase`: ";
    const std::string likeness_refusal = "invalid args `minLikeness` for command `dup_plan_run_phase`: ";
    // Two checks follow each other. A phase or likeness that is not a whole number from 0 to 255
    // is refused as an invalid argument, naming the argument. A phase that fits, such as 0, 8 or
    // 255, is then refused for lying outside 1 to 7. Steps 2 and 7 pass both and fail for want of
    // an open plan.
    const std::pair<Json, std::string> cases[] = {
        {Json::object(), phase_refusal},
        {Json::array(), phase_refusal},
        {Json{{"phase", -1}}, phase_refusal},
        {Json{{"phase", 256}}, phase_refusal},
        {Json{{"phase", "1"}}, phase_refusal},
        {Json{{"phase", 1.5}}, phase_refusal},
        {Json{{"phase", nullptr}}, phase_refusal},
        {Json{{"phase", true}}, phase_refusal},
        {Json{{"phase", 1}, {"minLikeness", "97"}}, likeness_refusal},
        {Json{{"phase", 1}, {"minLikeness", -1}}, likeness_refusal},
        {Json{{"phase", 1}, {"minLikeness", 256}}, likeness_refusal},
        {Json{{"phase", 0}}, "dup_plan_run_phase: 0 is not a phase this build starts (1-7)"},
        {Json{{"phase", 8}}, "dup_plan_run_phase: 8 is not a phase this build starts (1-7)"},
        {Json{{"phase", 255}, {"minLikeness", 97}}, "dup_plan_run_phase: 255 is not a phase this build starts (1-7)"},
        {Json{{"phase", 2}}, kNoPlan},
        {Json{{"phase", 7}}, kNoPlan},
    };
    for (const auto& [args, refusal] : cases) {
        const std::string got = w.refused("dup_plan_run_phase", args);
        // Just the start is compared, because an invalid-argument message goes on with details
        // after the colon.
        EXPECT_TRUE(got.starts_with(refusal)) << args.dump() << ": " << got;
    }
    // One library serves all the cases, so these zeros cover each refusal above, including those
    // that got as far as looking for a plan.
    EXPECT_EQ(w.lib.number("SELECT COUNT(*) FROM jobs"), 0);
    EXPECT_EQ(w.lib.number("SELECT COUNT(*) FROM dup_plans"), 0);
    // The read-only commands take no arguments and ignore any they are given.
    EXPECT_EQ(w.ok("dup_plan_review", Json{{"planId", "1; DROP TABLE dup_plans"}}), (Json{{"plan_id", nullptr}}));
    // An array in place of an object is accepted here, although the same value was refused for the
    // command that starts a step.
    EXPECT_EQ(w.ok("dup_plan_status", Json::array())["plan_id"], nullptr);
}

TEST(CleanupPlanCommands, EachStepStartsOnlyFromItsPhase) {
    struct Case {
        const char* phase;
        int step;
        std::string refusal;  // empty: a job is started with this mode
        const char* mode;
        const char* after = nullptr;  // the plan's phase once the started job ended; null: unchanged
    };
    // The first three ask for a step whose phase has not been reached. Step 1 is refused once the
    // survey is over, even for a stale plan, while done and abandoned plans count as not open.
    // Step 5 starts from ready and from executing alike, so an execution that broke off can be
    // taken up again.
    const Case cases[] = {
        {"scoring", 3, "this plan is at phase \"scoring\", not ready for \"Move that information into the copies you keep\" yet", ""},
        {"sweeping", 5, "this plan is at phase \"sweeping\", not ready for \"Move the extra copies to the Trash\" yet", ""},
        {"planning", 7, "this plan is at phase \"planning\", not ready for \"Check everything and finish\" yet", ""},
        {"scoring", 1, "\"Find every copy\" already finished for this plan (now at phase \"scoring\") — running it again "
                       "would start a second, separate plan instead of continuing this one", ""},
        {"stale", 1, "\"Find every copy\" already finished for this plan (now at phase \"stale\") — running it again "
                     "would start a second, separate plan instead of continuing this one", ""},
        {"done", 2, kNoPlan, ""},
        {"abandoned", 4, kNoPlan, ""},
        {"scoring", 2, "", "meta_check", "merging"},
        {"merging", 3, "", "meta_merge", "planning"},
        {"planning", 4, "", "plan_adjudicate", "ready"},
        {"ready", 5, "", "plan_execute", "sweeping"},
        {"executing", 5, "", "plan_execute", "sweeping"},
        {"sweeping", 6, "", "plan_sweep", "verifying"},
        {"verifying", 7, "", "plan_verify", "done"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("step {} at {}", c.step, c.phase));
        Wizard w;
        w.plan(3, c.phase);
        if (!c.refusal.empty()) {
            EXPECT_EQ(w.refused("dup_plan_run_phase", Json{{"phase", c.step}, {"minLikeness", 99}}), c.refusal);
            EXPECT_EQ(w.lib.number("SELECT COUNT(*) FROM jobs"), 0);
        } else {
            // The likeness is sent along on purpose: it matters to the survey alone, and the
            // parameters stored for later steps hold no more than the mode and the plan id.
            const int64_t id = w.run(c.step, Json{{"minLikeness", 99}});
            EXPECT_EQ(w.lib.text("SELECT params_json FROM jobs WHERE id=" + std::to_string(id)),
                      fmt::format(R"({{"mode":"{}","plan_id":3}})", c.mode));
            // Every step runs to the end of a plan without rows and moves it on.
            EXPECT_EQ(w.lib.text("SELECT state || '|' || COALESCE(error,'') FROM jobs WHERE id=" + std::to_string(id)),
                      "done|");
        }
        // After a refusal the phase must be the one the plan was inserted with. After a run it
        // must be the next one, so each row also checks the hand-over to the following step.
        EXPECT_EQ(w.lib.text("SELECT phase FROM dup_plans WHERE id=3"), c.after ? c.after : c.phase);
    }
}

TEST(CleanupPlanCommands, TheLikenessFloorIsKeptWithin95And100) {
    // Here 250 is accepted and lowered to 100, whereas 256 is refused outright as an argument in
    // the earlier test. Null leaves the key out altogether, just like not giving the argument.
    const std::pair<Json, std::string> cases[] = {
        {0, R"({"min_likeness":95,"permanent":false,"rule":"smart"})"},
        {250, R"({"min_likeness":100,"permanent":false,"rule":"smart"})"},
        {97, R"({"min_likeness":97,"permanent":false,"rule":"smart"})"},
        {nullptr, R"({"permanent":false,"rule":"smart"})"},
    };
    for (const auto& [given, stored] : cases) {
        SCOPED_TRACE(given.dump());
        // A fresh library is needed for each value, because the finished survey leaves a plan at
        // scoring and a second step 1 would be refused.
        Wizard w;
        const int64_t id = w.run(1, Json{{"minLikeness", given}});
        EXPECT_EQ(w.lib.text("SELECT params_json FROM jobs WHERE id=" + std::to_string(id)), stored);
    }
    Wizard w;
    const int64_t id = w.run(1);
    EXPECT_EQ(w.lib.text("SELECT params_json FROM jobs WHERE id=" + std::to_string(id)),
              R"({"permanent":false,"rule":"smart"})");
}

TEST(CleanupPlanCommands, FindEveryCopyMakesThePlanAndTheWizardCanReadIt) {
    Wizard w;
    w.group(1);
    w.group(2);
    const int64_t job = w.run(1, Json{{"minLikeness", 97}});
    EXPECT_EQ(w.lib.job_state(job), "done");
    EXPECT_EQ(w.lib.text("SELECT id || '|' || phase || '|' || job_id || '|' || rule || '|' || permanent FROM dup_plans"),
              fmt::format("1|scoring|{}|smart|0", job));
    // Two groups of two photos give one row per photo.
    EXPECT_EQ(w.lib.number("SELECT COUNT(*) FROM dup_plan_files WHERE plan_id=1"), 4);

    const Json status = w.ok("dup_plan_status");
    EXPECT_EQ(status["plan_id"], 1);
    EXPECT_EQ(status["job_id"], job);
    EXPECT_EQ(status["phase"], "scoring");
    EXPECT_EQ(status["phases_done"], 1);
    EXPECT_EQ(status["job_state"], "done");
    EXPECT_EQ(status["last_progress"]["groups_surveyed"], 2);
    EXPECT_EQ(status["last_refusal"], nullptr);
    // The floor is stored in the plan's notes as well as in the job's parameters, which is what
    // lets a resumed survey keep to it.
    EXPECT_EQ(status["notes"]["scope"], (Json{{"min_likeness", 97}}));
    EXPECT_EQ(status["notes"]["survey"]["rows_committed"], 4);
    EXPECT_EQ(status["eta"].dump(), R"({"seconds":null,"files_left":0,"bytes_left":0})");
    std::vector<std::string> keys;
    for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
    // The keys are compared as an ordered list, so moving, adding or dropping one in the answer
    // fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"plan_id", "job_id", "phase", "phases_done", "job_state", "last_progress",
                                              "last_refusal", "notes", "eta"}));

    // Two groups of two files at 16 bytes each make 64. The group rows say 5 and 6 bytes and the
    // photo rows say 10, so the sum shows that the review goes by the sizes measured on disk.
    const std::string bytes = std::to_string(2 * 2 * std::string("photo of group 1").size());
    // After the survey no action has been chosen yet, so the four files appear as undecided and
    // the lists of refusals and of copies going are empty.
    EXPECT_EQ(w.ok("dup_plan_review").dump(),
              R"({"plan_id":1,"phase":"scoring","actions":{"undecided":{"files":4,"bytes":)" + bytes +
                  R"(}},"refusals":[],"going":[],"going_more":0,"lookalikes":[],"bin_verdict":"","bin":{}})");

    // The survey is over: running it again would start a second plan.
    EXPECT_TRUE(w.refused("dup_plan_run_phase", Json{{"phase", 1}}).starts_with("\"Find every copy\" already finished"));
}

TEST(CleanupPlanCommands, TheMetadataStepsCheckMergeAndWriteBackWhatTheCopiesCarry) {
    Wizard w;
    w.group(1);
    // Real JPEG files replace the plain text that group wrote, since the metadata steps read and
    // write image files. This has to happen before the survey, which records the files as it finds
    // them.
    for (int k : {0, 1}) meta_fixtures::write_jpeg(w.root / fmt::format("2024/05/g1_{}.jpg", k));
    ASSERT_EQ(w.lib.job_state(w.run(1)), "done");
    // The program chooses which photo is kept, so the test reads the choice back. With group 1 the
    // ids are 10 and 11, and whichever is not the steward is the copy to give up.
    const std::string kept = std::to_string(w.lib.number("SELECT steward_photo_id FROM dup_meta_scan"));
    const std::string copy = kept == "10" ? "11" : "10";
    // The title is set on the copy alone and after the survey, so the kept photo can get it in no
    // other way than through the merge.
    w.lib.exec("UPDATE photos SET title='Harbour' WHERE id=" + copy);

    ASSERT_EQ(w.lib.job_state(w.run(2)), "done");
    // quote() turns a NULL merged_at into the text NULL. Joined directly, the NULL would make the
    // whole expression NULL.
    EXPECT_EQ(w.lib.text("SELECT carries || '|' || fields || '|' || quote(merged_at) FROM dup_meta_scan"), "1|title|NULL");
    // Step 2 finds and records what would be carried over but changes no photo. The kept one has
    // no title until step 3.
    EXPECT_EQ(w.lib.text("SELECT quote(title) FROM photos WHERE id=" + kept), "NULL");
    Json status = w.ok("dup_plan_status");
    EXPECT_EQ(status["phase"], "merging");
    EXPECT_EQ(status["phases_done"], 2);
    EXPECT_EQ(status["notes"]["meta_check"]["carries_yes"], 1);
    EXPECT_EQ(status["notes"]["meta_check"]["fields"]["reach_a_file"], 1);

    ASSERT_EQ(w.lib.job_state(w.run(3)), "done");
    EXPECT_EQ(w.lib.text("SELECT title FROM photos WHERE id=" + kept), "Harbour");
    // The origin of the merged value is recorded with its field, so the title can be traced back
    // to the copy it came from.
    EXPECT_EQ(w.lib.text("SELECT field || '|' || from_kind || '|' || from_id FROM meta_provenance"), "title|photo|" + copy);
    EXPECT_EQ(w.lib.number("SELECT COUNT(*) FROM dup_meta_scan WHERE merged_at IS NOT NULL"), 1);
    // The merge leaves a journal entry in the restorable state, beside the change to the photo
    // itself.
    EXPECT_EQ(w.lib.text("SELECT action || '|' || state FROM undo_journal WHERE action='merge_dup_meta'"),
              "merge_dup_meta|restorable");
    // This is read just to be shown if the last expectation fails, telling where the title was
    // written.
    const std::string written = w.lib.text("SELECT written_to FROM original_meta_writes WHERE field='title' AND photo_id=" + kept);
    status = w.ok("dup_plan_status");
    EXPECT_EQ(status["phase"], "planning");
    EXPECT_EQ(status["phases_done"], 3);
    const Json files = status["notes"]["merge"]["files"];
    EXPECT_EQ(files["photos_written"], 1);
    // The title may go into the image file or into a sidecar beside it. Either is accepted, but
    // the two counts together must be exactly one for the single photo written.
    EXPECT_EQ(files["into_original"].get<int64_t>() + files["sidecar_only"].get<int64_t>(), 1) << written;
}

TEST(CleanupPlanCommands, APausedSurveyIsResumedInItsOwnPlan) {
    Wizard w;
    w.group(1);
    // Job and plan point at each other as a paused survey leaves them: the plan is still at survey
    // and carries the id of the job.
    w.job(5, "paused");
    w.plan(1, "survey", "5");
    // The command answers the id of the paused job, so it was resumed and no new job was created.
    EXPECT_EQ(w.run(1), 5);
    EXPECT_EQ(w.lib.job_state(5), "done");
    // A second plan would show up here as another entry after a comma, so this checks both the
    // phase and that the plan stayed the only one.
    EXPECT_EQ(w.lib.text("SELECT group_concat(id || ':' || phase) FROM dup_plans"), "1:scoring");
    EXPECT_EQ(w.lib.number("SELECT COUNT(*) FROM dup_plan_files WHERE plan_id=1"), 2);
}

TEST(CleanupPlanCommands, AStoppedSurveyNoLongerBlocksFindEveryCopy) {
    for (const bool job_row_gone : {false, true}) {
        SCOPED_TRACE(job_row_gone ? "its job row is gone" : "its job was cancelled");
        Wizard w;
        w.group(1);
        // In both passes the plan still names job 5. What differs is whether that job exists as
        // cancelled or cannot be found at all.
        if (!job_row_gone) w.job(5, "cancelled");
        w.plan(1, "survey", "5");
        const int64_t job = w.run(1);
        EXPECT_NE(job, 5);
        // The old plan is closed with an end time and not deleted, and the new survey gets a plan
        // of its own with the next id.
        EXPECT_EQ(w.lib.text("SELECT phase || '|' || (finished_at IS NOT NULL) FROM dup_plans WHERE id=1"),
                  "abandoned|1");
        EXPECT_EQ(w.lib.text("SELECT id || '|' || phase || '|' || job_id FROM dup_plans WHERE id > 1"),
                  fmt::format("2|scoring|{}", job));
        // With the old plan abandoned, the status follows the new one.
        EXPECT_EQ(w.ok("dup_plan_status")["plan_id"], 2);
    }
    // A survey job still marked running is not started twice.
    Wizard w;
    w.job(5, "running");
    w.plan(1, "survey", "5");
    EXPECT_EQ(w.refused("dup_plan_run_phase", Json{{"phase", 1}}), "job 5 is running, not resumable");
    // The refusal must leave the plan alone: abandoning it here would pull it away from a job that
    // may still be writing to it.
    EXPECT_EQ(w.lib.text("SELECT phase FROM dup_plans"), "survey");
}

TEST(CleanupPlanCommands, WithoutALibraryStatusAndReviewAreEmpty) {
    Wizard w;
    auto s = w.lib.state.settings_copy();
    // The setting is cleared after the fixture is set up, so the catalog is there but no library
    // is configured.
    s.library_root.reset();
    w.lib.state.replace_settings(s);
    // The status keeps its full set of keys with null or empty values, so a reader needs no
    // special case. The review answers nothing but a null plan_id.
    EXPECT_EQ(w.ok("dup_plan_status").dump(),
              R"({"plan_id":null,"job_id":null,"phase":"","phases_done":0,"job_state":"none","last_progress":{},)"
              R"("last_refusal":null,"notes":{},"eta":{"seconds":null,"files_left":0,"bytes_left":0}})");
    EXPECT_EQ(w.ok("dup_plan_review").dump(), R"({"plan_id":null})");
    EXPECT_EQ(w.refused("dup_plan_run_phase", Json{{"phase", 1}}), "no library configured");
}

TEST(CleanupPlanCommands, TheStatusCountsThePhasesBehindThePlan) {
    // The number follows the phase up to 3 and then stays there: planning, executing, sweeping and
    // verifying all answer 3. A stale plan falls back to 0.
    const std::pair<const char*, int> cases[] = {{"survey", 0},   {"scoring", 1},  {"merging", 2},
                                                 {"planning", 3}, {"executing", 3}, {"sweeping", 3},
                                                 {"verifying", 3}, {"stale", 0}};
    for (const auto& [phase, done] : cases) {
        Wizard w;
        w.plan(4, phase);
        EXPECT_EQ(w.ok("dup_plan_status")["phases_done"], done) << phase;
    }
    Wizard w;
    w.plan(4, "done");
    // A finished plan is no longer open, so the status reports no plan instead of one with all its
    // phases done.
    EXPECT_EQ(w.ok("dup_plan_status")["plan_id"], nullptr);
}

TEST(CleanupPlanCommands, TheStatusSurvivesDamagedRecords) {
    Wizard w;
    w.plan(4, "merging", "9");  // job 9 has no row
    // The notes are cut off in the middle and cannot be parsed, while the estimate beside them is
    // valid, so one damaged column must not spoil the others.
    w.lib.exec("UPDATE dup_plans SET preflight_json='{not json', eta_json='{\"bytes_left\":0,\"files_left\":950,"
               "\"seconds\":190}' WHERE id=4");
    Json status = w.ok("dup_plan_status");
    EXPECT_EQ(status["job_state"], "none");
    EXPECT_EQ(status["last_progress"], Json::object());
    EXPECT_EQ(status["notes"], Json::object());
    // Fewer than 50 settled rows: the files left, no seconds yet.
    EXPECT_EQ(status["eta"].dump(), R"({"seconds":null,"files_left":950,"bytes_left":0})");

    // Now job 9 exists but its progress is an array. That is valid JSON of the wrong shape and is
    // answered as an empty object, while the job's error is passed on word for word as the last
    // refusal.
    w.lib.exec("INSERT INTO jobs(id, kind, state, params_json, progress_json, error) VALUES (9, 'dup_plan', 'failed', "
               "'{}', '[1,2]', 'Orrerium could not read the open duplicate groups: disk I/O error')");
    // The notes get the same treatment: a well-formed array is no more use than broken text, and
    // both give an empty object.
    w.lib.exec("UPDATE dup_plans SET preflight_json='[\"survey\"]' WHERE id=4");
    // Sixty rows in a settled state bring the plan past the fifty needed before a time is shown.
    for (int i = 0; i < 60; ++i)
        w.lib.exec("INSERT INTO dup_plan_files(plan_id, role, dir_id, name, state) VALUES (4, 'thumb', 1, 't', 'kept')");
    status = w.ok("dup_plan_status");
    EXPECT_EQ(status["job_state"], "failed");
    EXPECT_EQ(status["last_progress"], Json::object());
    EXPECT_EQ(status["last_refusal"], "Orrerium could not read the open duplicate groups: disk I/O error");
    EXPECT_EQ(status["notes"], Json::object());
    // The stored estimate is still 190 seconds, three minutes and ten, and is answered as four
    // whole minutes.
    EXPECT_EQ(status["eta"]["seconds"], 240);
}

TEST(CleanupPlanCommands, TheReviewSumsActionsAndGroupsTheReasonsForKeeping) {
    Wizard w;
    w.plan(4, "ready");
    w.plan(5, "done");  // another plan's rows never count
    const auto row = [&](int64_t plan, const std::string& name, const std::string& action, const std::string& refusal,
                         const std::string& bytes) {
        w.lib.exec(fmt::format("INSERT INTO dup_plan_files(plan_id, role, dir_id, name, action, refusal, bytes) VALUES "
                               "({}, 'duplicate', 1, '{}', '{}', '{}', {})",
                               plan, name, action, refusal, bytes));
    };
    // The kept rows are a, b, c, d and z, so the sum is 5 files and 20 + 10 + 1 + 5 + 1 = 37
    // bytes. The reason "Only copy" counts 2 and not 3, because e.jpg has the same text but is
    // recycled, and d.jpg has no reason to list.
    row(4, "b.jpg", "keep", "Only copy — ‘kept’", "10");
    row(4, "a.jpg", "keep", "Only copy — ‘kept’", "20");
    row(4, "c.jpg", "keep", "Held for review", "1");
    row(4, "z.jpg", "keep", "Another reason", "1");
    row(4, "d.jpg", "keep", "", "5");
    row(4, "e.jpg", "recycle", "Only copy — ‘kept’", "100");
    row(4, "f.jpg", "skip", "", "0");
    row(5, "g.jpg", "recycle", "", "999");
    // The verdict is plain text and passes through unchanged, while the unreadable details beside
    // it become an empty object.
    w.lib.exec("UPDATE dup_plans SET bin_verdict='FITS', bin_json='not json' WHERE id=4");
    // Reasons come with the largest count first and ties by name, so "Another reason" precedes
    // "Held for review" although it was inserted later. The example is the first name in order,
    // a.jpg and not b.jpg. The folder of e.jpg is empty because its dir_id has no folder row.
    EXPECT_EQ(w.ok("dup_plan_review").dump(),
              R"({"plan_id":4,"phase":"ready","actions":{"keep":{"files":5,"bytes":37},"recycle":{"files":1,)"
              R"("bytes":100},"skip":{"files":1,"bytes":0}},"refusals":[{"why":"Only copy — ‘kept’","files":2,)"
              R"("example":"a.jpg"},{"why":"Another reason","files":1,"example":"z.jpg"},{"why":"Held for review",)"
              R"("files":1,"example":"c.jpg"}],"going":[{"name":"e.jpg","folder":"","bytes":100}],"going_more":0,"lookalikes":[],)"
              R"("bin_verdict":"FITS","bin":{}})");
}

TEST(CleanupPlanCommands, TheReviewNamesTheCopiesGoingToTheTrashByFolder) {
    Wizard w;
    w.plan(4, "ready");
    w.lib.exec("INSERT INTO dup_plan_dirs(id, plan_id, rel_dir) VALUES (1, 4, '2024/05'), (2, 4, '2023/12')");
    // The statement ends in a semicolon so that many of them can be strung together into one
    // script further down.
    const auto insert = [](int64_t dir, const std::string& name, const std::string& action) {
        return fmt::format("INSERT INTO dup_plan_files(plan_id, role, dir_id, name, action, bytes) VALUES "
                           "(4, 'duplicate', {}, '{}', '{}', 7);",
                           dir, name, action);
    };
    const auto row = [&](int64_t dir, const std::string& name, const std::string& action) {
        w.lib.exec(insert(dir, name, action));
    };
    // The rows go in out of order on purpose. The answer is sorted by folder and then by name, so
    // z.jpg from 2023/12 comes before a.jpg from 2024/05, and the kept and skipped files are
    // missing from it.
    row(1, "b.jpg", "recycle");
    row(2, "z.jpg", "recycle");
    row(1, "a.jpg", "recycle");
    row(1, "kept.jpg", "keep");
    row(1, "thumb.jpg", "skip");
    Json review = w.ok("dup_plan_review");
    EXPECT_EQ(review["going"].dump(),
              R"([{"name":"z.jpg","folder":"2023/12","bytes":7},{"name":"a.jpg","folder":"2024/05","bytes":7},)"
              R"({"name":"b.jpg","folder":"2024/05","bytes":7}])");
    EXPECT_EQ(review["going_more"], 0);

    // A long list names the first copies and counts the rest.
    std::string rows = "BEGIN;";
    // The numbers are padded to four digits so that each name is distinct and sorts in numeric
    // order. Putting the inserts between BEGIN and COMMIT makes them a single transaction instead
    // of one per row.
    for (int64_t i = 0; i < cleanup::kReviewGoingListed; ++i) rows += insert(1, fmt::format("n{:04}.jpg", i), "recycle");
    w.lib.exec(rows + "COMMIT;");
    review = w.ok("dup_plan_review");
    EXPECT_EQ(std::ssize(review["going"]), cleanup::kReviewGoingListed);
    // The three copies inserted earlier come on top of a full list's worth of new ones, so exactly
    // three do not fit. The action totals still count them all.
    EXPECT_EQ(review["going_more"], 3);
    EXPECT_EQ(review["actions"]["recycle"]["files"], cleanup::kReviewGoingListed + 3);
}

}  // namespace

#include "support/catalog_test.h"

namespace cleanup_wizard_test {

// These tests call the plan's service functions directly on the fixture's catalog connection,
// without the dispatcher or any jobs, so a plan can be given notes that the commands would never
// store.
class CleanupPlanServices : public testing_support::CatalogTest {
  protected:
    // Job and notes are placed into the SQL unescaped: the job must be a number or NULL, and the
    // notes must not contain an apostrophe.
    void plan(int64_t id, const std::string& phase, const std::string& job, const std::string& notes = "{}") {
        exec(fmt::format("INSERT INTO dup_plans(id, kind, rule, phase, job_id, preflight_json) VALUES ({}, 'cleanup', "
                         "'smart', '{}', {}, '{}')",
                         id, phase, job, notes));
    }
};

TEST_F(CleanupPlanServices, TheLikenessFloorIsReadBackWithin95And100) {
    // The second value is the largest unsigned 64-bit number. Read as signed it would wrap to -1
    // and count as no floor, so it has to be compared before any conversion to end at 100. A real
    // -1, a fraction, a string or notes of another shape give no floor and are not raised to 95.
    const std::pair<const char*, std::optional<int64_t>> cases[] = {
        {R"({"scope":{"min_likeness":300}})", 100},
        {R"({"scope":{"min_likeness":18446744073709551615}})", 100},
        {R"({"scope":{"min_likeness":90}})", 95},
        {R"({"scope":{"min_likeness":97}})", 97},
        {R"({"scope":{"min_likeness":-1}})", std::nullopt},
        {R"({"scope":{"min_likeness":97.5}})", std::nullopt},
        {R"({"scope":{"min_likeness":"97"}})", std::nullopt},
        {R"({"scope":{}})", std::nullopt},
        {R"({"scope":97})", std::nullopt},
        {R"([97])", std::nullopt},
        {R"({not json)", std::nullopt},
    };
    int64_t id = 0;
    for (const auto& [notes, floor] : cases) {
        plan(++id, "survey", "NULL", notes);
        EXPECT_EQ(cleanup::plan_min_likeness(conn, id), floor) << notes;
    }
    // An unknown plan id is answered like a plan without a floor.
    EXPECT_EQ(cleanup::plan_min_likeness(conn, 999), std::nullopt);
}

TEST_F(CleanupPlanServices, APhaseJobFindsItsPlan) {
    // Two plans share job 12, and the finished one must be passed over although it has the higher
    // id.
    plan(3, "survey", "12");
    plan(4, "done", "12");
    // A plan_id in the parameters wins over the job_id and is answered as given: no plan 7 exists
    // here, and job 12 would lead to plan 3.
    EXPECT_EQ(cleanup::plan_job_params(conn, Json{{"plan_id", 7}, {"job_id", 12}}), 7);
    EXPECT_EQ(cleanup::plan_job_params(conn, Json{{"job_id", 12}}), 3);
    // Ids must be JSON numbers. A string of digits is not converted but treated as if no id had
    // been given.
    EXPECT_EQ(cleanup::plan_job_params(conn, Json{{"job_id", "12"}}), std::nullopt);
    EXPECT_EQ(cleanup::plan_job_params(conn, Json{{"plan_id", "7"}}), std::nullopt);
    EXPECT_EQ(cleanup::plan_job_params(conn, Json{{"job_id", 13}}), std::nullopt);
    EXPECT_EQ(cleanup::plan_job_params(conn, Json::array({12})), std::nullopt);
    // The job id alone would match plan 3, but a job of another kind has no cleanup plan.
    EXPECT_EQ(cleanup::find_plan_for_job(conn, 12, "import"), std::nullopt);
}

TEST_F(CleanupPlanServices, ARowsFolderIsTheLibraryAFolderInItOrAPlaceOutside) {
    const fs::path root = "/media/me/Photos";
    EXPECT_EQ(cleanup::plan_file_path(root, "", "a.jpg"), fs::path("/media/me/Photos/a.jpg"));
    EXPECT_EQ(cleanup::plan_file_path(root, "2024/05", "a.jpg"), fs::path("/media/me/Photos/2024/05/a.jpg"));
    // Joining an absolute path to the root replaces the root, so a folder outside the library
    // keeps its own location.
    EXPECT_EQ(cleanup::plan_file_path(root, "/mnt/Archive", "a.jpg"), fs::path("/mnt/Archive/a.jpg"));
}

}  // namespace
