// How a photo is prepared for the search model, against values worked out by hand: the scaled
// size and the crop, the Catmull-Rom weights when enlarging and when shrinking, and the first
// values of each plane after CLIP's normalisation.
#include <gtest/gtest.h>

#include <vector>

#include "imaging/resample.h"
#include "semsearch/encoders.h"
#include "semsearch/picture.h"

namespace semsearch_picture_test {

using namespace semsearch;

umbra::Picture rgb(uint32_t w, uint32_t h, std::vector<uint8_t> data) {
    auto p = umbra::Picture::from_buffer(w, h, umbra::PixelLayout::Rgb8, std::move(data));
    EXPECT_TRUE(p);
    return p ? *p : umbra::Picture{};
}

std::vector<uint8_t> channel(const umbra::Picture& p, int c) {
    std::vector<uint8_t> out;
    for (std::size_t i = static_cast<std::size_t>(c); i < p.data.size(); i += 3) out.push_back(p.data[i]);
    return out;
}

TEST(PicturePreparation, ScaledSizeAndCropFollowTheShorterSide) {
    struct Case {
        uint32_t w, h, side;
        uint32_t sw, sh, left, top;
    };
    const Case cases[] = {
        {4000, 3000, 224, 299, 224, 37, 0},  // factor 0.0746…, 298.67 rounds up
        {3000, 4000, 224, 224, 299, 0, 37},
        {100, 50, 224, 448, 224, 112, 0},    // enlarged: factor 4.48
        {224, 224, 224, 224, 224, 0, 0},
        {225, 224, 224, 225, 224, 0, 0},     // a one-pixel crop offset rounds down
        {226, 224, 224, 226, 224, 1, 0},
        {0, 5, 224, 224, 1120, 0, 448},      // a zero side counts as 1, and no side falls below 224
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        const auto [sw, sh] = scaled_size(c.w, c.h, c.side);
        EXPECT_EQ(sw, c.sw);
        EXPECT_EQ(sh, c.sh);
        if (c.w == 0) continue;
        std::vector<uint8_t> px(std::size_t{c.w} * c.h * 3, 128);
        auto prepared = prepare_picture(rgb(c.w, c.h, std::move(px)), c.side);
        ASSERT_TRUE(prepared) << prepared.error();
        EXPECT_EQ(prepared->scaled_width, c.sw);
        EXPECT_EQ(prepared->scaled_height, c.sh);
        EXPECT_EQ(prepared->left, c.left);
        EXPECT_EQ(prepared->top, c.top);
        EXPECT_EQ(prepared->values.size(), std::size_t{c.side} * c.side * 3);
    }
}

TEST(PicturePreparation, CatmullRomWeightsEnlargingAndShrinking) {
    // Red 0, 255 and green 255, 0 doubled in width: the cubic's overshoot is held to 0..255.
    const umbra::Picture two = rgb(2, 1, {0, 255, 100, 255, 0, 100});
    auto wide = imaging::catmull_rom_window(two, 4, 1, 0, 0, 4, 1);
    ASSERT_TRUE(wide) << wide.error();
    EXPECT_EQ(channel(*wide, 0), (std::vector<uint8_t>{0, 53, 202, 255}));
    EXPECT_EQ(channel(*wide, 1), (std::vector<uint8_t>{255, 202, 53, 0}));
    EXPECT_EQ(channel(*wide, 2), (std::vector<uint8_t>{100, 100, 100, 100}));

    // Halved: the support widens to four source pixels each side.
    const umbra::Picture four = rgb(4, 1, {0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255});
    auto narrow = imaging::catmull_rom_window(four, 2, 1, 0, 0, 2, 1);
    ASSERT_TRUE(narrow) << narrow.error();
    EXPECT_EQ(channel(*narrow, 0), (std::vector<uint8_t>{21, 234}));

    // The same along the other side, through the vertical pass.
    const umbra::Picture column = rgb(1, 4, {0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255});
    auto shorter = imaging::catmull_rom_window(column, 1, 2, 0, 0, 1, 2);
    ASSERT_TRUE(shorter) << shorter.error();
    EXPECT_EQ(channel(*shorter, 1), (std::vector<uint8_t>{21, 234}));

    // A window is the same pixels the whole picture would have there.
    auto window = imaging::catmull_rom_window(two, 4, 3, 1, 2, 2, 1);
    ASSERT_TRUE(window) << window.error();
    EXPECT_EQ(channel(*window, 0), (std::vector<uint8_t>{53, 202}));

    EXPECT_FALSE(imaging::catmull_rom_window(two, 4, 1, 3, 0, 2, 1)) << "a window past the edge";
    EXPECT_FALSE(imaging::catmull_rom_window(umbra::Picture{}, 4, 1, 0, 0, 1, 1));
}

TEST(PicturePreparation, PlanesHoldCLIPsNormalisedValuesChannelAfterChannel) {
    // 2 × 1 enlarged to 4 × 2 for a side of 2, cut at x = 1: each row reads 53, 202 in red.
    auto enlarged = prepare_picture(rgb(2, 1, {0, 255, 100, 255, 0, 100}), 2);
    ASSERT_TRUE(enlarged) << enlarged.error();
    EXPECT_EQ(enlarged->scaled_width, 4u);
    EXPECT_EQ(enlarged->scaled_height, 2u);
    EXPECT_EQ(enlarged->left, 1u);
    const std::vector<float>& v = enlarged->values;
    ASSERT_EQ(v.size(), 12u);
    const float expected[] = {-1.018546f,  1.1566195f,   -1.018546f,   1.1566195f,    // red: 53, 202, 53, 202
                              1.2794721f,  -0.95668536f, 1.2794721f,   -0.95668536f,  // green: 202, 53, …
                              -0.058213156f, -0.058213156f, -0.058213156f, -0.058213156f};  // blue: 100
    for (std::size_t i = 0; i < 12; ++i) EXPECT_NEAR(v[i], expected[i], 1e-5) << i;

    // Already the right size: taken as it is, no resampling; row by row within each plane.
    auto exact = prepare_picture(rgb(2, 2, {10, 20, 30, 53, 202, 100, 202, 53, 100, 10, 20, 30}), 2);
    ASSERT_TRUE(exact) << exact.error();
    const float planes[] = {-1.6462783f, -1.018546f, 1.1566195f, -1.6462783f,
                            -1.4519417f, 1.2794721f, -0.95668536f, -1.4519417f,
                            -1.0536178f, -0.058213156f, -0.058213156f, -1.0536178f};
    for (std::size_t i = 0; i < 12; ++i) EXPECT_NEAR(exact->values[i], planes[i], 1e-5) << i;

    // Grey and alpha layouts become 8-bit RGB first (alpha dropped, not blended).
    auto grey = umbra::Picture::from_buffer(1, 1, umbra::PixelLayout::L8, {53});
    auto grey_values = prepare_picture(*grey, 1);
    ASSERT_TRUE(grey_values);
    EXPECT_NEAR(grey_values->values[0], -1.018546f, 1e-5);
    auto clear = umbra::Picture::from_buffer(1, 1, umbra::PixelLayout::Rgba8, {53, 202, 100, 0});
    auto clear_values = prepare_picture(*clear, 1);
    ASSERT_TRUE(clear_values);
    EXPECT_NEAR(clear_values->values[1], 1.2794721f, 1e-5);

    EXPECT_FALSE(prepare_picture(umbra::Picture{}, 224));
}

TEST(PicturePreparation, EmbeddingsAreDividedByTheirLengthUnlessItIsAlmostNothing) {
    std::vector<float> v{3, 4};
    normalise(v);
    EXPECT_FLOAT_EQ(v[0], 0.6f);
    EXPECT_FLOAT_EQ(v[1], 0.8f);
    std::vector<float> zero{0, 0, 0};
    normalise(zero);
    EXPECT_EQ(zero, (std::vector<float>{0, 0, 0}));
    std::vector<float> tiny{1e-9f, 0};
    normalise(tiny);
    EXPECT_EQ(tiny[0], 1e-9f) << "a length of at most 1e-8 is kept as it came";
}

}  // namespace semsearch_picture_test
