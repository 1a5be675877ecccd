// Photos and half-size copies of them whose look-alike hashes are far apart, because two of
// the photo's eight orientation hashes lie close and the copy has the other one as its
// smallest. In the orientation that won in one of the two pictures the other one hashes to
// the bit the same; in the orientation that won in the other it may be a few bits off. Small
// grey pictures (a soft blend of a 5 × 4 grid of shades), made at test time; written as PNG
// so that the pixels, and so the hashes, are exactly these.
#pragma once

#include <vips/vips.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "imaging/imaging.h"
#include "umbra/picture.h"

namespace lookalike_pair {

// The soft grey picture of `seed` (8-bit RGB, every channel the same).
inline umbra::Picture soft_picture(uint32_t seed, uint32_t w, uint32_t h) {
    uint32_t x = seed * 2654435761u + 12345;
    auto next = [&] {
        x = x * 1664525u + 1013904223u;
        return (x >> 24) & 0xFF;
    };
    double grid[4][5];
    for (auto& row : grid)
        for (double& v : row) v = 40 + next() * 0.7;
    umbra::Picture p;
    p.width = w;
    p.height = h;
    p.layout = umbra::PixelLayout::Rgb8;
    p.data.resize(std::size_t{w} * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t c = 0; c < w; ++c) {
            const double gy = (y + 0.5) / h * 3, gx = (c + 0.5) / w * 4;
            const int iy = std::min(2, static_cast<int>(gy)), ix = std::min(3, static_cast<int>(gx));
            const double ty = gy - iy, tx = gx - ix;
            const double v = (grid[iy][ix] * (1 - tx) + grid[iy][ix + 1] * tx) * (1 - ty) +
                             (grid[iy + 1][ix] * (1 - tx) + grid[iy + 1][ix + 1] * tx) * ty;
            uint8_t* o = &p.data[(std::size_t{y} * w + c) * 3];
            o[0] = o[1] = o[2] = static_cast<uint8_t>(std::lround(v));
        }
    return p;
}

// Each pixel of the half-size picture the mean of the four it stands for.
inline umbra::Picture half_size(const umbra::Picture& p) {
    umbra::Picture out;
    out.width = p.width / 2;
    out.height = p.height / 2;
    out.layout = umbra::PixelLayout::Rgb8;
    out.data.resize(std::size_t{out.width} * out.height * 3);
    auto at = [&](uint32_t x, uint32_t y, int c) -> int { return p.data[(std::size_t{y} * p.width + x) * 3 + c]; };
    for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t x = 0; x < out.width; ++x)
            for (int c = 0; c < 3; ++c)
                out.data[(std::size_t{y} * out.width + x) * 3 + c] = static_cast<uint8_t>(
                    (at(2 * x, 2 * y, c) + at(2 * x + 1, 2 * y, c) + at(2 * x, 2 * y + 1, c) + at(2 * x + 1, 2 * y + 1, c) + 2) / 4);
    return out;
}

// A pair: the photo (96 × 72) of a seed whose copy takes another orientation as its smallest
// hash.
struct Pair {
    uint32_t seed;
    umbra::Picture photo() const { return soft_picture(seed, 96, 72); }
    umbra::Picture copy() const { return half_size(photo()); }
};
// The photo's eight find the copy's hash (to the bit); the copy's eight miss the photo's by 6.
inline constexpr Pair kFoundByThePhotosEight{458};
// The copy's eight find the photo's hash (to the bit); the photo's eight miss the copy's by 4.
inline constexpr Pair kFoundByTheCopysEight{1099};

// Writes the picture as a PNG at `p`; false on a failure.
inline bool write_png(const std::filesystem::path& p, const umbra::Picture& picture) {
    (void)imaging::start();
    VipsImage* img = vips_image_new_from_memory_copy(picture.data.data(), picture.data.size(),
                                                     static_cast<int>(picture.width), static_cast<int>(picture.height),
                                                     3, VIPS_FORMAT_UCHAR);
    if (!img) return false;
    img->Type = VIPS_INTERPRETATION_sRGB;
    const bool ok = vips_pngsave(img, p.c_str(), nullptr) == 0;
    g_object_unref(img);
    return ok;
}

}  // namespace lookalike_pair
