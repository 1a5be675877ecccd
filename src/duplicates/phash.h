// The perceptual hash: a 64-bit fingerprint of what a picture looks like, the same for the
// picture, its quarter and half turns and their mirror images, and nearly the same after a
// re-encode or a resize. Bit 63 is always 0, so the value also fits the catalog's signed
// integer column as a non-negative number.
//
// Pure computation over pixels, plus two entry points that decode a file first (a RAW file
// through its best embedded preview, never its sensor data; a video never). Nothing fails:
// a file that gives no pixels gives no hash. Safe on any thread; the cosine table is built
// once per process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "umbra/picture.h"

namespace phash {

// The hash of an 8-bit grey picture of `width` × `height`, one byte per pixel, row by row.
// A picture of no pixels (or a buffer too short for its size) hashes to 0.
uint64_t phash_of_luma(std::span<const uint8_t> grey, uint32_t width, uint32_t height);

// The picture turned to 8-bit grey with the Rec. 709 weights, then hashed as above.
uint64_t phash_of_image(const umbra::Picture& picture);

// The hash of a file read by its (lower-cased) extension: none for a video, a RAW file
// hashed through the best embedded preview that decodes, anything else through the
// decoding entry; none whenever no picture comes out.
std::optional<uint64_t> phash_of_file(const std::filesystem::path& path, std::string_view extension);
// The same with the extension taken from the path's file name.
std::optional<uint64_t> phash_of_path(const std::filesystem::path& path);

}  // namespace phash
