// The file of an item about to leave the library, read as the source of a metadata merge
// into the copy being kept.
#pragma once

#include <cstdint>
#include <optional>

#include "catalog/sqlite.h"
#include "metadata/file_meta.h"

namespace metadata {

// The archived duplicate's file read afresh, as a merge donor of kind "duplicate" carrying
// the duplicate's id, `original_name` and `archive_path`. None when the row cannot be read,
// or the archived file is missing, not an ordinary file (a folder, a link, a pipe, a device)
// or cannot be opened now. Never fails.
std::optional<metadata::CarriedMeta> locate_item_file(catalog::Connection& conn, int64_t duplicate_id);

}  // namespace metadata
