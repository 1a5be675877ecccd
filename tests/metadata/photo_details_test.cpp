// Reading a photo's facts from a fixture catalog and describing it.
#include <gtest/gtest.h>

#include "support/fresh_catalog.h"
#include "metadata/photo_facts.h"
#include "catalog/catalog.h"
#include "support/temp_dir.h"

namespace metadata_photo_details_test {

// GoogleTest builds a new fixture object for each test, so each starts with its own folder and
// catalog and may use photo id 1 again.
class PhotoDetails : public ::testing::Test {
  protected:
    // Declared before the connection on purpose of order: members are destroyed in reverse, so the
    // connection goes before the folder that holds its catalog.
    testing_support::TempDir dir;
    catalog::Connection conn;

    void SetUp() override {
        auto c = testing_support::fresh_catalog(dir.path());
        // A fatal failure in SetUp keeps the test body from running, so no test works on an
        // unopened connection.
        ASSERT_TRUE(c) << c.error();
        conn = std::move(*c);
    }
    // The ASSERT ends this helper, not the calling test, and requires it to return void.
    void exec(const std::string& sql) {
        auto ok = conn.exec(sql);
        ASSERT_TRUE(ok) << ok.error() << "\n" << sql;
    }
    // A photo row with the required columns; `extra` sets more with "col=value, ...".
    void photo(int64_t id, const std::string& extra = "") {
        exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES (" +
             std::to_string(id) + ", 'h" + std::to_string(id) + "', 1, '2023-07-07 19:05:00', 2023, 7, 'r" +
             std::to_string(id) + "', 'IMG_" + std::to_string(id) + ".JPG')");
        // A separate UPDATE lets extra replace the columns set above, as the spoiler test does
        // with taken_at and original_name.
        if (!extra.empty()) exec("UPDATE photos SET " + extra + " WHERE id=" + std::to_string(id));
    }
};

TEST_F(PhotoDetails, MissingPhotoGivesNothing) {
    EXPECT_FALSE(metadata::load_photo_facts(conn, 404));
    EXPECT_FALSE(metadata::load_photo_details(conn, 404));
}

TEST_F(PhotoDetails, RowIsReadIntoTheFactsAndDescribed) {
    photo(1,
          "camera_make='Canon', camera_model='Canon EOS R5', lens_model='RF50mm F1.2', focal_len=50, focal_len_35=50, "
          "f_number=1.2, exposure_time=0.004, iso=100, flash_fired=0, width=6000, height=4000, gps_lat=51.5, "
          "gps_lon=-0.12, routed_kind='screenshots', not_a_meme=1");
    exec("INSERT INTO photo_text(photo_id, text, word_count, line_count, text_density) VALUES (1, 'EXIT', 1, 1, 0.02)");
    auto f = metadata::load_photo_facts(conn, 1);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->original_name, "IMG_1.JPG");
    EXPECT_EQ(f->taken_at, "2023-07-07 19:05:00");
    EXPECT_FALSE(f->is_video);
    EXPECT_EQ(f->focal_len, 50.0);  // stored as an integer, read as a number
    EXPECT_EQ(f->flash_fired, false);
    EXPECT_TRUE(f->has_gps);
    EXPECT_EQ(f->routed_kind, "screenshots");
    EXPECT_TRUE(f->not_a_meme);
    ASSERT_TRUE(f->text);
    EXPECT_EQ(f->text->text, "EXIT");
    EXPECT_EQ(f->text->word_count, 1);

    auto d = metadata::load_photo_details(conn, 1);
    ASSERT_TRUE(d);
    // Traced from the row: 0.004 s is 1/250, a width above the height is landscape, a density of
    // 0.02 is 2% and 19:05 is 7:05 pm. A count of 1 takes the singular "word" and "line". The make
    // is not repeated before a model that already contains it, and the coordinates are mentioned
    // without their numbers.
    EXPECT_EQ(d->sentence,
              "Photograph from a Canon EOS R5. 6000 \u00d7 4000 pixels, landscape. RF50mm F1.2, 50 mm, f/1.2, 1/250 "
              "s, ISO 100, flash did not fire. Coordinates are recorded in this file. Recognised text: 1 word on 1 "
              "line, covering about 2% of the frame \u2014 beginning \u201cEXIT\u201d. Taken 07JUL2023 at 7:05 pm.");
    EXPECT_EQ(d->sources, (std::vector<std::string>{"exif", "geometry", "ocr", "clock"}));
}

TEST_F(PhotoDetails, HalfSetCoordinatesAreNoCoordinates) {
    photo(1, "gps_lat=51.5");
    photo(2, "gps_lon=-0.12");
    // Checks each half alone, since a latitude without a longitude names no place, and the other
    // way round.
    for (int64_t id : {1, 2}) {
        auto f = metadata::load_photo_facts(conn, id);
        ASSERT_TRUE(f);
        EXPECT_FALSE(f->has_gps) << id;
        auto d = metadata::load_photo_details(conn, id);
        ASSERT_TRUE(d);
        for (const auto& t : d->tags) EXPECT_NE(t.code, "geotagged");
    }
}

TEST_F(PhotoDetails, PhotoWithoutTextRowIsStillDescribed) {
    photo(1, "camera_model='Pixel 7'");
    auto d = metadata::load_photo_details(conn, 1);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->sentence, "Photograph from a Pixel 7. This image has not been read for text yet. Taken 07JUL2023 at "
                           "7:05 pm.");
    EXPECT_TRUE(d->has_substance);
}

TEST_F(PhotoDetails, UnreadableTextRowOnlyLeavesTheTextOut) {
    photo(1, "camera_model='Pixel 7'");
    exec("INSERT INTO photo_text(photo_id, text, word_count, line_count, text_density) VALUES (1, 'x', 1, 1, 'lots')");
    auto f = metadata::load_photo_facts(conn, 1);
    ASSERT_TRUE(f);
    // Text in the density column spoils the whole text record, even though its words and counts
    // are readable. The photo's own facts are still returned.
    EXPECT_FALSE(f->text);
    EXPECT_TRUE(metadata::load_photo_details(conn, 1));
}

TEST_F(PhotoDetails, ValueOfTheWrongKindSpoilsTheRow) {
    // Each of these columns holds a value its field cannot take: the photo cannot be read.
    const std::vector<std::string> spoilers = {
        "width='wide'",          "height=2.5",           "camera_make=X'00'", "focal_len='fifty'",
        "focal_len_35=35.5",     "iso='high'",           "flash_fired=0.5",   "gps_lat='north'",
        "routed_kind=X'33'",       "taken_at=X'3230'",     "original_name=X'41'", "is_video='no'",
        "exposure_label=X'31'",
    };
    // Each spoiler gets its own photo, so a failure points to one column.
    int64_t id = 1;
    for (const auto& s : spoilers) {
        photo(id, s);
        EXPECT_FALSE(metadata::load_photo_details(conn, id)) << s;
        ++id;
    }
}

TEST_F(PhotoDetails, UnreadableNotAMemeCountsAsFalse) {
    photo(1, "routed_kind='memes', not_a_meme='yes'");
    auto f = metadata::load_photo_facts(conn, 1);
    ASSERT_TRUE(f);
    // This column is the lenient one: a bad value reads as false and the row survives. The photo
    // then stays routed as a meme, which the sentence below shows.
    EXPECT_FALSE(f->not_a_meme);
    EXPECT_TRUE(metadata::load_photo_details(conn, 1)->sentence.starts_with("Captioned image over a photograph"));
}

TEST_F(PhotoDetails, CountsBeyondThirtyTwoBitsAreKeptAtTheLimit) {
    photo(1);
    exec("INSERT INTO photo_text(photo_id, text, word_count, line_count, text_density) "
         "VALUES (1, 'a', 9999999999, -9999999999, 0.5)");
    auto f = metadata::load_photo_facts(conn, 1);
    ASSERT_TRUE(f && f->text);
    // 9999999999 does not fit into 32 bits; it is held at the largest value instead of wrapping
    // round, and the negative count at the smallest.
    EXPECT_EQ(f->text->word_count, 2147483647);
    EXPECT_EQ(f->text->line_count, -2147483648LL);
}

}  // namespace
