// A look-alike corpus made afresh from a seed: camera-like photos (a scene of soft shapes
// and colours under falling light, fine texture and sensor noise, 4000 × 3000 at quality 92
// with a camera's EXIF and the colour notes of bench_photos), and half-size re-encoded copies
// of a few of them, as a phone or a messaging app makes them. Every photo differs from every
// other one in its scene, so a look-alike pair that is not a photo and its copy is a false pair.
#pragma once

#include <vips/vips.h>

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "camera_jpegs.h"

namespace lookalike_corpus {

struct Corpus {
    std::vector<std::filesystem::path> photos;  // photo i
    std::vector<std::filesystem::path> copies;  // copy k, of photo copied_from[k]
    std::vector<std::size_t> copied_from;
};

namespace detail {

inline double smooth(double t) { return t * t * (3 - 2 * t); }

struct Blob {
    double cx, cy, rx, ry, soft;
    double colour[3];
};

}  // namespace detail

// The pixels (8-bit RGB) of the scene the seed picks.
inline std::vector<uint8_t> scene_pixels(uint64_t seed, int w, int h) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // A coarse grid of colours around a tone of the scene, blended smoothly across the frame.
    constexpr int gx = 6, gy = 5;
    const double tone[3] = {40 + 150 * unit(rng), 40 + 150 * unit(rng), 40 + 150 * unit(rng)};
    double grid[gy][gx][3];
    for (auto& row : grid)
        for (auto& cell : row)
            for (int c = 0; c < 3; ++c) cell[c] = std::clamp(tone[c] + 140 * (unit(rng) - 0.5), 0.0, 255.0);
    std::vector<detail::Blob> blobs(3 + rng() % 5);
    for (auto& b : blobs) {
        b.cx = w * unit(rng);
        b.cy = h * unit(rng);
        b.rx = w * (0.05 + 0.25 * unit(rng));
        b.ry = h * (0.05 + 0.30 * unit(rng));
        b.soft = 0.1 + 0.5 * unit(rng);
        for (double& c : b.colour) c = 255 * unit(rng);
    }
    const double fx = 9 + 40 * unit(rng), fy = 9 + 40 * unit(rng);
    const double light_x = w * (0.3 + 0.4 * unit(rng)), light_y = h * (0.3 + 0.4 * unit(rng));
    std::vector<int> col_cell(w), row_cell(h);
    std::vector<double> col_t(w), row_t(h), wave_x(w), wave_y(h);
    for (int x = 0; x < w; ++x) {
        const double g = static_cast<double>(x) / w * (gx - 1);
        col_cell[x] = std::min(gx - 2, static_cast<int>(g));
        col_t[x] = detail::smooth(g - col_cell[x]);
        wave_x[x] = std::sin(x / fx);
    }
    for (int y = 0; y < h; ++y) {
        const double g = static_cast<double>(y) / h * (gy - 1);
        row_cell[y] = std::min(gy - 2, static_cast<int>(g));
        row_t[y] = detail::smooth(g - row_cell[y]);
        wave_y[y] = std::cos(y / fy);
    }
    std::vector<uint8_t> px(static_cast<std::size_t>(w) * h * 3);
    uint64_t noise_state = seed * 0x9E3779B97F4A7C15ull | 1;
    const double diagonal = std::hypot(w, h);
    for (int y = 0; y < h; ++y) {
        uint8_t* o = px.data() + static_cast<std::size_t>(y) * w * 3;
        const int r0 = row_cell[y];
        const double ty = row_t[y];
        for (int x = 0; x < w; ++x, o += 3) {
            const int c0 = col_cell[x];
            const double tx = col_t[x];
            double v[3];
            for (int c = 0; c < 3; ++c) {
                const double top = grid[r0][c0][c] * (1 - tx) + grid[r0][c0 + 1][c] * tx;
                const double bottom = grid[r0 + 1][c0][c] * (1 - tx) + grid[r0 + 1][c0 + 1][c] * tx;
                v[c] = top * (1 - ty) + bottom * ty;
            }
            for (const auto& b : blobs) {
                const double dx = (x - b.cx) / b.rx, dy = (y - b.cy) / b.ry;
                const double d = dx * dx + dy * dy;
                if (d >= 1) continue;
                const double a = detail::smooth(std::min(1.0, (1 - d) / b.soft));
                for (int c = 0; c < 3; ++c) v[c] = v[c] * (1 - a) + b.colour[c] * a;
            }
            const double light = 1.0 - 0.5 * std::hypot(x - light_x, y - light_y) / diagonal;
            const double texture = 6 * wave_x[x] * wave_y[y];
            noise_state ^= noise_state << 13;
            noise_state ^= noise_state >> 7;
            noise_state ^= noise_state << 17;
            for (int c = 0; c < 3; ++c) {
                const int n = (static_cast<int>((noise_state >> (16 * c)) & 0xFF) +
                               static_cast<int>((noise_state >> (16 * c + 8)) & 0xFF) - 255) /
                              bench_photos::kNoiseDivisor;
                o[c] = static_cast<uint8_t>(std::clamp(std::lround(v[c] * light + texture) + n, 0L, 255L));
            }
        }
    }
    return px;
}

// Photo i of the corpus of `seed`, written at p as a camera would (colour note of index i).
inline bool write_corpus_photo(const std::filesystem::path& p, uint64_t seed, std::size_t i) {
    constexpr int w = 4000, h = 3000;
    std::vector<uint8_t> px = scene_pixels(seed * 1000003u + i, w, h);
    VipsImage* img = vips_image_new_from_memory(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    if (!img) return false;
    img->Type = VIPS_INTERPRETATION_sRGB;
    const auto note = bench_photos::colour_note_of(i);
    if (note != bench_photos::ColourNote::Srgb) {
        const auto& profile = note == bench_photos::ColourNote::SrgbProfile ? bench_photos::srgb_v2_profile()
                                                                            : bench_photos::display_p3_profile();
        vips_image_set_blob_copy(img, VIPS_META_ICC_NAME, profile.data(), profile.size());
    }
    const int rc = vips_jpegsave(img, p.c_str(), "Q", 92, nullptr);
    g_object_unref(img);
    if (rc != 0) return false;
    try {
        auto image = Exiv2::ImageFactory::open(p.string());
        image->readMetadata();
        Exiv2::ExifData exif = image->exifData();
        exif["Exif.Photo.DateTimeOriginal"] =
            fmt::format("2023:{:02}:{:02} {:02}:{:02}:{:02}", 1 + i % 12, 1 + i % 28, 8 + i % 12, i % 60, (i * 7) % 60);
        exif["Exif.Image.Make"] = "Canon";
        exif["Exif.Image.Model"] = "Canon EOS 90D";
        exif["Exif.Image.Orientation"] = uint16_t{1};
        exif["Exif.Photo.PixelXDimension"] = uint32_t{w};
        exif["Exif.Photo.PixelYDimension"] = uint32_t{h};
        exif["Exif.Photo.ColorSpace"] = uint16_t{note == bench_photos::ColourNote::Srgb ? uint16_t{1} : uint16_t{65535}};
        image->setExifData(exif);
        image->writeMetadata();
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// A half-size copy of the JPEG at `from`, re-encoded at quality 80 with its details and
// colour profile kept.
inline bool write_half_size_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
    VipsImage *in = vips_image_new_from_file(from.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr), *half = nullptr;
    if (!in) return false;
    const bool ok = vips_resize(in, &half, 0.5, nullptr) == 0 && vips_jpegsave(half, to.c_str(), "Q", 80, nullptr) == 0;
    g_object_unref(in);
    if (half) g_object_unref(half);
    return ok;
}

// Makes the corpus of `seed` in `dir`: `photos` photos in dir/card, and `copies` copies of
// as many photos the seed picks in dir/copies. Written by `threads` threads. Empty on a failure.
inline Corpus make_corpus(const std::filesystem::path& dir, uint64_t seed, std::size_t photos, std::size_t copies,
                          unsigned threads) {
    namespace fs = std::filesystem;
    Corpus out;
    fs::create_directories(dir / "card");
    fs::create_directories(dir / "copies");
    for (std::size_t i = 0; i < photos; ++i) out.photos.push_back(dir / "card" / fmt::format("IMG_{:04}.JPG", i));
    std::vector<std::size_t> order(photos);
    for (std::size_t i = 0; i < photos; ++i) order[i] = i;
    std::mt19937_64 pick(seed ^ 0xC0FFEEull);
    std::shuffle(order.begin(), order.end(), pick);
    for (std::size_t k = 0; k < std::min(copies, photos); ++k) {
        out.copied_from.push_back(order[k]);
        out.copies.push_back(dir / "copies" / fmt::format("shared-{:04}.jpg", k));
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    {
        std::vector<std::jthread> workers;
        for (unsigned t = 0; t < std::max(1u, threads); ++t)
            workers.emplace_back([&] {
                for (std::size_t i = next++; i < photos; i = next++)
                    if (!write_corpus_photo(out.photos[i], seed, i)) failed = true;
            });
    }
    for (std::size_t k = 0; k < out.copies.size() && !failed; ++k)
        if (!write_half_size_copy(out.photos[out.copied_from[k]], out.copies[k])) failed = true;
    if (failed) return {};
    return out;
}

}  // namespace lookalike_corpus
