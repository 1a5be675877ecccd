// A decoded picture as plain memory: width, height, one of ten pixel layouts and the samples
// row by row. Everything that turns files into pixels hands these around, so the layouts are
// exactly the ones the decoders produce; nothing here knows about files.
//
// Samples wider than a byte are stored in the machine's own byte order. Pure values: any
// number of threads may work on different pictures at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace umbra {

enum class PixelLayout : uint8_t {
    L8,       // 8-bit grey
    La8,      // 8-bit grey with alpha
    Rgb8,
    Rgba8,
    L16,
    La16,
    Rgb16,
    Rgba16,
    Rgb32F,   // 32-bit floating point, nominal range 0..1
    Rgba32F,
};

unsigned channels(PixelLayout layout);
unsigned bytes_per_sample(PixelLayout layout);
bool has_alpha(PixelLayout layout);

struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    PixelLayout layout = PixelLayout::Rgb8;
    std::vector<uint8_t> data;

    std::size_t bytes_per_pixel() const { return channels(layout) * bytes_per_sample(layout); }
    std::size_t row_bytes() const { return std::size_t{width} * bytes_per_pixel(); }

    // A picture over `data`, or none when the buffer's length is not exactly what the
    // size and layout need (or that length does not fit in memory arithmetic).
    static std::optional<Picture> from_buffer(uint32_t width, uint32_t height, PixelLayout layout,
                                              std::vector<uint8_t> data);
};

// The number of bytes a picture of this size and layout needs, or none on overflow.
std::optional<std::size_t> picture_bytes(uint32_t width, uint32_t height, PixelLayout layout);

// The usual reductions: alpha dropped (not blended), grey copied into the three colours,
// 16-bit samples rounded to 8 bits, floating-point samples clamped to 0..1 and scaled.
Picture to_rgb8(const Picture& picture);
// The same with alpha kept; a picture without alpha becomes opaque.
Picture to_rgba8(const Picture& picture);

// Turns or mirrors the picture as an EXIF Orientation value asks, keeping its layout:
// 2 mirror left-right, 3 turn 180°, 4 mirror top-bottom, 5 turn 90° clockwise then mirror,
// 6 turn 90° clockwise, 7 turn 270° clockwise then mirror, 8 turn 270° clockwise. Any other
// value returns the picture unchanged. A quarter turn swaps width and height.
Picture apply_exif_orientation(Picture picture, uint32_t orientation);

}  // namespace umbra
