// The JPEG head walk behind the quality estimate: any bytes give at most an estimate in
// 1..100, and a trusted estimate always has a quality.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "metadata/jpeg_quality.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto e = metadata::estimate_jpeg_quality(std::span<const uint8_t>(data, size));
    if (e.quality && (*e.quality < 1 || *e.quality > 100)) std::abort();
    if (e.trusted && !e.quality) std::abort();
    return 0;
}
