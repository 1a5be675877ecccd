// A companion file beside its photo in the library: the name it takes there, the free place
// for it, and which photo owns a placed one. Paths are compared
// exactly (two names differing only in case are two files).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/result.h"

namespace sorting {

// The companion's name beside the photo: the photo's stem or whole name with the
// companion's (inner) extension, as in IMG_0001.XMP → IMG_0001_0003.xmp beside
// IMG_0001_0003.CR3 and IMG_0001.CR3.xmp → IMG_0001_0003.CR3.xmp.
std::string companion_name(std::string_view photo_name, std::string_view photo_stem, std::string_view companion);

// The destination to use for a companion now at `current`, or the refusal sentence.
Result<std::filesystem::path> place_companion(catalog::Connection& conn, int64_t photo_id,
                                              const std::filesystem::path& current,
                                              const std::filesystem::path& wanted);

// The photo owning a placed companion at exactly this path.
std::optional<int64_t> companion_owner(catalog::Connection& conn, const std::filesystem::path& path);

// Both paths name the same file: equal comparable forms.
bool same_file_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace sorting
