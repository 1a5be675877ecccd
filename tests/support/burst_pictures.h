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
void add_field(std::vector<float>& px, uint32_t w, uint32_t h, uint32_t gw, uint32_t gh, float amplitude,
               uint32_t seed);

struct Scene {
    uint32_t width = 4000, height = 3000;
    uint32_t seed = 1;
};

// The scene's pixels with the person's left edge at `person_at` of the width (none when
// negative), as 8-bit RGB. The frames of one scene differ in the person's place and in a
// little sensor grain of their own (`frame`). Made in burst_pictures.cpp, which compiles
// optimised even where the tests do not: a camera-sized scene is tens of millions of values.
std::vector<uint8_t> scene_pixels(const Scene& s, double person_at, uint32_t frame = 0);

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
