// Text-bearing pictures for the text benchmarks, made at run time: the kinds of picture with
// words in them a photo library holds, each with the words set in it known.
//   kind 0  a 12 MP camera photo (bench_photos' light, colour and sensor noise) with a sign
//           of a few large lines on it, saved as a JPEG of quality 92
//   kind 1  a page of a document photographed: a 3000 × 4000 JPEG of a paragraph at 300 dpi
//           on slightly grey paper with the camera's noise
//   kind 2  a phone screenshot: 1170 × 2532 PNG of lines of text on white
//   kind 3  as kind 0, stored a quarter turn counter-clockwise (3000 × 4000), as a camera
//           held upright writes it when it does not turn its pixels
// The words are drawn from a small vocabulary with a seeded generator, so every run makes
// the same pictures.
#pragma once

#include <vips/vips.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "camera_jpegs.h"
#include "support/text_pictures.h"
#include "umbra/picture.h"

namespace text_photos {

inline constexpr const char* kWords[] = {
    "the",     "library", "keeps",  "every",   "photo",   "safe",    "and",    "reads",   "words",   "inside",
    "pictures", "of",     "receipts", "tickets", "signs",  "before",  "filing", "them",    "by",      "year",
    "month",   "travel",  "boarding", "gate",   "seat",    "flight",  "museum", "concert", "harbour", "station",
    "platform", "market", "garden",  "entrance", "closed", "open",    "daily",  "bakery",  "coffee",  "street"};

struct Made {
    std::filesystem::path file;
    std::vector<std::string> words;  // every word set in the picture, in reading order
    int kind = 0;
};

inline std::string phrase(std::mt19937& random, int words, int per_line, std::vector<std::string>& out) {
    std::string text;
    for (int i = 0; i < words; ++i) {
        if (i) text += (i % per_line == 0) ? "\n" : " ";
        std::string w = kWords[random() % std::size(kWords)];
        text += w;
        out.push_back(std::move(w));
    }
    return text;
}

inline umbra::Picture camera_picture(std::size_t i, int w, int h, int noise_divisor = bench_photos::kNoiseDivisor) {
    umbra::Picture p;
    p.width = static_cast<uint32_t>(w);
    p.height = static_cast<uint32_t>(h);
    p.layout = umbra::PixelLayout::Rgb8;
    p.data = bench_photos::photo_pixels(i, w, h, noise_divisor);
    return p;
}

// `ink` (dark text on white) laid on `onto` at (x, y): white stays the sign's paper tone
// `paper`, dark stays dark.
inline void lay(umbra::Picture& onto, const umbra::Picture& ink, uint32_t x, uint32_t y, uint8_t paper) {
    for (uint32_t r = 0; r < ink.height && y + r < onto.height; ++r)
        for (uint32_t c = 0; c < ink.width && x + c < onto.width; ++c) {
            const uint8_t* s = ink.data.data() + (std::size_t{r} * ink.width + c) * 3;
            uint8_t* d = onto.data.data() + (std::size_t{y + r} * onto.width + x + c) * 3;
            for (int k = 0; k < 3; ++k) d[k] = static_cast<uint8_t>(s[k] * paper / 255);
        }
}

inline bool write_jpeg(const umbra::Picture& p, const std::filesystem::path& file) {
    VipsImage* img = vips_image_new_from_memory(p.data.data(), p.data.size(), static_cast<int>(p.width),
                                                static_cast<int>(p.height), 3, VIPS_FORMAT_UCHAR);
    if (!img) return false;
    img->Type = VIPS_INTERPRETATION_sRGB;
    const int rc = vips_jpegsave(img, file.c_str(), "Q", 92, nullptr);
    g_object_unref(img);
    if (rc != 0) vips_error_clear();
    return rc == 0;
}

struct SignPhoto {
    umbra::Picture picture;
    std::vector<std::string> words;
};

// Photo i with a sign of three lines of four words on it (letters about 70 pixels high), at
// a place that differs per photo; an empty picture when the text could not be rendered.
inline SignPhoto sign_photo(std::size_t i) {
    SignPhoto out;
    std::mt19937 random(static_cast<uint32_t>(1000 + i));
    const std::string text = phrase(random, 12, 4, out.words);
    const umbra::Picture sign = text_pictures::page(text, 600, 60);
    if (sign.width == 0 || sign.width > 3600 || sign.height > 2600) return {};
    out.picture = camera_picture(i, 4000, 3000);
    const uint32_t x = 200 + static_cast<uint32_t>(random() % (3601 - sign.width));
    const uint32_t y = 200 + static_cast<uint32_t>(random() % (2601 - sign.height));
    lay(out.picture, sign, x, y, 235);
    return out;
}

// The picture as a camera writes it: JPEG of quality 92 with the camera's EXIF and the
// capture time `taken` ("YYYY:MM:DD HH:MM:SS").
inline bool write_camera_jpeg(const umbra::Picture& p, const std::filesystem::path& file, const std::string& taken) {
    if (!write_jpeg(p, file)) return false;
    try {
        auto image = Exiv2::ImageFactory::open(file.string());
        image->readMetadata();
        Exiv2::ExifData exif = image->exifData();
        exif["Exif.Photo.DateTimeOriginal"] = taken;
        exif["Exif.Image.Make"] = "Canon";
        exif["Exif.Image.Model"] = "Canon EOS 90D";
        exif["Exif.Image.Orientation"] = uint16_t{1};
        exif["Exif.Photo.PixelXDimension"] = p.width;
        exif["Exif.Photo.PixelYDimension"] = p.height;
        exif["Exif.Photo.ColorSpace"] = uint16_t{1};
        image->setExifData(exif);
        image->writeMetadata();
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Picture i of the set in `folder` (made when missing; its words are the same either way).
// An empty file path when it could not be made.
inline Made make(std::size_t i, const std::filesystem::path& folder) {
    Made m;
    m.kind = static_cast<int>(i % 4);
    std::mt19937 random(static_cast<uint32_t>(1000 + i));
    std::filesystem::create_directories(folder);
    const bool png = m.kind == 2;
    m.file = folder / fmt::format("{}{:03}.{}", m.kind == 2 ? "Screenshot_" : "IMG_", i, png ? "png" : "jpg");
    umbra::Picture picture;
    if (m.kind == 0 || m.kind == 3) {
        auto sign = sign_photo(i);
        if (sign.picture.width == 0) return {};
        picture = m.kind == 3 ? umbra::apply_exif_orientation(std::move(sign.picture), 8) : std::move(sign.picture);
        m.words = std::move(sign.words);
    } else if (m.kind == 1) {
        std::string text;
        for (int para = 0; para < 3; ++para) {
            if (para) text += "\n\n";
            std::vector<std::string> words;
            std::string p;
            const int n = 45;
            for (int k = 0; k < n; ++k) {
                if (k) p += ' ';
                std::string w = kWords[random() % std::size(kWords)];
                p += w;
                m.words.push_back(std::move(w));
            }
            text += p;
        }
        const umbra::Picture page = text_pictures::page(text, 300, 0, 2500);
        if (page.width == 0) return {};
        picture = camera_picture(i, 3000, 4000, bench_photos::kNoiseDivisor * 2);
        // The sheet fills most of the frame, the desk around it.
        for (uint32_t r = 250; r < 3750; ++r)
            for (uint32_t c = 200; c < 2800; ++c) {
                uint8_t* d = picture.data.data() + (std::size_t{r} * 3000 + c) * 3;
                for (int k = 0; k < 3; ++k) d[k] = static_cast<uint8_t>(std::min(255, 150 + d[k] / 3));
            }
        lay(picture, page, 250, 400, 255);
    } else {
        std::string text;
        for (int line = 0; line < 24; ++line) {
            if (line) text += "\n";
            const int n = 3 + static_cast<int>(random() % 4);
            for (int k = 0; k < n; ++k) {
                if (k) text += ' ';
                std::string w = kWords[random() % std::size(kWords)];
                text += w;
                m.words.push_back(std::move(w));
            }
        }
        const umbra::Picture ink = text_pictures::page(text, 220, 0, 1050);
        if (ink.width == 0) return {};
        picture = text_pictures::blank(1170, 2532);
        lay(picture, ink, 60, 180, 255);
    }
    if (!std::filesystem::exists(m.file)) {
        const bool written = png ? text_pictures::write(picture, m.file) : write_jpeg(picture, m.file);
        if (!written) return {};
    }
    return m;
}

// The words of a text, split at white space.
inline std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(std::move(w));
    return out;
}

// How many words two lists have in common, each counted as often as both hold it.
inline std::size_t common_words(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::map<std::string, long> count;
    for (const auto& w : a) ++count[w];
    std::size_t n = 0;
    for (const auto& w : b)
        if (auto it = count.find(w); it != count.end() && it->second > 0) {
            --it->second;
            ++n;
        }
    return n;
}

}  // namespace text_photos
