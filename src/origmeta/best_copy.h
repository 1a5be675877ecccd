// The best copy of a photo, the file a write-back writes into and the full sidecar sits
// beside: the protected copy of its original when that is a regular file on disk, else the
// library's own file. And the refusal of the file the photo was imported from, which the
// program never writes to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "catalog/sqlite.h"

namespace origmeta {

inline constexpr const char* kSourcePathRefusal =
    "that path is the file you imported FROM, not Orrerium's own copy \xE2\x80\x94 refused";

// None when neither file is a regular file (a failing query counts as no row).
std::optional<std::filesystem::path> target_files_for_photo(catalog::Connection& conn,
                                                            const std::filesystem::path& library_root,
                                                            int64_t photo_id);

// The library's own file of the photo when it is a regular file, whatever the protected copy holds.
std::optional<std::filesystem::path> library_file_for_photo(catalog::Connection& conn,
                                                            const std::filesystem::path& library_root,
                                                            int64_t photo_id);

// kSourcePathRefusal when `path` is the photo's import source (both in comparable form).
std::optional<std::string> refuse_source_path(catalog::Connection& conn, int64_t photo_id,
                                              const std::filesystem::path& path);

}  // namespace origmeta
