// Pictures with known text in them, rendered at test time with libvips's text operation
// (Pango and the DejaVu fonts the bootstrap installs): dark letters on a white page with a
// margin around them, as 8-bit RGB, so a recogniser has something clean to read.
#pragma once

#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <vector>
#include <filesystem>
#include <string>

#include "imaging/imaging.h"
#include "imaging/resample.h"
#include "umbra/picture.h"

namespace text_pictures {

// `text` ("\n" between lines) set in DejaVu Sans at `dpi` on a white page `margin` pixels
// wider than the text on every side, its lines wrapped at `wrap` pixels when that is above 0.
// An empty picture when libvips could not render.
inline umbra::Picture page(const std::string& text, int dpi = 150, int margin = 24, int wrap = 0) {
    umbra::Picture out;
    if (!imaging::start()) return out;
    VipsImage* ink = nullptr;
    const int rc = wrap > 0 ? vips_text(&ink, text.c_str(), "font", "DejaVu Sans", "dpi", dpi, "width", wrap, nullptr)
                            : vips_text(&ink, text.c_str(), "font", "DejaVu Sans", "dpi", dpi, nullptr);
    if (rc != 0) {
        vips_error_clear();
        return out;
    }
    const int w = vips_image_get_width(ink), h = vips_image_get_height(ink);
    std::size_t size = 0;
    void* mask = vips_image_write_to_memory(ink, &size);
    g_object_unref(ink);
    if (!mask) {
        vips_error_clear();
        return out;
    }
    out.width = static_cast<uint32_t>(w + 2 * margin);
    out.height = static_cast<uint32_t>(h + 2 * margin);
    out.layout = umbra::PixelLayout::Rgb8;
    out.data.assign(std::size_t{out.width} * out.height * 3, 255);
    const auto* m = static_cast<const uint8_t*>(mask);
    uint8_t* const pixels = out.data.data();
    for (int y = 0; y < h; ++y) {
        const uint8_t* from = m + std::size_t(y) * w;
        uint8_t* p = pixels + ((std::size_t(y) + margin) * out.width + margin) * 3;
        for (int x = 0; x < w; ++x, p += 3) p[0] = p[1] = p[2] = static_cast<uint8_t>(255 - from[x]);
    }
    g_free(mask);
    return out;
}

// A plain white picture.
inline umbra::Picture blank(uint32_t w, uint32_t h) {
    umbra::Picture p{w, h, umbra::PixelLayout::Rgb8, {}};
    p.data.assign(std::size_t{w} * h * 3, 255);
    return p;
}

// The pictures below are drawn in the test files, which build unoptimised and instrumented: each
// loop works on plain pointers, with what depends on the row or the column alone worked out once,
// and no call at a sample (a clamp or an element access called per sample of a camera-sized
// picture was most of the time of the tests that draw one).

// `v` clamped to 0..255 as std::clamp does it, as a sample.
inline uint8_t clamped_sample(double v) { return static_cast<uint8_t>(v < 0.0 ? 0.0 : (255.0 < v ? 255.0 : v)); }

// A photo without writing, as a camera takes one: light falling off from the middle, a soft
// colour wash and sensor noise of about two and a half levels.
inline umbra::Picture camera_like(uint32_t w, uint32_t h, uint32_t seed) {
    umbra::Picture p{w, h, umbra::PixelLayout::Rgb8, std::vector<uint8_t>(std::size_t{w} * h * 3)};
    uint32_t state = seed * 2654435761u + 1;
    // Worked out per column and per row, multiplied and added per pixel.
    std::vector<double> light_x(w), light_y(h), wash_x(w), wash_y(h);
    for (uint32_t x = 0; x < w; ++x) {
        light_x[x] = 1.0 - 0.3 * std::abs(x / double(w) - 0.5);
        wash_x[x] = 30 * std::sin(x / 90.0 + seed);
    }
    for (uint32_t y = 0; y < h; ++y) {
        light_y[y] = 1.0 - 0.3 * std::abs(y / double(h) - 0.5);
        wash_y[y] = 25 * std::cos(y / 70.0);
    }
    const double* const lx = light_x.data();
    const double* const wx = wash_x.data();
    uint8_t* px = p.data.data();
    for (uint32_t y = 0; y < h; ++y) {
        const double ly = light_y[y], wy = wash_y[y];
        for (uint32_t x = 0; x < w; ++x, px += 3) {
            const double light = lx[x] * ly;
            const double wash = wx[x] + wy;
            for (int c = 0; c < 3; ++c) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                const int grain = static_cast<int>(state % 4) + static_cast<int>((state >> 8) % 4) +
                                  static_cast<int>((state >> 16) % 4) - 4;
                px[c] = clamped_sample(light * (150 + wash - 20 * c) + grain);
            }
        }
    }
    return p;
}

// A woven pattern as a camera sees it: smooth waves of colour across and down, their product
// in the blue (a check cloth where both run, stripes where one is slow), with sensor grain.
inline umbra::Picture woven(uint32_t w, uint32_t h, double across, double down) {
    umbra::Picture p{w, h, umbra::PixelLayout::Rgb8, std::vector<uint8_t>(std::size_t{w} * h * 3)};
    uint32_t state = 99;
    std::vector<double> waves_x(w);
    for (uint32_t x = 0; x < w; ++x) waves_x[x] = 64 * std::sin(x / across);
    const double* const waves = waves_x.data();
    uint8_t* px = p.data.data();
    for (uint32_t y = 0; y < h; ++y) {
        const double wy = 64 * std::cos(y / down);
        for (uint32_t x = 0; x < w; ++x, px += 3) {
            const double wx = waves[x];
            const double v[3] = {150 + wx, 140 + wy, 120 + wx * wy / 64};
            for (int c = 0; c < 3; ++c) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                px[c] = clamped_sample(v[c] * 0.8 + static_cast<int>(state % 7) - 3);
            }
        }
    }
    return p;
}

// A page (an RGB picture of `page`) laid on the photo at (x, y), a little darker than it was
// set: a sign, a poster, a sheet of paper in the picture.
inline void lay(umbra::Picture& photo, const umbra::Picture& page, uint32_t x, uint32_t y) {
    const uint32_t across = x < photo.width ? std::min(page.width, photo.width - x) : 0;
    for (uint32_t r = 0; r < page.height && y + r < photo.height; ++r) {
        const uint8_t* s = page.data.data() + std::size_t{r} * page.width * 3;
        uint8_t* d = photo.data.data() + (std::size_t{y + r} * photo.width + x) * 3;
        for (uint32_t c = 0; c < across; ++c, s += 3, d += 3) d[0] = d[1] = d[2] = static_cast<uint8_t>(s[0] * 240 / 255);
    }
}

inline bool write(const umbra::Picture& picture, const std::filesystem::path& path) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    return imaging::write_png(picture, path);
}

}  // namespace text_pictures
