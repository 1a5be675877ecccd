// The cameras and lenses of the library through the dispatcher: counts, order, grouping on
// the stored texts, and what is left out.
#include <gtest/gtest.h>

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

}  // namespace
