// Batched writes on a real SQLite file: the statements each calling pattern produces (traced
// as SQLite runs them), the batch that closes on count or on age, a BEGIN refused while
// another connection writes, a transaction the caller had already opened, and a COMMIT the
// catalog refuses, which must come back as an error with none of its rows stored.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>

#include "catalog/catalog.h"
#include "importplan/commit_batch.h"
#include "importplan/plan_model.h"
#include "support/fake_clock.h"
#include "support/catalog_test.h"
#include "support/temp_dir.h"

namespace importplan_commit_batch_test {

using namespace std::chrono_literals;

// The statements SQLite ran on a connection, shortened to their first word (BEGIN, COMMIT,
// ROLLBACK, INSERT…).
struct Trace {
    std::vector<std::string> words;
    static int on_statement(unsigned, void* self, void*, void* sql_text) {
        std::string sql(static_cast<const char*>(sql_text));
        if (sql.starts_with("--")) return 0;  // a trigger's own statements
        static_cast<Trace*>(self)->words.push_back(sql.substr(0, sql.find(' ')));
        return 0;
    }
    void attach(catalog::Connection& conn) { sqlite3_trace_v2(conn.handle(), SQLITE_TRACE_STMT, &on_statement, this); }
    std::string shape() const {
        // Runs of INSERTs written as their count: "BEGIN 32 COMMIT BEGIN 1".
        std::string out;
        int inserts = 0;
        auto flush = [&] {
            if (inserts) out += (out.empty() ? "" : " ") + std::to_string(inserts);
            inserts = 0;
        };
        for (const auto& w : words) {
            if (w == "INSERT") {
                ++inserts;
                continue;
            }
            flush();
            out += (out.empty() ? "" : " ") + w;
        }
        flush();
        return out;
    }
};

struct Scratch {
    testing_support::TempDir dir;
    catalog::Connection conn;
    testing_support::FakeClock clock;
    Trace trace;
    Scratch() {
        auto c = catalog::Connection::open(dir / "batch.db");
        EXPECT_TRUE(c) << (c ? "" : c.error());
        conn = std::move(*c);
        EXPECT_TRUE(conn.exec("CREATE TABLE t(x INTEGER)"));
        trace.attach(conn);
    }
    // One row through the batch, as a writer loop does it; writing it takes `work`.
    Status row(importplan::CommitBatch& batch, int x, std::chrono::milliseconds work = 0ms) {
        batch.begin();
        auto st = conn.prepare("INSERT INTO t(x) VALUES (?1)");
        if (!st) return fail(st.error());
        st->bind(1, x);
        if (auto done = st->run(); !done) return done;
        clock.advance(work);
        return batch.tick();
    }
    int64_t stored() {
        auto other = catalog::Connection::open(dir / "batch.db");
        return other->query_int("SELECT COUNT(*) FROM t").value().value_or(-1);
    }
};

TEST(CommitBatch, TransactionsCloseOnTheThirtySecondRowOnAgeOrAtFinish) {
    struct Case {
        const char* what;
        int rows;
        std::chrono::milliseconds work;  // each row's writing time
        const char* shape;
    };
    const Case cases[] = {
        {"32 quick rows: one COMMIT right after the 32nd, then a new batch", 33, 0ms,
         "BEGIN 32 COMMIT BEGIN 1 COMMIT"},
        {"31 quick rows: only finish commits", 31, 0ms, "BEGIN 31 COMMIT"},
        {"70 quick rows: 32, 32 and 6", 70, 0ms, "BEGIN 32 COMMIT BEGIN 32 COMMIT BEGIN 6 COMMIT"},
        {"rows 250 ms apart: every row is its own batch", 3, 250ms, "BEGIN 1 COMMIT BEGIN 1 COMMIT BEGIN 1 COMMIT"},
        {"rows 150 ms apart: the second row ends 300 ms into its batch", 3, 150ms, "BEGIN 2 COMMIT BEGIN 1 COMMIT"},
        {"no row at all: finish runs nothing", 0, 0ms, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        importplan::CommitBatch batch(s.conn, importplan::CommitBatch::kRows, s.clock);
        for (int i = 0; i < c.rows; ++i) ASSERT_TRUE(s.row(batch, i, c.work));
        ASSERT_TRUE(batch.finish());
        EXPECT_EQ(s.trace.shape(), c.shape);
        EXPECT_EQ(batch.committed(), c.rows);
        EXPECT_EQ(s.stored(), c.rows);
        EXPECT_FALSE(s.conn.in_transaction());
    }
}

TEST(CommitBatch, ARefusedBeginLeavesTheRowToCommitByItself) {
    Scratch s;
    auto other = catalog::Connection::open(s.dir / "batch.db");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(s.conn.set_busy_timeout(0));
    importplan::CommitBatch batch(s.conn, importplan::CommitBatch::kRows, s.clock);
    batch.begin();  // refused: the other connection holds the write lock
    EXPECT_FALSE(s.conn.in_transaction());
    ASSERT_TRUE(other->exec("COMMIT"));
    s.trace.words.clear();
    ASSERT_TRUE(s.conn.exec("INSERT INTO t(x) VALUES (1)"));
    ASSERT_TRUE(batch.tick());
    ASSERT_TRUE(batch.finish());
    EXPECT_EQ(s.trace.shape(), "1");  // no COMMIT was issued for it
    EXPECT_EQ(batch.committed(), 1);
    EXPECT_EQ(s.stored(), 1);
}

TEST(CommitBatch, ATransactionTheCallerOpenedIsCommittedWithTheBatch) {
    Scratch s;
    ASSERT_TRUE(s.conn.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(s.conn.exec("INSERT INTO t(x) VALUES (100)"));
    s.trace.words.clear();
    importplan::CommitBatch batch(s.conn, importplan::CommitBatch::kRows, s.clock);
    ASSERT_TRUE(s.row(batch, 1));
    ASSERT_TRUE(s.row(batch, 2));
    EXPECT_EQ(s.stored(), 0);
    ASSERT_TRUE(batch.finish());
    EXPECT_EQ(s.trace.shape(), "2 COMMIT");
    EXPECT_EQ(s.stored(), 3);
}

// Every COMMIT is turned into a rollback while `refuse` is set.
int refuse_commit(void* refuse) { return *static_cast<bool*>(refuse) ? 1 : 0; }

TEST(CommitBatch, ARefusedCommitIsReportedAndItsRowsAreNotCounted) {
    for (const bool at_finish : {false, true}) {
        SCOPED_TRACE(at_finish ? "refused in finish" : "refused in tick");
        Scratch s;
        bool refuse = false;
        sqlite3_commit_hook(s.conn.handle(), &refuse_commit, &refuse);
        importplan::CommitBatch batch(s.conn, 4, s.clock);
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(s.row(batch, i));  // the first batch commits
        refuse = true;
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.row(batch, i));
        auto last = at_finish ? batch.finish() : s.row(batch, 3);
        EXPECT_FALSE(last);
        EXPECT_FALSE(s.conn.in_transaction());
        EXPECT_EQ(batch.committed(), 4);
        EXPECT_EQ(s.stored(), 4);
        // The batch goes on afterwards with a new transaction.
        refuse = false;
        ASSERT_TRUE(s.row(batch, 9));
        ASSERT_TRUE(batch.finish());
        EXPECT_EQ(batch.committed(), 5);
    }
}

class PlanRowBatches : public testing_support::CatalogTest {};

TEST_F(PlanRowBatches, PlanRowsStopAtARefusedCommitAndSayWhy) {
    auto plan = importplan::insert_plan(conn, "cleanup", "smart", 0, "");
    ASSERT_TRUE(plan);
    auto dir_id = importplan::intern_plan_dir(conn, *plan, "");
    ASSERT_TRUE(dir_id);
    std::vector<importplan::NewPlanRow> rows(40);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].dir_id = *dir_id;
        rows[i].name = "IMG_" + std::to_string(i) + ".jpg";
        rows[i].member_id = static_cast<int64_t>(i) + 1;
        rows[i].dup_id = static_cast<int64_t>(i) + 500;
    }
    // The second batch's COMMIT is refused: the first 32 rows stay, the call fails.
    int commits = 0;
    sqlite3_commit_hook(
        conn.handle(), [](void* n) { return ++*static_cast<int*>(n) == 2 ? 1 : 0; }, &commits);
    auto written = importplan::insert_plan_rows(conn, *plan, rows);
    sqlite3_commit_hook(conn.handle(), nullptr, nullptr);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("constraint failed"), std::string::npos) << written.error();
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(conn.query_text("SELECT COUNT(*) || '|' || MIN(member_id) || '|' || MAX(dup_id) FROM dup_plan_files")
                  .value()
                  .value_or(""),
              "32|1|531");
}

}  // namespace
