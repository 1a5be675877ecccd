// Where a JPEG's picture data starts: the walk over its markers up to the first start of
// scan, apart from the hashing so that it can be exercised on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace sidecars {

// The offset of the 0xFF just before the first start-of-scan code; none when the bytes do
// not start FF D8, a segment length is 0 or 1, a marker is missing where one must be, the
// end of image comes first, or the data ends before a scan.
std::optional<std::size_t> jpeg_scan_start(std::span<const uint8_t> bytes);

}  // namespace sidecars
