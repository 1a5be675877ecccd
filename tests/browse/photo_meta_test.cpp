// The detail panel's catalog facts of one photo through the dispatcher: keys in order, each
// kind of column read by its rule, and the photo that is not there.
#include <gtest/gtest.h>

#include "support/library_test.h"

namespace browse_photo_meta_test {

using core::Json;

class PhotoMeta : public testing_support::LibraryTest {
  protected:
    // Both extras are spliced unquoted into the SQL after the fixed columns, so each starts with a
    // comma and the two lists must pair up in order. Values are raw SQL literals, which lets a
    // test store text or a blob in a number's column.
    void photo(int64_t id, const std::string& cols = "", const std::string& vals = "") {
        exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name" + cols + ") VALUES (" +
             std::to_string(id) + ", 'h', 1, '2024-05-17 10:00:00', 2024, 5, 'r', 'a.jpg'" + vals + ")");
    }
    Json meta(int64_t id) { return ok("photo_meta", Json{{"photoId", id}}); }
};

TEST_F(PhotoMeta, EveryFactInItsOrderFromTheRow) {
    photo(1,
          ", camera_make, camera_model, lens_model, focal_len, focal_len_35, f_number, exposure_time, exposure_label, "
          "iso, flash_fired, orientation, gps_lat, gps_lon, gps_alt, tz_offset_min, width, height, color_space, "
          "bit_depth, rating, keywords, label, title, description",
          ", 'Canon', 'EOS R5', 'RF 50mm', 50, 50, 1.8, 0.004, '1/250', 400, 2, 6, 48.85, 2.35, -3.5, 120, 6000, 4000, "
          "'sRGB', 8, 4, ' [\"beach\",\"family\"] ', 'Red', 'Day out', 'At the sea'");
    // Three stored forms differ from the answer: focal length 50 becomes 50.0, flash 2 becomes
    // true, and the keywords lose the spaces around their array.
    const Json want = Json::parse(R"({"camera_make":"Canon","camera_model":"EOS R5","lens_model":"RF 50mm",
        "focal_len":50.0,"focal_len_35":50,"f_number":1.8,"exposure_time":0.004,"exposure_label":"1/250","iso":400,
        "flash_fired":true,"orientation":6,"gps_lat":48.85,"gps_lon":2.35,"gps_alt":-3.5,"tz_offset_min":120,
        "width":6000,"height":4000,"color_space":"sRGB","bit_depth":8,"rating":4,"keywords":["beach","family"],
        "label":"Red","title":"Day out","description":"At the sea"})");
    const Json got = meta(1);
    EXPECT_EQ(got.dump(), want.dump());  // the text, so the key order counts too
    EXPECT_TRUE(got["focal_len"].is_number_float());
}

TEST_F(PhotoMeta, MissingFactsAreNullAndTheRatingZero) {
    photo(1);
    const Json got = meta(1);
    // Checked first, because the loop below would pass on an empty object.
    ASSERT_EQ(got.size(), 24u);
    for (const auto& [k, v] : got.items())
        if (k != "rating") EXPECT_TRUE(v.is_null()) << k;
    EXPECT_EQ(got["rating"], 0);
    // A photo without a row answers null itself, not an object full of nulls.
    EXPECT_EQ(meta(2), nullptr);
}

TEST_F(PhotoMeta, KeywordsAreAnArrayOfTextOrNull) {
    // One bad element voids the whole list: ["beach", 3] gives null, not ["beach"], and an empty
    // array gives null too. The 100000 nested brackets would exhaust the stack of a reader that
    // recursed once per level, and the byte ff is not valid UTF-8.
    const std::vector<std::pair<std::string, Json>> cases = {
        {R"(["beach","family"])", Json{"beach", "family"}},
        {"[]", nullptr},
        {"beach, family", nullptr},
        {R"(["beach", 3])", nullptr},
        {R"([["beach"]])", nullptr},
        {R"({"k":"v"})", nullptr},
        {std::string(100000, '[') + std::string(100000, ']'), nullptr},
        {"[\"\xff\"]", nullptr},
    };
    int64_t id = 0;
    for (const auto& [stored, want] : cases) {
        ++id;
        auto conn = catalog();
        auto st = conn.prepare("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, "
                               "keywords) VALUES (?1, 'h', 1, 't', 2024, 5, 'r', 'n', ?2)");
        ASSERT_TRUE(st);
        // Bound instead of spliced into the SQL, so quotes and the stray byte arrive unchanged.
        st->bind(1, id).bind(2, stored);
        ASSERT_TRUE(st->run());
        // The cut keeps the 200000-character case from flooding a failure message.
        EXPECT_EQ(meta(id)["keywords"], want) << stored.substr(0, 40);
    }
}

TEST_F(PhotoMeta, StoredValuesAreReadByTheirColumnsRules) {
    photo(1, ", focal_len, flash_fired, gps_alt", ", 50, 0, 9e999");
    const Json a = meta(1);
    EXPECT_EQ(a["focal_len"], 50.0);
    EXPECT_EQ(a["flash_fired"], false);
    EXPECT_EQ(a["gps_alt"], nullptr);  // not finite
    photo(2, ", rating", ", 'five'");
    // Unlike iso below, a rating that is not a number reads as unrated and does not fail the
    // answer.
    EXPECT_EQ(meta(2)["rating"], 0);
    // A value its field cannot take fails the answer with the database layer's words.
    photo(3, ", iso", ", 'fast'");
    // The number counts from zero in the answer's key order, camera_make being 0 and iso 8, so a
    // key added ahead of these changes the expected texts.
    EXPECT_EQ(refused("photo_meta", Json{{"photoId", 3}}), "column 8 (iso) holds text where an integer is expected");
    photo(4, ", f_number", ", 'wide'");
    EXPECT_EQ(refused("photo_meta", Json{{"photoId", 4}}), "column 5 (f_number) holds text where a number is expected");
    photo(5, ", camera_make", ", x'00'");
    EXPECT_EQ(refused("photo_meta", Json{{"photoId", 5}}), "column 0 (camera_make) holds a blob where text is expected");
}

}  // namespace
