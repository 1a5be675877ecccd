// Turning pictures by their EXIF orientation, and the reductions to 8-bit RGB and RGBA.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "umbra/picture.h"

namespace quill_umbra_picture_test {

using umbra::Picture;
using umbra::PixelLayout;

// A 3 x 2 grey picture whose pixels are their own names:
//   1 2 3
//   4 5 6
Picture grid() { return *Picture::from_buffer(3, 2, PixelLayout::L8, {1, 2, 3, 4, 5, 6}); }

// Each expected list is the output read row by row. For value 6 the 3 x 2 grid becomes 2 wide and
// 3 tall, and its first row, 4 1, is the source's left column read from the bottom up. Values 5 to
// 8 swap width and height. 0 and 9 lie outside the EXIF range of 1 to 8 and must leave the picture
// as it was.
TEST(Orientation, EveryExifValue) {
    struct Case {
        uint32_t value, width, height;
        std::vector<uint8_t> pixels;
    };
    const std::vector<Case> cases = {
        {1, 3, 2, {1, 2, 3, 4, 5, 6}},
        {2, 3, 2, {3, 2, 1, 6, 5, 4}},        // mirrored left to right
        {3, 3, 2, {6, 5, 4, 3, 2, 1}},        // turned 180
        {4, 3, 2, {4, 5, 6, 1, 2, 3}},        // mirrored top to bottom
        {5, 2, 3, {1, 4, 2, 5, 3, 6}},        // 90 clockwise, then mirrored
        {6, 2, 3, {4, 1, 5, 2, 6, 3}},        // 90 clockwise
        {7, 2, 3, {6, 3, 5, 2, 4, 1}},        // 270 clockwise, then mirrored
        {8, 2, 3, {3, 6, 2, 5, 1, 4}},        // 270 clockwise
        {0, 3, 2, {1, 2, 3, 4, 5, 6}},
        {9, 3, 2, {1, 2, 3, 4, 5, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const Picture out = umbra::apply_exif_orientation(grid(), c.value);
        EXPECT_EQ(out.width, c.width);
        EXPECT_EQ(out.height, c.height);
        EXPECT_EQ(out.data, c.pixels);
        EXPECT_EQ(out.layout, PixelLayout::L8);
    }
    // Wide pixels move whole.
    std::vector<uint8_t> px(2 * 1 * 8);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i);
    // Two pixels of 8 bytes hold the bytes 0 to 15, so after a left-right mirror the first pixel
    // must be 8 to 15 in that same order. A mirror that worked on bytes or on single samples would
    // give another order.
    const Picture deep = umbra::apply_exif_orientation(*Picture::from_buffer(2, 1, PixelLayout::Rgba16, px), 2);
    EXPECT_EQ(std::vector<uint8_t>(deep.data.begin(), deep.data.begin() + 8), std::vector<uint8_t>(px.begin() + 8, px.end()));
}

TEST(PictureReduction, EveryLayoutToRgb8AndRgba8) {
    // The samples are copied in the machine's own byte order, which is how the wide layouts are
    // held in a picture's data.
    auto u16 = [](std::vector<uint16_t> v) {
        std::vector<uint8_t> b(v.size() * 2);
        std::memcpy(b.data(), v.data(), b.size());
        return b;
    };
    auto f32 = [](std::vector<float> v) {
        std::vector<uint8_t> b(v.size() * 4);
        std::memcpy(b.data(), v.data(), b.size());
        return b;
    };
    struct Case {
        Picture in;
        std::vector<uint8_t> rgb, rgba;
    };
    // 16-bit samples are scaled by 255/65535 and rounded: 257 gives 1, 128 gives 0 (just under a
    // half) and 32896, which is 128 * 257, gives 128. Floats are held to 0..1 first, so 1.5 gives
    // 255 and -1 gives 0, while 0.5 lands on 127.5 and rounds up to 128. Layouts without alpha
    // come out opaque in RGBA.
    const std::vector<Case> cases = {
        {*Picture::from_buffer(1, 1, PixelLayout::L8, {9}), {9, 9, 9}, {9, 9, 9, 255}},
        {*Picture::from_buffer(1, 1, PixelLayout::La8, {9, 7}), {9, 9, 9}, {9, 9, 9, 7}},
        {*Picture::from_buffer(1, 1, PixelLayout::Rgba8, {1, 2, 3, 4}), {1, 2, 3}, {1, 2, 3, 4}},
        {*Picture::from_buffer(1, 1, PixelLayout::Rgb16, u16({65535, 257, 128})), {255, 1, 0}, {255, 1, 0, 255}},
        {*Picture::from_buffer(1, 1, PixelLayout::La16, u16({32896, 0})), {128, 128, 128}, {128, 128, 128, 0}},
        {*Picture::from_buffer(1, 1, PixelLayout::Rgba32F, f32({1.5f, 0.5f, -1.0f, 1.0f})), {255, 128, 0}, {255, 128, 0, 255}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(umbra::to_rgb8(cases[i].in).data, cases[i].rgb);
        EXPECT_EQ(umbra::to_rgba8(cases[i].in).data, cases[i].rgba);
    }
    // A 2 x 2 RGB picture needs 12 bytes, so a buffer of 11 is refused and no picture is made.
    EXPECT_FALSE(Picture::from_buffer(2, 2, PixelLayout::Rgb8, std::vector<uint8_t>(11)).has_value());
    // A size whose byte count does not fit in memory arithmetic is refused, not wrapped.
    EXPECT_FALSE(umbra::picture_bytes(0xFFFFFFFF, 0xFFFFFFFF, PixelLayout::Rgba32F).has_value());
    EXPECT_EQ(umbra::picture_bytes(3, 2, PixelLayout::Rgba16), 48u);
}

// Every layout, on pictures wide enough for the reduction's wide loops and with odd sizes for
// their ends, gives each pixel what its samples give one at a time.
TEST(PictureReduction, EveryPixelOfEveryLayoutAsItsOwnSamplesGive) {
    // The slow reference: it reduces one sample to 8 bits by itself, with no knowledge of its
    // neighbours, and the library's output is compared with it pixel by pixel.
    const auto one = [](PixelLayout layout, const uint8_t* at) -> uint8_t {
        switch (umbra::bytes_per_sample(layout)) {
            case 1: return at[0];
            case 2: {
                uint16_t v;
                std::memcpy(&v, at, 2);
                return static_cast<uint8_t>((uint32_t{v} * 255 + 32767) / 65535);
            }
            default: {
                float f;
                std::memcpy(&f, at, 4);
                // Written as a negated comparison so that NaN, which compares false with
                // everything, also gives 0. With `f <= 0.0f` a NaN would pass on to the rounding
                // below.
                if (!(f > 0.0f)) return 0;
                if (f >= 1.0f) return 255;
                return static_cast<uint8_t>(std::lround(f * 255.0f));
            }
        }
    };
    const PixelLayout layouts[] = {PixelLayout::L8,  PixelLayout::La8,  PixelLayout::Rgb8,   PixelLayout::Rgba8,
                                   PixelLayout::L16, PixelLayout::La16, PixelLayout::Rgb16,  PixelLayout::Rgba16,
                                   PixelLayout::Rgb32F, PixelLayout::Rgba32F};
    uint32_t seed = 12345;
    // Unsigned arithmetic wraps, so each run sees the same sequence. The sample values are taken
    // from the upper bits, because the low bits of such a generator repeat quickly: the lowest two
    // go round in a cycle of four.
    const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (const PixelLayout layout : layouts) {
        SCOPED_TRACE(static_cast<int>(layout));
        const uint32_t w = 37, h = 5;
        const unsigned ch = umbra::channels(layout), bps = umbra::bytes_per_sample(layout);
        std::vector<uint8_t> px(std::size_t{w} * h * ch * bps);
        if (bps == 4) {
            const float specials[] = {NAN, -0.25f, 0.0f, 0.5f, 1.0f, 1.75f};
            for (std::size_t i = 0; i < px.size() / 4; ++i) {
                const uint32_t r = next();
                // One sample in four is a special value: NaN, below 0, above 1, or an exact 0, 0.5
                // or 1. The others are a 24-bit integer divided by 2^24, which a float holds
                // exactly and which stays below 1.
                const float f = r % 4 == 0 ? specials[(r >> 8) % 6] : static_cast<float>(r >> 8) / 16777216.0f;
                std::memcpy(px.data() + i * 4, &f, 4);
            }
        } else {
            for (auto& b : px) b = static_cast<uint8_t>(next() >> 24);
        }
        const Picture in = *Picture::from_buffer(w, h, layout, px);
        const Picture rgb = umbra::to_rgb8(in), rgba = umbra::to_rgba8(in);
        // The loop below indexes both outputs by pixel, so a wrong size has to end the test here.
        ASSERT_EQ(rgb.data.size(), std::size_t{w} * h * 3);
        ASSERT_EQ(rgba.data.size(), std::size_t{w} * h * 4);
        for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
            const uint8_t* p = px.data() + i * ch * bps;
            // Grey layouts have one colour sample, which is repeated into green and blue. Alpha is
            // the last sample where there is one: index 1 beside grey, index 3 beside colour.
            const uint8_t r = one(layout, p), g = ch >= 3 ? one(layout, p + bps) : r, b = ch >= 3 ? one(layout, p + 2 * bps) : r;
            const uint8_t a = umbra::has_alpha(layout) ? one(layout, p + (ch - 1) * bps) : 255;
            const std::vector<uint8_t> want_rgb = {r, g, b}, want_rgba = {r, g, b, a};
            EXPECT_EQ(std::vector<uint8_t>(rgb.data.begin() + 3 * i, rgb.data.begin() + 3 * i + 3), want_rgb) << i;
            EXPECT_EQ(std::vector<uint8_t>(rgba.data.begin() + 4 * i, rgba.data.begin() + 4 * i + 4), want_rgba) << i;
        }
    }
}

}  // namespace
