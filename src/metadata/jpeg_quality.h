// What the first bytes of a JPEG say about how it was encoded: the quality its encoder was set
// to, read from the luminance quantisation table against the standard table scaled, and
// whether its colour detail is full or subsampled. Reads only the bytes given; any
// malformed or truncated structure only means no estimate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace metadata {

enum class Chroma { Unknown, Full, Subsampled };

struct JpegEstimate {
    std::optional<uint8_t> quality;  // 1..100 when a luminance table 0 was found
    bool trusted = false;            // the table fits the standard one scaled (mean squared error <= 4)
    Chroma chroma = Chroma::Unknown;
};
JpegEstimate estimate_jpeg_quality(std::span<const uint8_t> head);

}  // namespace metadata
