// Camera-sized JPEGs made for benchmarks: a 2000 × 1500 picture of soft waves, different for
// every file, saved at quality 90, optionally with a capture date.
#pragma once

#include <vips/vips.h>

#include <exiv2/exiv2.hpp>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bench_photos {

inline bool write_photo(const std::filesystem::path& p, std::size_t i, const std::string& taken = {}) {
    const int w = 2000, h = 1500;
    std::vector<uint8_t> px(static_cast<std::size_t>(w) * h * 3);
    const double fx = 17.0 + static_cast<double>(i % 97), fy = 13.0 + static_cast<double>(i % 89);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* o = px.data() + (static_cast<std::size_t>(y) * w + x) * 3;
            o[0] = static_cast<uint8_t>(128 + 100 * std::sin(x / fx));
            o[1] = static_cast<uint8_t>(128 + 100 * std::cos(y / fy));
            o[2] = static_cast<uint8_t>((x + y + i) % 256);
        }
    VipsImage* img = vips_image_new_from_memory(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    img->Type = VIPS_INTERPRETATION_sRGB;
    const int rc = vips_jpegsave(img, p.c_str(), "Q", 90, nullptr);
    g_object_unref(img);
    if (rc != 0) return false;
    if (taken.empty()) return true;
    try {
        auto image = Exiv2::ImageFactory::open(p.string());
        image->readMetadata();
        Exiv2::ExifData exif = image->exifData();
        exif["Exif.Photo.DateTimeOriginal"] = taken;
        exif["Exif.Image.Make"] = "Canon";
        // As a camera records it: sRGB (libvips alone writes "uncalibrated").
        exif["Exif.Photo.ColorSpace"] = uint16_t{1};
        image->setExifData(exif);
        image->writeMetadata();
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace bench_photos
