// Turning pictures by their EXIF orientation, and the reductions to 8-bit RGB and RGBA.
#include <gtest/gtest.h>

#include <cstring>

#include "umbra/picture.h"

namespace quill_umbra_picture_test {

using umbra::Picture;
using umbra::PixelLayout;

// A 3 x 2 grey picture whose pixels are their own names:
//   1 2 3
//   4 5 6
Picture grid() { return *Picture::from_buffer(3, 2, PixelLayout::L8, {1, 2, 3, 4, 5, 6}); }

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
    const Picture deep = umbra::apply_exif_orientation(*Picture::from_buffer(2, 1, PixelLayout::Rgba16, px), 2);
    EXPECT_EQ(std::vector<uint8_t>(deep.data.begin(), deep.data.begin() + 8), std::vector<uint8_t>(px.begin() + 8, px.end()));
}

TEST(PictureReduction, EveryLayoutToRgb8AndRgba8) {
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
    EXPECT_FALSE(Picture::from_buffer(2, 2, PixelLayout::Rgb8, std::vector<uint8_t>(11)).has_value());
    // A size whose byte count does not fit in memory arithmetic is refused, not wrapped.
    EXPECT_FALSE(umbra::picture_bytes(0xFFFFFFFF, 0xFFFFFFFF, PixelLayout::Rgba32F).has_value());
    EXPECT_EQ(umbra::picture_bytes(3, 2, PixelLayout::Rgba16), 48u);
}

}  // namespace
