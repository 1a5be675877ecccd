// The general image decoders: the libvips loaders for the formats every photo tool reads
// (JPEG, PNG, GIF, WebP, TIFF, PNM, Radiance HDR, OpenEXR, and BMP, ICO, TGA and DDS through
// ImageMagick), chosen by the file's content when its first bytes say what it is, else by its
// extension. HEIF, AVIF, JPEG XL, Photoshop and camera RAW files are not theirs: the decoding
// entry reaches those through its later stages.
//
// Every load reads the first page or frame only, stops at a truncated file, and refuses a
// picture whose pixels would need more than 512 MiB before any pixel is decoded. Results are
// umbra pictures in the layout the file has (grey, grey+alpha, RGB, RGBA at 8 or 16 bits,
// RGB or RGBA floating point); colour spaces other than RGB and grey are brought to sRGB.
// Safe on any thread; libvips starts on first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "umbra/picture.h"

namespace imaging {

enum class Format { Jpeg, Png, Gif, WebP, Tiff, Pnm, Hdr, Exr, Bmp, Ico, Tga, Dds };

inline constexpr std::size_t kMaxPictureBytes = std::size_t{512} << 20;

// Starts libvips once per process; false (with the reason) when it cannot start.
std::expected<void, std::string> start();

// The general format the first bytes announce (classic TIFF only; a BigTIFF is not theirs).
std::optional<Format> format_from_content(std::span<const uint8_t> head);
// The general format a lower-case extension names.
std::optional<Format> format_from_extension(std::string_view ext);
std::string_view format_name(Format format);

// A decoded picture's pixel buffer, given back by a caller that is done with it, so that the
// next picture decoded on the same thread fills memory that is already mapped instead of
// faulting in fresh pages. One buffer is kept per thread, and none larger than
// kMaxSparePixelBytes (a thumbnail's reduced decode fits; a whole camera picture does not).
inline constexpr std::size_t kMaxSparePixelBytes = std::size_t{16} << 20;
void reuse_pixels(std::vector<uint8_t>&& pixels);
// A buffer of exactly `need` bytes for a picture its caller writes over whole, whatever it
// holds: the thread's spare when it is large enough, which kept the length of the picture
// before, so that only what lies past that length is cleared first.
std::vector<uint8_t> pixels_to_overwrite(std::size_t need);
// The capacity of the buffer this thread keeps (0: none), and letting it go now, for a
// worker whose memory is counted while it waits.
std::size_t spare_pixel_bytes();
void let_spare_pixels_go();

// Decodes a file with the loader of `format`. `at_least_long_edge` above 0 lets a JPEG be
// scaled down while it is decoded (by 2, 4 or 8) as long as its longer side stays at least
// that long; 0 decodes at full size. The error is the decoder's sentence.
std::expected<umbra::Picture, std::string> load_file(const std::filesystem::path& path, Format format,
                                                     uint32_t at_least_long_edge = 0);
// Decodes bytes held in memory with the loader of `format`.
std::expected<umbra::Picture, std::string> load_bytes(std::span<const uint8_t> bytes, Format format);

}  // namespace imaging
