// Which way is up: the vote from four readings, the size the turns are read at, the turns a
// picture is read in (a backend that only reads a picture whose top left corner is marked),
// and the vote kept beside the photo.
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "support/fresh_catalog.h"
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

// ---- the vote on a sample of the text found

glimmer::ocr::TextLine line(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t marks, bool vertical = false) {
    glimmer::ocr::TextLine l;
    l.x = x;
    l.y = y;
    l.width = w;
    l.height = h;
    l.marks = marks;
    l.glyph = vertical ? w : h;
    l.vertical = vertical;
    return l;
}

TEST(OcrOrientation, TheSampleIsALineOfTheWayTheTextRunsAndItsNeighbours) {
    EXPECT_FALSE(ocr::vote_sample({}, 800, 600));

    // Three lines across of twelve glyphs outweigh one of eighteen running up (the letters of
    // lines above each other): the first line and the nearest ones until thirty glyphs.
    glimmer::ocr::TextFinding f;
    f.lines = {line(100, 100, 200, 21, 12), line(100, 140, 180, 21, 12), line(100, 400, 150, 21, 12),
               line(100, 100, 21, 240, 18, true)};
    auto s = ocr::vote_sample(f, 800, 600);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->vertical);
    const uint32_t m = 21 / 3 + 2;
    EXPECT_EQ(s->region.x, 100 - m);
    EXPECT_EQ(s->region.y, 100 - m);
    EXPECT_EQ(s->region.width, 200 + 2 * m);
    EXPECT_EQ(s->region.height, 61 + 2 * m);  // the third line is too far to take

    // A long line alone: its first part, about thirty glyphs of it.
    f.lines = {line(0, 300, 1000, 30, 100)};
    s = ocr::vote_sample(f, 1200, 600);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->region.x, 0u);
    EXPECT_EQ(s->region.width, 320 + 30 / 3 + 2);

    // Text on its side: the lines running up win, held to the picture at its edge.
    f.lines = {line(770, 0, 25, 300, 14, true), line(730, 0, 25, 280, 14, true), line(700, 10, 120, 25, 5)};
    s = ocr::vote_sample(f, 800, 600);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->vertical);
    EXPECT_EQ(s->region.x + s->region.width, 800u);
    EXPECT_EQ(s->region.y, 0u);
}

TEST(OcrOrientation, ASampleIsReadAtTheTwoTurnsItsLinesCanReadAt) {
    const umbra::Picture upside = marked(300, 200, 299, 199);  // read only turned half way round
    const umbra::Picture left = marked(300, 200, 0, 199);      // read only turned a quarter clockwise
    const ocr::VoteSample across{{0, 0, 300, 200, 20}, false}, up{{0, 0, 300, 200, 20}, true};

    CornerReader a;
    auto v = ocr::vote_on_sample(upside, across, a);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->label(), "cw180");
    EXPECT_EQ(a.reads, 2);
    // Lines across never read a quarter turn round: that picture gets no vote from them.
    CornerReader b;
    EXPECT_FALSE(ocr::vote_on_sample(left, across, b));
    EXPECT_EQ(b.reads, 2);
    CornerReader c;
    EXPECT_EQ(ocr::vote_on_sample(left, up, c)->label(), "cw90");
    EXPECT_EQ(c.reads, 2);

    // The sample is cut out of the picture and reduced as the picture's copy would be.
    CornerReader big;
    ASSERT_TRUE(ocr::vote_on_sample(marked(3200, 400, 0, 0), {{0, 0, 800, 400, 20}, false}, big));
    EXPECT_EQ(big.largest, 400u);
    EXPECT_EQ(big.reads, 2);
    // One failed read: no vote.
    CornerReader failing;
    failing.fail_on_turn = true;
    EXPECT_FALSE(ocr::vote_on_sample(upside, across, failing));
}

TEST(OcrOrientation, AFindingTurnsWithItsPicture) {
    glimmer::ocr::TextFinding f;
    f.regions = {{10, 20, 30, 40, 5}};
    f.lines = {line(10, 20, 30, 40, 3)};
    const std::tuple<uint8_t, uint32_t, uint32_t, uint32_t, uint32_t> expected[] = {
        {0, 10, 20, 30, 40}, {1, 40, 10, 40, 30}, {2, 160, 40, 30, 40}, {3, 20, 160, 40, 30}};
    for (const auto& [turn, x, y, w, h] : expected) {
        SCOPED_TRACE(static_cast<int>(turn));
        const auto t = ocr::turned(f, 200, 100, turn);
        EXPECT_EQ(t.regions[0].x, x);
        EXPECT_EQ(t.regions[0].y, y);
        EXPECT_EQ(t.regions[0].width, w);
        EXPECT_EQ(t.regions[0].height, h);
        EXPECT_EQ(t.regions[0].glyph, 5u);
        EXPECT_EQ(t.lines[0].vertical, turn % 2 == 1);
    }
    // As the text of a picture turned lies.
    const umbra::Picture page = text_pictures::page("THE QUICK BROWN FOX\nJUMPS OVER THE LAZY DOG", 150, 60);
    const auto found = glimmer::ocr::find_text(page);
    ASSERT_EQ(found.regions.size(), 1u);
    for (uint8_t turn = 1; turn < 4; ++turn) {
        SCOPED_TRACE(static_cast<int>(turn));
        const auto there = glimmer::ocr::find_text(ocr::turned(page, turn));
        const auto moved = ocr::turned(found, page.width, page.height, turn);
        ASSERT_EQ(there.regions.size(), 1u);
        EXPECT_NEAR(moved.regions[0].x, there.regions[0].x, 3);
        EXPECT_NEAR(moved.regions[0].y, there.regions[0].y, 3);
        EXPECT_NEAR(moved.regions[0].width, there.regions[0].width, 3);
    }
}

TEST(OcrOrientation, RenderedTextVotesFromItsSampleAtEveryWayItIsStored) {
    const auto backend = glimmer::ocr::open_backend();
    const umbra::Picture page = text_pictures::page("THE QUICK BROWN FOX\nJUMPS OVER THE LAZY DOG\nGATE 22 SEAT 14C", 150, 60);
    // A sign on a large grey photo: found and sampled at the photo's reduced scale.
    umbra::Picture photo{3000, 2000, umbra::PixelLayout::Rgb8, std::vector<uint8_t>(3000 * 2000 * 3, 120)};
    const umbra::Picture sign = text_pictures::page("GARDEN ENTRANCE OPEN DAILY\nMUSEUM STATION PLATFORM", 300, 40);
    for (uint32_t r = 0; r < sign.height; ++r)
        std::memcpy(photo.data.data() + (std::size_t{r + 900} * 3000 + 1200) * 3, sign.data.data() + std::size_t{r} * sign.width * 3,
                    std::size_t{sign.width} * 3);
    const std::pair<uint32_t, const char*> stored[] = {{1, "none"}, {6, "cw270"}, {3, "cw180"}, {8, "cw90"}};
    for (const umbra::Picture* picture : {&page, static_cast<const umbra::Picture*>(&photo)})
        for (const auto& [exif, label] : stored) {
            SCOPED_TRACE(testing::Message() << picture->width << " " << label);
            const umbra::Picture p = umbra::apply_exif_orientation(*picture, exif);
            const auto sample = ocr::vote_sample(glimmer::ocr::find_text(p), p.width, p.height);
            ASSERT_TRUE(sample);
            const auto v = ocr::vote_on_sample(p, *sample, *backend);
            ASSERT_TRUE(v);
            EXPECT_EQ(v->label(), label);
            EXPECT_GE(v->confidence, 0.35f);
        }
}

TEST(OcrOrientation, TheVoteIsKeptAndAReviewedRowStaysReviewed) {
    testing_support::TempDir dir;
    auto c = *testing_support::fresh_catalog(dir / "lib");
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
