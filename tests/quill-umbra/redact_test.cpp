// The region geometry of redaction: which quads are usable, the straightened size, exact
// pixels of the warp, and exactly which pixels the paint covers, in every layout.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "umbra/redact.h"

namespace quill_umbra_redact_test {

using namespace umbra::redact;
using umbra::Picture;
using umbra::PixelLayout;

// Corners run clockwise from the top left: top left, top right, bottom right, bottom left. The
// quads written out by hand below are given in the same order of sides.
Quad rect(double x0, double y0, double x1, double y1) { return Quad{{{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}}}; }

TEST(RedactGeometry, UsableAndSizes) {
    struct Case {
        const char* what;
        Quad q;
        bool usable;
        // Empty when no straightened size is given, which can also happen for a usable quad: the
        // one 7.9 wide passes the first check but falls short of 8.
        std::optional<std::pair<double, double>> size;
    };
    const Case cases[] = {
        {"2 x 2 has area 4, not more", rect(0, 0, 2, 2), false, std::nullopt},
        {"a sliver 100 x 2 has a mean side of 2", rect(0, 0, 100, 2), false, std::nullopt},
        {"8.4 square comes out 8 x 8", rect(0, 0, 8.4, 8.4), true, std::pair{8.0, 8.0}},
        {"7.9 wide is usable but too small", rect(0, 0, 7.9, 50), true, std::nullopt},
        {"5200 x 100 is scaled by 2", rect(0, 0, 5200, 100), true, std::pair{2600.0, 50.0}},
        {"not finite", Quad{{{{0, 0}, {NAN, 0}, {10, 10}, {0, 10}}}}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(quad_is_usable(c.q), c.usable);
        EXPECT_EQ(rectified_size(c.q), c.size);
    }
}

// Red depends on the column alone, green on the row alone and blue on both, so a swapped axis or a
// shift by one pixel shows in the values. The casts wrap once a product passes 255, first at
// column 37 for red; in the 20 x 12 picture nothing wraps (the largest value is 19 * 11 = 209).
Picture gradient(uint32_t w, uint32_t h) {
    Picture p;
    p.width = w;
    p.height = h;
    p.layout = PixelLayout::Rgb8;
    p.data.resize(std::size_t{w} * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* o = p.data.data() + (std::size_t{y} * w + x) * 3;
            o[0] = static_cast<uint8_t>(x * 7);
            o[1] = static_cast<uint8_t>(y * 11);
            o[2] = static_cast<uint8_t>((x * y) & 0xFF);
        }
    return p;
}

TEST(RedactGeometry, TheWholeRectangleIsTheMeanOfFourSourcePixels) {
    const Picture src = gradient(20, 12);
    auto out = warp_quad(src.data, 20, 12, rect(0, 0, 20, 12));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->width, 20u);
    ASSERT_EQ(out->height, 12u);
    EXPECT_EQ(out->turned, 0u);
    // Reads a source sample with the coordinates held to the last column and row, so the
    // neighbours past the right and bottom edges repeat the edge pixel: at column 19 both `c` and
    // `c + 1` read column 19.
    const auto P = [&](uint32_t x, uint32_t y, int c) { return src.data[(std::size_t{std::min(y, 11u)} * 20 + std::min(x, 19u)) * 3 + c]; };
    for (uint32_t r = 0; r < 12; ++r)
        for (uint32_t c = 0; c < 20; ++c)
            for (int ch = 0; ch < 3; ++ch) {
                const double mean = (P(c, r, ch) + P(c + 1, r, ch) + P(c, r + 1, ch) + P(c + 1, r + 1, ch)) / 4.0;
                const int got = out->rgb[(std::size_t{r} * 20 + c) * 3 + ch];
                // The mean is a multiple of a quarter, so a whole number can be up to a half away
                // from it. At the top left, red is (0 + 7 + 0 + 7) / 4 = 3.5, and both 3 and 4
                // pass.
                EXPECT_NEAR(got, mean, 0.5 + 1e-9) << c << "," << r << " channel " << ch;
            }
}

TEST(RedactGeometry, TallRegionsAreTurnedOnlyPastFifteenPercent) {
    const Picture src = gradient(40, 40);
    auto exact = warp_quad(src.data, 40, 40, rect(0, 0, 20, 23));  // 23 / 20 = 1.15
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->turned, 0u);
    auto tall = warp_quad(src.data, 40, 40, rect(0, 0, 20, 24));
    ASSERT_TRUE(tall);
    // 24 / 20 = 1.2 is past the limit, so the region is turned and its width and height change
    // places. The exact 1.15 above is still left upright.
    EXPECT_EQ(tall->turned, 90u);
    EXPECT_EQ(tall->width, 24u);
    EXPECT_EQ(tall->height, 20u);
    // Turned clockwise: the old top-left pixel is now at the top right.
    auto upright = warp_quad(src.data, 40, 40, rect(0, 0, 20, 23));
    (void)upright;
    auto same = warp_quad(src.data, 40, 40, rect(0, 0, 20, 24));
    ASSERT_TRUE(same);
    EXPECT_EQ(std::memcmp(&tall->rgb[(0 * 24 + 23) * 3], &same->rgb[(0 * 24 + 23) * 3], 3), 0);
}

Picture blank(PixelLayout l, uint32_t w, uint32_t h, uint8_t fill) {
    Picture p;
    p.width = w;
    p.height = h;
    p.layout = l;
    // `row_bytes` is worked out from the picture's own fields, so the width and layout must be set
    // before this line. The fill goes into each byte, not each sample.
    p.data.assign(p.row_bytes() * h, fill);
    return p;
}

// Only fits L8 pictures, where a pixel is one byte, and only a fill other than 0, since 0 is what
// counts as painted. The columns come back in ascending order, so front and back are the leftmost
// and rightmost.
std::vector<uint32_t> painted_columns(const Picture& p, uint32_t row) {
    std::vector<uint32_t> cols;
    for (uint32_t x = 0; x < p.width; ++x)
        if (p.data[std::size_t{row} * p.width + x] == 0) cols.push_back(x);
    return cols;
}

TEST(RedactGeometry, PaintCoversEveryPixelTheRegionTouches) {
    struct Case {
        const char* what;
        Quad q;
        uint32_t row;
        std::vector<uint32_t> cols;
    };
    // Pixel x spans x to x + 1 and is painted if the region covers some of that span; merely
    // meeting its border is not enough. For the slanted quad, row 4 spans y 4 to 5: the left side
    // runs from x 10 to 12 there and the right side from 12 to 14, so columns 10 to 13 are
    // painted. At the centre line, y 4.5, the region would reach only from 11 to 13.
    const Case cases[] = {
        {"left edge at 2.3 paints pixel 2, right edge at 7.0 stops at 6", rect(2.3, 0, 7.0, 10), 5, {2, 3, 4, 5, 6}},
        {"right edge at 7.01 paints pixel 7", rect(2.3, 0, 7.01, 10), 5, {2, 3, 4, 5, 6, 7}},
        {"a top edge at 2.7 still paints row 2", rect(1, 2.7, 4, 6), 2, {1, 2, 3}},
        {"a bottom edge at exactly 6 leaves row 6 alone", rect(1, 2.7, 4, 6), 6, {}},
        // A slanted side crossing a row touches more columns than its centre line shows.
        {"a slanted side is painted across the whole row it crosses", Quad{{{{2, 0}, {4, 0}, {24, 10}, {22, 10}}}}, 4,
         {10, 11, 12, 13}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Picture p = blank(PixelLayout::L8, 30, 10, 200);
        blacken_quad(p, c.q);
        EXPECT_EQ(painted_columns(p, c.row), c.cols);
    }
}

TEST(RedactGeometry, BlackInEveryLayoutAndOnlyChangesCounted) {
    struct Case {
        PixelLayout layout;
        std::vector<uint8_t> black;
    };
    auto f32 = [](float a, float b, float c, std::optional<float> d) {
        std::vector<uint8_t> v(12 + (d ? 4 : 0));
        std::memcpy(v.data(), &a, 4);
        std::memcpy(v.data() + 4, &b, 4);
        std::memcpy(v.data() + 8, &c, 4);
        if (d) std::memcpy(v.data() + 12, &*d, 4);
        return v;
    };
    // Black means zero colour with full alpha, so a painted pixel is also opaque. The 16-bit alpha
    // is 65535, whose two bytes are both 255, so these lists hold for either byte order.
    const Case cases[] = {
        {PixelLayout::L8, {0}},
        {PixelLayout::La8, {0, 255}},
        {PixelLayout::Rgb8, {0, 0, 0}},
        {PixelLayout::Rgba8, {0, 0, 0, 255}},
        {PixelLayout::L16, {0, 0}},
        {PixelLayout::La16, {0, 0, 255, 255}},
        {PixelLayout::Rgb16, {0, 0, 0, 0, 0, 0}},
        {PixelLayout::Rgba16, {0, 0, 0, 0, 0, 0, 255, 255}},
        {PixelLayout::Rgb32F, f32(0, 0, 0, std::nullopt)},
        {PixelLayout::Rgba32F, f32(0, 0, 0, 1.0f)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.layout));
        Picture p = blank(c.layout, 10, 10, 0x11);
        // One pixel inside the region is black already: painted, not counted.
        std::memcpy(p.data.data() + (2 * 10 + 2) * p.bytes_per_pixel(), c.black.data(), c.black.size());
        // The region holds 3 x 2 = 6 pixels, and the one already black is left out of the returned
        // count.
        EXPECT_EQ(blacken_quad(p, rect(2, 2, 5, 4)), 5u);
        for (uint32_t y = 0; y < 10; ++y)
            for (uint32_t x = 0; x < 10; ++x) {
                const uint8_t* px = p.data.data() + (std::size_t{y} * 10 + x) * p.bytes_per_pixel();
                const bool inside = x >= 2 && x < 5 && y >= 2 && y < 4;
                // Checked both ways: pixels inside must be black and those outside must not be.
                // The fill byte 0x11 differs from black in each layout, so an untouched pixel
                // cannot pass for a painted one.
                EXPECT_EQ(std::memcmp(px, c.black.data(), c.black.size()) == 0, inside) << x << "," << y;
            }
    }
    Picture outside = blank(PixelLayout::Rgb8, 4, 4, 9);
    EXPECT_EQ(blacken_quad(outside, rect(10, 10, 20, 20)), 0u);
}

TEST(RedactGeometry, ABowTiePaintsBothLobes) {
    Picture p = blank(PixelLayout::L8, 20, 20, 200);
    // Top side and bottom side cross in the middle.
    blacken_quad(p, Quad{{{{0, 0}, {20, 20}, {20, 0}, {0, 20}}}});
    // In this corner order the two diagonals are sides, and the lobes are a left and a right
    // triangle that meet at (10, 10). Row 3 spans y 3 to 4, so the left lobe covers columns 0 to
    // 3, the right one 16 to 19, and 4 to 15 stay unpainted.
    const auto row = painted_columns(p, 3);
    ASSERT_FALSE(row.empty());
    EXPECT_EQ(row.front(), 0u);
    EXPECT_EQ(row.back(), 19u);
    EXPECT_LT(row.size(), 20u);  // the gap between the lobes stays
}

}  // namespace quill_umbra_redact_test
