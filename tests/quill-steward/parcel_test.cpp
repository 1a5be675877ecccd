// Lesson parcels: the builder's refusals and counts, the exact lesson line, the cover sheet and
// the envelope.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "steward/parcel.h"

namespace steward_parcel_test {

using namespace steward::parcel;

// Lesson rows and a header go into build_parcel, which gives back either a counted parcel or an
// error whose sentence is checked word for word. From an accepted parcel, write_lesson_lines makes
// one JSON line per row, cover_sheet makes the manifest, and envelope wraps both in one JSON
// object. The parcel's label_bytes must equal the length of the written lines, so the builder and
// the line writer have to change together. Most expectations compare exact bytes, so key order,
// spacing and number format are all part of what is fixed here.
LessonRow row(std::string key, std::string final_, LessonAction action = LessonAction::manual) {
    LessonRow r;
    r.key = std::move(key);
    r.final_ = std::move(final_);
    r.action = action;
    return r;
}

// The class is left at its default, which the tests below rely on being labels-only. Fixed ids and
// a fixed creation time keep the cover sheet the same on every run.
ParcelHeader header() {
    ParcelHeader h;
    h.parcel_id = std::string(32, 'a');
    h.app = "orrerium";
    h.app_version = "0.7.5";
    h.install_id = std::string(32, '0');
    h.created_at = "2024-05-01T10:00:00Z";
    h.purpose = "steward_training_share";
    return h;
}

// Each case is refused for the first rule it breaks, and one bad row refuses the whole parcel,
// good rows included.
TEST(Parcel, RefusesInOrderAndDropsEverything) {
    // No rows comes first, even with a header that is wrong in two other ways.
    auto h = header();
    h.class_ = ParcelClass::with_images;
    auto empty = build_parcel(h, {});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().sentence(), "The lesson parcel has nothing in it. Nothing was sent and nothing changed.");

    auto with_image = row("k1", "memes");
    with_image.image = "x";
    // The row has no image: the header's class alone is enough to demand consent.
    auto no_consent = build_parcel(h, {row("k0", "memes")});
    ASSERT_FALSE(no_consent);
    EXPECT_EQ(no_consent.error().sentence(),
              "This parcel needs image consent it does not have. The parcel was not sent and nothing changed.");

    auto claims = header();
    claims.image_bytes = 5;
    // This parcel breaks two rules, the claimed bytes and the row with an image. The sentence
    // about the bytes shows that the header is checked before the rows.
    auto claimed = build_parcel(claims, {with_image});
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().sentence(),
              "This parcel is labels-only but claims 5 bytes of images. The parcel was not sent and nothing changed.");

    // The good row comes first, so the sentence has to name the row at fault, k1, and not simply
    // the first one.
    auto carried = build_parcel(header(), {row("k0", "memes"), with_image});
    ASSERT_FALSE(carried);
    EXPECT_EQ(carried.error().sentence(),
              "Row \u201ck1\u201d carries an image, but this parcel is labels-only. The parcel was not sent and nothing "
              "changed.");
}

// One row for each of five actions, so each counter must be exactly 1 and they add up to items. A
// row marked for deletion still counts under its final category.
TEST(Parcel, CountsByActionAndCategoryKeepingRepeats) {
    auto p = build_parcel(header(), {row("k", "memes", LessonAction::agree), row("k", "custom", LessonAction::override_),
                                     row("z", "memes", LessonAction::manual),
                                     row("y", "others", LessonAction::back_one_reverted),
                                     row("x", "others", LessonAction::delete_)});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->counts.items, 5u);
    EXPECT_EQ(p->counts.agreed, 1u);
    EXPECT_EQ(p->counts.overridden, 1u);
    EXPECT_EQ(p->counts.manual, 1u);
    EXPECT_EQ(p->counts.back_one, 1u);
    EXPECT_EQ(p->counts.marked_for_deletion, 1u);
    EXPECT_EQ(p->rows.size(), 5u);  // two rows with one key are both kept
    // The categories come out in name order, custom before memes, although a memes row was added
    // first.
    const std::string sheet = cover_sheet(*p);
    EXPECT_NE(sheet.find(R"("by_category":{"custom":1,"memes":2,"others":2})"), std::string::npos) << sheet;
    EXPECT_EQ(p->label_bytes, write_lesson_lines(p->rows).size());
}

TEST(Parcel, LessonLineIsExact) {
    // The bare row: exactly the seven keys that are always written.
    EXPECT_EQ(write_lesson_lines({row("k", "memes")}),
              "{\"key\":\"k\",\"phash\":\"\",\"w\":0,\"h\":0,\"final\":\"memes\",\"action\":\"manual\","
              "\"surface\":\"sort_the_others\"}\n");

    // The key holds a quote, a backslash and a line feed. All three must be escaped; a raw line
    // feed would split the row over two lines.
    LessonRow full = row("k\"\\\n", "memes", LessonAction::agree);
    // 0.875 is exact in binary, so its text does not depend on rounding. The guess is written
    // between h and final, while the other optional fields follow surface.
    full.guess = LessonGuess{"memes", 0.875f};
    full.surface = LessonSurface::mass_confirm;
    full.features = "no_exif";
    full.domain = "orrerium.sort";
    full.evidence = {"caption_band"};
    full.evidence_not_present = {"name_meme"};
    full.signals = {"no_exif"};
    full.signals_not_fired = {"png_large", "\x01"};
    full.confidence_bucket = "b80_95";
    full.score_band = "gte95";
    full.threshold_band = "b60_80";
    full.text_density_band = "lt20";
    EXPECT_EQ(write_lesson_lines({full}),
              "{\"key\":\"k\\\"\\\\\\n\",\"phash\":\"\",\"w\":0,\"h\":0,\"guess\":{\"category\":\"memes\","
              "\"confidence\":0.875},\"final\":\"memes\",\"action\":\"agree\",\"surface\":\"mass_confirm\","
              "\"features\":\"no_exif\",\"domain\":\"orrerium.sort\",\"evidence\":[\"caption_band\"],"
              "\"evidence_not_present\":[\"name_meme\"],\"signals\":[\"no_exif\"],"
              "\"signals_not_fired\":[\"png_large\",\"\\u0001\"],\"confidence_bucket\":\"b80_95\","
              "\"score_band\":\"gte95\",\"threshold_band\":\"b60_80\",\"text_density_band\":\"lt20\"}\n");

    // Confidences in their shortest single-precision form; one that is not finite is null.
    struct Case {
        float v;
        const char* text;
    } cases[] = {{0.1f, "0.1"}, {0.5f, "0.5"}, {0.975f, "0.975"}, {std::nanf(""), "null"},
                 {std::numeric_limits<float>::infinity(), "null"}};
    for (const auto& c : cases) {
        LessonRow r = row("k", "memes");
        r.guess = LessonGuess{"memes", c.v};
        const std::string line = write_lesson_lines({r});
        // The closing brace is part of the search, so extra digits fail: 0.1f widened to double
        // would print as 0.10000000149011612. JSON has no NaN or infinity, hence null.
        EXPECT_NE(line.find(std::string("\"confidence\":") + c.text + "}"), std::string::npos) << line;
    }

    // Two rows: two lines, both ending with a line feed, both counted.
    auto p = build_parcel(header(), {row("a", "memes"), row("b", "memes")});
    ASSERT_TRUE(p);
    const std::string two = write_lesson_lines(p->rows);
    EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 2);
    EXPECT_EQ(two.back(), '\n');
    // The byte count includes the line feed after the last row.
    EXPECT_EQ(p->label_bytes, two.size());
}

// Keys are sorted by name at each level of the sheet, in the nested objects too. The grant time
// keeps its +02:00 offset as given and is not turned into UTC.
TEST(Parcel, CoverSheetAndEnvelopeInByteOrder) {
    auto h = header();
    h.granted_at = "2024-04-01T09:00:00+02:00";
    h.model_version = 3;
    auto p = build_parcel(h, {row("a", "memes", LessonAction::agree)});
    ASSERT_TRUE(p);
    EXPECT_EQ(cover_sheet(*p),
              "{\"app\":\"orrerium\",\"app_version\":\"0.7.5\",\"bytes\":{\"images\":0,\"labels\":" +
                  std::to_string(p->label_bytes) +
                  "},\"class\":\"labels\",\"consent\":{\"granted_at\":\"2024-04-01T09:00:00+02:00\","
                  "\"purpose\":\"steward_training_share\",\"scope\":\"labels\"},\"counts\":{\"agreed\":1,"
                  "\"back_one\":0,\"by_category\":{\"memes\":1},\"items\":1,\"manual\":0,\"marked_for_deletion\":0,"
                  "\"overridden\":0},\"created_at\":\"2024-05-01T10:00:00Z\",\"format\":\"steward-lessons/1\","
                  "\"install_id\":\"00000000000000000000000000000000\",\"model_version\":3,\"parcel_id\":\"" +
                  std::string(32, 'a') + "\"}");
    const std::string lines = write_lesson_lines(p->rows);
    const std::string env = envelope(*p, lines);
    // An ordered parse keeps the keys as they stand in the text. The default json type would sort
    // them itself, and the checks on the first key and on the manifest would then prove nothing
    // about the order written.
    const auto j = nlohmann::ordered_json::parse(env);
    EXPECT_EQ(j.begin().key(), "format");
    // The lines travel as one JSON string, so parsing must give back every escaped quote and line
    // feed unchanged.
    EXPECT_EQ(j["lessons_jsonl"], lines);
    EXPECT_EQ(j["manifest"].dump(), cover_sheet(*p));
    // This works because no value in this parcel contains a space; one in a key or a category
    // would fail the check too.
    EXPECT_EQ(env.find(' '), std::string::npos);  // compact
}

}  // namespace steward_parcel_test
