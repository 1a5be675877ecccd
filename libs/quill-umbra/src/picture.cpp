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
    if (w != 0 && h > std::numeric_limits<std::size_t>::max() / w) return std::nullopt;
    const std::size_t pixels = w * h;
    if (pixels != 0 && per_pixel > std::numeric_limits<std::size_t>::max() / pixels) return std::nullopt;
    return pixels * per_pixel;
}

std::optional<Picture> Picture::from_buffer(uint32_t width, uint32_t height, PixelLayout layout,
                                            std::vector<uint8_t> data) {
    const auto need = picture_bytes(width, height, layout);
    if (!need || *need != data.size()) return std::nullopt;
    Picture p;
    p.width = width;
    p.height = height;
    p.layout = layout;
    p.data = std::move(data);
    return p;
}

namespace {

// One sample of channel `c` of pixel `i`, brought to 0..255.
uint8_t sample8(const Picture& p, std::size_t i, unsigned c) {
    const unsigned bps = bytes_per_sample(p.layout);
    const std::size_t at = (i * channels(p.layout) + c) * bps;
    if (bps == 1) return p.data[at];
    if (bps == 2) {
        uint16_t v;
        std::memcpy(&v, &p.data[at], 2);
        return static_cast<uint8_t>((uint32_t{v} * 255 + 32767) / 65535);
    }
    float f;
    std::memcpy(&f, &p.data[at], 4);
    if (!(f > 0.0f)) return 0;  // also catches NaN
    if (f >= 1.0f) return 255;
    return static_cast<uint8_t>(std::lround(f * 255.0f));
}

Picture reduce(const Picture& p, bool keep_alpha) {
    Picture out;
    out.width = p.width;
    out.height = p.height;
    out.layout = keep_alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
    const unsigned oc = keep_alpha ? 4 : 3;
    const std::size_t n = std::size_t{p.width} * p.height;
    if (p.data.size() < n * p.bytes_per_pixel()) return out;  // malformed input: an empty picture
    out.data.resize(n * oc);
    const unsigned ic = channels(p.layout);
    const bool grey = ic <= 2;
    const bool alpha = has_alpha(p.layout);
    for (std::size_t i = 0; i < n; ++i) {
        uint8_t* d = &out.data[i * oc];
        if (grey) {
            d[0] = d[1] = d[2] = sample8(p, i, 0);
        } else {
            d[0] = sample8(p, i, 0);
            d[1] = sample8(p, i, 1);
            d[2] = sample8(p, i, 2);
        }
        if (keep_alpha) d[3] = alpha ? sample8(p, i, ic - 1) : 255;
    }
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
    if (picture.data.size() != W * H * bpp) return picture;
    const bool swap = orientation >= 5;
    const std::size_t nw = swap ? H : W, nh = swap ? W : H;
    std::vector<uint8_t> out(picture.data.size());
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
