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
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t v = static_cast<uint8_t>(255 - m[std::size_t(y) * w + x]);
            uint8_t* p = out.data.data() + ((std::size_t(y) + margin) * out.width + x + margin) * 3;
            p[0] = p[1] = p[2] = v;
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
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const double light = light_x[x] * light_y[y];
            const double wash = wash_x[x] + wash_y[y];
            uint8_t* px = p.data.data() + (std::size_t{y} * w + x) * 3;
            for (int c = 0; c < 3; ++c) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                const int grain = static_cast<int>(state % 4) + static_cast<int>((state >> 8) % 4) +
                                  static_cast<int>((state >> 16) % 4) - 4;
                px[c] = static_cast<uint8_t>(std::clamp(light * (150 + wash - 20 * c) + grain, 0.0, 255.0));
            }
        }
    return p;
}

// A woven pattern as a camera sees it: smooth waves of colour across and down, their product
// in the blue (a check cloth where both run, stripes where one is slow), with sensor grain.
inline umbra::Picture woven(uint32_t w, uint32_t h, double across, double down) {
    umbra::Picture p{w, h, umbra::PixelLayout::Rgb8, std::vector<uint8_t>(std::size_t{w} * h * 3)};
    uint32_t state = 99;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const double wx = 64 * std::sin(x / across), wy = 64 * std::cos(y / down);
            const double v[3] = {150 + wx, 140 + wy, 120 + wx * wy / 64};
            uint8_t* px = p.data.data() + (std::size_t{y} * w + x) * 3;
            for (int c = 0; c < 3; ++c) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                px[c] = static_cast<uint8_t>(std::clamp(v[c] * 0.8 + static_cast<int>(state % 7) - 3, 0.0, 255.0));
            }
        }
    return p;
}

// A page (an RGB picture of `page`) laid on the photo at (x, y), a little darker than it was
// set: a sign, a poster, a sheet of paper in the picture.
inline void lay(umbra::Picture& photo, const umbra::Picture& page, uint32_t x, uint32_t y) {
    for (uint32_t r = 0; r < page.height && y + r < photo.height; ++r)
        for (uint32_t c = 0; c < page.width && x + c < photo.width; ++c) {
            const uint8_t v = page.data[(std::size_t{r} * page.width + c) * 3];
            uint8_t* d = photo.data.data() + (std::size_t{y + r} * photo.width + x + c) * 3;
            for (int k = 0; k < 3; ++k) d[k] = static_cast<uint8_t>(v * 240 / 255);
        }
}

inline bool write(const umbra::Picture& picture, const std::filesystem::path& path) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    return imaging::write_png(picture, path);
}

}  // namespace text_pictures
