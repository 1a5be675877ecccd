// A plan's two progress axes counted from its rows, for import work, for a scan still running
// and for post-import work in photos; and the time left as the reader shows it.
#include <gtest/gtest.h>

#include "catalog/catalog.h"
#include "catalog/migrations.h"
#include "importwizard/progress.h"
#include "importwizard/status.h"
#include "support/catalog_test.h"

namespace importwizard_progress_test {

using core::Json;

// Fixture with two empty plans: 1 for import work, 2 for post-import work. `rows` fills plan 1
// only, so tests on plan 2 insert their own rows. `axes` flattens a result into one string, so a
// single comparison checks all four figures and a mismatch prints them together.
class PlanProgress : public testing_support::CatalogTest {
  protected:
    void SetUp() override {
        CatalogTest::SetUp();
        // A fatal assertion inside the base SetUp ends only that function, so without this check
        // the insert below would still run after a failed setup.
        if (HasFatalFailure()) return;
        exec("INSERT INTO dup_plans(id, rule, kind) VALUES (1, 'import', 'import'), (2, 'postprocess', 'postprocess')");
    }
    // `n` rows of plan 1 with this action and state.
    void rows(int n, const std::string& action, const std::string& state) {
        // The rows share one folder and one name on purpose: the counts expected below go by plan
        // row, not by distinct file.
        for (int i = 0; i < n; ++i)
            exec("INSERT INTO dup_plan_files(plan_id, role, dir_id, name, action, state) VALUES (1, 'original', 1, "
                 "'f', '" + action + "', '" + state + "')");
    }
    // The form is work done/total, then catalog done/total: "88/120 60/92" means 88 of 120 rows
    // worked and 60 of 92 in the library.
    static std::string axes(const importwizard::PlanAxes& a) {
        return std::to_string(a.work.done) + "/" + std::to_string(a.work.total) + " " +
               std::to_string(a.catalog.done) + "/" + std::to_string(a.catalog.total);
    }
};

// A row counts as worked once its state is kept, gone or failed: 55+5 kept, 5+15 gone and 8 failed
// make 88, while the 30 planned and 2 staged rows are still open. The decline rows appear on the
// work axis only, since they bring nothing into the library.
TEST_F(PlanProgress, ImportWorkCountsFinishedRowsAndTheCatalogWhatEntersTheLibrary) {
    rows(30, "import_new", "planned");
    rows(2, "import_new", "staged");
    rows(55, "import_new", "kept");
    rows(5, "hold_review", "kept");
    rows(5, "import_new", "gone");
    rows(15, "decline_skip", "gone");
    rows(8, "decline_harvest", "failed");
    auto a = importwizard::plan_row_counts(conn, 1, "import");
    ASSERT_TRUE(a) << a.error();
    // 120 rows, 88 finished; 97 import or hold rows, 5 of them gone: 92 expected, 60 in.
    EXPECT_EQ(axes(*a), "88/120 60/92");
}

// While a scan runs, the work axis counts rows with a decision (420) and the catalog axis counts
// all rows found so far (500). Both are measured against the expected number of files, which never
// falls below the rows already there.
TEST_F(PlanProgress, AScanCountsDecidedRowsAgainstWhatItExpects) {
    rows(420, "import_new", "planned");
    rows(80, "undecided", "planned");
    struct Case {
        const char* preflight;
        const char* want;
    };
    // A stored total of 1000 is used as it is, and 300 is raised to the 500 rows present, so
    // progress cannot exceed its total. A fraction, a number too large for a signed 64-bit
    // integer, a missing total and text that is not JSON are all treated as no total, which leaves
    // 500.
    for (const auto& c : std::vector<Case>{{R"({"import_scan":{"total_files":1000}})", "420/1000 500/1000"},
                                           {R"({"import_scan":{"total_files":300}})", "420/500 500/500"},
                                           {R"({"import_scan":{"total_files":1000.5}})", "420/500 500/500"},
                                           {R"({"import_scan":{"total_files":18446744073709551615}})", "420/500 500/500"},
                                           {R"({"import_scan":{}})", "420/500 500/500"},
                                           {"not json", "420/500 500/500"}}) {
        // Only the preflight text changes from case to case. The 500 rows stay, so any difference
        // in the result comes from the stored total.
        exec(std::string("UPDATE dup_plans SET preflight_json='") + c.preflight + "' WHERE id=1");
        auto a = importwizard::scan_axes(conn, 1);
        ASSERT_TRUE(a) << a.error();
        EXPECT_EQ(axes(*a), c.want) << c.preflight;
    }
}

// The work axis is the finished share of rows scaled to photos, not a count of completed photos:
// 12 of 30 rows over 10 photos gives 4, although no photo has its rotate row done yet. The catalog
// axis stays in rows.
TEST_F(PlanProgress, PostImportWorkCountsPhotosLeavingSkippedStepsOut) {
    // Ten photos with an ocr, a rotate and a tags row each.
    for (int photo = 1; photo <= 10; ++photo)
        for (const char* action : {"ocr", "rotate", "tags"})
            exec("INSERT INTO dup_plan_files(plan_id, role, dir_id, name, action, photo_id) VALUES (2, 'original', 1, "
                 "'p', '" + std::string(action) + "', " + std::to_string(photo) + ")");
    // 12 of 30 rows done: 8 ocr and 4 tags.
    exec("UPDATE dup_plan_files SET state='kept' WHERE id IN (SELECT id FROM dup_plan_files WHERE action='ocr' LIMIT 8)");
    // Failed rows are finished work but add nothing to the catalog axis. That is why the 12
    // finished rows read as 4/10 for work and only 8/30 for the catalog.
    exec("UPDATE dup_plan_files SET state='failed' WHERE id IN (SELECT id FROM dup_plan_files WHERE action='tags' "
         "LIMIT 4)");
    auto a = importwizard::plan_row_counts(conn, 2, "postprocess");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(axes(*a), "4/10 8/30");

    // Tags put aside: 8 of the 20 rows left done, and the catalog axis still counts all 30.
    exec(R"(UPDATE dup_plans SET preflight_json='{"skipped":[{"step":"tags","kind":"ai_off","detail":""}]}' WHERE id=2)");
    // With tags skipped, both their rows and their 4 failures leave the work axis: 8 of 20 rows
    // over 10 photos rounds down from that share to 4, the same figure as before by a different
    // route.
    a = importwizard::plan_row_counts(conn, 2, "postprocess");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(axes(*a), "4/10 8/30");
    // Four rotate rows separate the two ways of counting: 12 of the 20 remaining rows give 6
    // photos, while counting the tags rows too would give 16 of 30 and so 5.
    exec("UPDATE dup_plan_files SET state='kept' WHERE id IN (SELECT id FROM dup_plan_files WHERE action='rotate' LIMIT 4)");
    a = importwizard::plan_row_counts(conn, 2, "postprocess");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(axes(*a), "6/10 12/30");
    // Text reading put aside takes its rotation check with it: only the tags rows are left.
    exec(R"(UPDATE dup_plans SET preflight_json='{"skipped":[{"step":"ocr"}]}' WHERE id=2)");
    // Skipping ocr removes the rotate rows as well, leaving 10 tags rows with 4 finished, hence
    // 4/10. The 12 kept ocr and rotate rows still count on the catalog axis.
    a = importwizard::plan_row_counts(conn, 2, "postprocess");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(axes(*a), "4/10 12/30");
}

// The stored estimate is shown only from 50 finished items on; with 49 the seconds are null, but
// the files and bytes left are still passed through.
TEST_F(PlanProgress, TheTimeLeftIsShownInWholeMinutesOnceFiftyAreDone) {
    struct Case {
        const char* stored;  // nullptr: NULL
        int64_t done;
        const char* shown;
    };
    // From 60 seconds up the time is rounded up to whole minutes: 190 becomes 240 and 61 becomes
    // 120. Negative values become 0. The largest signed 64-bit value cannot be rounded up without
    // overflow, so it ends at 9223372036854775800, the highest multiple of 60 that fits; one more
    // than that maximum reads as null. Values that are not integers are ignored field by field:
    // seconds become null, the other two 0.
    const std::vector<Case> cases = {
        {R"({"bytes_left":0,"files_left":950,"seconds":190})", 60, R"({"seconds":240,"files_left":950,"bytes_left":0})"},
        {R"({"bytes_left":0,"files_left":950,"seconds":190})", 49, R"({"seconds":null,"files_left":950,"bytes_left":0})"},
        {R"({"seconds":60})", 50, R"({"seconds":60,"files_left":0,"bytes_left":0})"},
        {R"({"seconds":61})", 50, R"({"seconds":120,"files_left":0,"bytes_left":0})"},
        {R"({"seconds":0})", 50, R"({"seconds":0,"files_left":0,"bytes_left":0})"},
        // Less than a minute left stays as it is, so the last seconds never read as a minute.
        {R"({"seconds":1})", 50, R"({"seconds":1,"files_left":0,"bytes_left":0})"},
        {R"({"seconds":59})", 50, R"({"seconds":59,"files_left":0,"bytes_left":0})"},
        {R"({"seconds":-30})", 50, R"({"seconds":0,"files_left":0,"bytes_left":0})"},
        {R"({"seconds":12.5,"files_left":3.5,"bytes_left":7})", 50, R"({"seconds":null,"files_left":0,"bytes_left":7})"},
        {R"({"seconds":null,"files_left":4})", 50, R"({"seconds":null,"files_left":4,"bytes_left":0})"},
        {R"({"seconds":9223372036854775807})", 50, R"({"seconds":9223372036854775800,"files_left":0,"bytes_left":0})"},
        {R"({"seconds":9223372036854775808})", 50, R"({"seconds":null,"files_left":0,"bytes_left":0})"},
        {R"({"seconds":"60"})", 50, R"({"seconds":null,"files_left":0,"bytes_left":0})"},
        {"", 50, R"({"seconds":null,"files_left":0,"bytes_left":0})"},
        {"[]", 50, R"({"seconds":null,"files_left":0,"bytes_left":0})"},
        {nullptr, 50, R"({"seconds":null,"files_left":0,"bytes_left":0})"},
    };
    for (const auto& c : cases) {
        auto st = conn.prepare("UPDATE dup_plans SET eta_json=?2 WHERE id=?1");
        ASSERT_TRUE(st);
        st->bind(1, int64_t{1});
        // SQL NULL and the empty text are separate cases, so the null pointer must be bound as
        // NULL and not as a string.
        if (c.stored) st->bind(2, c.stored);
        else st->bind_null(2);
        ASSERT_TRUE(st->run());
        // The dumped text is compared, so the order of the keys is checked along with the values.
        EXPECT_EQ(importwizard::eta_view(importwizard::read_eta(conn, 1, c.done)).dump(), c.shown)
            << (c.stored ? c.stored : "NULL") << " with " << c.done;
    }
    // A plan that does not exist reads like one with no estimate. With 100 done, the null seconds
    // come from the missing row and not from the threshold of fifty.
    EXPECT_EQ(importwizard::eta_view(importwizard::read_eta(conn, 999, 100)).dump(),
              R"({"seconds":null,"files_left":0,"bytes_left":0})");
}

TEST(PlanProgressOldCatalog, ACatalogBeforeImportPlansSaysSo) {
    testing_support::TempDir dir;
    // Opening stops at schema 64, one step before the version named in the expected message, so
    // dup_plans is there but has no `kind` column.
    auto old = catalog::open_catalog_until(dir / "Library", 64);
    ASSERT_TRUE(old) << old.error();
    auto status = importwizard::plan_status(*old, 1, "import");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(),
              "import plan 1: this catalog hasn't been upgraded for import plans yet (schema v65) \u2014 no such "
              "column: kind");
    // Dropping the table turns the missing column into a missing table. Both SQLite errors must
    // lead to the same hint about upgrading, with the original text kept after it.
    ASSERT_TRUE(old->exec("DROP TABLE dup_plan_files"));
    auto work = importwizard::plan_row_counts(*old, 1, "import");
    ASSERT_FALSE(work);
    EXPECT_EQ(work.error(),
              "reading work progress: this catalog hasn't been upgraded for import plans yet (schema v65) \u2014 no "
              "such table: dup_plan_files");
}

}  // namespace

namespace importwizard_progress_test {

// Photos 1 and 2 have both rows kept, so 4 of 8 rows give 2 of 4 photos. The phase `executing` is
// reported as stage `go`, and with no job in the catalog the job state is `none`.
TEST_F(PlanProgress, APostImportPlanHasTheSameStatusShapeInPhotos) {
    exec("UPDATE dup_plans SET phase='executing' WHERE id=2");
    for (int photo = 1; photo <= 4; ++photo)
        for (const char* action : {"ocr", "tags"})
            exec("INSERT INTO dup_plan_files(plan_id, role, dir_id, name, action, photo_id, state) VALUES (2, "
                 "'original', 1, 'p', '" + std::string(action) + "', " + std::to_string(photo) + ", '" +
                 (photo <= 2 ? "kept" : "planned") + "')");
    auto status = importwizard::plan_status(conn, 2, "postprocess");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(Json(*status).dump(),
              R"({"stage":"go","job_state":"none","axes":{"work":{"done":2,"total":4},"catalog":{"done":4,"total":8}},)"
              R"("eta":{"seconds":null,"files_left":0,"bytes_left":0},"last_refusal":null,"substage":null,)"
              R"("companions":0,"companions_staged":0,"companion_refusals":0,"copies_not_imported":0})");
    // Each kind finds only its own plans.
    auto wrong = importwizard::plan_status(conn, 1, "postprocess");
    // Plan 1 exists but is an import plan. The lookup matches the kind as well as the id, so it
    // finds no row and fails instead of returning the status of other work.
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "postprocess plan 1: no more rows available");
}

// Catalogs 1 and 2 have empty notes, which are left out, so 25 remain and the first twenty run
// from "note 3" to "note 22". The catalog count still covers all 27.
TEST_F(PlanProgress, TheLightroomSummaryKeepsTwentyNotesAndCountsMatches) {
    for (int i = 1; i <= 27; ++i)
        exec("INSERT INTO lr_catalogs(plan_id, catalog_path, note) VALUES (1, 'c" + std::to_string(i) + "', '" +
             (i <= 2 ? std::string() : "note " + std::to_string(i)) + "')");
    exec("INSERT INTO lr_catalogs(plan_id, catalog_path, note) VALUES (2, 'other', 'not this plan')");
    // Plan 1 gets three images, two of them with a plan file, so 3 images and 2 matched. The
    // fourth row belongs to plan 2 and must not be counted.
    exec("INSERT INTO lr_harvest(plan_id, catalog_id, lr_image_id, plan_file_id) VALUES (1, 1, 1, 5), (1, 1, 2, NULL), "
         "(1, 1, 3, 6), (2, 1, 4, 7)");
    const Json summary = importwizard::lightroom_notes(conn, 1);
    EXPECT_EQ(summary["catalogs"], 27);
    EXPECT_EQ(summary["images"], 3);
    EXPECT_EQ(summary["matched"], 2);
    ASSERT_EQ(summary["notes"].size(), 20u);
    EXPECT_EQ(summary["notes"][0], "note 3");
    EXPECT_EQ(summary["notes"][19], "note 22");

    // Without the two tables the summary is all zeros and an empty list, not an error, so callers
    // need no separate case for such a catalog.
    ASSERT_TRUE(conn.exec("DROP TABLE lr_harvest; DROP TABLE lr_catalogs"));
    EXPECT_EQ(Json(importwizard::lightroom_notes(conn, 1)).dump(), R"({"catalogs":0,"images":0,"matched":0,"notes":[]})");
}

}  // namespace
