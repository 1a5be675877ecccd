// The JPEG header walk, the XMP segment splice and extraction, and the walk to the picture
// data, on any bytes: never a crash, and a splice that succeeds always gives a file whose
// header walks, whose first packet is the one put in, which a second splice leaves as it
// is, and whose picture data (from the scan on) is the input's.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "fullcopy/jpeg_xmp.h"
#include "sidecars/jpeg_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks how much of the input's tail is also the packet.
    const std::size_t cut = size ? data[0] % 64 : 0;
    const std::span<const uint8_t> bytes(data, size);
    const std::string_view packet(reinterpret_cast<const char*>(data) + size - std::min(cut, size), std::min(cut, size));

    const auto header = fullcopy_xmp::jpeg_segments(bytes);
    if (header) {
        std::size_t at = 2;
        for (const auto& s : header->segments) {
            if (s.start != at || s.end <= s.start || s.end > size) std::abort();
            at = s.end;
        }
        if (header->scan_start > size) std::abort();
    }
    (void)sidecars::jpeg_scan_start(bytes);
    (void)fullcopy_xmp::extract_jpeg_xmp(bytes);

    const auto out = fullcopy_xmp::splice_xmp_jpeg(bytes, packet);
    if (out.has_value() != header.has_value()) std::abort();
    if (!out) return 0;
    const auto again = fullcopy_xmp::jpeg_segments(*out);
    if (!again) std::abort();
    if (fullcopy_xmp::extract_jpeg_xmp(*out) != std::string(packet)) std::abort();
    if (fullcopy_xmp::splice_xmp_jpeg(*out, packet) != out) std::abort();
    const std::size_t tail = size - header->scan_start;
    if (out->size() < tail || !std::equal(bytes.end() - tail, bytes.end(), out->end() - tail)) std::abort();
    return 0;
}
