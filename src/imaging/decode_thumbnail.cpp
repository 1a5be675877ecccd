// The ordinary thumbnail maker of the decoding module: decode, 360-pixel box, upright, sRGB.
#include <system_error>

#include "imaging/colormanage.h"
#include "imaging/decode.h"
#include "imaging/imaging.h"
#include "imaging/resample.h"
#include "library/folders.h"
#include "imaging/pictures.h"

namespace decode {

namespace {

namespace fs = std::filesystem;

uint32_t ceil_div(uint32_t v, uint32_t s) { return (v + s - 1) / s; }

// A JPEG may be decoded scaled down (each pixel then the mean of a block of 2, 4 or 8 pixels
// square) as long as its longer side stays at least the thumbnail's: the resampling that
// follows averages the rest of the way.
constexpr uint32_t kDecodeEdge = imaging::kThumbnailBox;

// The size the thumbnail box is computed from: the JPEG's stored size when the decoder
// scaled it down by 2, 4 or 8 while reading it, else the decoded picture's own.
std::pair<uint32_t, uint32_t> full_size_of(const fs::path& source, uint32_t w, uint32_t h) {
    // A reduced decode keeps its longer side at least as long as asked (see below).
    if (std::max(w, h) < kDecodeEdge) return {w, h};
    const auto stored = imaging::jpeg_stored_size(source);
    if (!stored) return {w, h};
    for (uint32_t s : {2u, 4u, 8u})
        if (ceil_div(stored->first, s) == w && ceil_div(stored->second, s) == h) return *stored;
    return {w, h};
}

}  // namespace

bool decode_with_exif(const fs::path& source, const fs::path& folder, std::string_view key) {
    return decode_with_exif(source, library::bucketed_path(folder, key));
}

bool decode_with_exif(const fs::path& source, const fs::path& thumb, std::optional<own_file::Identity>* made) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(thumb, ec))) return false;
    auto picture = decode_image(source, kDecodeEdge);
    if (!picture) return false;
    auto full = full_size_of(source, picture->width, picture->height);

    const auto notes = imaging::exif_picture_notes(source);
    const auto profile = imaging::embedded_icc(source);
    const uint32_t orientation = notes.orientation.value_or(1);
    if (orientation >= 5 && orientation <= 8) std::swap(full.first, full.second);
    // Reduced first, then turned and its colours converted: only the thumbnail's pixels.
    const auto small = imaging::upright_thumbnail(
        std::move(*picture), full, orientation >= 2 && orientation <= 8 ? notes.orientation : std::nullopt,
        profile ? std::optional<std::span<const uint8_t>>(*profile) : std::nullopt,
        notes.colour_space ? std::optional<std::string_view>(*notes.colour_space) : std::nullopt);
    const bool written = small && imaging::write_jpeg(*small, thumb, imaging::JpegWrite::NewFile, made);
    return written;
}

}  // namespace decode
