// ICC profile reading and the conversion it drives.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "umbra/colormanage.h"

// Feeds the input as a profile to the parser and to a conversion of a fixed three-pixel picture,
// which must keep its size whatever the profile holds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    const auto profile = umbra::colormanage::parse_icc_profile(bytes);
    auto picture = *umbra::Picture::from_buffer(3, 1, umbra::PixelLayout::Rgb8, {0, 0, 0, 128, 64, 255, 255, 255, 255});
    const auto out = umbra::colormanage::convert_to_srgb(picture, bytes, std::nullopt);
    if (out.width != 3 || out.height != 1) std::abort();
    if (!profile && out.data != picture.data) std::abort();  // unusable: untouched
    // The input's first four bytes double as a little-endian tag offset and length, each up to
    // 65535, so the tag readers also meet ranges that reach past the end.
    if (size >= 8) {
        const uint32_t offset = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8);
        const uint32_t length = static_cast<uint32_t>(data[2]) | (static_cast<uint32_t>(data[3]) << 8);
        (void)umbra::colormanage::read_curve_tag(bytes, offset, length);
        (void)umbra::colormanage::read_xyz_tag(bytes, offset, length);
    }
    return 0;
}
