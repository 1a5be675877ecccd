// The grid tally: a catalog of the previous version gains it counted from the photos it
// already holds, and every later insert, change and deletion keeps it equal to a fresh count.
#include <gtest/gtest.h>

#include <algorithm>

#include "catalog/grid_tally.h"
#include "support/catalog_support.h"

namespace catalog_grid_tally_test {

using namespace catalog_test;

// The tally as stored, and as counted afresh from the photos, one line per row.
std::vector<std::string> stored(catalog::Connection& c) {
    // One string per row lets two tallies be compared as plain vectors. SQLite's || yields NULL as
    // soon as one part is NULL, so the columns joined here have to be non-null for a row to be
    // readable.
    return strings(c, "SELECT facet || '|' || k1 || '|' || k2 || '|' || day || '|' || year || '|' || month || '|' || n "
                      "FROM photo_grid_tally ORDER BY facet, k1, k2, day, year, month");
}

// Rebuilds the expected tally from photos alone, with the same line format and ordering as
// stored(), so the two results compare directly. A still with a text date counts under facet 0 and
// again under 1, 2 and 3 where the make and model, lens or make is not NULL; a still whose date is
// not text counts only under -1. UNION ALL matters: a plain UNION would merge identical rows and
// lose the counts.
std::vector<std::string> recounted(catalog::Connection& c) {
    return strings(
        c,
        "SELECT facet || '|' || k1 || '|' || k2 || '|' || day || '|' || year || '|' || month || '|' || COUNT(*) FROM ("
        "  SELECT 0 AS facet, '' AS k1, '' AS k2, substr(taken_at, 1, 10) AS day, year, month FROM photos "
        "    WHERE is_video = 0 AND typeof(taken_at) = 'text'"
        "  UNION ALL SELECT 1, camera_make, camera_model, substr(taken_at, 1, 10), year, month FROM photos "
        "    WHERE is_video = 0 AND typeof(taken_at) = 'text' AND camera_make IS NOT NULL AND camera_model IS NOT NULL"
        "  UNION ALL SELECT 2, lens_model, '', substr(taken_at, 1, 10), year, month FROM photos "
        "    WHERE is_video = 0 AND typeof(taken_at) = 'text' AND lens_model IS NOT NULL"
        "  UNION ALL SELECT 3, camera_make, '', substr(taken_at, 1, 10), year, month FROM photos "
        "    WHERE is_video = 0 AND typeof(taken_at) = 'text' AND camera_make IS NOT NULL"
        "  UNION ALL SELECT -1, '', '', '', 0, 0 FROM photos WHERE is_video = 0 AND typeof(taken_at) <> 'text'"
        ") GROUP BY facet, k1, k2, day, year, month ORDER BY facet, k1, k2, day, year, month");
}

// Each row covers an edge: photo 3 has a month that disagrees with its date text, 4 is a video, 5
// holds empty strings rather than NULLs, and 6 has a date shorter than the ten characters taken as
// the day.
const char* kPhotos =
    "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, camera_make, camera_model, "
    "lens_model, is_video) VALUES "
    "(1, 'a', 1, '2024-05-17 10:00:00', 2024, 5, 'r', 'n', 'Canon', 'R5', 'RF50', 0),"
    "(2, 'b', 1, '2024-05-17 10:00:00', 2024, 5, 'r', 'n', 'Canon', 'R5', NULL, 0),"
    "(3, 'c', 1, '2024-05-17 23:00:00', 2024, 6, 'r', 'n', 'Canon', NULL, 'RF50', 0),"
    "(4, 'd', 1, '2023-01-02 10:00:00', 2023, 1, 'r', 'n', 'Canon', 'R5', 'RF50', 1),"
    "(5, 'e', 1, '', 0, 0, 'r', 'n', '', '', '', 0),"
    "(6, 'f', 1, '2023', 2023, 1, 'r', 'n', NULL, NULL, NULL, 0)";

TEST(GridTally, ACatalogOfThePreviousVersionGainsItCountedFromItsPhotos) {
    testing_support::TempDir dir;
    {
        // The inner scope closes this connection before the same directory is opened again at the
        // current version.
        auto c = open_at(dir.path(), 83);
        exec(c, kPhotos);
        // With no table yet when the photos go in, the rows found later can only come from the
        // upgrade's own count.
        EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'photo_grid_tally'"), 0);
    }
    auto c = open_current(dir.path());
    EXPECT_EQ(catalog::schema_version(c), catalog::kSchemaVersion);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM photos"), 6);
    // Written out by hand, so that recounted() is itself checked. Photos 1 and 2 share day and
    // month, giving "0|||2024-05-17|2024|5|2"; photo 3 falls under month 6, and the video adds
    // nothing.
    const auto want = std::vector<std::string>{
        "0|||2023|2023|1|1",          "0|||2024-05-17|2024|5|2", "0|||2024-05-17|2024|6|1", "0||||0|0|1",
        "1|Canon|R5|2024-05-17|2024|5|2", "1||||0|0|1",  // the empty make and model are recorded values
        "2|RF50||2024-05-17|2024|5|1", "2|RF50||2024-05-17|2024|6|1", "2||||0|0|1",
        // A make counts its photos whatever their model, none among them too.
        "3|Canon||2024-05-17|2024|5|2", "3|Canon||2024-05-17|2024|6|1", "3||||0|0|1",
    };
    auto got = stored(c);
    // Column order and string order differ: an empty day sorts before "2023" as a column, but its
    // "|" sorts after the digit in the joined line.
    std::sort(got.begin(), got.end());
    auto sorted_want = want;
    std::sort(sorted_want.begin(), sorted_want.end());
    EXPECT_EQ(got, sorted_want);
    EXPECT_EQ(stored(c), recounted(c));
    // The step is repeatable: run again, it counts the same.
    ASSERT_TRUE(catalog::build_grid_tally(c));
    EXPECT_EQ(stored(c), recounted(c));
}

TEST(GridTally, InsertsChangesAndDeletionsKeepItEqualToAFreshCount) {
    testing_support::TempDir dir;
    auto c = open_current(dir.path());
    exec(c, kPhotos);
    // The changes build on each other, so their order counts: photo 6 moves to facet -1 with a
    // blob date and later returns to text, and the last statement empties the table.
    const std::vector<std::string> changes = {
        "UPDATE photos SET camera_model = 'R6' WHERE id = 1",
        "UPDATE photos SET taken_at = '2024-05-18 00:00:00' WHERE id = 2",
        "UPDATE photos SET year = 2025, month = 1 WHERE id = 3",
        "UPDATE photos SET is_video = 0 WHERE id = 4",
        "UPDATE photos SET is_video = 1 WHERE id = 1",
        "UPDATE photos SET lens_model = NULL WHERE id = 3",
        "UPDATE photos SET camera_make = NULL WHERE id = 5",
        "UPDATE photos SET size = 99 WHERE id = 2",
        "UPDATE photos SET taken_at = x'00ff' WHERE id = 6",
        "DELETE FROM photos WHERE id = 2",
        "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, camera_make, camera_model)"
        " VALUES (7, 'g', 1, '2024-05-17 10:00:00', 2024, 5, 'r', 'n', 'Canon', 'R5')",
        "UPDATE photos SET taken_at = '2023-01-01 00:00:00' WHERE id = 6",
        "DELETE FROM photos",
    };
    for (const auto& sql : changes) {
        SCOPED_TRACE(sql);
        exec(c, sql);
        // Grouping never yields a zero count, so a stored row left at 0 fails here too.
        EXPECT_EQ(stored(c), recounted(c));
    }
    // Counts that fall to nothing leave no row behind.
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM photo_grid_tally"), 0);
}

}  // namespace catalog_grid_tally_test
