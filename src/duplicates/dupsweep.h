// The companion files a photo carries (its XMP side file, exports, thumbnails and edits kept
// beside it), as `photo_companions` records them once they are placed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/sqlite.h"

namespace dupsweep {

struct CompanionFile {
    std::string kind;  // "xside", "export", "thumb" or "edit"
    std::filesystem::path path;
};

// The photo's placed companions in id order; rows of another kind or that cannot be read are
// left out, and a catalog that cannot be asked gives an empty list.
std::vector<CompanionFile> list_companions(catalog::Connection& conn, int64_t photo_id);

}  // namespace dupsweep
