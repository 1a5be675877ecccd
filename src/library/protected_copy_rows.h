// The protected copy as the catalog records it: a file a protected-copy row of a photo names is
// a file of the protected copy wherever it lies, also once the settings name another folder for
// the copy (its files, and their rows, stay where they were made).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "catalog/sqlite.h"

namespace library {

// None when `path` may be changed for the photo, else the sentence that refuses it: `path` lies
// inside the protected copy the settings publish, or is (by what it is, under any name) a file
// one of the photo's protected-copy rows records. A catalog that cannot say refuses.
std::optional<std::string> refuse_protected_copy_file(catalog::Connection& conn, int64_t photo_id,
                                                      const std::filesystem::path& path);

}  // namespace library
