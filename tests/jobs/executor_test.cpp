// Which body a job's kind and parameters select, what the executor reads for it, and how a
// job is named when it takes the gate.
#include <gtest/gtest.h>

#include "support/fresh_catalog.h"
#include "catalog/catalog.h"
#include "jobs/executor.h"
#include "jobs/store.h"
#include "settings/settings.h"
#include "support/temp_dir.h"

namespace jobs_executor_test {

using core::Json;

// The kind picks a family of bodies and the mode picks one within it, compared exactly and with
// case. An unknown mode mostly falls back to the kind's default body, but import_plan has no
// default and refuses, so an import never runs in a mode nobody asked for.
TEST(JobExecutor, ChoosesTheBodyByKindAndMode) {
    struct Case {
        std::string kind;
        Json params;
        std::string body;
    };
    // For archive_straighten the mode outranks the plan id: "plan" plans even with plan_id 7, and
    // "planning" runs even without one. Only when no mode is given does an integer plan_id mean
    // run; the text "7" counts as no id. In library_restructure, "confirm" is not "conform" and so
    // ends at the target body.
    const std::vector<Case> cases = {
        {"dup_plan", Json::object(), "dup_plan:survey"},
        {"dup_plan", Json{{"mode", "plan_verify"}}, "dup_plan:plan_verify"},
        {"dup_plan", Json{{"mode", "PLAN_VERIFY"}}, "dup_plan:survey"},
        {"import_plan", Json{{"mode", "go"}}, "import_plan:go"},
        {"import_plan", Json{{"mode", "scan"}}, "import_plan:scan"},
        {"import_plan", Json{{"mode", "Go"}}, "import_plan:refuse"},
        {"import_plan", Json(nullptr), "import_plan:refuse"},
        {"meme_rescan", Json{{"mode", "autotrust"}}, "meme_rescan:autotrust"},
        {"meme_rescan", Json{{"mode", "scope_refile"}}, "meme_rescan:scope_refile"},
        {"meme_rescan", Json{{"mode", 3}}, "meme_rescan:rescan"},
        {"catalog_export", Json{{"mode", "immich_compare"}}, "catalog_export:immich_compare"},
        {"catalog_export", Json::object(), "catalog_export:export"},
        {"library_restructure", Json{{"mode", "conform"}}, "library_restructure:conform"},
        {"library_restructure", Json{{"mode", "confirm"}}, "library_restructure:target"},
        {"library_restructure", Json{{"target", "x"}}, "library_restructure:target"},
        {"archive_straighten", Json{{"plan_id", 7}}, "archive_straighten:run"},
        {"archive_straighten", Json::object(), "archive_straighten:plan"},
        {"archive_straighten", Json{{"plan_id", 7}, {"mode", "plan"}}, "archive_straighten:plan"},
        {"archive_straighten", Json{{"mode", "planning"}}, "archive_straighten:run"},
        {"archive_straighten", Json{{"plan_id", "7"}}, "archive_straighten:plan"},
        {"export", Json::object(), "export"},
    };
    for (const auto& c : cases) {
        auto choice = jobs::choose_body(c.kind, c.params);
        // The choice is a result that may hold an error, so it must be checked before the next
        // line reads its body.
        ASSERT_TRUE(choice) << c.kind;
        EXPECT_EQ(choice->body, c.body) << c.kind << " " << c.params.dump();
    }
}

// Parameters come from stored JSON, so each one is tested with a wrong type or an out-of-range
// number as well as a good value.
TEST(JobExecutor, ReadsTheParametersItPassesOn) {
    struct Case {
        Json threshold;
        int64_t expected;
    };
    // Integers from zero up are held between 95 and 100: 90 becomes 95 and 250 becomes 100. A
    // negative number is not clamped to 95 but gives the default 98, as do text, a fraction and a
    // missing value.
    for (const auto& c : std::vector<Case>{{90, 95}, {99, 99}, {250, 100}, {-5, 98}, {"99", 98}, {nullptr, 98},
                                           {98.5, 98}}) {
        Json params = Json::object();
        // A null case leaves the key out altogether, so it tests a missing threshold and not a
        // JSON null.
        if (!c.threshold.is_null()) params["threshold"] = c.threshold;
        EXPECT_EQ(jobs::choose_body("rescan", params)->threshold, c.expected) << c.threshold.dump();
    }
    auto restore = jobs::choose_body("undo_restore", Json{{"journal_id", 4}, {"job_id", 9}});
    EXPECT_EQ(restore->journal_id, 4);
    EXPECT_EQ(restore->job_id, 9);
    // An id given as text, or one too large for a signed 64-bit integer, is reported as missing.
    // The job fails before any body could work with a converted or wrapped id.
    EXPECT_EQ(jobs::choose_body("undo_restore", Json{{"journal_id", "4"}}).error(), "missing journal_id");
    EXPECT_EQ(jobs::choose_body("undo_restore", Json{{"journal_id", 18446744073709551615ull}}).error(),
              "missing journal_id");
    // A missing rule becomes "smart"; a given one is passed on as it stands.
    EXPECT_EQ(jobs::choose_body("apply_keep_review", Json::object())->rule, "smart");
    EXPECT_EQ(jobs::choose_body("apply_keep_review", Json{{"rule", "largest"}})->rule, "largest");
    // Unlike most modes, an unknown kind is an error and has no fallback. Kinds are compared with
    // case, so "Export" is not "export".
    EXPECT_EQ(jobs::choose_body("defragment", Json::object()).error(), "unknown job kind: defragment");
    EXPECT_EQ(jobs::choose_body("Export", Json::object()).error(), "unknown job kind: Export");
}

// The body is chosen first and then looked up in the table. That order separates two failures: a
// kind or parameter that cannot be resolved gives its own message, and a valid choice with no
// entry in the table gives the "not available" text.
TEST(JobExecutor, RunsTheTablesBodyOrSaysTheWorkIsNotAvailable) {
    testing_support::TempDir dir;
    auto conn = testing_support::fresh_catalog(dir.path());
    ASSERT_TRUE(conn);
    settings::Settings settings;
    auto heartbeat = std::make_shared<std::atomic<uint64_t>>(0);
    jobs::ProgressReporter progress("dup_plan", 1, heartbeat, jobs::system_clock().now(), jobs::system_clock());
    // Neither flag is raised in this test, so every outcome comes from the choice and the table,
    // not from a stop or a pause.
    auto stop = core::make_flag(), pause = core::make_flag();

    // The table holds a single body. Everything else that resolves to a valid name is therefore
    // unavailable here.
    jobs::KindTable table;
    std::string ran;
    // The body records the choice it was handed, which shows that the executor passes the resolved
    // name on. It captures `ran` by reference, so that string has to outlive the table's use.
    table.set("dup_plan:survey", [&](jobs::JobInputs& in) {
        ran = in.choice.body;
        return jobs::JobOutcome::done(Json{{"groups", 2}});
    });
    auto run = [&](const std::string& kind, const Json& params) {
        return jobs::execute_with(table, *conn, kind, dir.path(), settings, params, stop, pause, progress);
    };
    // No mode is given, so dup_plan resolves to its survey body, the one in the table.
    auto survey = run("dup_plan", Json{{"plan_id", 1}});
    EXPECT_EQ(survey.kind, jobs::JobOutcome::Kind::Done);
    EXPECT_EQ(ran, "dup_plan:survey");

    auto merge = run("dup_plan", Json{{"mode", "meta_merge"}});
    EXPECT_EQ(merge.kind, jobs::JobOutcome::Kind::Failed);
    EXPECT_EQ(merge.error, "This kind of work is not available in this version of Orrerium.");
    EXPECT_EQ(run("rescan", Json::object()).error, "This kind of work is not available in this version of Orrerium.");
    // These two fail while the body is being chosen, so their messages name the real cause even
    // though the table has no entry for them either.
    EXPECT_EQ(run("no_such", Json::object()).error, "unknown job kind: no_such");
    EXPECT_EQ(run("undo_restore", Json::object()).error, "missing journal_id");
}

// Preparation steps report a stop through special error texts. They must match exactly: a single
// trailing space makes the text an ordinary error and the job Failed.
TEST(JobExecutor, StopTextsOfPreparationStepsEndTheJobPausedOrCancelled) {
    using K = jobs::JobOutcome::Kind;
    struct Case {
        std::string error;
        K kind;
    };
    for (const auto& c : std::vector<Case>{{"__materialize_paused__", K::Paused},
                                           {"__materialize_cancelled__", K::Cancelled},
                                           {"__pair_scan_cancelled__", K::Cancelled},
                                           {"__materialize_paused__ ", K::Failed},
                                           {"disk full", K::Failed}}) {
        auto o = jobs::outcome_of_step_error(c.error, Json{{"phase", "pairs"}});
        EXPECT_EQ(o.kind, c.kind) << c.error;
        // A failure keeps the step's text unchanged. A paused or cancelled job keeps the progress
        // it was given instead, here the phase "pairs".
        if (c.kind == K::Failed) EXPECT_EQ(o.error, c.error);
        else EXPECT_EQ(o.progress["phase"], "pairs");
    }
}

// An import is named after the last folder of its source path. When no name can be found, the
// title falls back to a general one for the mode and no error is raised.
TEST(JobTitle, NamesAnImportAfterItsSourceAndEverythingElseAfterItsKind) {
    testing_support::TempDir dir;
    auto conn = testing_support::fresh_catalog(dir.path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(
        "INSERT INTO dup_plans(id, rule, kind, source_json) VALUES "
        "(1,'r','import','{\"path\":\" D:\\\\Photos\\\\Trip\\\\ \"}'),"
        "(2,'r','import','{\"path\":\"/media/me/Card/DCIM/\"}'),"
        "(3,'r','import','{\"path\":\"///\"}'),(4,'r','import','not json'),(5,'r','import',NULL)"));
    struct Case {
        std::string kind;
        Json params;
        bool with_catalog;
        std::string what, page;
        // False unless a case sets it: of the cases below only the import scans, which copy
        // nothing yet, allow manual changes.
        bool manual = false;
    };
    // Plans 3, 4 and 5, the absent plan 99 and a missing catalog all give the general wording. So
    // does the unknown mode "dry", although plan 2 has a usable path: the folder name is used only
    // for the modes scan and go.
    const std::vector<Case> cases = {
        {"import_plan", Json{{"mode", "scan"}, {"plan_id", 1}}, true, "Scanning Trip", "Import", true},
        {"import_plan", Json{{"mode", "go"}, {"plan_id", 2}}, true, "Importing DCIM", "Import"},
        {"import_plan", Json{{"mode", "scan"}, {"plan_id", 3}}, true, "Scanning photos for the import", "Import", true},
        {"import_plan", Json{{"mode", "go"}, {"plan_id", 4}}, true, "Importing photos", "Import"},
        {"import_plan", Json{{"mode", "go"}, {"plan_id", 5}}, true, "Importing photos", "Import"},
        {"import_plan", Json{{"mode", "go"}, {"plan_id", 99}}, true, "Importing photos", "Import"},
        {"import_plan", Json{{"mode", "go"}, {"plan_id", 2}}, false, "Importing photos", "Import"},
        {"import_plan", Json{{"mode", "dry"}, {"plan_id", 2}}, true, "Importing photos", "Import"},
        {"catalog_export", Json{{"mode", "immich_compare"}}, false, "Comparing your library with Immich",
         "Connected libraries"},
        {"catalog_export", Json::object(), false, "Exporting the catalog", "Albums"},
        {"ocr_scan", Json::object(), false, "Reading the text inside your photos", "Settings"},
    };
    for (const auto& c : cases) {
        // A null connection stands for a caller without an open catalog; the title must then come
        // from the kind and mode alone.
        auto h = jobs::job_title(c.with_catalog ? &*conn : nullptr, c.kind, c.params);
        EXPECT_EQ(h.what, c.what) << c.params.dump();
        EXPECT_EQ(h.page, c.page) << c.params.dump();
        EXPECT_EQ(h.allows_manual_changes, c.manual) << c.params.dump();
    }
}

// The two exports supersede nothing and rescan supersedes everything. Only dup_plan spares a plan,
// the one its parameters name; import_plan gives All even with a plan id.
TEST(UndoSupersede, FollowsTheKindAndThePlan) {
    using K = jobs::UndoSupersedeMode::Kind;
    EXPECT_EQ(jobs::undo_supersede_mode("export", Json::object()).kind, K::None);
    EXPECT_EQ(jobs::undo_supersede_mode("catalog_export", Json::object()).kind, K::None);
    EXPECT_EQ(jobs::undo_supersede_mode("rescan", Json::object()).kind, K::All);
    auto plan = jobs::undo_supersede_mode("dup_plan", Json{{"plan_id", 7}});
    EXPECT_EQ(plan.kind, K::AllButPlan);
    EXPECT_EQ(plan.plan_id, 7);
    // This id is one above the signed 64-bit maximum, so it cannot name a plan and the mode falls
    // back to All, not to a wrapped number.
    EXPECT_EQ(jobs::undo_supersede_mode("dup_plan", Json{{"plan_id", 9223372036854775808ull}}).kind, K::All);
    EXPECT_EQ(jobs::undo_supersede_mode("import_plan", Json{{"plan_id", 7}}).kind, K::All);
}

TEST(PlanRoutines, PhasesTheTableAdmitsAndTheErrorsOfPlanQueries) {
    testing_support::TempDir dir;
    auto conn = testing_support::fresh_catalog(dir.path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("INSERT INTO dup_plans(id, rule, kind, phase) VALUES (3,'r','import','survey')"));
    // There is no WHERE clause, so this relies on the table holding the single plan inserted
    // above. The digit after the slash is 1 once finished_at is set.
    auto phase = [&] { return *conn->query_text("SELECT phase || '/' || (finished_at IS NOT NULL) FROM dup_plans"); };

    // Phases are compared with case. A refused one leaves the row as it was, which the next line
    // checks.
    EXPECT_EQ(jobs::set_plan_phase(*conn, 3, "Done").error(), "dup_plans row 3: `Done` is not a phase this table admits");
    EXPECT_EQ(phase(), "survey/0");
    ASSERT_TRUE(jobs::set_plan_phase(*conn, 3, "scoring"));
    EXPECT_EQ(phase(), "scoring/0");
    // Moving to `abandoned` also fills finished_at, while `scoring` left it empty: the end time is
    // tied to the phase, so callers do not set it themselves.
    ASSERT_TRUE(jobs::set_plan_phase(*conn, 3, "abandoned"));
    EXPECT_EQ(phase(), "abandoned/1");
    // The phase is valid but there is no plan 4. An update that reaches no row is reported as an
    // error and does not pass silently.
    EXPECT_EQ(jobs::set_plan_phase(*conn, 4, "done").error(), "dup_plans row 4 does not exist");

    // Only an error about a missing part of the schema gets the upgrade hint. Other failures, such
    // as the disk error below, keep their own text so that the hint does not mislead.
    EXPECT_EQ(jobs::plan_query_error("reading the import plan", "no such column: source_json"),
              "reading the import plan: this catalog hasn't been upgraded for import plans yet (schema v65) \u2014 no "
              "such column: source_json");
    EXPECT_EQ(jobs::plan_query_error("reading the import plan", "disk I/O error"),
              "reading the import plan: disk I/O error");
}

// Paths are compared after being resolved: a trailing slash, a symbolic link and a detour through
// ".." all lead to the same folder.
TEST(PlanRoutines, SameFolderComparesTheComparableForms) {
    testing_support::TempDir dir;
    std::filesystem::create_directories(dir / "Photos");
    std::filesystem::create_symlink(dir / "Photos", dir / "link");
    const std::string photos = (dir / "Photos").string();
    EXPECT_TRUE(jobs::paths_equal_ignore_case(photos, photos + "/"));
    EXPECT_TRUE(jobs::paths_equal_ignore_case(photos, (dir / "link").string()));
    EXPECT_TRUE(jobs::paths_equal_ignore_case(photos, (dir / "Photos" / ".." / "Photos").string()));
    // A different case makes a different folder in this comparison, and an empty path does not
    // match an existing folder.
    EXPECT_FALSE(jobs::paths_equal_ignore_case(photos, (dir / "photos").string()));
    EXPECT_FALSE(jobs::paths_equal_ignore_case(photos, ""));
}

TEST(RunningJob, IsTheNewestRunningRow) {
    testing_support::TempDir dir;
    auto conn = testing_support::fresh_catalog(dir.path());
    ASSERT_TRUE(conn);
    // With no running job the call still succeeds and holds an empty optional, so "none" can be
    // told apart from a failed query.
    EXPECT_EQ(*jobs::running_job_id(*conn), std::nullopt);
    // Jobs 1 and 3 are both running, and 3 wins as the higher id. Job 4 is newer still but paused,
    // so the state must be filtered before the newest is taken.
    ASSERT_TRUE(conn->exec("INSERT INTO jobs(id, kind, state) VALUES (1,'rescan','running'),(2,'rescan','done'),"
                           "(3,'rescan','running'),(4,'rescan','paused')"));
    EXPECT_EQ(*jobs::running_job_id(*conn), 3);
}

}  // namespace
