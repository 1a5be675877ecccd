// Which way is up: the vote from four readings, the size the turns are read at, the turns a
// picture is read in (a backend that only reads a picture whose top left corner is marked),
// and the vote kept beside the photo.
#include <gtest/gtest.h>

#include "catalog/catalog.h"
#include "ocr/ocr.h"
#include "support/temp_dir.h"
#include "support/text_pictures.h"

namespace ocr_orientation_test {

using ocr::RotationReading;

TEST(OcrOrientation, VotesFromFourReadings) {
    struct Case {
        const char* what;
        std::array<RotationReading, 4> readings;
        std::optional<std::pair<uint8_t, float>> vote;
    };
    const Case cases[] = {
        {"no text", {{{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {0, 0, 3}}}, std::nullopt},
        {"two long words only", {{{40, 2, 0}, {0, 0, 1}, {0, 0, 2}, {0, 0, 3}}}, std::nullopt},
        {"11 characters in 4 words", {{{11, 4, 0}, {0, 0, 1}, {0, 0, 2}, {0, 0, 3}}}, std::nullopt},
        {"12 characters in 3 words", {{{0, 0, 0}, {12, 3, 1}, {0, 0, 2}, {0, 0, 3}}}, std::pair<uint8_t, float>{1, 1.0f}},
        {"40 against 35", {{{35, 6, 0}, {0, 0, 1}, {40, 6, 2}, {0, 0, 3}}}, std::nullopt},
        {"40 against 20", {{{20, 6, 0}, {0, 0, 1}, {0, 0, 2}, {40, 6, 3}}}, std::pair<uint8_t, float>{3, 0.5f}},
        {"upright and nothing else", {{{30, 5, 0}, {0, 0, 1}, {0, 0, 2}, {0, 0, 3}}}, std::pair<uint8_t, float>{0, 1.0f}},
        {"a tie", {{{30, 5, 0}, {30, 5, 1}, {0, 0, 2}, {0, 0, 3}}}, std::nullopt},
        {"readings in any order", {{{0, 0, 3}, {20, 6, 2}, {40, 6, 1}, {0, 0, 0}}}, std::pair<uint8_t, float>{1, 0.5f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto v = ocr::decide_orientation(c.readings);
        ASSERT_EQ(v.has_value(), c.vote.has_value());
        if (!v) continue;
        EXPECT_EQ(v->rotation, c.vote->first);
        EXPECT_FLOAT_EQ(v->confidence, c.vote->second);
    }
    EXPECT_EQ((ocr::OrientationVote{1, 0.5f}.label()), "cw90");
    EXPECT_EQ((ocr::OrientationVote{3, 0.5f}.label()), "cw270");
}

TEST(OcrOrientation, AReadingScoresOnlyTheWordsReadAsThePictureStands) {
    const auto word = [](const char* text, bool turned) {
        glimmer::ocr::OcrWord w;
        w.text = text;
        w.turned = turned;
        return w;
    };
    const auto r = ocr::score_reading({word("GATE", false), word("SEAT", true), word("FLIGHT", false), word("x", false)}, 2);
    EXPECT_EQ(r.rotation, 2);
    EXPECT_EQ(r.words, 3u);  // the turned word counts for nothing
    EXPECT_FLOAT_EQ(r.score, 10.0f);
    EXPECT_EQ(ocr::score_reading({word("BOARDING", true), word("PASS", true)}, 0).words, 0u);
}

// The recogniser turns a block whose lines run up or down the picture and reads it anyway;
// the vote still has to tell which way the photo is up, whichever way it was stored.
TEST(OcrOrientation, RenderedTextGetsItsTurnAtEveryWayItIsStored) {
    const umbra::Picture page = text_pictures::page("THE QUICK BROWN FOX\nJUMPS OVER THE LAZY DOG");
    ASSERT_GT(page.width, 0u);
    const auto backend = glimmer::ocr::open_backend();
    const std::pair<uint32_t, const char*> stored[] = {{1, "none"}, {6, "cw270"}, {3, "cw180"}, {8, "cw90"}};
    for (const auto& [exif, label] : stored) {
        SCOPED_TRACE(label);
        const auto v = ocr::vote_orientation(umbra::apply_exif_orientation(page, exif), *backend);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->label(), label);
        EXPECT_GE(v->confidence, 0.35f);  // enough for the rotation correction to act on
    }
}

TEST(OcrOrientation, TheTurnsAreReadOnACopyOfAtMost1600Pixels) {
    EXPECT_EQ(ocr::orientation_copy_size(4000, 3000), (std::pair<uint32_t, uint32_t>{1600, 1200}));
    EXPECT_EQ(ocr::orientation_copy_size(1200, 900), (std::pair<uint32_t, uint32_t>{1200, 900}));
    EXPECT_EQ(ocr::orientation_copy_size(100000, 10), (std::pair<uint32_t, uint32_t>{1600, 1}));
    EXPECT_EQ(ocr::orientation_copy_size(1601, 1601), (std::pair<uint32_t, uint32_t>{1600, 1600}));
}

// Reads six words of five letters from a picture whose top left pixel is red, nothing from
// any other; counts its reads.
class CornerReader final : public glimmer::ocr::OcrBackend {
  public:
    mutable int reads = 0;
    mutable uint32_t largest = 0;
    bool fail_on_turn = false;
    glimmer::ocr::BackendInfo info() const override { return {"corner", std::string("eng"), 4000}; }
    std::expected<glimmer::ocr::RawRecognition, glimmer::ocr::OcrError> recognize(const umbra::Picture& p) const override {
        ++reads;
        largest = std::max({largest, p.width, p.height});
        if (fail_on_turn && reads > 1) return std::unexpected(glimmer::ocr::OcrError::read_failed("x"));
        glimmer::ocr::RawRecognition r;
        const umbra::Picture rgb = umbra::to_rgb8(p);
        if (rgb.data.size() >= 3 && rgb.data[0] > 200 && rgb.data[1] < 50) {
            r.lines = {"WORDS"};
            for (int i = 0; i < 6; ++i) {
                glimmer::ocr::OcrWord w;
                w.text = "WORDS";
                r.words.push_back(w);
            }
        }
        return r;
    }
};

// A white picture with its corner at (x, y) red.
umbra::Picture marked(uint32_t w, uint32_t h, uint32_t x, uint32_t y) {
    umbra::Picture p{w, h, umbra::PixelLayout::Rgb8, std::vector<uint8_t>(std::size_t{w} * h * 3, 255)};
    for (uint32_t dy = 0; dy < std::min(h, 40u); ++dy)
        for (uint32_t dx = 0; dx < std::min(w, 40u); ++dx) {
            const uint32_t px = x ? x - dx : dx, py = y ? y - dy : dy;
            uint8_t* at = p.data.data() + (std::size_t{py} * w + px) * 3;
            at[1] = at[2] = 0;
        }
    return p;
}

TEST(OcrOrientation, EachTurnIsReadAndTheUprightOneWins) {
    CornerReader reader;
    // Red at the bottom left: a quarter turn clockwise brings it to the top left.
    auto v = ocr::vote_orientation(marked(300, 200, 0, 199), reader);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->label(), "cw90");
    EXPECT_FLOAT_EQ(v->confidence, 1.0f);
    EXPECT_EQ(reader.reads, 4);

    CornerReader upside;
    EXPECT_EQ(ocr::vote_orientation(marked(300, 200, 299, 199), upside)->label(), "cw180");
    CornerReader left;
    EXPECT_EQ(ocr::vote_orientation(marked(300, 200, 299, 0), left)->label(), "cw270");

    // The reading of the whole picture stands for the unturned read when nothing was reduced.
    CornerReader again;
    const umbra::Picture upright = marked(300, 200, 0, 0);
    auto whole = glimmer::ocr::read_text(again, upright);
    ASSERT_TRUE(whole);
    EXPECT_EQ(ocr::vote_orientation(upright, again, &*whole)->label(), "none");
    EXPECT_EQ(again.reads, 4);  // one for the whole picture, three turns

    // A big picture is read reduced, four times.
    CornerReader big;
    ASSERT_TRUE(ocr::vote_orientation(marked(3200, 200, 0, 0), big, &*whole));
    EXPECT_EQ(big.reads, 4);
    EXPECT_EQ(big.largest, 1600u);

    // One failed read: no vote at all.
    CornerReader failing;
    failing.fail_on_turn = true;
    EXPECT_FALSE(ocr::vote_orientation(marked(300, 200, 0, 199), failing));
}

TEST(OcrOrientation, TheVoteIsKeptAndAReviewedRowStaysReviewed) {
    testing_support::TempDir dir;
    auto c = *catalog::create_catalog(dir / "lib");
    ocr::record_vote(c, 5, {1, 0.5f});
    EXPECT_EQ(**c.query_text("SELECT suggested_rotation||'|'||confidence||'|'||reviewed FROM photo_orientation"),
              "cw90|0.5|0");
    ASSERT_TRUE(c.exec("UPDATE photo_orientation SET reviewed=1, voted_at='2001-01-01 00:00:00'"));
    ocr::record_vote(c, 5, {2, 0.75f});
    EXPECT_EQ(**c.query_text("SELECT suggested_rotation||'|'||confidence||'|'||reviewed||'|'||(voted_at > '2001') "
                             "FROM photo_orientation"),
              "cw180|0.75|1|1");
    ASSERT_TRUE(c.exec("DROP TABLE photo_orientation"));
    ocr::record_vote(c, 5, {2, 0.75f});  // nowhere to keep it: ignored
}

}  // namespace ocr_orientation_test
