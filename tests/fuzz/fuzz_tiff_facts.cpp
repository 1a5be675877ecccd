// The directory walk that counts a TIFF-structured file's camera facts: any bytes give 0..11
// facts, and no read ever reaches outside the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "imaging/tiff_facts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const tiff_facts::ReadAt read = [&](uint64_t at, uint8_t* out, std::size_t n) {
        if (at > size || n > size - at) std::abort();  // the walk checks bounds before reading
        std::memcpy(out, data + at, n);
        return true;
    };
    if (!tiff_facts::is_tiff_structured(size, read)) return 0;
    if (tiff_facts::count_tiff_facts(size, read) > 11) std::abort();
    return 0;
}
