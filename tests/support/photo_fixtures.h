// Photos as a camera leaves them, made at test time: a JPEG of any size with an EXIF
// orientation and colour-space note, a solid colour with an embedded profile (an Adobe RGB
// one from lcms2), and ways to read a written thumbnail back.
#pragma once

#include <lcms2.h>
#include <vips/vips.h>

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "imaging/imaging.h"
#include "support/picture_files.h"

namespace photo_fixtures {

namespace fs = std::filesystem;

struct Notes {
    std::optional<uint16_t> orientation;
    std::optional<uint16_t> colour_space;
};

// Adds EXIF Orientation and ColorSpace to a file exiv2 can write.
inline void add_exif(const fs::path& p, const Notes& notes) {
    if (!notes.orientation && !notes.colour_space) return;
    auto image = Exiv2::ImageFactory::open(p.string());
    image->readMetadata();
    Exiv2::ExifData exif = image->exifData();
    if (notes.orientation) exif["Exif.Image.Orientation"] = Exiv2::UShortValue(*notes.orientation);
    if (notes.colour_space) exif["Exif.Photo.ColorSpace"] = Exiv2::UShortValue(*notes.colour_space);
    image->setExifData(exif);
    image->writeMetadata();
}

// The position card of picture_files as a JPEG of w × h, with the given notes.
inline void card_jpeg(const fs::path& p, int w, int h, const Notes& notes = {}) {
    // Written under a .jpg name (libvips picks its saver by the name), then given its own.
    const fs::path made = p.string() + ".made.jpg";
    if (!picture_files::write_card(made, w, h, 3, "[Q=80]")) throw std::runtime_error("could not write " + p.string());
    fs::rename(made, p);
    add_exif(p, notes);
}

// An Adobe RGB (1998) profile, as a camera set to Adobe RGB embeds it.
inline std::vector<uint8_t> adobe_rgb_icc() {
    cmsCIExyY white;
    cmsWhitePointFromTemp(&white, 6504);
    cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 563.0 / 256.0);
    cmsToneCurve* curves[3] = {gamma, gamma, gamma};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(gamma);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<uint8_t> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}
inline std::vector<uint8_t> srgb_icc() {
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<uint8_t> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}
// Display P3 as a phone embeds it: DCI-P3 primaries, the D65 white and the sRGB curve, which
// lcms2 writes as a parametric curve of the ICC's function 3.
inline std::vector<uint8_t> display_p3_icc() {
    const cmsCIExyY white = {0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries = {{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
    const cmsFloat64Number srgb[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgb);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<uint8_t> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

// A w × h JPEG of one colour, with `icc` embedded when given.
inline void solid_jpeg(const fs::path& p, int w, int h, std::array<uint8_t, 3> rgb,
                       const std::optional<std::vector<uint8_t>>& icc = std::nullopt, const Notes& notes = {}) {
    (void)imaging::start();
    std::vector<uint8_t> px;
    px.reserve(static_cast<std::size_t>(w) * h * 3);
    for (int i = 0; i < w * h; ++i) px.insert(px.end(), rgb.begin(), rgb.end());
    VipsImage* img = vips_image_new_from_memory_copy(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    img->Type = VIPS_INTERPRETATION_sRGB;
    if (icc) vips_image_set_blob_copy(img, VIPS_META_ICC_NAME, icc->data(), icc->size());
    const int rc = vips_jpegsave(img, p.c_str(), "Q", 95, nullptr);
    g_object_unref(img);
    if (rc != 0) throw std::runtime_error("could not write " + p.string());
    add_exif(p, notes);
}

// A w × h picture of one colour in the format its name says (libvips picks the saver; the
// name may carry its options, as "x.webp[lossless]"), with `icc` embedded when given.
inline void solid_picture(const fs::path& p, const std::string& options, int w, int h, std::array<uint8_t, 3> rgb,
                          const std::optional<std::vector<uint8_t>>& icc = std::nullopt, const Notes& notes = {}) {
    (void)imaging::start();
    std::vector<uint8_t> px;
    px.reserve(static_cast<std::size_t>(w) * h * 3);
    for (int i = 0; i < w * h; ++i) px.insert(px.end(), rgb.begin(), rgb.end());
    VipsImage* img = vips_image_new_from_memory_copy(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    img->Type = VIPS_INTERPRETATION_sRGB;
    if (icc) vips_image_set_blob_copy(img, VIPS_META_ICC_NAME, icc->data(), icc->size());
    const int rc = vips_image_write_to_file(img, (p.string() + options).c_str(), nullptr);
    g_object_unref(img);
    if (rc != 0) throw std::runtime_error("could not write " + p.string());
    add_exif(p, notes);
}

// A w × h JPEG of `rgb` under soft waves of light and shade running across it at several
// angles: a picture with something in it, whose smaller copies look alike (one colour alone
// carries no look-alike fingerprint), and unlike the card.
inline void waves_jpeg(const fs::path& p, int w, int h, std::array<uint8_t, 3> rgb, const Notes& notes = {}) {
    (void)imaging::start();
    std::vector<uint8_t> px;
    px.reserve(static_cast<std::size_t>(w) * h * 3);
    constexpr double kTurn = 6.283185307179586;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double u = static_cast<double>(x) / w, v = static_cast<double>(y) / h;
            const double level = 0.55 + 0.18 * std::sin(kTurn * (1.3 * u + 0.11)) + 0.14 * std::cos(kTurn * (2.1 * v + 0.3)) +
                                 0.12 * std::sin(kTurn * (2.7 * u + 1.9 * v + 0.05));
            for (uint8_t c : rgb) px.push_back(static_cast<uint8_t>(std::clamp(c * level, 0.0, 255.0)));
        }
    VipsImage* img = vips_image_new_from_memory_copy(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    img->Type = VIPS_INTERPRETATION_sRGB;
    const int rc = vips_jpegsave(img, p.c_str(), "Q", 95, nullptr);
    g_object_unref(img);
    if (rc != 0) throw std::runtime_error("could not write " + p.string());
    add_exif(p, notes);
}

struct Read {
    int width = 0, height = 0, bands = 0;
    std::vector<uint8_t> pixels;  // 8-bit, `bands` per pixel
    std::array<int, 3> at(int x, int y) const {
        const uint8_t* px = pixels.data() + (static_cast<std::size_t>(y) * width + x) * bands;
        return {px[0], px[bands > 1 ? 1 : 0], px[bands > 2 ? 2 : 0]};
    }
};

// A picture file as libvips reads it, or nothing.
inline std::optional<Read> read_back(const fs::path& p) {
    (void)imaging::start();
    VipsImage* img = vips_image_new_from_file(p.c_str(), nullptr);
    if (!img) {
        vips_error_clear();
        return std::nullopt;
    }
    Read r{vips_image_get_width(img), vips_image_get_height(img), vips_image_get_bands(img), {}};
    std::size_t size = 0;
    void* mem = vips_image_write_to_memory(img, &size);
    if (mem) r.pixels.assign(static_cast<uint8_t*>(mem), static_cast<uint8_t*>(mem) + size);
    g_free(mem);
    g_object_unref(img);
    return r;
}

}  // namespace photo_fixtures
