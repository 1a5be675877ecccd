/*
 * Walks the marker segments at the start of a JPEG, keeping the first 8-bit quantisation table
 * numbered 0 and the sampling factors of the first usable frame header. The table is then compared
 * with the standard luminance table scaled to each quality from 1 to 100, and the closest match
 * becomes the estimate. Malformed or cut-off input ends the walk early, and whatever was found by
 * then still counts.
 */
#include "metadata/jpeg_quality.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace metadata {

namespace {

// Where the k-th value of a table written in zig-zag order sits in row-major order.
constexpr std::array<uint8_t, 64> kNaturalOrder = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The luminance table every standard encoder scales, in row-major order.
constexpr std::array<int, 64> kStandardLuminance = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24,  40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35,  55,  64,
    81, 104, 113, 92, 49, 64,  78,  87,  103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

}  // namespace

JpegEstimate estimate_jpeg_quality(std::span<const uint8_t> head) {
    JpegEstimate out;
    const std::size_t size = head.size();
    if (size < 4 || head[0] != 0xFF || head[1] != 0xD8) return out;
    std::optional<std::array<int, 64>> table;
    std::size_t pos = 2;
    while (pos < size) {
        while (pos < size && head[pos] != 0xFF) ++pos;
        while (pos < size && head[pos] == 0xFF) ++pos;
        if (pos >= size) break;
        const std::size_t marker_at = pos;
        const uint8_t marker = head[pos++];
        // These markers stand alone; reading a length after them would misplace the walk.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) continue;
        if (marker == 0xDA) break;
        if (pos + 2 > size) break;
        const std::size_t length = (std::size_t{head[pos]} << 8) | head[pos + 1];
        // The length counts its own two bytes, so anything below 2 is malformed; a segment running
        // past `head` ends the walk.
        if (length < 2 || pos + length > size) break;
        const std::size_t end = pos + length;
        if (marker == 0xDB && !table) {
            std::size_t q = pos + 2;
            while (q < end) {
                const uint8_t precision = head[q] >> 4;
                const uint8_t number = head[q] & 0x0F;
                // One segment can hold several tables: a 16-bit one takes 1 + 64 * 2 = 129 bytes,
                // an 8-bit one 65.
                if (precision != 0) {
                    if (end - q < 129) break;
                    q += 129;
                    continue;
                }
                if (end - q < 65) break;
                if (number != 0) {
                    q += 65;
                    continue;
                }
                std::array<int, 64> natural{};
                for (std::size_t k = 0; k < 64; ++k) natural[kNaturalOrder[k]] = head[q + 1 + k];
                table = natural;
                break;
            }
        }
        // C4, C8 and CC lie in the same range but are not frame headers.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame && out.chroma == Chroma::Unknown && length > 7) {
            const std::size_t count = head[marker_at + 8];
            // Three bytes per component follow the 8 fixed ones, so three components need a length
            // of at least 17.
            if (count > 0 && length >= count * 3 + 8) {
                out.chroma = Chroma::Full;
                for (std::size_t i = 0; i < count; ++i)
                    if (head[marker_at + 9 + 3 * i + 1] != 0x11) out.chroma = Chroma::Subsampled;
            }
        }
        pos = end;
    }
    // Chroma may already be set here even though no quality can be given.
    if (!table) return out;
    double best_error = 0;
    int best_q = 0;
    for (int q = 1; q <= 100; ++q) {
        // Quality 75 gives scale 50, turning the first entry 16 into (16 * 50 + 50) / 100 = 8;
        // quality 100 gives 0, which the clamp lifts to 1.
        const int scale = q < 50 ? 5000 / q : 200 - 2 * q;
        double sum = 0;
        for (std::size_t i = 0; i < 64; ++i) {
            const int expected = std::clamp((kStandardLuminance[i] * scale + 50) / 100, 1, 255);
            const double d = static_cast<double>((*table)[i] - expected);
            sum += d * d;
        }
        const double error = sum / 64.0;
        // The strict comparison keeps the lowest quality on a tie.
        if (best_q == 0 || error < best_error) {
            best_error = error;
            best_q = q;
        }
    }
    out.quality = static_cast<uint8_t>(best_q);
    // A mean squared error of 4 equals every entry being off by 2.
    out.trusted = best_error <= 4.0;
    return out;
}

}  // namespace metadata
