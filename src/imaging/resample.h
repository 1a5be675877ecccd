// Changing a decoded picture's size for thumbnails and working copies: the size a picture
// takes inside a square box, resampling to an exact size (averaging for thumbnails, Lanczos
// for working copies, Catmull-Rom for what the search model reads), the stored size of a JPEG that was decoded at a reduced scale, and
// the plain PNG writer the thumbnail rescue hands its picture over with.
// No shared state; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>
#include <optional>
#include <string>
#include <utility>

#include "umbra/picture.h"

namespace imaging {

// (width, height) of a w × h picture fitted into a box × box square with its proportions kept:
// ratio = min(box ÷ w, box ÷ h), each side rounded half away from zero and at least 1. A
// smaller picture is enlarged so that its longer side becomes `box`.
std::pair<uint32_t, uint32_t> fit_into_box(uint32_t w, uint32_t h, uint32_t box);

enum class Filter : uint8_t {
    Average,   // thumbnails: each new pixel an average of the pixels it covers
    Lanczos3,  // working copies
};

// The picture as 8-bit RGB (alpha dropped, not blended) resampled to exactly w × h.
std::expected<umbra::Picture, std::string> resample_rgb8(const umbra::Picture& picture, uint32_t w, uint32_t h,
                                                         Filter filter);

// A window of the picture as 8-bit RGB scaled to w × h with the Catmull-Rom cubic (B = 0,
// C = 0.5; its support of 2 widened by the reduction factor when shrinking): the vertical pass
// into floating point first, then the horizontal pass, rounded to the nearest value and held to
// 0..255. Only the `win_w` × `win_h` pixels from (`left`, `top`) of the scaled picture are
// worked out and returned, so a long panorama costs no more than its window; the window must
// lie inside w × h.
std::expected<umbra::Picture, std::string> catmull_rom_window(const umbra::Picture& picture, uint32_t w, uint32_t h,
                                                              uint32_t left, uint32_t top, uint32_t win_w,
                                                              uint32_t win_h);

// The (width, height) a JPEG file declares in its frame header; none for anything else.
std::optional<std::pair<uint32_t, uint32_t>> jpeg_stored_size(const std::filesystem::path& path);

// Writes the picture as a PNG (8 or 16 bits as it is) to `path`, created or truncated.
bool write_png(const umbra::Picture& picture, const std::filesystem::path& path);
// The same PNG in memory, for a caller that places the file itself; none when it cannot be made.
std::optional<std::vector<uint8_t>> png_bytes(const umbra::Picture& picture);

}  // namespace imaging
