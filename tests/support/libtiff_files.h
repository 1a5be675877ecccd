// TIFF files written with libtiff at test time, in the shapes scanners and editors leave:
// 8- or 16-bit grey, RGB, palette and CMYK, several pages, BigTIFF, an alpha channel, a
// colour profile and an XMP packet. The pixels are a gradient, so a decoded copy can be
// checked against them.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace libtiff_files {

// The defaults give one 40 × 30 page of 8-bit RGB. `write` passes the fields on as they are, so a
// test that changes `photometric` sets `samples` to match: 1 for grey or palette, 4 for CMYK, the
// alpha sample not counted.
struct Shape {
    uint32_t width = 40;
    uint32_t height = 30;
    uint16_t samples = 3;
    uint16_t bits = 8;
    uint16_t photometric = PHOTOMETRIC_RGB;
    int pages = 1;
    bool bigtiff = false;
    bool alpha = false;  // one more sample, marked as associated alpha
    bool big_endian = false;
    uint16_t compression = COMPRESSION_NONE;
    std::optional<std::vector<uint8_t>> icc;
    std::optional<std::string> xmp;
};

// The 8-bit value of sample `s` at (x, y) in the test pattern.
inline uint8_t pattern(uint32_t x, uint32_t y, uint16_t s) {
    // The sum wraps at 256: sample 2 at (39, 29) is 195 + 87 + 140 = 422, stored as 166.
    return static_cast<uint8_t>((x * 5 + y * 3 + s * 70) & 0xFF);
}

inline void write(const std::filesystem::path& path, const Shape& shape) {
    // In libtiff's mode string "8" asks for BigTIFF and "b" or "l" fixes the byte order whatever
    // the host's is; a big-endian BigTIFF opens with "w8b".
    std::string mode = shape.bigtiff ? "w8" : "w";
    mode += shape.big_endian ? "b" : "l";
    TIFF* t = TIFFOpen(path.c_str(), mode.c_str());
    if (!t) throw std::runtime_error("libtiff could not create " + path.string());
    const uint16_t samples = static_cast<uint16_t>(shape.samples + (shape.alpha ? 1 : 0));
    for (int page = 0; page < shape.pages; ++page) {
        // Set anew for each page, because TIFFWriteDirectory below ends the page and starts an
        // empty directory.
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, shape.width);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, shape.height);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, shape.bits);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, shape.photometric);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, shape.compression);
        // The whole page is one strip.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, shape.height);
        if (shape.alpha) {
            uint16_t extra[] = {EXTRASAMPLE_ASSOCALPHA};
            TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
        }
        if (shape.photometric == PHOTOMETRIC_PALETTE) {
            // One entry per possible index, in a grey ramp. At 8 bits that is 256 entries, and 257
            // stretches 0–255 over 0–65535 (255 * 257 = 65535), so index v decodes to grey v.
            const std::size_t n = std::size_t{1} << shape.bits;
            std::vector<uint16_t> r(n), g(n), b(n);
            for (std::size_t i = 0; i < n; ++i) r[i] = g[i] = b[i] = static_cast<uint16_t>(i * 257);
            TIFFSetField(t, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
        }
        if (shape.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(t, TIFFTAG_INKSET, INKSET_CMYK);
        if (shape.icc) TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(shape.icc->size()), shape.icc->data());
        if (shape.xmp) TIFFSetField(t, TIFFTAG_XMLPACKET, static_cast<uint32_t>(shape.xmp->size()), shape.xmp->data());
        // Page numbers count from 0, beside the total; a single page carries neither tag.
        if (shape.pages > 1) {
            TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
            TIFFSetField(t, TIFFTAG_PAGENUMBER, page, shape.pages);
        }
        // Rounded up to whole bytes: 10 one-bit samples take (10 + 7) / 8 = 2.
        const std::size_t row_bytes = (std::size_t{shape.width} * samples * shape.bits + 7) / 8;
        std::vector<uint8_t> row(row_bytes);
        for (uint32_t y = 0; y < shape.height; ++y) {
            // The 1-bit branch only ORs bits in, so those of the row before must be cleared first.
            std::fill(row.begin(), row.end(), 0);
            for (uint32_t x = 0; x < shape.width; ++x)
                for (uint16_t s = 0; s < samples; ++s) {
                    // Associated alpha means colours already multiplied by it; at 255 they stay
                    // equal to the pattern.
                    const uint8_t v = (shape.alpha && s == shape.samples) ? 255 : pattern(x, y, s);
                    const std::size_t i = std::size_t{x} * samples + s;
                    // At 16 bits both bytes are v, so the value is v * 257 in either byte order.
                    // At 1 bit a sample is set from 128 up, highest bit first: i = 10 lands in
                    // row[1] as 0x20. Another depth leaves the row zero.
                    if (shape.bits == 8) row[i] = v;
                    else if (shape.bits == 16) row[2 * i] = row[2 * i + 1] = v;
                    else if (shape.bits == 1) row[i / 8] |= static_cast<uint8_t>((v >> 7) << (7 - i % 8));
                }
            if (TIFFWriteScanline(t, row.data(), y, 0) < 0) throw std::runtime_error("libtiff could not write a row");
        }
        if (!TIFFWriteDirectory(t)) throw std::runtime_error("libtiff could not write a directory");
    }
    TIFFClose(t);
}

}  // namespace libtiff_files
