// Camera-sized photographs made at test time, for the copy decisions: a textured scene with a
// person standing at a chosen share of the width (the frames of a burst), saved as a camera
// saves it (with its camera's EXIF), and the copies people make of such a photo with libvips
// (a re-save at another quality, a smaller copy, a crop, a brightened edit, an upscale, a
// re-encode with its pixels turned and an EXIF orientation that shows it upright again), and
// the camera's file with its EXIF block stripped, as a sharing site or a privacy tool leaves it.
#pragma once

#include <vips/vips.h>

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/imaging.h"

namespace burst_pictures {

namespace fs = std::filesystem;

inline uint32_t mix(uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352du;
    v ^= v >> 15;
    v *= 0x846ca68bu;
    v ^= v >> 16;
    return v;
}

// A coarse grid of random values (gw × gh per channel) spread smoothly over w × h.
inline void add_field(std::vector<float>& px, uint32_t w, uint32_t h, uint32_t gw, uint32_t gh, float amplitude,
                      uint32_t seed) {
    std::vector<float> grid(std::size_t{gw + 1} * (gh + 1) * 3);
    for (std::size_t i = 0; i < grid.size(); ++i)
        grid[i] = (static_cast<float>(mix(seed * 2654435761u + static_cast<uint32_t>(i)) % 2001) / 1000.f - 1.f) * amplitude;
    for (uint32_t y = 0; y < h; ++y) {
        const float gy = static_cast<float>(y) * gh / h;
        const uint32_t y0 = static_cast<uint32_t>(gy);
        const float fy = gy - y0;
        for (uint32_t x = 0; x < w; ++x) {
            const float gx = static_cast<float>(x) * gw / w;
            const uint32_t x0 = static_cast<uint32_t>(gx);
            const float fx = gx - x0;
            for (int c = 0; c < 3; ++c) {
                const auto g = [&](uint32_t xx, uint32_t yy) { return grid[(std::size_t{yy} * (gw + 1) + xx) * 3 + c]; };
                const float v = (g(x0, y0) * (1 - fx) + g(x0 + 1, y0) * fx) * (1 - fy) +
                                (g(x0, y0 + 1) * (1 - fx) + g(x0 + 1, y0 + 1) * fx) * fy;
                px[(std::size_t{y} * w + x) * 3 + c] += v;
            }
        }
    }
}

struct Scene {
    uint32_t width = 4000, height = 3000;
    uint32_t seed = 1;
};

// The scene's pixels with the person's left edge at `person_at` of the width (none when
// negative), as 8-bit RGB. The frames of one scene differ in the person's place and in a
// little sensor grain of their own (`frame`).
inline std::vector<uint8_t> scene_pixels(const Scene& s, double person_at, uint32_t frame = 0) {
    const uint32_t w = s.width, h = s.height;
    std::vector<float> px(std::size_t{w} * h * 3, 0.f);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // Sky above ground: a horizon a third of the way down.
            const bool sky = y < h * 0.38;
            float* p = &px[(std::size_t{y} * w + x) * 3];
            if (sky) p[0] = 120, p[1] = 150, p[2] = 190;
            else p[0] = 95, p[1] = 110, p[2] = 70;
        }
    add_field(px, w, h, 6, 4, 40, s.seed);
    add_field(px, w, h, 40, 30, 22, s.seed + 11);
    add_field(px, w, h, 300, 220, 12, s.seed + 23);
    // Some buildings and a road, the structure a scene's low frequencies hold.
    for (int b = 0; b < 7; ++b) {
        const uint32_t bx = mix(s.seed * 31 + b) % (w - w / 8), bw = w / 20 + mix(s.seed * 37 + b) % (w / 10);
        const uint32_t top = static_cast<uint32_t>(h * (0.18 + (mix(s.seed * 41 + b) % 100) / 600.0));
        const float shade = 60 + static_cast<float>(mix(s.seed * 43 + b) % 120);
        for (uint32_t y = top; y < h * 0.62; ++y)
            for (uint32_t x = bx; x < std::min(w, bx + bw); ++x) {
                float* p = &px[(std::size_t{y} * w + x) * 3];
                const bool window = ((x - bx) / 40) % 2 == 0 && ((y - top) / 60) % 2 == 0;
                const float v = window ? shade * 0.55f : shade;
                p[0] = v, p[1] = v * 0.95f, p[2] = v * 0.9f;
            }
    }
    if (person_at >= 0) {
        // A person: a body, legs and a head, darker than the street, with cloth texture.
        const uint32_t left = static_cast<uint32_t>(person_at * w), pw = w / 22;
        const uint32_t top = static_cast<uint32_t>(h * 0.42), bottom = static_cast<uint32_t>(h * 0.86);
        for (uint32_t y = top; y < bottom; ++y)
            for (uint32_t x = left; x < std::min(w, left + pw); ++x) {
                float* p = &px[(std::size_t{y} * w + x) * 3];
                const float cloth = static_cast<float>(mix(x * 7 + y * 131) % 20);
                if (y > top + (bottom - top) * 0.55 && (x - left) > pw * 0.4 && (x - left) < pw * 0.6) continue;
                p[0] = 150 + cloth, p[1] = 40 + cloth, p[2] = 45 + cloth;
            }
        const double cx = left + pw / 2.0, cy = top - pw * 0.45, r = pw * 0.4;
        for (uint32_t y = static_cast<uint32_t>(std::max(0.0, cy - r)); y < cy + r; ++y)
            for (uint32_t x = static_cast<uint32_t>(std::max(0.0, cx - r)); x < std::min<double>(w, cx + r); ++x)
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) {
                    float* p = &px[(std::size_t{y} * w + x) * 3];
                    p[0] = 210, p[1] = 170, p[2] = 140;
                }
    }
    std::vector<uint8_t> out(px.size());
    for (std::size_t i = 0; i < px.size(); ++i) {
        const float grain = static_cast<float>(mix(static_cast<uint32_t>(i) * 0x9E3779B1u ^ (frame * 0x85EBCA77u) ^ s.seed) % 13) - 6.f;
        out[i] = static_cast<uint8_t>(std::clamp(px[i] + grain, 0.f, 255.f));
    }
    return out;
}

// Camera notes as a camera writes them: make, model, lens, exposure, date and orientation.
struct Camera {
    std::string make = "Fujifilm", model = "X-T30";
    std::string taken = "2023:05:14 10:21:33";
    uint16_t orientation = 1;
};

inline void write_camera_notes(const fs::path& p, const Camera& cam) {
    auto image = Exiv2::ImageFactory::open(p.string());
    image->readMetadata();
    Exiv2::ExifData exif = image->exifData();
    exif["Exif.Image.Make"] = cam.make;
    exif["Exif.Image.Model"] = cam.model;
    exif["Exif.Image.Orientation"] = Exiv2::UShortValue(cam.orientation);
    exif["Exif.Photo.DateTimeOriginal"] = cam.taken;
    exif["Exif.Photo.LensModel"] = "XF18-55mmF2.8-4 R LM OIS";
    exif["Exif.Photo.FNumber"] = Exiv2::URationalValue(Exiv2::URational(28, 10));
    exif["Exif.Photo.ExposureTime"] = Exiv2::URationalValue(Exiv2::URational(1, 250));
    exif["Exif.Photo.FocalLength"] = Exiv2::URationalValue(Exiv2::URational(230, 10));
    exif["Exif.Photo.ISOSpeedRatings"] = Exiv2::UShortValue(200);
    image->setExifData(exif);
    image->writeMetadata();
}

// Sets (or adds) only the orientation, as a viewer's "rotate" button that writes no pixels.
inline void set_orientation(const fs::path& p, uint16_t orientation) {
    auto image = Exiv2::ImageFactory::open(p.string());
    image->readMetadata();
    Exiv2::ExifData exif = image->exifData();
    exif["Exif.Image.Orientation"] = Exiv2::UShortValue(orientation);
    image->setExifData(exif);
    image->writeMetadata();
}

inline void check(int rc, const fs::path& p) {
    if (rc != 0) {
        const std::string why = vips_error_buffer();
        vips_error_clear();
        throw std::runtime_error("libvips could not write " + p.string() + ": " + why);
    }
}

// Saves `img` as a JPEG at quality `q` (libvips keeps the EXIF block it carries).
inline void save_jpeg(VipsImage* img, const fs::path& p, int q) {
    fs::create_directories(p.parent_path());
    check(vips_jpegsave(img, p.c_str(), "Q", q, nullptr), p);
}

// A frame as the camera saves it: quality 92 with its camera notes.
inline void camera_frame(const fs::path& p, const Scene& s, double person_at, uint32_t frame = 0,
                         const Camera& cam = {}) {
    (void)imaging::start();
    const auto px = scene_pixels(s, person_at, frame);
    VipsImage* img = vips_image_new_from_memory(px.data(), px.size(), static_cast<int>(s.width),
                                                static_cast<int>(s.height), 3, VIPS_FORMAT_UCHAR);
    img->Type = VIPS_INTERPRETATION_sRGB;
    save_jpeg(img, p, 92);
    g_object_unref(img);
    write_camera_notes(p, cam);
}

// The copies people make of a photo, each with libvips as an editor would, keeping the EXIF.
enum class Copy { Resaved, Smaller, Cropped, Brightened, Upscaled, TurnedReencode, ExifTurn, Stripped };

inline const char* copy_name(Copy c) {
    switch (c) {
        case Copy::Resaved: return "re-saved at quality 60";
        case Copy::Smaller: return "half-size copy";
        case Copy::Cropped: return "5 % crop";
        case Copy::Brightened: return "brightened 8 %";
        case Copy::Upscaled: return "upscaled copy";
        case Copy::TurnedReencode: return "re-encode with turned pixels and an EXIF orientation";
        case Copy::ExifTurn: return "EXIF turn";
        case Copy::Stripped: return "EXIF stripped";
    }
    return "";
}

// `amount`: the quality for Resaved, the lift for Brightened (0.08 is 8 %).
inline void make_copy(const fs::path& original, const fs::path& out, Copy c, double amount = 0) {
    (void)imaging::start();
    fs::create_directories(out.parent_path());
    if (c == Copy::ExifTurn) {
        fs::copy_file(original, out, fs::copy_options::overwrite_existing);
        set_orientation(out, 6);
        return;
    }
    if (c == Copy::Stripped) {
        // The same compressed pixels without any of the camera's notes.
        fs::copy_file(original, out, fs::copy_options::overwrite_existing);
        auto image = Exiv2::ImageFactory::open(out.string());
        image->readMetadata();
        image->clearExifData();
        image->clearXmpData();
        image->clearIptcData();
        image->writeMetadata();
        return;
    }
    VipsImage* in = vips_image_new_from_file(
        original.c_str(), "access", c == Copy::TurnedReencode ? VIPS_ACCESS_RANDOM : VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (!in) check(-1, original);
    VipsImage* done = nullptr;
    int quality = 92;
    int rc = 0;
    switch (c) {
        case Copy::Resaved:
            done = in, g_object_ref(in);
            quality = amount > 0 ? static_cast<int>(amount) : 60;
            break;
        case Copy::Smaller: rc = vips_resize(in, &done, 0.5, nullptr), quality = 85; break;
        case Copy::Cropped: {
            const int w = vips_image_get_width(in), h = vips_image_get_height(in);
            rc = vips_crop(in, &done, w / 40, h / 40, w - w / 20, h - h / 20, nullptr);
            quality = 90;
            break;
        }
        case Copy::Brightened: {
            const double lift = 1.0 + (amount > 0 ? amount : 0.08);
            VipsImage* lifted = nullptr;
            rc = vips_linear1(in, &lifted, lift, 0.0, nullptr);
            if (rc == 0) rc = vips_cast_uchar(lifted, &done, nullptr);
            if (lifted) g_object_unref(lifted);
            break;
        }
        case Copy::Upscaled: rc = vips_resize(in, &done, 1.25, nullptr); break;
        case Copy::TurnedReencode: rc = vips_rot(in, &done, VIPS_ANGLE_D90, nullptr); break;
        case Copy::ExifTurn:
        case Copy::Stripped: break;
    }
    if (rc != 0 || !done) {
        g_object_unref(in);
        check(-1, out);
    }
    save_jpeg(done, out, quality);
    g_object_unref(done);
    g_object_unref(in);
    // Pixels turned a quarter clockwise are shown upright again by orientation 8.
    if (c == Copy::TurnedReencode) set_orientation(out, 8);
}

}  // namespace burst_pictures
