// The closer look: what two views of pictures say of them. Small pictures made in memory.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/burst_pictures.h"
#include "support/textured_pictures.h"
#include "umbra/colormanage.h"
#include "umbra/glance.h"

namespace umbra_glance_test {

using umbra::Likeness;

// A street with a person at `share` of the width, as the burst fixtures make it.
umbra::Picture with_figure(double share) {
    const burst_pictures::Scene sc{360, 270, 4};
    auto px = burst_pictures::scene_pixels(sc, share);
    return *umbra::Picture::from_buffer(360, 270, umbra::PixelLayout::Rgb8, std::move(px));
}

// Half the size, each pixel the mean of four, as a camera app's smaller copy.
umbra::Picture halved(const umbra::Picture& p) {
    umbra::Picture out;
    out.width = p.width / 2;
    out.height = p.height / 2;
    out.layout = umbra::PixelLayout::Rgb8;
    out.data.resize(std::size_t{out.width} * out.height * 3);
    for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t x = 0; x < out.width; ++x)
            for (int c = 0; c < 3; ++c) {
                const auto at = [&](uint32_t xx, uint32_t yy) { return p.data[(std::size_t{yy} * p.width + xx) * 3 + c]; };
                out.data[(std::size_t{y} * out.width + x) * 3 + c] = static_cast<uint8_t>(
                    (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1) + 2) / 4);
            }
    return out;
}

TEST(Glance, TellsTheSamePhotographFromAChangedCopyAndFromAnotherFrame) {
    const umbra::Picture base = with_figure(0.20);
    const umbra::Glance look = umbra::glance_of(base);
    ASSERT_EQ(look.width, 64u);
    ASSERT_EQ(look.height, 48u);

    umbra::Picture brighter = base;
    for (auto& v : brighter.data) v = static_cast<uint8_t>(std::min(255.0, v * 1.04));
    const umbra::Picture half = halved(base);

    struct Case {
        const char* what;
        umbra::Glance other;
        Likeness likeness;
        umbra::Change change;
    };
    const std::vector<Case> cases = {
        {"itself", look, Likeness::Same, umbra::Change::None},
        {"a half-size copy", umbra::glance_of(half), Likeness::Same, umbra::Change::None},
        {"brightened by 4 %", umbra::glance_of(brighter), Likeness::Changed, umbra::Change::Tones},
        {"turned a quarter", umbra::orient_glance(look, 6), Likeness::Changed, umbra::Change::Turned},
        {"mirrored", umbra::orient_glance(look, 2), Likeness::Changed, umbra::Change::Turned},
        {"the figure at 62 %", umbra::glance_of(with_figure(0.62)), Likeness::Different, umbra::Change::None},
        {"the figure 2 % further on", umbra::glance_of(with_figure(0.22)), Likeness::Different,
         umbra::Change::None},
        {"no picture", umbra::Glance{}, Likeness::Different, umbra::Change::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = umbra::compare_glances(look, c.other);
        EXPECT_EQ(got.likeness, c.likeness) << got.mean_difference << " " << got.worst_block;
        EXPECT_EQ(got.change, c.change);
        // Either way round alike.
        EXPECT_EQ(umbra::compare_glances(c.other, look).likeness, c.likeness);
    }
}

// A camera set to Adobe RGB notes it in its EXIF and its thumbnail is shown converted; a copy
// stripped of its metadata holds the same values and is shown as sRGB, less saturated. It is
// the same photograph once one of the two is read the other's way, and only that way: the
// reading makes no other frame, and no edit, the same photograph.
TEST(Glance, ACopyThatLostTheCamerasColourNoteIsTheSamePhotograph) {
    const umbra::Picture values = with_figure(0.20);
    const umbra::Picture as_noted = umbra::colormanage::convert_to_srgb(values, std::nullopt, "2");
    const umbra::Looks camera = umbra::looks_of(as_noted);
    umbra::Picture brighter = values;
    for (auto& v : brighter.data) v = static_cast<uint8_t>(std::min(255.0, v * 1.08));

    // Shown as they are, the two differ beyond a re-encode.
    EXPECT_NE(umbra::compare_glances(camera.shown, umbra::glance_of(values)).likeness, Likeness::Same);
    struct Case {
        const char* what;
        umbra::Looks other;
        Likeness likeness;
    };
    const std::vector<Case> cases = {
        {"the stripped copy", umbra::looks_of(values), Likeness::Same},
        {"a half-size stripped copy", umbra::looks_of(halved(values)), Likeness::Same},
        {"another frame, stripped", umbra::looks_of(with_figure(0.62)), Likeness::Different},
        {"another frame with the note", umbra::looks_of(umbra::colormanage::convert_to_srgb(with_figure(0.22), std::nullopt, "2")),
         Likeness::Different},
        {"a brightened stripped copy", umbra::looks_of(brighter), Likeness::Changed},
        {"no picture", umbra::Looks{}, Likeness::Different},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(umbra::compare_looks(camera, c.other).likeness, c.likeness);
        EXPECT_EQ(umbra::compare_looks(c.other, camera).likeness, c.likeness);
    }
}

TEST(Glance, AViewKeepsThePicturesShapeAndASmallPictureItsSize) {
    EXPECT_EQ(umbra::glance_of(testing_support::textured(270, 360, 1, umbra::PixelLayout::Rgb8)).width, 48u);
    const auto small = umbra::glance_of(testing_support::textured(40, 30, 1, umbra::PixelLayout::L8));
    EXPECT_EQ(small.width, 40u);
    EXPECT_EQ(small.height, 30u);
    EXPECT_TRUE(umbra::glance_of(umbra::Picture{}).empty());
}

}  // namespace umbra_glance_test
