// Camera files made at test time: a RAW file (TIFF-structured, with a JPEG preview the
// importer decodes for its fingerprint) and a JPEG of coloured blocks textured enough for a
// stable fingerprint.
#pragma once

#include <vips/vips.h>

#include <cstdint>
#include <vector>

#include "support/picture_files.h"
#include "support/tiff_builder.h"
#include "imaging/imaging.h"

namespace raw_fixtures {

inline std::vector<uint8_t> camera_raw(const std::vector<uint8_t>& preview, uint32_t w, uint32_t h) {
    tiff_test::TiffBuilder b;
    auto first = tiff_test::rgb_dir(b, picture_files::card_pixels(16, 12, 3), 16, 12);
    first.push_back(b.sub_ifds({1}));
    b.add_ifd(first);
    b.add_ifd(tiff_test::jpeg_dir(b, preview, w, h));
    return b.build();
}

// A picture of coloured blocks (enough texture for a stable fingerprint) as JPEG bytes.
inline std::vector<uint8_t> blocks_jpeg(int w, int h, int quality) {
    (void)imaging::start();
    // Written through a pointer: a value pushed at a time was most of the drawing's time in the
    // test files' unoptimised, instrumented build.
    std::vector<uint8_t> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
    uint8_t* p = px.data();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x, p += 3) {
            const int cell = (y * 6 / h) * 6 + x * 6 / w;
            p[0] = static_cast<uint8_t>((cell * 97) % 251);
            p[1] = static_cast<uint8_t>((cell * 53) % 241);
            p[2] = static_cast<uint8_t>((cell * 29) % 239);
        }
    VipsImage* img = vips_image_new_from_memory_copy(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    img->Type = VIPS_INTERPRETATION_sRGB;
    void* buf = nullptr;
    size_t len = 0;
    const int rc = vips_jpegsave_buffer(img, &buf, &len, "Q", quality, nullptr);
    g_object_unref(img);
    std::vector<uint8_t> out;
    if (rc == 0) out.assign(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
    g_free(buf);
    return out;
}

}  // namespace raw_fixtures
