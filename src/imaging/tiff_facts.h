// The camera facts of a TIFF-structured file (most RAW formats), read from its directories
// directly: make, model, orientation and software in the first directory, lens, focal length,
// aperture, exposure time, ISO and capture time in its Exif directory, latitude in its GPS
// directory. At most 8 directories in the chain; a ninth, or any value that points outside
// the file, gives 0. Reads only through the caller's reader; never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tiff_facts {

// Reads `n` bytes at `at` into `out`; false when they cannot all be read.
using ReadAt = std::function<bool(uint64_t at, uint8_t* out, std::size_t n)>;

// The file starts with one of the two TIFF byte-order marks and the number 42, and is long
// enough to hold the header.
bool is_tiff_structured(uint64_t size, const ReadAt& read);

// 0..11 distinct facts; 0 on any fault.
uint32_t count_tiff_facts(uint64_t size, const ReadAt& read);

}  // namespace tiff_facts
