/*
 * Sizes, checks, converts and turns uncompressed pictures held as one packed byte buffer with no
 * padding between rows. The layout switches give channel count and sample width; picture_bytes
 * multiplies these into the exact length that from_buffer demands. Conversion to 8-bit goes
 * through reduce, which picks a pixel loop once per picture. Turning by orientation moves whole
 * pixels without reading their samples, so it needs only the pixel size.
 */
#include "umbra/picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace umbra {

unsigned channels(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::L8:
        case PixelLayout::L16: return 1;
        case PixelLayout::La8:
        case PixelLayout::La16: return 2;
        case PixelLayout::Rgb8:
        case PixelLayout::Rgb16:
        case PixelLayout::Rgb32F: return 3;
        case PixelLayout::Rgba8:
        case PixelLayout::Rgba16:
        case PixelLayout::Rgba32F: return 4;
    }
    // Reached only by a value that matches no case; together with the 1 from bytes_per_sample, it
    // is sized like Rgb8.
    return 3;
}

unsigned bytes_per_sample(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::L8:
        case PixelLayout::La8:
        case PixelLayout::Rgb8:
        case PixelLayout::Rgba8: return 1;
        case PixelLayout::L16:
        case PixelLayout::La16:
        case PixelLayout::Rgb16:
        case PixelLayout::Rgba16: return 2;
        case PixelLayout::Rgb32F:
        case PixelLayout::Rgba32F: return 4;
    }
    return 1;
}

bool has_alpha(PixelLayout layout) {
    return layout == PixelLayout::La8 || layout == PixelLayout::Rgba8 || layout == PixelLayout::La16 ||
           layout == PixelLayout::Rgba16 || layout == PixelLayout::Rgba32F;
}

std::optional<std::size_t> picture_bytes(uint32_t width, uint32_t height, PixelLayout layout) {
    const std::size_t per_pixel = channels(layout) * bytes_per_sample(layout);
    const std::size_t w = width, h = height;
    // Each product is tested by division before it is formed, since a wrapped size could match a
    // short buffer. The zero tests keep the divisions valid, and an empty picture yields 0 bytes,
    // not nullopt.
    if (w != 0 && h > std::numeric_limits<std::size_t>::max() / w) return std::nullopt;
    const std::size_t pixels = w * h;
    if (pixels != 0 && per_pixel > std::numeric_limits<std::size_t>::max() / pixels) return std::nullopt;
    return pixels * per_pixel;
}

std::optional<Picture> Picture::from_buffer(uint32_t width, uint32_t height, PixelLayout layout,
                                            std::vector<uint8_t> data) {
    const auto need = picture_bytes(width, height, layout);
    // The length must match exactly: a longer buffer is refused just as a shorter one is.
    if (!need || *need != data.size()) return std::nullopt;
    Picture p;
    p.width = width;
    p.height = height;
    p.layout = layout;
    p.data = std::move(data);
    return p;
}

namespace {

// A sample brought to 0..255.
inline uint8_t to8(uint8_t v) { return v; }
// Adding half the divisor rounds to nearest: 128 gives 65407 / 65535 = 0, 129 gives 65662 / 65535
// = 1. The largest sum, 16744192, fits in 32 bits.
inline uint8_t to8(uint16_t v) { return static_cast<uint8_t>((uint32_t{v} * 255 + 32767) / 65535); }
inline uint8_t to8(float f) {
    if (!(f > 0.0f)) return 0;  // also catches NaN
    // Caught before the scaling, so infinity and values above 1 never reach the narrowing cast.
    // Below that, 0.5 becomes 127.5 and rounds to 128.
    if (f >= 1.0f) return 255;
    return static_cast<uint8_t>(std::lround(f * 255.0f));
}

// The n pixels of `in` channels of T at `src` as 8-bit RGB (Out 3) or RGBA (Out 4) at `dst`,
// a whole picture in one loop the compiler can widen: a camera's picture is millions of them.
template <class T, unsigned In, unsigned Out>
void reduce_pixels(const uint8_t* src, uint8_t* dst, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i, src += In * sizeof(T), dst += Out) {
        T s[In];
        // Copied out because a byte pointer need not be aligned for T; wider samples are taken in
        // the machine's own byte order.
        std::memcpy(s, src, sizeof s);
        if constexpr (In <= 2) {
            dst[0] = dst[1] = dst[2] = to8(s[0]);
        } else {
            dst[0] = to8(s[0]);
            dst[1] = to8(s[1]);
            dst[2] = to8(s[2]);
        }
        // Alpha is the last channel of two or four; other inputs become opaque. With Out 3 it is
        // dropped without blending, leaving the colours as they were.
        if constexpr (Out == 4) dst[3] = In == 2 || In == 4 ? to8(s[In - 1]) : uint8_t{255};
    }
}

// Turns the run-time layout into template arguments, so the pixel loop itself holds no branch on
// layout.
template <unsigned Out>
void reduce_layout(PixelLayout layout, const uint8_t* src, uint8_t* dst, std::size_t n) {
    switch (layout) {
        case PixelLayout::L8: return reduce_pixels<uint8_t, 1, Out>(src, dst, n);
        case PixelLayout::La8: return reduce_pixels<uint8_t, 2, Out>(src, dst, n);
        case PixelLayout::Rgb8: return reduce_pixels<uint8_t, 3, Out>(src, dst, n);
        case PixelLayout::Rgba8: return reduce_pixels<uint8_t, 4, Out>(src, dst, n);
        case PixelLayout::L16: return reduce_pixels<uint16_t, 1, Out>(src, dst, n);
        case PixelLayout::La16: return reduce_pixels<uint16_t, 2, Out>(src, dst, n);
        case PixelLayout::Rgb16: return reduce_pixels<uint16_t, 3, Out>(src, dst, n);
        case PixelLayout::Rgba16: return reduce_pixels<uint16_t, 4, Out>(src, dst, n);
        case PixelLayout::Rgb32F: return reduce_pixels<float, 3, Out>(src, dst, n);
        case PixelLayout::Rgba32F: return reduce_pixels<float, 4, Out>(src, dst, n);
    }
}

Picture reduce(const Picture& p, bool keep_alpha) {
    Picture out;
    out.width = p.width;
    out.height = p.height;
    out.layout = keep_alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
    const unsigned oc = keep_alpha ? 4 : 3;
    const std::size_t n = std::size_t{p.width} * p.height;
    // The result still carries the width, height and new layout, so a caller must look at the data
    // size, as read_phash_of_image does.
    if (p.data.size() < n * p.bytes_per_pixel()) return out;  // malformed input: an empty picture
    out.data.resize(n * oc);
    if (keep_alpha) reduce_layout<4>(p.layout, p.data.data(), out.data.data(), n);
    else reduce_layout<3>(p.layout, p.data.data(), out.data.data(), n);
    return out;
}

}  // namespace

Picture to_rgb8(const Picture& picture) {
    if (picture.layout == PixelLayout::Rgb8) return picture;
    return reduce(picture, false);
}

Picture to_rgba8(const Picture& picture) {
    if (picture.layout == PixelLayout::Rgba8) return picture;
    return reduce(picture, true);
}

Picture apply_exif_orientation(Picture picture, uint32_t orientation) {
    if (orientation < 2 || orientation > 8) return picture;
    const std::size_t W = picture.width, H = picture.height;
    const std::size_t bpp = picture.bytes_per_pixel();
    // The copy loop indexes by W, H and bpp alone and relies on this exact size; a mismatched
    // picture comes back unturned.
    if (picture.data.size() != W * H * bpp) return picture;
    const bool swap = orientation >= 5;
    const std::size_t nw = swap ? H : W, nh = swap ? W : H;
    std::vector<uint8_t> out(picture.data.size());
    // Walks the destination and looks up each source pixel, so every output pixel is written once.
    // Orientation 6 on a 3 × 2 picture gives 2 × 3: output (0, 0) takes source (0, 1) and output
    // (1, 0) takes source (0, 0), a quarter turn clockwise.
    for (std::size_t y = 0; y < nh; ++y) {
        for (std::size_t x = 0; x < nw; ++x) {
            std::size_t sx = x, sy = y;
            switch (orientation) {
                case 2: sx = W - 1 - x; sy = y; break;
                case 3: sx = W - 1 - x; sy = H - 1 - y; break;
                case 4: sx = x; sy = H - 1 - y; break;
                case 5: sx = y; sy = x; break;
                case 6: sx = y; sy = H - 1 - x; break;
                case 7: sx = W - 1 - y; sy = H - 1 - x; break;
                case 8: sx = W - 1 - y; sy = x; break;
            }
            std::memcpy(&out[(y * nw + x) * bpp], &picture.data[(sy * W + sx) * bpp], bpp);
        }
    }
    picture.width = static_cast<uint32_t>(nw);
    picture.height = static_cast<uint32_t>(nh);
    picture.data = std::move(out);
    return picture;
}

}  // namespace umbra
