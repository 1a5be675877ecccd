// The catalog readers kept between the grid's page reads: a kept reader is lent again only
// while it is safe to read through it.
#include <gtest/gtest.h>

#include <filesystem>

#include <sqlite3.h>

#include "catalog/catalog.h"
#include "catalog/readers.h"
#include "support/temp_dir.h"

namespace catalog_readers_test {

namespace fs = std::filesystem;

// A temporary table lives on one connection only: finding it tells a kept reader from a
// fresh one.
void mark(catalog::Connection& conn) { ASSERT_TRUE(conn.exec("CREATE TEMP TABLE lent_before(x)")); }
// Each connection has its own temp.sqlite_master, so the count is 1 only on the connection that
// mark() ran on and 0 on every other. A failed query reads as unmarked.
bool marked(catalog::Connection& conn) {
    auto n = conn.query_int("SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'lent_before'");
    return n && n->value_or(0) == 1;
}

// A failed query gives -1, which no real count can equal, so the comparison at the call fails too.
int64_t photo_count(catalog::Connection& conn) {
    auto n = conn.query_int("SELECT COUNT(*) FROM photos");
    EXPECT_TRUE(n) << n.error();
    return n ? n->value_or(-1) : -1;
}

// The hash is pasted into the SQL text and into rel_path, so pass only plain letters or digits; a
// quote would break the statement.
void add_photo(catalog::Connection& conn, const std::string& hash) {
    auto ok = conn.exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path) "
                        "VALUES ('" + hash + "', 1, '2024-01-01 00:00:00', 2024, 1, 'a/" + hash + ".jpg', 'x.jpg', '/s')");
    ASSERT_TRUE(ok) << ok.error();
}

class CatalogReaders : public ::testing::Test {
  protected:
    testing_support::TempDir dir;
    fs::path root;
    void SetUp() override {
        // Kept readers outlive a loan and belong to no fixture object, so one left by an earlier
        // test has to go before this library is made.
        catalog::close_idle_readers();
        root = dir / "Library";
        auto made = catalog::create_catalog(root);
        ASSERT_TRUE(made) << made.error();
    }
    // Runs before the members are destroyed, so no idle reader still has the catalog open when the
    // temporary folder is removed.
    void TearDown() override { catalog::close_idle_readers(); }
};

TEST_F(CatalogReaders, AKeptReaderIsLentAgainAndSeesWhatOthersWroteMeanwhile) {
    {
        auto loan = catalog::borrow_reader(root);
        ASSERT_TRUE(loan) << loan.error();
        mark(**loan);
        EXPECT_EQ(photo_count(**loan), 0);
    }
    {
        // The loan above ended with its scope, so the reader sits idle while another connection
        // writes.
        auto writer = catalog::open_catalog(root);
        ASSERT_TRUE(writer) << writer.error();
        add_photo(*writer, "aa");
    }
    auto again = catalog::borrow_reader(root);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(marked(**again));
    // The mark shows this is the same connection; a count of 1 instead of the earlier 0 shows it
    // is not stuck on an old view of the data.
    EXPECT_EQ(photo_count(**again), 1);

    // Two loans at once are two connections.
    auto second = catalog::borrow_reader(root);
    // The first loan is still out here, so its marked connection cannot be handed over a second
    // time.
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(marked(**second));
}

// What ends a kept reader: the next loan is a fresh connection, or the refusal opening the
// catalog afresh gives.
TEST_F(CatalogReaders, AReaderWhoseFileChangedOrThatWasLeftInATransactionIsNotLentAgain) {
    struct Case {
        const char* what;
        // Called while the loan is still out, so the change happens before the reader comes back
        // to be kept or dropped.
        void (*between)(const fs::path& root, catalog::Connection& lent);
        bool gone;
    };
    const Case cases[] = {
        {"left inside a transaction",
         [](const fs::path&, catalog::Connection& lent) { ASSERT_TRUE(lent.exec("BEGIN")); }, false},
        {"catalog replaced by another catalog file",
         [](const fs::path& root, catalog::Connection&) {
             const fs::path other = root.parent_path() / "Other";
             auto made = catalog::create_catalog(other);
             ASSERT_TRUE(made) << made.error();
             // Two photos against none in the first catalog let the count at the end tell which
             // file the next loan reads.
             add_photo(*made, "bb");
             add_photo(*made, "cc");
             *made = catalog::Connection();
             // Only the main file is moved, so the connection is closed first to have both rows in
             // it and not in a log beside it.
             fs::rename(catalog::catalog_path(other), catalog::catalog_path(root));
         },
         false},
        {"library folder deleted", [](const fs::path& root, catalog::Connection&) { fs::remove_all(root); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        catalog::close_idle_readers();
        // The case before may have left a replaced catalog or no folder at all; remove_all accepts
        // a missing path, so every case starts from an empty catalog.
        fs::remove_all(root);
        ASSERT_TRUE(catalog::create_catalog(root));
        {
            auto loan = catalog::borrow_reader(root);
            ASSERT_TRUE(loan) << loan.error();
            mark(**loan);
            c.between(root, **loan);
        }
        auto next = catalog::borrow_reader(root);
        if (c.gone) {
            ASSERT_FALSE(next);
            EXPECT_NE(next.error().find("is gone"), std::string::npos) << next.error();
            continue;
        }
        ASSERT_TRUE(next) << next.error();
        EXPECT_FALSE(marked(**next));
        // SQLite reports 1 here when no transaction is open, so the BEGIN of the first case has
        // not been carried over.
        EXPECT_EQ(sqlite3_get_autocommit((*next)->handle()), 1);
        if (std::string(c.what).starts_with("catalog replaced")) EXPECT_EQ(photo_count(**next), 2);
    }
}

TEST_F(CatalogReaders, ClosingTheIdleReadersMakesTheNextLoanFresh) {
    {
        auto loan = catalog::borrow_reader(root);
        ASSERT_TRUE(loan) << loan.error();
        mark(**loan);
    }
    catalog::close_idle_readers();
    auto next = catalog::borrow_reader(root);
    ASSERT_TRUE(next) << next.error();
    EXPECT_FALSE(marked(**next));
}

}  // namespace catalog_readers_test
