// Test pictures made at test time with libvips: a small "card" whose pixels tell position
// and orientation apart, written in any format libvips or ImageMagick can write.
#pragma once

#include <vips/vips.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "imaging/imaging.h"

namespace picture_files {

namespace fs = std::filesystem;

// Red rises left to right, green top to bottom, blue is 64, alpha 200 (bands 2 and 4).
// A line differs from another only by its green, which takes at most 256 values: each line is
// a copy of the one made for its green. The test files build unoptimised and instrumented, and a
// value written per pixel made the cards of camera size (six by four thousand) most of the time
// of the tests that draw them.
inline std::vector<uint8_t> card_pixels(int w, int h, int bands) {
    const size_t line = static_cast<size_t>(w) * static_cast<size_t>(bands);
    std::vector<uint8_t> first(line);
    const int across = std::max(1, w - 1);
    for (int x = 0; x < w; ++x) {
        uint8_t* at = first.data() + static_cast<size_t>(x) * static_cast<size_t>(bands);
        at[0] = static_cast<uint8_t>(x * 255 / across);
        if (bands >= 3) at[2] = 64;
        if (bands == 2 || bands == 4) at[bands - 1] = 200;
    }
    std::vector<std::vector<uint8_t>> by_green(bands >= 3 ? 256 : 1);
    std::vector<uint8_t> px(line * static_cast<size_t>(h));
    const int down = std::max(1, h - 1);
    for (int y = 0; y < h; ++y) {
        const auto g = static_cast<uint8_t>(y * 255 / down);
        std::vector<uint8_t>& made = by_green[bands >= 3 ? g : 0];
        if (made.empty()) {
            made = first;
            uint8_t* greens = made.data();
            if (bands >= 3)
                for (size_t at = 1; at < line; at += static_cast<size_t>(bands)) greens[at] = g;
        }
        if (line > 0) std::memcpy(px.data() + line * static_cast<size_t>(y), made.data(), line);
    }
    return px;
}

// The card as a libvips image (the caller unrefs it).
inline VipsImage* card_image(int w, int h, int bands) {
    (void)imaging::start();
    const auto px = card_pixels(w, h, bands);
    VipsImage* img = vips_image_new_from_memory_copy(px.data(), px.size(), w, h, bands, VIPS_FORMAT_UCHAR);
    img->Type = bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    return img;
}

// Writes the card through libvips's saver for the path's suffix; `options` as libvips
// reads them after the name ("[bigtiff]", "[Q=90]"). False when the saver failed.
inline bool write_card(const fs::path& path, int w, int h, int bands = 3, const std::string& options = "") {
    VipsImage* img = card_image(w, h, bands);
    const int rc = vips_image_write_to_file(img, (path.string() + options).c_str(), nullptr);
    g_object_unref(img);
    if (rc != 0) vips_error_clear();
    return rc == 0;
}

// 16-bit RGBA card (PNG and TIFF keep 16 bits).
inline bool write_card16(const fs::path& path, int w, int h) {
    VipsImage* img = card_image(w, h, 4);
    VipsImage* wide = nullptr;
    int rc = vips_cast(img, &wide, VIPS_FORMAT_USHORT, nullptr);
    VipsImage* scaled = nullptr;
    if (rc == 0) rc = vips_linear1(wide, &scaled, 257.0, 0.0, "uchar", FALSE, nullptr);
    VipsImage* back = nullptr;
    if (rc == 0) rc = vips_cast(scaled, &back, VIPS_FORMAT_USHORT, nullptr);
    if (rc == 0) {
        back->Type = VIPS_INTERPRETATION_RGB16;
        rc = vips_image_write_to_file(back, path.c_str(), nullptr);
    }
    for (VipsImage* i : {img, wide, scaled, back})
        if (i) g_object_unref(i);
    if (rc != 0) vips_error_clear();
    return rc == 0;
}

// Through ImageMagick, for formats libvips has no saver of its own for ("PSD", "PSB", "BMP").
inline bool write_card_magick(const fs::path& path, int w, int h, const char* format, int bands = 3) {
    VipsImage* img = card_image(w, h, bands);
    const int rc = vips_magicksave(img, path.c_str(), "format", format, nullptr);
    g_object_unref(img);
    if (rc != 0) vips_error_clear();
    return rc == 0;
}

inline std::vector<uint8_t> jpeg_bytes(int w, int h, int bands = 3) {
    VipsImage* img = card_image(w, h, bands);
    void* buf = nullptr;
    size_t len = 0;
    const int rc = vips_jpegsave_buffer(img, &buf, &len, "strip", TRUE, nullptr);
    g_object_unref(img);
    std::vector<uint8_t> out;
    if (rc == 0) out.assign(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
    g_free(buf);
    return out;
}

inline std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, std::span<const uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The same, making the file's folders first.
inline void write_file_making_folders(const fs::path& path, std::span<const uint8_t> bytes) {
    fs::create_directories(path.parent_path());
    write_file(path, bytes);
}

}  // namespace picture_files
