// The perceptual hash of a file on disk (the hash itself is umbra::phash_of_image): a RAW
// file through its best embedded preview, never its sensor data; a video never; anything
// else through the decoding entry. Nothing fails: a file that gives no pixels gives no hash.
// Safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "umbra/phash.h"

namespace phash {

// The shortest side a picture needs for its fingerprint to stand for it: the hash is made
// on a 32 × 32 grid, and a smaller picture (an icon, a tracking pixel) is only blown up to
// fill it.
inline constexpr uint32_t kMinLookalikeSide = 32;
// How far apart the lightest and darkest cells of the hash's grey grid must lie (0 to 255)
// for the hash to say something about the picture. Below it (a blank frame, one colour)
// the bits are rounding noise, which many unrelated pictures share.
inline constexpr double kMinGridSpread = 8;

// The look-alike fingerprint of a decoded picture, or none when the picture is too small or
// too plain for one: such a picture takes no part in look-alike matching or groups, and so
// is never compared with, or chosen over, real photographs.
std::optional<uint64_t> lookalike_phash(const umbra::Picture& picture);

// The hash of a file read by its (lower-cased) extension: none for a video, a RAW file
// hashed through the best embedded preview that decodes, anything else through the
// decoding entry; none whenever no picture comes out, or the picture gives no look-alike
// fingerprint (above).
std::optional<uint64_t> phash_of_file(const std::filesystem::path& path, std::string_view extension);
// The same with the extension taken from the path's file name.
std::optional<uint64_t> phash_of_path(const std::filesystem::path& path);

}  // namespace phash
