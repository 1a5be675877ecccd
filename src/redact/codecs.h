// The image formats a photo is blacked out in, read and written in memory with their own
// libraries (libjpeg-turbo, libpng, giflib, libwebp, libtiff; BMP by quill-umbra): the format
// told by a file's first bytes, its stored size, decoding into the layout the file holds
// within a memory limit, and the encoders with the fixed settings a redacted copy is written
// with. Nothing touches a file; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "umbra/picture.h"

namespace redact {

enum class ImageFormat : uint8_t { Png, Jpeg, Gif, Webp, Tiff, Bmp };

inline constexpr uint64_t kDecodeLimit = 536870912;  // 512 MiB

// The format of the first signature that matches (BigTIFF and everything else: none).
std::optional<ImageFormat> sniff_format(std::span<const uint8_t> bytes);

template <class T>
using Coded = std::expected<T, std::string>;

// Width and height of the stored picture, read from the headers.
Coded<std::pair<uint32_t, uint32_t>> image_size(std::span<const uint8_t> bytes, ImageFormat format);

// The picture in the layout the file holds (palettes expanded, 16-bit kept, no orientation
// applied); a picture above `limit` bytes fails as a limit error before it is allocated.
Coded<umbra::Picture> decode_with_limit(std::span<const uint8_t> bytes, ImageFormat format,
                                        uint64_t limit = kDecodeLimit);

struct JfifDensity {
    uint16_t x = 0, y = 0;
    uint8_t unit = 0;
};
// Quality 95: 8-bit grey as grey, everything else as RGB.
Coded<std::vector<uint8_t>> encode_jpeg_q95(const umbra::Picture& picture, std::optional<JfifDensity> density = {});
Coded<std::vector<uint8_t>> encode_jpeg(const umbra::Picture& picture, int quality, std::optional<JfifDensity> density);
// Signature, IHDR, IDAT chunks and IEND only; fast deflate, adaptive filtering.
Coded<std::vector<uint8_t>> encode_png_plain(const umbra::Picture& picture);
// Classic little-endian, uncompressed, one image.
Coded<std::vector<uint8_t>> encode_tiff_plain(const umbra::Picture& picture);
// Lossless VP8L in the simple RIFF layout (RGB or RGBA 8-bit).
Coded<std::vector<uint8_t>> encode_webp_lossless(const umbra::Picture& picture);
// One GIF89a frame of 8-bit RGBA with its own exact palette (at most 256 entries, one of them
// transparent when any pixel has alpha 0); the caller has counted the colours.
Coded<std::vector<uint8_t>> encode_gif_exact(const umbra::Picture& picture);

// 16-bit RGBA of any layout (grey copied, alpha 65535 when absent), for comparisons.
std::vector<uint16_t> to_rgba16(const umbra::Picture& picture);
// Layout conversions of the writers.
umbra::Picture to_l8(const umbra::Picture& picture);
umbra::Picture convert(const umbra::Picture& picture, umbra::PixelLayout to);

}  // namespace redact
