// What of a photo's metadata the blacked-out copy may carry, decided block by block before
// any pixel is touched: carried as it is, carried cleaned (XMP, Photoshop resources), left
// out, or the whole black-out refused because something cannot be carried safely or read.
// Reads bytes only; pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "redact/blocks.h"
#include "redact/codecs.h"
#include "redact/xmp_clean.h"

namespace redact {

struct JpegKept {
    std::vector<Bytes> xmp;
    std::vector<Bytes> icc_chunks;  // APP2 payloads as stored
    std::vector<Bytes> comments;
    std::optional<Bytes> exif;       // TIFF-structured, not yet cleaned
    std::optional<Bytes> photoshop;  // cleaned resource stream
    std::optional<JfifDensity> density;
    std::optional<std::string> icc_space;  // bytes 16 to 19 of the joined profile
};
struct PngKeptChunk {
    std::string type;
    Bytes data;
    bool icc_read = false;
    std::string icc_space;
};
struct PngKept {
    std::vector<PngKeptChunk> chunks;
};
struct WebpKept {
    std::optional<Bytes> icc, exif, xmp;
};
struct TiffKept {
    ByteOrder order = ByteOrder::Little;
    std::vector<IfdEntry> first;
    std::optional<std::vector<IfdEntry>> exif, interop, gps;
    std::optional<Bytes> xmp, iptc, photoshop, icc;
};
struct GifKept {
    std::vector<Bytes> extensions;
};
struct BmpKept {};

using KeptDetails = std::variant<JpegKept, PngKept, WebpKept, TiffKept, GifKept, BmpKept>;

struct Survey {
    std::optional<KeptDetails> kept;
    std::string refusal;  // when nothing is kept
};

Survey survey_kept_details(ImageFormat format, std::span<const uint8_t> bytes, std::string_view ext,
                           const XmpCleanContext& context);

std::string more_than_one_picture(std::string_view ext);

}  // namespace redact
