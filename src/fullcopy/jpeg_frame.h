// Reading a JPEG's pixel size and component count from its frame header, without decoding
// it. Used on whole files, on their first 64 KiB, and on the JPEG streams found inside RAW
// files; a pure function of the bytes, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace fullcopy_xmp {

struct JpegFrame {
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t components = 0;
    bool operator==(const JpegFrame&) const = default;
};

// The first frame header (SOF0 to SOF15 but for C4, C8 and CC) met before the first scan, when
// the bytes start with FF D8, every segment before it is well formed, and its width, height
// and component count are all non-zero; otherwise none.
std::optional<JpegFrame> jpeg_frame_info(std::span<const uint8_t> bytes);

}  // namespace fullcopy_xmp
