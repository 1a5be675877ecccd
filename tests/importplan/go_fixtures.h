// Camera JPEGs made at test time for Go: noise of a seed of their own (so no two look alike
// or share bytes) with a capture date, and a library whose job bodies are the program's.
#pragma once

#include <vips/vips.h>

#include <exiv2/exiv2.hpp>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/imaging.h"

namespace go_fixtures {

namespace fs = std::filesystem;

// A w × h JPEG of coloured noise from `seed`, taken at `date` ("YYYY:MM:DD HH:MM:SS"), in
// flat squares of `block` pixels, with `icc` embedded and the EXIF `orientation` when given.
inline void camera_jpeg(const fs::path& p, unsigned seed, const std::string& date, int w = 96, int h = 72,
                        int block = 8, const std::vector<uint8_t>& icc = {}, uint16_t orientation = 0) {
    (void)imaging::start();
    std::mt19937 random(seed);
    std::vector<uint8_t> px(static_cast<std::size_t>(w) * h * 3);
    // Blocks of 8 pixels keep the picture's look through the JPEG coder.
    for (int by = 0; by < h; by += block)
        for (int bx = 0; bx < w; bx += block) {
            const uint8_t r = random() & 0xff, g = random() & 0xff, b = random() & 0xff;
            for (int y = by; y < std::min(by + block, h); ++y)
                for (int x = bx; x < std::min(bx + block, w); ++x) {
                    uint8_t* o = px.data() + (static_cast<std::size_t>(y) * w + x) * 3;
                    o[0] = r;
                    o[1] = g;
                    o[2] = b;
                }
        }
    fs::create_directories(p.parent_path());
    const fs::path made = p.string() + ".made.jpg";
    VipsImage* img = vips_image_new_from_memory(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    img->Type = VIPS_INTERPRETATION_sRGB;
    if (!icc.empty()) vips_image_set_blob_copy(img, VIPS_META_ICC_NAME, icc.data(), icc.size());
    const int rc = vips_jpegsave(img, made.c_str(), "Q", 90, nullptr);
    g_object_unref(img);
    if (rc != 0) throw std::runtime_error("could not write " + p.string());
    fs::rename(made, p);
    auto image = Exiv2::ImageFactory::open(p.string());
    image->readMetadata();
    Exiv2::ExifData exif = image->exifData();
    exif["Exif.Photo.DateTimeOriginal"] = date;
    exif["Exif.Image.Make"] = "Canon";
    if (orientation != 0) exif["Exif.Image.Orientation"] = Exiv2::UShortValue(orientation);
    image->setExifData(exif);
    image->writeMetadata();
}

}  // namespace go_fixtures
