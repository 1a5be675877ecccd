// The Photoshop header and composite checks that run before any reader sees the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>

#include "imaging/decode_psd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const decode::ReadAt read = [&](uint64_t offset, std::size_t n, uint8_t* out) {
        if (offset > size || n > size - offset) return false;
        std::memcpy(out, data + offset, n);
        return true;
    };
    const auto r = decode::psd_precheck(read, size);
    if (const auto* canvas = std::get_if<decode::PsdCanvas>(&r)) {
        // Accepted documents have a canvas within the pixel limit.
        if (canvas->width == 0 || canvas->height == 0 ||
            uint64_t{canvas->width} * canvas->height > (uint64_t{1} << 28))
            std::abort();
    } else if (std::get<std::string>(r).empty()) {
        std::abort();
    }
    return 0;
}
