#include "sidecars/jpeg_scan.h"

namespace sidecars {

std::optional<std::size_t> jpeg_scan_start(std::span<const uint8_t> b) {
    const std::size_t n = b.size();
    if (n < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
    std::size_t i = 2;
    while (i < n && b[i] == 0xFF) {
        while (b[i] == 0xFF) {
            ++i;
            if (i >= n) return std::nullopt;
        }
        const uint8_t c = b[i];
        std::size_t next = 0;
        if (c == 0x01 || (c >= 0xD0 && c <= 0xD8)) {
            next = i + 1;
        } else if (c == 0xD9) {
            return std::nullopt;
        } else if (c == 0xDA) {
            return i - 1;
        } else {
            if (i + 2 >= n) return std::nullopt;
            const std::size_t length = (std::size_t{b[i + 1]} << 8) | b[i + 2];
            if (length <= 1) return std::nullopt;
            next = i + 1 + length;
        }
        if (next + 1 >= n) return std::nullopt;
        i = next;
        if (b[i] != 0xFF) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace sidecars
