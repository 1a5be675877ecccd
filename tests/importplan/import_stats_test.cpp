// Go's statistics step: one `stat_imports` row per batch however often its Go is run again,
// nothing for a paused run, and the offer to move a finished folder import's source files.
#include <gtest/gtest.h>

#include <fstream>

#include "core/dates.h"
#include "importplan/import_go.h"
#include "settings/published.h"
#include "support/catalog_test.h"
#include "support/vault_env.h"

namespace importplan_import_stats_test {

using core::Json;
using jobs::JobOutcome;

// Every test hands `record_import_stats` a run and a job outcome, then reads back with SQL what it
// left in `stat_imports` and `source_move_offers`. The run carries what the import knows of itself
// (batch, source, seconds, files placed and promoted), and the outcome carries the end state and a
// JSON detail with the committed counts. A batch id other than 0 ties repeated runs to one row, so
// tests that repeat a batch depend on the order of their calls. The last test looks at the usage
// file in a temporary data home instead, and has to put back a switch shared by the whole program.
class ImportStats : public testing_support::CatalogTest {
  protected:
    // A failed query fails the test with its error and SQL, yet still returns "<null>", as an
    // empty result does, so the comparison that follows has something to print.
    std::string text(const std::string& sql) {
        auto v = conn.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << sql;
        return v && *v ? **v : "<null>";
    }
    // The table comes into being with the first offer, so its absence shows that none was made.
    // Asking `sqlite_master` avoids selecting from a table that may not exist; the check says
    // nothing more once a test has made an offer.
    bool has_offers_table() { return text("SELECT COUNT(*) FROM sqlite_master WHERE name='source_move_offers'") == "1"; }
    // The values go in by position. The 7 placed and 1 promoted make the 8 files expected wherever
    // the detail gives no usable row count.
    importplan::ImportRunStats folder(int64_t batch, double secs = 2.0) {
        return importplan::ImportRunStats{batch, false, "/media/you/CARD/DCIM", secs, 7, 1, 0};
    }
};

TEST_F(ImportStats, APausedGoRecordsNothingAndOffersNothing) {
    // The counts are above zero on purpose: it is the paused state, not a lack of progress, that
    // keeps the row out.
    importplan::record_import_stats(conn, folder(4), JobOutcome::paused(Json{{"rows_committed", 9}, {"bytes_done", 90}}));
    EXPECT_EQ(text("SELECT COUNT(*) FROM stat_imports"), "0");
    EXPECT_FALSE(has_offers_table());
}

TEST_F(ImportStats, ACancelledGoRunAgainToTheEndLeavesOneRowWithBytesAndSecondsAddedUp) {
    importplan::record_import_stats(conn, folder(5, 1.5),
                                    JobOutcome::cancelled(Json{{"rows_committed", 3}, {"bytes_done", 300}}));
    // Moves the first run into the past, so that the second shows which column it keeps (`day`)
    // and which it writes anew (`at`).
    exec("UPDATE stat_imports SET day='2020-01-02', at='2020-01-02 10:00:00'");
    EXPECT_FALSE(has_offers_table()) << "a cancelled Go is not offered";

    // The resumed run's counts are the plan's: 300 of its 1000 bytes were done before it.
    auto again = folder(5, 2.25);
    // The row already holds 300 bytes, and the resumed run adds 1000 - 300 = 700, giving 1000.
    // Adding its whole count would give 1300.
    again.bytes_before = 300;
    importplan::record_import_stats(conn, again, JobOutcome::done(Json{{"rows_committed", 10}, {"bytes_done", 1000}}));
    EXPECT_EQ(text("SELECT COUNT(*) FROM stat_imports"), "1");
    // Seconds add up, 1.5 + 2.25 = 3.75, while files take the later count: 10, not 3 + 10.
    EXPECT_EQ(text("SELECT batch_id||'|'||kind||'|'||files||'|'||bytes||'|'||secs||'|'||outcome||'|'||day FROM stat_imports"),
              "5|folder|10|1000|3.75|done|2020-01-02");
    EXPECT_NE(text("SELECT at FROM stat_imports"), "2020-01-02 10:00:00");
    EXPECT_EQ(text("SELECT state FROM source_move_offers WHERE batch_id=5"), "offered");
}

TEST_F(ImportStats, AStatisticsRowThatCannotBeWrittenIsToldInTheImportsResult) {
    // The first run's insert and a later run's update each fail; the outcome says so.
    exec("CREATE TRIGGER no_insert BEFORE INSERT ON stat_imports BEGIN SELECT RAISE(ABORT, 'the disk said no'); END;");
    const auto first =
        importplan::record_import_stats(conn, folder(9), JobOutcome::done(Json{{"rows_committed", 2}, {"bytes_done", 20}}));
    EXPECT_EQ(first, "Orrerium could not add this import to its import statistics (the disk said no). Every photo it "
                     "brought in is in your library; only the import figures leave this run out.");
    EXPECT_EQ(text("SELECT COUNT(*) FROM stat_imports"), "0");

    // The insert trigger has to go before batch 10 can be planted, and the row has to be there
    // before the call, so that the call takes the update path.
    exec("DROP TRIGGER no_insert; INSERT INTO stat_imports(batch_id, kind, source, files, bytes, outcome) "
         "VALUES (10, 'folder', '/x', 1, 1, 'cancelled');"
         "CREATE TRIGGER no_update BEFORE UPDATE ON stat_imports BEGIN SELECT RAISE(ABORT, 'still no'); END;");
    const auto later =
        importplan::record_import_stats(conn, folder(10), JobOutcome::done(Json{{"rows_committed", 3}, {"bytes_done", 30}}));
    // Stops the test here if there is no message, since the next line dereferences it.
    ASSERT_TRUE(later);
    EXPECT_NE(later->find("(still no)"), std::string::npos) << *later;

    // A run that records its row says nothing of the kind.
    exec("DROP TRIGGER no_update");
    EXPECT_EQ(importplan::record_import_stats(conn, folder(10),
                                              JobOutcome::done(Json{{"rows_committed", 3}, {"bytes_done", 30}})),
              std::nullopt);
}

TEST_F(ImportStats, AnArchiveImportIsRecordedAsOneAndIsNeverOffered) {
    auto run = folder(6);
    // The run is otherwise one that would be offered, finished with 4 rows committed, so the flag
    // alone withholds the offer.
    run.archive = true;
    importplan::record_import_stats(conn, run, JobOutcome::done(Json{{"rows_committed", 4}, {"bytes_done", 40}}));
    EXPECT_EQ(text("SELECT kind||'|'||files FROM stat_imports"), "archive|4");
    EXPECT_FALSE(has_offers_table());
}

TEST_F(ImportStats, OnlyAFinishedImportThatCommittedRowsIsOfferedAndAnOfferIsNeverRevived) {
    // A stated 0 is taken at its word: the 8 files placed and promoted do not stand in for it.
    importplan::record_import_stats(conn, folder(7), JobOutcome::done(Json{{"rows_committed", 0}, {"bytes_done", 0}}));
    EXPECT_FALSE(has_offers_table()) << "nothing was brought in";

    importplan::record_import_stats(conn, folder(8), JobOutcome::done(Json{{"rows_committed", 2}, {"bytes_done", 20}}));
    importplan::record_import_stats(conn, folder(8), JobOutcome::done(Json{{"rows_committed", 2}, {"bytes_done", 20}}));
    EXPECT_EQ(text("SELECT COUNT(*)||'|'||MIN(state) FROM source_move_offers WHERE batch_id=8"), "1|offered");

    // The state is set by hand; a later finished run of the same batch, even with more rows, must
    // leave it alone.
    exec("UPDATE source_move_offers SET state='dismissed' WHERE batch_id=8");
    importplan::record_import_stats(conn, folder(8), JobOutcome::done(Json{{"rows_committed", 3}, {"bytes_done", 30}}));
    EXPECT_EQ(text("SELECT state FROM source_move_offers WHERE batch_id=8"), "dismissed");
}

TEST_F(ImportStats, FilesAndBytesFallBackWhenTheDetailDoesNotSayThem) {
    struct Case {
        const char* name;
        int64_t batch;
        JobOutcome outcome;
        const char* row;  // files|bytes|outcome
    };
    // Each case has its own batch, hence its own row. Only integers count: 2.0 rows falls back to
    // 7 + 1 = 8, and 12.5 bytes becomes 0. A negative integer is still a stated count, so it is
    // raised to 0 and not replaced by 8.
    const Case cases[] = {
        {"no rows_committed: placed + promoted", 20, JobOutcome::done(Json{{"bytes_done", 50}}), "8|50|done"},
        {"bytes as a real number count as none", 21, JobOutcome::done(Json{{"rows_committed", 2}, {"bytes_done", 12.5}}),
         "2|0|done"},
        {"rows as a real number: placed + promoted", 22, JobOutcome::cancelled(Json{{"rows_committed", 2.0}}),
         "8|0|cancelled"},
        {"a failure without a detail", 23, JobOutcome::failed("the library drive went away"), "8|0|failed"},
        {"a failure with its detail", 24,
         JobOutcome::failed_with_progress("stopped", Json{{"rows_committed", 1}, {"bytes_done", 9}}), "1|9|failed"},
        {"negative counts are stored as 0", 25, JobOutcome::done(Json{{"rows_committed", -4}, {"bytes_done", -9}}),
         "0|0|done"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        importplan::record_import_stats(conn, folder(c.batch), c.outcome);
        EXPECT_EQ(text("SELECT files||'|'||bytes||'|'||outcome FROM stat_imports WHERE batch_id=" + std::to_string(c.batch)),
                  c.row);
    }
}

TEST_F(ImportStats, ARunWithoutABatchAlwaysGetsARowOfItsOwn) {
    // Both runs finished with a row committed, yet batch 0 neither merges them nor gets an offer.
    importplan::record_import_stats(conn, folder(0), JobOutcome::done(Json{{"rows_committed", 1}, {"bytes_done", 1}}));
    importplan::record_import_stats(conn, folder(0), JobOutcome::done(Json{{"rows_committed", 1}, {"bytes_done", 1}}));
    EXPECT_EQ(text("SELECT COUNT(*) FROM stat_imports WHERE batch_id=0"), "2");
    EXPECT_FALSE(has_offers_table());
}

// The usage count of a finished import goes to the data home's outbox, while the switch is on.
TEST_F(ImportStats, AnImportThatBroughtSomethingInIsCountedInTheDataHome) {
    testing_support::TempHome home;
    // The switch outlives this test, so its value is kept and put back before the `ASSERT_EQ`
    // below, which could leave the test early.
    const auto was = settings::ANALYTICS_ACTIVE.load();
    const auto day_file = home.data_home() / "outbox/analytics" / (core::today_ymd() + ".jsonl");
    // Reads the file afresh on each call; a file that does not exist yet gives an empty list.
    auto lines = [&] {
        std::vector<Json> out;
        std::ifstream in(day_file);
        for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
        return out;
    };
    auto run = folder(30);  // 7 placed, 1 promoted
    run.held = 2;
    run.declined = 3;
    settings::ANALYTICS_ACTIVE.store(false);
    importplan::record_import_stats(conn, run, JobOutcome::done(Json{{"rows_committed", 8}}));
    EXPECT_FALSE(std::filesystem::exists(home.data_home())) << "the switch is off: not even the data home is made";

    settings::ANALYTICS_ACTIVE.store(true);
    importplan::record_import_stats(conn, run, JobOutcome::paused(Json{{"rows_committed", 8}}));
    EXPECT_TRUE(lines().empty());
    // Batch 30 already has its row from the run made with the switch off, and is still counted
    // now.
    importplan::record_import_stats(conn, run, JobOutcome::done(Json{{"rows_committed", 8}}));
    // Nothing brought in, held or declined: nothing counted. Only duplicates: counted.
    auto nothing = importplan::ImportRunStats{31, false, "/media/you/CARD", 1.0, 0, 0, 0, 0, 0};
    importplan::record_import_stats(conn, nothing, JobOutcome::done(Json{{"rows_committed", 0}}));
    auto only_duplicates = nothing;
    only_duplicates.declined = 4;
    importplan::record_import_stats(conn, only_duplicates, JobOutcome::done(Json{{"rows_committed", 0}}));
    settings::ANALYTICS_ACTIVE.store(was);

    // Four runs were made with the switch on; the paused one and the empty one leave no line, so
    // two remain.
    const auto seen = lines();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["event"], "import_completed");
    EXPECT_EQ(seen[0]["imported"], 8);
    EXPECT_EQ(seen[0]["auto_sorted"], 0);
    // The 2 held files are reported as `unsure`, and the 3 declined ones as `duplicates_found`.
    EXPECT_EQ(seen[0]["unsure"], 2);
    EXPECT_EQ(seen[0]["duplicates_found"], 3);
    EXPECT_EQ(seen[1]["imported"], 0);
    EXPECT_EQ(seen[1]["duplicates_found"], 4);
}

}  // namespace importplan_import_stats_test
