// The keep-rule job over the review queue: every held file decided in queue order, failures
// counted and described without stopping the run, a stop or pause honoured between files,
// and one undo entry for the whole run.
#include <gtest/gtest.h>

#include "support/fresh_catalog.h"
#include "../support/temp_dir.h"
#include "catalog/catalog.h"
#include "importer/keep_review_job.h"
#include "settings/settings.h"
#include "journal/journal.h"

namespace importer_keep_review_job_test {

namespace fs = std::filesystem;
using core::Json;
using importer::KeepAnswer;

// Runs the job through `jobs::execute_with` on a fresh catalog, with the decision for each file
// handed in as a lambda. What the tests check is therefore the loop around that decision: the
// counting, the flags and the undo entry, not a real swap.
class KeepReviewJob : public ::testing::Test {
  protected:
    testing_support::TempDir dir;
    catalog::Connection c;
    settings::Settings settings;
    // Declared before `progress`, which is built from it: members are initialised in the order
    // they are declared.
    std::shared_ptr<std::atomic<uint64_t>> heartbeat = std::make_shared<std::atomic<uint64_t>>(0);
    jobs::ProgressReporter progress{"apply_keep_review", 1, heartbeat, jobs::system_clock().now(),
                                    jobs::system_clock()};
    // The job gets these same flags, so a lambda can raise one in the middle of a run. Nothing
    // lowers them between runs; a test that runs twice has to do so itself.
    core::SharedFlag stop = core::make_flag(), pause = core::make_flag();
    std::vector<int64_t> seen;
    std::string rule_seen;

    void SetUp() override {
        auto conn = testing_support::fresh_catalog(dir.path());
        ASSERT_TRUE(conn) << conn.error();
        c = std::move(*conn);
    }
    // The rows differ only in their id. The catalog is new for each test, so the ids count up from
    // 1, and the lambdas rely on that to pick out a file by `review_id`. No held file is written
    // to disk.
    void hold(int n) {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(c.exec("INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, "
                               "likeness, taken_at, year, month) VALUES ('r', 'h', 0, 1, 'a', '/a', 0, '', 2024, 1)"));
    }
    jobs::JobOutcome run(const Json& params, const importer::KeepDecision& decide) {
        jobs::KindTable table;
        table.set("apply_keep_review", [&](jobs::JobInputs& in) { return importer::run_keep_review(in, decide); });
        return jobs::execute_with(table, c, "apply_keep_review", dir.path(), settings, params, stop, pause, progress);
    }
    // A failed query fails the test and also reads as "<null>", the same text as a query with no
    // value.
    std::string q(const std::string& sql) {
        auto v = c.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error());
        return v && *v ? **v : "<null>";
    }
};

TEST_F(KeepReviewJob, EveryHeldFileIsDecidedAndCountedUnderOneUndoEntry) {
    hold(4);
    auto out = run(Json::object(), [&](const importer::KeepItem& item) -> Result<KeepAnswer> {
        seen.push_back(item.review_id);
        rule_seen = item.rule;
        // Gives the entry something to hold, since an entry without items is dropped at the end of
        // the run.
        if (item.journal) (void)journal::journal_plain_file(item.conn, *item.journal, dir / "x.jpg", 1);
        switch (item.review_id) {
            case 1:
                // A swap that left the replaced photo's full-quality copy where it was says why.
                if (item.left_in_place) item.left_in_place->push_back("Orrerium did not send to the Trash c.jpg: a link.");
                return KeepAnswer::Swapped;
            case 2: return KeepAnswer::Refused;
            case 3: return fail("the library photo changed since it was matched");
            default: return KeepAnswer::Skipped;
        }
    });
    EXPECT_EQ(out.kind, jobs::JobOutcome::Kind::Done);
    // The whole text is compared, so the names and order of the keys count too. Item 3 fails and
    // item 4 is still decided, as `skipped` shows; one failure among four leaves the outcome Done.
    EXPECT_EQ(out.progress.dump(),
              R"({"swapped":1,"refused":1,"skipped":1,"error_count":1,"errors":["item 3: the library photo changed since it was matched"],"left_in_place":["Orrerium did not send to the Trash c.jpg: a link."]})");
    EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3, 4}));
    // The params were an empty object, so this is the rule used when none is given.
    EXPECT_EQ(rule_seen, "smart");
    // The summary counts swapped files as replaced and refused ones as archived; the skipped and
    // the failed file are not mentioned in it.
    EXPECT_EQ(q("SELECT action || '|' || state || '|' || summary FROM undo_journal"),
              "apply_keep_review|restorable|Applied \"smart\" to the review queue \u2014 1 replaced, 1 archived");
}

TEST_F(KeepReviewJob, AnEmptyQueueIsDoneAndAllFailuresFailTheJob) {
    auto empty = run(Json{{"rule", "largest"}}, [](const importer::KeepItem&) -> Result<KeepAnswer> {
        return KeepAnswer::Swapped;
    });
    EXPECT_EQ(empty.kind, jobs::JobOutcome::Kind::Done);
    // The lambda answers Swapped for whatever it is given, so a zero here means it was never
    // called.
    EXPECT_EQ(empty.progress["swapped"], 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM undo_journal"), "0");  // an entry with nothing in it goes

    hold(3);
    auto failed = run(Json::object(), [](const importer::KeepItem&) -> Result<KeepAnswer> { return fail("no"); });
    // Unlike the single failure among four above, three out of three fail the job, and the counts
    // still come back with the error.
    EXPECT_EQ(failed.kind, jobs::JobOutcome::Kind::FailedWithProgress);
    EXPECT_EQ(failed.error,
              "Nothing could be done: all 3 held files failed. Nothing was lost \u2014 see the details below for why, "
              "fix it, and press Resume.");
    EXPECT_EQ(failed.progress["error_count"], 3);
}

TEST_F(KeepReviewJob, AStopClosesTheEntryWithTheCountsSoFarAndAPauseKeepsItOpen) {
    hold(12);
    auto stopped = run(Json::object(), [&](const importer::KeepItem& item) -> Result<KeepAnswer> {
        if (item.journal) (void)journal::journal_plain_file(item.conn, *item.journal, dir / "x.jpg", 1);
        // Raised while file 10 is being decided: its answer still counts, giving 10 refused, and
        // files 11 and 12 are never reached.
        if (item.review_id == 10) stop->store(true);
        return KeepAnswer::Refused;
    });
    EXPECT_EQ(stopped.kind, jobs::JobOutcome::Kind::Cancelled);
    EXPECT_EQ(stopped.progress["refused"], 10);
    EXPECT_EQ(q("SELECT state || '|' || summary FROM undo_journal"),
              "restorable|Applied \"smart\" to the review queue \u2014 0 replaced, 10 archived");

    stop->store(false);
    // `q` reads a single value, so the stopped run's entry has to go before the paused run's state
    // can be read.
    ASSERT_TRUE(c.exec("DELETE FROM undo_items; DELETE FROM undo_journal"));
    auto paused = run(Json::object(), [&](const importer::KeepItem& item) -> Result<KeepAnswer> {
        if (item.journal) (void)journal::journal_plain_file(item.conn, *item.journal, dir / "x.jpg", 1);
        // Raised during the first file, so exactly one answer is counted before the run halts.
        pause->store(true);
        return KeepAnswer::Skipped;
    });
    EXPECT_EQ(paused.kind, jobs::JobOutcome::Kind::Paused);
    EXPECT_EQ(paused.progress["skipped"], 1);
    EXPECT_EQ(q("SELECT state FROM undo_journal"), "open");
}

}  // namespace
