// Pictures with known text in them, rendered at test time with libvips's text operation
// (Pango and the DejaVu fonts the bootstrap installs): dark letters on a white page with a
// margin around them, as 8-bit RGB, so a recogniser has something clean to read.
#pragma once

#include <vips/vips.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "imaging/imaging.h"
#include "imaging/resample.h"
#include "umbra/picture.h"

namespace text_pictures {

// `text` ("\n" between lines) set in DejaVu Sans at `dpi` on a white page `margin` pixels
// wider than the text on every side, its lines wrapped at `wrap` pixels when that is above 0.
// An empty picture when libvips could not render.
inline umbra::Picture page(const std::string& text, int dpi = 150, int margin = 24, int wrap = 0) {
    umbra::Picture out;
    if (!imaging::start()) return out;
    VipsImage* ink = nullptr;
    const int rc = wrap > 0 ? vips_text(&ink, text.c_str(), "font", "DejaVu Sans", "dpi", dpi, "width", wrap, nullptr)
                            : vips_text(&ink, text.c_str(), "font", "DejaVu Sans", "dpi", dpi, nullptr);
    if (rc != 0) {
        vips_error_clear();
        return out;
    }
    const int w = vips_image_get_width(ink), h = vips_image_get_height(ink);
    std::size_t size = 0;
    void* mask = vips_image_write_to_memory(ink, &size);
    g_object_unref(ink);
    if (!mask) {
        vips_error_clear();
        return out;
    }
    out.width = static_cast<uint32_t>(w + 2 * margin);
    out.height = static_cast<uint32_t>(h + 2 * margin);
    out.layout = umbra::PixelLayout::Rgb8;
    out.data.assign(std::size_t{out.width} * out.height * 3, 255);
    const auto* m = static_cast<const uint8_t*>(mask);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t v = static_cast<uint8_t>(255 - m[std::size_t(y) * w + x]);
            uint8_t* p = out.data.data() + ((std::size_t(y) + margin) * out.width + x + margin) * 3;
            p[0] = p[1] = p[2] = v;
        }
    g_free(mask);
    return out;
}

// A plain white picture.
inline umbra::Picture blank(uint32_t w, uint32_t h) {
    umbra::Picture p{w, h, umbra::PixelLayout::Rgb8, {}};
    p.data.assign(std::size_t{w} * h * 3, 255);
    return p;
}

inline bool write(const umbra::Picture& picture, const std::filesystem::path& path) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    return imaging::write_png(picture, path);
}

}  // namespace text_pictures
