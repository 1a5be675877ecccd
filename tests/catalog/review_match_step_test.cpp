// A held file that matched nothing names no photo, also in catalogs made before that held.
#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "catalog/catalog.h"

namespace catalog_review_match_step_test {

// SQL NULL comes back as "<null>". A failed query gives the same text but has already failed the
// test, with the statement printed.
std::string q(catalog::Connection& c, const std::string& sql) {
    auto v = c.query_text(sql);
    EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
    return v && *v ? **v : "<null>";
}

TEST(ReviewMatchStep, AHoldThatMatchedNothingStoresNoMatchInOlderCatalogsToo) {
    testing_support::TempDir dir;
    {
        // Stopped at version 79, the catalog still takes 0 as the match of a file that matched
        // nothing; row r/a is such a hold, and r/b names photo 12.
        auto old = catalog::open_catalog_until(dir / "lib", 79);
        ASSERT_TRUE(old) << old.error();
        ASSERT_TRUE(old->exec(
            "INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, match_photo_id, "
            "likeness, taken_at, year, month) VALUES ('r/a', 'h', 0, 1, 'a', '/a', 0, 0, '', 2024, 1), "
            "('r/b', 'h', 0, 1, 'b', '/b', 12, 80, '', 2024, 1)"));
    }
    auto c = catalog::create_catalog(dir / "lib");
    ASSERT_TRUE(c) << c.error();
    // group_concat leaves NULLs out, so without COALESCE the result would be "12" and the first
    // row would go unseen.
    EXPECT_EQ(q(*c, "SELECT group_concat(COALESCE(match_photo_id, 'null'), ',') FROM (SELECT match_photo_id FROM "
                    "review_queue ORDER BY id)"),
              "null,12");
    EXPECT_EQ(q(*c, "SELECT \"notnull\" FROM pragma_table_info('review_queue') WHERE name='match_photo_id'"), "0");
    // SQLite drops a table's indexes along with the table, so a step that rebuilds review_queue
    // has to make these four again.
    EXPECT_EQ(q(*c, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND tbl_name='review_queue' AND name IN "
                    "('idx_review_hash','idx_review_folder','idx_review_source','idx_review_phash')"),
              "4");
}

}  // namespace
