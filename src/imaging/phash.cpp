// The file entry points of the perceptual hash: how (and whether) a file becomes pixels.
#include "imaging/phash.h"

#include <algorithm>

#include "core/filekinds.h"
#include "core/text.h"
#include "imaging/decode.h"
#include "library/folders.h"
#include "imaging/pictures.h"

namespace phash {

std::optional<uint64_t> lookalike_phash(const umbra::Picture& picture) {
    if (std::min(picture.width, picture.height) < kMinLookalikeSide) return std::nullopt;
    const umbra::PhashReading reading = umbra::read_phash_of_image(picture);
    if (reading.grid_spread < kMinGridSpread) return std::nullopt;
    return reading.hash;
}

std::optional<uint64_t> phash_of_file(const std::filesystem::path& path, std::string_view extension) {
    const std::string ext = core::ascii_lower(extension);
    if (core::is_video_extension(ext)) return std::nullopt;
    if (decode::is_raw_extension(false, ext)) {
        const auto preview = imaging::best_embedded_preview(path);
        if (!preview) return std::nullopt;
        auto picture = imaging::decode_image_bytes(*preview);
        if (!picture) return std::nullopt;
        return lookalike_phash(*picture);
    }
    auto picture = decode::decode_image(path);
    if (!picture) return std::nullopt;
    return lookalike_phash(*picture);
}

std::optional<uint64_t> phash_of_path(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto ext = core::file_extension(name);
    if (!ext || name == "..") return phash_of_file(path, "");
    return phash_of_file(path, *ext);
}

}  // namespace phash
