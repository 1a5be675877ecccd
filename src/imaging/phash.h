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

// The hash of a file read by its (lower-cased) extension: none for a video, a RAW file
// hashed through the best embedded preview that decodes, anything else through the
// decoding entry; none whenever no picture comes out.
std::optional<uint64_t> phash_of_file(const std::filesystem::path& path, std::string_view extension);
// The same with the extension taken from the path's file name.
std::optional<uint64_t> phash_of_path(const std::filesystem::path& path);

}  // namespace phash
