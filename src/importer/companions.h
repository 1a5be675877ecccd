// Who owns a companion file (the XMP side file, an export, a thumbnail or an edit that travels
// with a photo): a placed companion (`staged` = 0) belongs to its photo alone, and no second
// photo's companion may take its path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "catalog/sqlite.h"

namespace importer {

// The photo owning a placed companion at exactly this path (names compare byte for byte, as
// Linux file names do); none when there is none or the catalog cannot say.
std::optional<int64_t> companion_owner(db::Connection& conn, const std::filesystem::path& path);

}  // namespace importer
