// The grid's indexes after the step that widens them: an older catalog gains them with its
// photos untouched, and the filtered grid's queries follow them (pages in grid order, with
// no sort) rather than visiting each photo's row for its date.
#include <gtest/gtest.h>

#include "browse/gallery.h"
#include "browse/photo_filter.h"
#include "support/catalog_support.h"

namespace catalog_grid_indexes_test {

using namespace catalog_test;

std::string plan(catalog::Connection& c, const std::string& sql) {
    std::string out;
    auto st = c.prepare("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(st) << (st ? "" : st.error());
    if (!st) return out;
    while (true) {
        auto row = st->step();
        if (!row || !*row) break;
        out += st->column_text(3) + "\n";  // the detail column
    }
    return out;
}

// The statement text a filtered command runs, with the filter's values left as parameters.
std::string filtered(const std::string& head, const core::Json& filter, const std::string& tail) {
    auto f = photo_filter::deserialize(filter);
    EXPECT_TRUE(f);
    return head + photo_filter::build_filter_where(*f).text + tail;
}

TEST(GridIndexes, AnOlderCatalogGainsThemWithItsPhotosUntouched) {
    testing_support::TempDir dir;
    {
        auto c = open_at(dir.path(), 77);
        exec(c, "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, camera_make, "
                "camera_model, is_video) VALUES (1, 'a', 1, '2024-05-17 10:00:00', 2024, 5, 'r', 'n', 'Canon', 'R5', 0),"
                "(2, 'b', 1, '2023-01-02 10:00:00', 2023, 1, 'r', 'n', 'Canon', 'R5', 1)");
    }
    auto c = open_current(dir.path());
    EXPECT_EQ(catalog::schema_version(c), catalog::kSchemaVersion);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM photos"), 2);
    EXPECT_NE(text(c, "SELECT sql FROM sqlite_master WHERE name='idx_photos_taken_photo'").find("year, month"),
              std::string::npos);
    EXPECT_NE(text(c, "SELECT sql FROM sqlite_master WHERE name='idx_photos_ym_photo'").find("taken_at"),
              std::string::npos);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM photos INDEXED BY idx_photos_camera_taken WHERE is_video = 0 AND "
                        "camera_make = 'Canon' AND camera_model = 'R5'"),
              1);
    auto again = catalog::run_migrations_until(c, dir.path(), catalog::kSchemaVersion);
    EXPECT_TRUE(again);
}

TEST(GridIndexes, FilteredGridQueriesFollowThemInGridOrder) {
    testing_support::TempDir dir;
    auto c = open_current(dir.path());
    const core::Json camera_dates{{"camera_make", "Canon"}, {"camera_model", "R5"}, {"date_from", "2020-01-01"},
                                 {"date_to", "2021-06-30"}};
    const core::Json dates{{"date_from", "2020-01-01"}, {"date_to", "2021-06-30"}};
    const std::string page_tail = " ORDER BY p.taken_at DESC, p.id DESC LIMIT ? OFFSET ?";
    const std::string months_tail = " GROUP BY p.year, p.month ORDER BY p.year DESC, p.month DESC";

    // Pages: one index walked in grid order, no sort.
    for (const auto& [filter, index] : {std::pair{camera_dates, "idx_photos_camera_taken"},
                                        std::pair{dates, "idx_photos_taken_photo"},
                                        std::pair{core::Json::object(), "idx_photos_taken_photo"}}) {
        const std::string p = plan(c, filtered("SELECT p.id, p.hash FROM photos p WHERE ", filter, page_tail));
        EXPECT_NE(p.find(index), std::string::npos) << filter.dump() << "\n" << p;
        EXPECT_EQ(p.find("ORDER BY"), std::string::npos) << filter.dump() << "\n" << p;
    }
    // Counts and months: one of the widened indexes, which hold every column they test.
    for (const auto& [filter, index] : {std::pair{camera_dates, "idx_photos_camera_taken"},
                                        std::pair{dates, "idx_photos_ym_photo"}}) {
        for (const auto& sql : {filtered("SELECT COUNT(*) FROM photos p WHERE ", filter, ""),
                                filtered("SELECT p.year, p.month, COUNT(*) FROM photos p WHERE ", filter, months_tail)}) {
            const std::string p = plan(c, sql);
            EXPECT_NE(p.find(index), std::string::npos) << sql << "\n" << p;
        }
    }
    // The lens list groups along the lens index rather than sorting every photo.
    const std::string lenses = plan(c, "SELECT lens_model, COUNT(*) c FROM photos WHERE lens_model IS NOT NULL AND "
                                       "lens_model <> '' GROUP BY lens_model ORDER BY c DESC, lens_model");
    EXPECT_NE(lenses.find("idx_photos_lens"), std::string::npos) << lenses;
    EXPECT_EQ(lenses.find("GROUP BY"), std::string::npos) << lenses;
}

// A tile's derived copies come from the index that holds their paths, never from the rows;
// a catalog of the version before gains the index with its rows untouched.
TEST(GridIndexes, TilePathsAreReadFromTheIndexAlone) {
    testing_support::TempDir dir;
    {
        auto c = open_at(dir.path(), 84);
        exec(c, "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, is_video) "
                "VALUES (1, 'a', 1, '2024-05-17 10:00:00', 2024, 5, 'r', 'n', 0)");
        exec(c, "INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (1, 'thumb', 't/a.jpg', 3)");
    }
    auto c = open_current(dir.path());
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM artifacts"), 1);
    const std::string p = plan(c, "SELECT " + std::string(gallery::TILE_COLUMNS) + " FROM photos p");
    EXPECT_NE(p.find("COVERING INDEX idx_artifacts_tile"), std::string::npos) << p;
    EXPECT_EQ(p.find("sqlite_autoindex_artifacts"), std::string::npos) << p;
    EXPECT_EQ(text(c, "SELECT (SELECT a.rel_path FROM artifacts a INDEXED BY idx_artifacts_tile WHERE a.photo_id = 1 "
                      "AND a.tier = 'thumb')"),
              "t/a.jpg");
}

// A page of the grid, of a camera and of a lens is read from its index alone, in grid order:
// no photo row is visited and nothing is sorted, whatever the date bounds beside it. A catalog
// of the version before gains the indexes with its photos untouched; the counts and months
// keep their narrower indexes (the test above).
TEST(GridIndexes, PagesOfTheGridACameraAndALensAreReadFromTheirIndexAlone) {
    testing_support::TempDir dir;
    {
        auto c = open_at(dir.path(), 85);
        exec(c, "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, camera_make, "
                "camera_model, lens_model, is_video) VALUES (1, 'a', 1, '2024-05-17 10:00:00', 2024, 5, 'r', 'n', "
                "'Canon', 'R5', 'RF50', 0), (2, 'b', 1, '2023-01-02 10:00:00', 2023, 1, 'r', 'n', 'Canon', 'R5', "
                "'RF50', 1)");
    }
    auto c = open_current(dir.path());
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM photos"), 2);
    const std::string tail =
        " AND typeof(p.taken_at) = 'text' AND p.taken_at < ? ORDER BY p.taken_at DESC, p.id DESC LIMIT ? OFFSET ?";
    const core::Json dates{{"date_from", "2020-01-01"}, {"date_to", "2021-06-30"}};
    struct Case {
        core::Json filter;
        const char* index;
    };
    for (const auto& k : std::initializer_list<Case>{
             {core::Json::object(), "idx_photos_grid_tiles"},
             {dates, "idx_photos_grid_tiles"},
             {{{"camera_make", "Canon"}, {"camera_model", "R5"}}, "idx_photos_camera_tiles"},
             {{{"camera_make", "Canon"}, {"camera_model", "R5"}, {"date_to", "2024-01-31"}}, "idx_photos_camera_tiles"},
             {{{"lens_model", "RF50"}}, "idx_photos_lens_tiles"},
             {{{"lens_model", "RF50"}, {"date_from", "2024-05-17"}}, "idx_photos_lens_tiles"},
         }) {
        const std::string head =
            fmt::format("SELECT {} FROM photos p INDEXED BY {} WHERE ", gallery::GRID_TILE_COLUMNS, k.index);
        const std::string p = plan(c, filtered(head, k.filter, tail));
        SCOPED_TRACE(k.filter.dump() + "\n" + p);
        EXPECT_NE(p.find(std::string("COVERING INDEX ") + k.index), std::string::npos);
        EXPECT_EQ(p.find("ORDER BY"), std::string::npos);
        // The thumbnail's path comes from its own index, never from an artifact row.
        EXPECT_NE(p.find("COVERING INDEX idx_artifacts_tile"), std::string::npos);
    }
    // The index answers with the photos themselves: the still one, not the video.
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM photos INDEXED BY idx_photos_camera_tiles WHERE is_video = 0 AND "
                        "typeof(taken_at) = 'text' AND camera_make = 'Canon' AND camera_model = 'R5'"),
              1);
    EXPECT_TRUE(catalog::run_migrations_until(c, dir.path(), catalog::kSchemaVersion));
}

}  // namespace
