// The cameras and lenses of the library through the dispatcher: counts, order, grouping on
// the stored texts, and what is left out; the lists read from the tally equal the photos
// counted with GROUP BY through every kind of change.
#include <gtest/gtest.h>

#include "catalog/list_tally.h"
#include "support/catalog_support.h"
#include "support/library_test.h"

namespace browse_cameras_test {

using core::Json;

class Cameras : public testing_support::LibraryTest {
  protected:
    int64_t next = 0;
    void photos(int n, const std::string& make, const std::string& model, const std::string& lens, bool video = false) {
        for (int i = 0; i < n; ++i) {
            ++next;
            exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, is_video, "
                 "camera_make, camera_model, lens_model) VALUES (" +
                 std::to_string(next) + ", 'h', 1, 't', 2024, 5, 'r', 'n', " + (video ? "1" : "0") + ", " + make +
                 ", " + model + ", " + lens + ")");
        }
    }
};

TEST_F(Cameras, EmptyLibraryHasNone) {
    photos(3, "NULL", "NULL", "NULL");
    photos(1, "''", "'X'", "''");
    EXPECT_EQ(ok("distinct_cameras"), Json::array());
    EXPECT_EQ(ok("distinct_lenses"), Json::array());
}

TEST_F(Cameras, CountedByStoredTextMostFrequentFirst) {
    photos(12, "'NIKON'", "'Z 6'", "'NIKKOR 50'");
    photos(12, "'Canon'", "'R5'", "'RF 50'");
    photos(2, "'CANON'", "'R5'", "'rf 50'");
    photos(2, "'Canon'", "NULL", "NULL");
    photos(1, "'Canon'", "''", "NULL");
    photos(3, "'GoPro'", "'HERO'", "'Wide'", true);  // videos count too
    photos(1, "NULL", "'orphan model'", "NULL");
    const Json cams = ok("distinct_cameras");
    EXPECT_EQ(cams, Json::parse(R"([
        {"make":"Canon","model":"R5","count":12},
        {"make":"NIKON","model":"Z 6","count":12},
        {"make":"GoPro","model":"HERO","count":3},
        {"make":"CANON","model":"R5","count":2},
        {"make":"Canon","model":"","count":2},
        {"make":"Canon","model":"","count":1}])"));
    EXPECT_EQ(ok("distinct_lenses"), Json::parse(R"([
        {"lens":"NIKKOR 50","count":12},
        {"lens":"RF 50","count":12},
        {"lens":"Wide","count":3},
        {"lens":"rf 50","count":2}])"));
}

TEST_F(Cameras, ARowThatCannotBeReadFailsTheList) {
    photos(1, "x'00'", "'m'", "x'00'");
    EXPECT_EQ(refused("distinct_cameras"), "column 0 is not text");
    EXPECT_EQ(refused("distinct_lenses"), "column 0 is not text");
}

// The lists as the photos themselves give them, grouped as the tally must group them.
Json counted_cameras(catalog::Connection& c) {
    Json out = Json::array();
    auto st = c.prepare(
        "SELECT camera_make, camera_model, COUNT(*) c FROM photos WHERE camera_make IS NOT NULL AND camera_make <> '' "
        "GROUP BY camera_make, camera_model ORDER BY c DESC, camera_make, camera_model");
    EXPECT_TRUE(st);
    while (st && st->step().value_or(false))
        out.push_back(Json{{"make", st->column_text(0)},
                           {"model", st->is_null(1) ? std::string() : st->column_text(1)},
                           {"count", st->column_int(2)}});
    return out;
}

Json counted_lenses(catalog::Connection& c) {
    Json out = Json::array();
    auto st = c.prepare("SELECT lens_model, COUNT(*) c FROM photos WHERE lens_model IS NOT NULL AND lens_model <> '' "
                        "GROUP BY lens_model ORDER BY c DESC, lens_model");
    EXPECT_TRUE(st);
    while (st && st->step().value_or(false))
        out.push_back(Json{{"lens", st->column_text(0)}, {"count", st->column_int(1)}});
    return out;
}

// Videos, cameras without a model (NULL apart from empty), empty and NULL makes and lenses,
// makes told apart only by case: after each change the lists
// equal a fresh count, and a change that empties a key leaves it out.
TEST_F(Cameras, ListsFromTheTallyEqualAFreshCountThroughEveryChange) {
    photos(5, "'Canon'", "'R5'", "'RF 50'");
    photos(2, "'CANON'", "'R5'", "'rf 50'");
    photos(3, "'Canon'", "NULL", "NULL");
    photos(2, "'Canon'", "''", "''");
    photos(4, "'GoPro'", "'HERO'", "'Wide'", true);
    photos(1, "NULL", "'orphan model'", "'Orphan lens'");
    photos(2, "''", "'X'", "NULL");
    photos(1, "'5'", "'five'", "'5'");
    const std::vector<std::string> changes = {
        "",
        "UPDATE photos SET camera_model = NULL WHERE id = 1",
        "UPDATE photos SET camera_model = '' WHERE id = 2",
        "UPDATE photos SET camera_make = 'GoPro', camera_model = 'HERO' WHERE id = 3",
        "UPDATE photos SET camera_make = '' WHERE id = 4",
        "UPDATE photos SET camera_make = NULL, lens_model = '' WHERE id = 5",
        "UPDATE photos SET is_video = 1, taken_at = 'u', size = 9 WHERE id = 6",
        "UPDATE photos SET lens_model = 'RF 50' WHERE lens_model IS NULL",
        "UPDATE photos SET camera_make = 'Nikon', camera_model = NULL WHERE camera_make = ''",
        "DELETE FROM photos WHERE id IN (7, 12)",
        "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, is_video, camera_make, "
        "camera_model, lens_model) VALUES (100, 'h', 1, 't', 2024, 5, 'r', 'n', 1, 'Canon', NULL, 'Wide')",
        "DELETE FROM photos WHERE camera_make = 'Canon'",
        "DELETE FROM photos",
    };
    auto c = catalog();
    for (const auto& sql : changes) {
        SCOPED_TRACE(sql);
        if (!sql.empty()) exec(sql);
        EXPECT_EQ(ok("distinct_cameras"), counted_cameras(c));
        EXPECT_EQ(ok("distinct_lenses"), counted_lenses(c));
    }
    EXPECT_EQ(catalog_test::scalar(c, "SELECT COUNT(*) FROM photo_list_tally"), 0);
}

// Without one of the triggers that keep it, the tally is not read: the photos are counted.
TEST_F(Cameras, WithoutItsTriggersTheTallyIsNotRead) {
    photos(3, "'Canon'", "'R5'", "'RF 50'");
    exec(fmt::format("DROP TRIGGER {}", catalog::kListTallyTriggers[1]));
    exec("DELETE FROM photos WHERE id = 1");
    auto c = catalog();
    EXPECT_EQ(ok("distinct_cameras"), counted_cameras(c));
    EXPECT_EQ(ok("distinct_lenses"), counted_lenses(c));
    EXPECT_EQ(ok("distinct_cameras")[0]["count"], 2);
}

}  // namespace
