// Changing a decoded picture's size for thumbnails and working copies: the size a picture
// takes inside a square box, resampling to an exact size (averaging for thumbnails, Lanczos
// for working copies), the stored size of a JPEG that was decoded at a reduced scale, and
// the plain PNG writer the thumbnail rescue hands its picture over with.
// No shared state; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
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

// The (width, height) a JPEG file declares in its frame header; none for anything else.
std::optional<std::pair<uint32_t, uint32_t>> jpeg_stored_size(const std::filesystem::path& path);

// Writes the picture as a PNG (8 or 16 bits as it is) to `path`, created or truncated.
bool write_png(const umbra::Picture& picture, const std::filesystem::path& path);

}  // namespace imaging
