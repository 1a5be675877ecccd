// The per-file write unit: all of a file's rows stay or all go, on a bare connection and
// inside a caller's transaction, and a unit that cannot begin or commit fails the file.
#include <gtest/gtest.h>

#include "support/fresh_catalog.h"
#include "catalog/catalog.h"
#include "support/file_fixtures.h"
#include "library/row_write.h"

namespace library_row_write_test {

namespace fs = std::filesystem;
using testing_support::TempDir;

// The table is created only if absent, so a test can call this twice on one file and get two
// connections sharing the same t.
catalog::Connection scratch(const fs::path& file) {
    auto c = catalog::Connection::open(file);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    EXPECT_TRUE(c->exec("CREATE TABLE IF NOT EXISTS t(x INTEGER)"));
    return std::move(*c);
}

// Returns -1 when the query fails or yields no value, so neither can pass for an empty table's 0.
int64_t count(catalog::Connection& c, const std::string& sql = "SELECT count(*) FROM t") {
    auto v = c.query_int(sql);
    EXPECT_TRUE(v);
    return v && *v ? **v : -1;
}

// A fatal assertion in a helper returns from the helper only: the calling test goes on after a
// failed insert, marked as failed.
void insert(catalog::Connection& c, int x) { ASSERT_TRUE(c.exec("INSERT INTO t VALUES (" + std::to_string(x) + ")")); }

TEST(RowWrite, OnABareConnectionTheUnitIsItsOwnTransaction) {
    TempDir dir;
    auto c = scratch(dir / "c.db");
    {
        auto unit = library::begin_row(c);
        ASSERT_TRUE(unit) << unit.error();
        EXPECT_EQ(unit->mode(), library::RowWriteMode::Began);
        insert(c, 1);
        insert(c, 2);
        ASSERT_TRUE(library::commit_row(*unit));
        EXPECT_TRUE(unit->finished());
        // Finishing again does nothing.
        EXPECT_TRUE(library::commit_row(*unit));
        library::rollback_row(*unit);
    }
    // Counted after the unit's scope has closed, so rows 1 and 2 have outlasted the second commit,
    // the late rollback and the unit's destruction.
    EXPECT_EQ(count(c), 2);
    EXPECT_FALSE(c.in_transaction());

    {
        auto unit = library::begin_row(c);
        ASSERT_TRUE(unit);
        insert(c, 3);
        library::rollback_row(*unit);
        // By now no transaction is open; the repeated call must leave the two rows committed
        // earlier alone.
        library::rollback_row(*unit);
    }
    EXPECT_EQ(count(c), 2);

    // An early return or an error path leaves the unit unfinished: its rows go.
    {
        auto unit = library::begin_row(c);
        ASSERT_TRUE(unit);
        insert(c, 4);
    }
    EXPECT_EQ(count(c), 2);
    EXPECT_FALSE(c.in_transaction());
}

TEST(RowWrite, InsideATransactionTheUnitIsASavepoint) {
    TempDir dir;
    auto c = scratch(dir / "c.db");
    ASSERT_TRUE(c.exec("BEGIN"));
    insert(c, 1);
    {
        auto unit = library::begin_row(c);
        ASSERT_TRUE(unit);
        EXPECT_EQ(unit->mode(), library::RowWriteMode::Savepoint);
        insert(c, 2);
        // Only row 2 goes. A full ROLLBACK here would also take row 1 and end the transaction the
        // caller opened.
        library::rollback_row(*unit);
    }
    EXPECT_TRUE(c.in_transaction());
    EXPECT_EQ(count(c), 1);
    {
        auto unit = library::begin_row(c);
        ASSERT_TRUE(unit);
        insert(c, 3);
        ASSERT_TRUE(library::commit_row(*unit));
    }
    EXPECT_TRUE(c.in_transaction());  // kept, but pending in the caller's transaction
    {
        auto unit = library::begin_row(c);
        ASSERT_TRUE(unit);
        insert(c, 4);  // dropped unfinished
    }
    ASSERT_TRUE(c.exec("COMMIT"));
    EXPECT_EQ(count(c), 2);
    // The sum tells which two rows stayed: 1 + 3 = 4, with 2 rolled back and 4 dropped with its
    // unfinished unit.
    EXPECT_EQ(count(c, "SELECT sum(x) FROM t"), 4);
}

TEST(RowWrite, AWriteLockThatIsNotGrantedFailsTheFileAndWritesNothing) {
    TempDir dir;
    auto holder = scratch(dir / "c.db");
    auto c = scratch(dir / "c.db");
    // Waits at most about 50 ms for the lock, so the refusal comes quickly.
    ASSERT_TRUE(c.set_busy_timeout(50));
    // IMMEDIATE takes the write lock at once, with nothing written. A plain BEGIN would take no
    // lock until its first statement needed one, and would block nobody.
    ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));
    auto unit = library::begin_row(c);
    // The refusal comes from begin_row itself, before any insert: the unit asks for the write lock
    // as it opens, so a file fails before any of its rows are written.
    ASSERT_FALSE(unit);
    EXPECT_EQ(unit.error(), "Orrerium could not start writing this file to the catalog: database is locked");
    EXPECT_FALSE(c.in_transaction());
    ASSERT_TRUE(holder.exec("ROLLBACK"));
    // Once the lock is free the same connection writes its unit normally.
    auto again = library::begin_row(c);
    ASSERT_TRUE(again) << again.error();
    insert(c, 1);
    ASSERT_TRUE(library::commit_row(*again));
    // Read through the other connection, which sees the row only once it is truly committed.
    EXPECT_EQ(count(holder), 1);
}

// SQLite refuses a SAVEPOINT while a write statement is still stepping. The refused inner
// unit must not reach the enclosing unit's savepoint of the same name.
TEST(RowWrite, ARefusedSavepointNeverRollsBackTheEnclosingUnit) {
    TempDir dir;
    auto c = scratch(dir / "c.db");
    ASSERT_TRUE(c.exec("BEGIN"));
    auto outer = library::begin_row(c);
    ASSERT_TRUE(outer);
    ASSERT_EQ(outer->mode(), library::RowWriteMode::Savepoint);
    insert(c, 1);
    // The RETURNING row leaves the statement unfinished after its first step, though SQLite has
    // already inserted 2 by then. That keeps a write in progress while the inner unit tries to
    // begin.
    auto stepping = c.prepare("INSERT INTO t VALUES (2) RETURNING x");
    ASSERT_TRUE(stepping);
    auto row = stepping->step();
    ASSERT_TRUE(row && *row);
    {
        auto inner = library::begin_row(c);
        ASSERT_FALSE(inner);
        EXPECT_TRUE(inner.error().starts_with("Orrerium could not start writing this file to the catalog: "))
            << inner.error();
    }
    // SQLite also refuses to release a savepoint while a write statement is in progress, so the
    // statement must be reset before the outer unit commits.
    stepping->reset();
    ASSERT_TRUE(library::commit_row(*outer));
    ASSERT_TRUE(c.exec("COMMIT"));
    // Rows 1 and 2 both stand; a rollback to the shared savepoint name would have lost row 1.
    EXPECT_EQ(count(c), 2);
}

TEST(RowWrite, AFailedCommitIsReportedAndRolledBack) {
    TempDir dir;
    auto c = scratch(dir / "c.db");
    ASSERT_TRUE(c.exec("PRAGMA foreign_keys=ON;"
                       "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
                       "CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"));
    auto unit = library::begin_row(c);
    ASSERT_TRUE(unit);
    insert(c, 1);
    ASSERT_TRUE(c.exec("INSERT INTO child VALUES (42)"));  // checked only at COMMIT
    auto kept = library::commit_row(*unit);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), "the catalog did not keep this file's changes: FOREIGN KEY constraint failed");
    // SQLite leaves the transaction open when a deferred constraint fails at COMMIT, so commit_row
    // has to roll back itself. Otherwise the connection would stay in a transaction, and the next
    // unit would become a savepoint inside it.
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(count(c), 0);
    EXPECT_EQ(count(c, "SELECT count(*) FROM child"), 0);
}

TEST(RowHelpers, MetadataCountersAndArtifacts) {
    TempDir lib;
    auto opened = testing_support::fresh_catalog(lib.path());
    ASSERT_TRUE(opened) << opened.error();
    catalog::Connection& c = *opened;

    std::vector<library::MetaRow> rows;
    for (int i = 0; i < 600; ++i) rows.push_back({"k" + std::to_string(i), "v", library::MetaGroup::Camera});
    // All 600 keys differ, so the 88 missing rows are due to a limit of 512 per photo, not to
    // duplicates.
    EXPECT_EQ(library::replace_photo_metadata(c, 7, rows), 512u);
    EXPECT_EQ(count(c, "SELECT count(*) FROM photo_metadata WHERE photo_id=7"), 512);
    // The old rows go; of two rows with one key the later stays, with its group.
    const std::vector<library::MetaRow> twice = {{"Model", "A", library::MetaGroup::Camera},
                                                  {"Model", "B", library::MetaGroup::Other}};
    // The result counts both rows handed in, though the second replaces the first and one remains
    // in the table.
    EXPECT_EQ(library::replace_photo_metadata(c, 7, twice), 2u);
    EXPECT_EQ(count(c, "SELECT count(*) FROM photo_metadata WHERE photo_id=7"), 1);
    EXPECT_EQ(*c.query_text("SELECT grp || '=' || value FROM photo_metadata WHERE photo_id=7").value(), "other=B");

    ASSERT_TRUE(library::bump_counter(c, "photos_ever_added", 3));
    ASSERT_TRUE(library::bump_counter(c, "photos_ever_added", 0));
    ASSERT_TRUE(library::bump_counter(c, "photos_ever_added", -5));
    ASSERT_TRUE(library::bump_counter(c, "no_such_counter", 1));
    // Only the 3 counted: 0 and -5 change nothing, so a counter never goes down through this call.
    // The unknown key succeeded too, without touching this one.
    EXPECT_EQ(count(c, "SELECT value FROM counters WHERE key='photos_ever_added'"), 3);
    // Nothing is executed for an amount of 0 or less: even without the table it succeeds.
    TempDir bare;
    auto plain = scratch(bare / "p.db");
    EXPECT_TRUE(library::bump_counter(plain, "photos_ever_added", 0));
    // This database has only t, so an amount of 1 reaches the absent counters table and fails.
    EXPECT_FALSE(library::bump_counter(plain, "photos_ever_added", 1));

    library::put_artifact(c, 7, "original_copy", "2024/03 MAR/a.jpg", 10);
    library::put_artifact(c, 7, "original_copy", "2024/03 MAR/b.jpg", 20);
    // The same photo and kind keep one row: the second call replaces both path and size.
    EXPECT_EQ(count(c, "SELECT count(*) FROM artifacts WHERE photo_id=7"), 1);
    EXPECT_EQ(*c.query_text("SELECT rel_path || ':' || bytes FROM artifacts WHERE photo_id=7").value(),
              "2024/03 MAR/b.jpg:20");

    file_fixtures::write(lib / "thumb.jpg", "12345");
    EXPECT_EQ(library::file_len_or_zero(lib / "thumb.jpg"), 5u);
    // A file that is not there gives 0, the same as an empty one, so the result cannot tell them
    // apart.
    EXPECT_EQ(library::file_len_or_zero(lib / "none.jpg"), 0u);
}

}  // namespace
