// Windows bitmaps (BMP) read and written without a library: uncompressed 1, 4, 8, 16, 24
// and 32 bits per pixel (palettes, bit fields, either row order) and RLE8/RLE4 read; 8-bit
// grey, 24-bit and 32-bit (version-4 header declaring sRGB) written. Every size is checked
// against the buffer and the caller's memory limit before anything is allocated.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "umbra/picture.h"

namespace umbra::bmp {

// Width and height from the headers, or the reason they cannot be read.
std::expected<std::pair<uint32_t, uint32_t>, std::string> read_size(std::span<const uint8_t> bytes);

// The picture, top row first: 8-bit RGBA when the file stores alpha (bit fields with an
// alpha mask), else 8-bit RGB. `limit` bounds the decoded picture in bytes.
std::expected<Picture, std::string> decode(std::span<const uint8_t> bytes, uint64_t limit);

// L8 and La8 as 8 bits per pixel with a grey palette (alpha not kept), Rgb8 as 24 bits, Rgba8
// as 32 bits with a version-4 header; other layouts are refused (the caller converts first).
std::expected<std::vector<uint8_t>, std::string> encode(const Picture& picture);

}  // namespace umbra::bmp
