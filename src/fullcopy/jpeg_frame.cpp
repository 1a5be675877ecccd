/*
 * Walks the marker segments from just after FF D8, jumping over each by its length field, until a
 * frame header yields the size and component count. A scan, a truncated segment or a zero value
 * ends the walk with none.
 */
#include "fullcopy/jpeg_frame.h"

namespace fullcopy_xmp {

std::optional<JpegFrame> jpeg_frame_info(std::span<const uint8_t> b) {
    const std::size_t n = b.size();
    if (n <= 3 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
    std::size_t i = 2;
    while (true) {
        // Bytes between segments are stepped over until a marker's 0xFF.
        while (i < n && b[i] != 0xFF) ++i;
        // Further 0xFF bytes are fill.
        while (i < n && b[i] == 0xFF) ++i;
        if (i >= n) return std::nullopt;
        const uint8_t marker = b[i];
        // These markers carry no length field; reading one would take the bytes that follow for a
        // size.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) {
            ++i;
            continue;
        }
        if (marker == 0xDA) return std::nullopt;
        if (i + 2 >= n) return std::nullopt;
        const std::size_t length = (std::size_t{b[i + 1]} << 8) | b[i + 2];
        if (length < 2 || i + 1 + length > n) return std::nullopt;
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // The last byte read is b[i + 8], and the length counts from i + 1, so it must be at
            // least 8.
            if (length <= 7) return std::nullopt;
            const uint16_t height = static_cast<uint16_t>((b[i + 4] << 8) | b[i + 5]);
            const uint16_t width = static_cast<uint16_t>((b[i + 6] << 8) | b[i + 7]);
            const uint8_t components = b[i + 8];
            if (width == 0 || height == 0 || components == 0) return std::nullopt;
            return JpegFrame{width, height, components};
        }
        i += 1 + length;
    }
}

}  // namespace fullcopy_xmp
