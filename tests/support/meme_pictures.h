// Pictures made at test time whose meme-detector measurements are known by construction: a
// phone screenshot, a captioned meme, a smooth photograph, plain and blocky fields. Shapes
// are laid out on the detector's 64 × 64 grid (a grid cell is width ÷ 64 by height ÷ 64
// pixels) so that what the small copies see follows from the drawing; noise comes from a
// fixed generator, so every run draws the same bytes.
#pragma once

#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "imaging/imaging.h"
#include "umbra/picture.h"

namespace meme_pictures {

struct Rgb {
    uint8_t r, g, b;
};

class Canvas {
  public:
    Canvas(uint32_t w, uint32_t h, Rgb fill) : pic_{w, h, umbra::PixelLayout::Rgb8, {}} {
        pic_.data.resize(std::size_t{w} * h * 3);
        rect(0, 0, w, h, fill);
    }
    // Pixels [x0, x1) × [y0, y1). One row is coloured and copied to the others: the test files
    // build unoptimised and instrumented, and a call per pixel was most of the time of the
    // tests that draw these pictures.
    void rect(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, Rgb c) {
        const uint32_t xe = std::min(x1, pic_.width), ye = std::min(y1, pic_.height);
        if (x0 >= xe || y0 >= ye) return;
        const std::size_t stride = std::size_t{pic_.width} * 3, span = std::size_t{xe - x0} * 3;
        uint8_t* const first = pic_.data.data() + y0 * stride + std::size_t{x0} * 3;
        for (uint8_t* p = first; p < first + span; p += 3) {
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
        for (uint32_t y = y0 + 1; y < ye; ++y) std::memcpy(first + (y - y0) * stride, first, span);
    }
    // Grid cells [gx0, gx1) × [gy0, gy1) of the 64 × 64 grid.
    void cells(double gx0, double gy0, double gx1, double gy1, Rgb c) {
        rect(px(gx0, pic_.width), px(gy0, pic_.height), px(gx1, pic_.width), px(gy1, pic_.height), c);
    }
    // A smooth colour field over the cells: red rises left to right, green top to bottom.
    void gradient(double gx0, double gy0, double gx1, double gy1) {
        const uint32_t x0 = px(gx0, pic_.width), x1 = px(gx1, pic_.width);
        const uint32_t y0 = px(gy0, pic_.height), y1 = px(gy1, pic_.height);
        const uint32_t across = std::max(1u, pic_.width - 1), down = std::max(1u, pic_.height - 1);
        for (uint32_t y = y0; y < y1; ++y) {
            const auto g = static_cast<uint8_t>(y * 255 / down);
            uint8_t* p = pic_.data.data() + (std::size_t{y} * pic_.width + x0) * 3;
            for (uint32_t x = x0; x < x1; ++x, p += 3) {
                p[0] = static_cast<uint8_t>(x * 255 / across);
                p[1] = g;
                p[2] = 64;
            }
        }
    }
    // Every cell of the grid in a colour of its own from the generator.
    void random_cells() {
        for (int gy = 0; gy < 64; ++gy)
            for (int gx = 0; gx < 64; ++gx) {
                const auto v = next();
                cells(gx, gy, gx + 1, gy + 1, Rgb{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)});
            }
    }
    // Adds −amount..amount to every sample, as a camera's or a JPEG's grain would.
    void noise(int amount) {
        const uint32_t spread = static_cast<uint32_t>(2 * amount + 1);
        uint32_t state = state_;
        uint8_t* const end = pic_.data.data() + pic_.data.size();
        for (uint8_t* s = pic_.data.data(); s < end; ++s) {
            state = state * 1664525u + 1013904223u;  // next(), written out
            const int v = int(*s) + static_cast<int>((state >> 8) % spread) - amount;
            *s = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
        state_ = state;
    }
    const umbra::Picture& picture() const { return pic_; }

    // Writes a lossless PNG. False when the saver failed.
    bool write_png(const std::filesystem::path& path) const {
        (void)imaging::start();
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
        VipsImage* img = vips_image_new_from_memory_copy(pic_.data.data(), pic_.data.size(), int(pic_.width),
                                                         int(pic_.height), 3, VIPS_FORMAT_UCHAR);
        img->Type = VIPS_INTERPRETATION_sRGB;
        const int rc = vips_pngsave(img, path.c_str(), "compression", 1, nullptr);
        g_object_unref(img);
        if (rc != 0) vips_error_clear();
        return rc == 0;
    }

  private:
    static uint32_t px(double cell, uint32_t side) {
        return static_cast<uint32_t>(std::lround(std::clamp(cell, 0.0, 64.0) * side / 64.0));
    }
    void set(uint32_t x, uint32_t y, Rgb c) {
        uint8_t* p = pic_.data.data() + (std::size_t{y} * pic_.width + x) * 3;
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    }
    uint32_t next() {
        state_ = state_ * 1664525u + 1013904223u;
        return state_ >> 8;
    }
    umbra::Picture pic_;
    uint32_t state_ = 12345;
};

inline constexpr Rgb kWhite{255, 255, 255};
inline constexpr Rgb kBlack{0, 0, 0};

// A phone screenshot, 1080 × 2400: a dark status bar over the top four grid rows, white
// margins, and six dark lines of "text" (three grid rows each, three apart) across the
// middle: flat areas, long runs, straight edges, a handful of greys and a dense interior.
inline Canvas phone_screenshot() {
    Canvas c(1080, 2400, kWhite);
    c.cells(0, 0, 64, 4, Rgb{40, 40, 40});
    for (int line = 0; line < 6; ++line) c.cells(8, 14 + 6 * line, 57, 17 + 6 * line, kBlack);
    return c;
}

// A captioned meme, 800 × 800: white caption bands with rows of letter strokes over grid
// rows 1–9 and 54–62, a photograph between them with a dark shape in it, and grain.
inline Canvas captioned_meme() {
    Canvas c(800, 800, kWhite);
    c.gradient(0, 11, 64, 53);
    c.cells(22, 22, 42, 42, Rgb{10, 10, 30});
    for (int x = 4; x < 60; x += 4) {
        c.cells(x, 1, x + 2, 10, kBlack);
        c.cells(x, 54, x + 2, 63, kBlack);
    }
    c.noise(4);
    return c;
}

// A photograph, 1200 × 900: a smooth colour field with grain and nothing else.
inline Canvas smooth_photo() {
    Canvas c(1200, 900, kWhite);
    c.gradient(0, 0, 64, 64);
    c.noise(3);
    return c;
}

}  // namespace meme_pictures
