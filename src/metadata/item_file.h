// The file of an item about to leave the library, read as the source of a metadata merge
// into the copy being kept.
#pragma once

#include <cstdint>
#include <optional>

#include "catalog/sqlite.h"
#include "library/file_guard.h"
#include "metadata/file_meta.h"

namespace metadata {

// The archived duplicate's file read afresh, as a merge donor of kind "duplicate" carrying
// the duplicate's id, `original_name` and `archive_path`. Only the copy its row records gives
// anything: the file at `archive_path` (under one of `roots`, or for a RAW file linked in place
// in its own folder) must be proven by the guard to hold the row's length and content hash,
// and still be that file once read. None when the row cannot be read or records no hash, or
// the file is missing, another file, not an ordinary file (a folder, a link, a pipe, a device)
// or cannot be read now. Never fails.
std::optional<metadata::CarriedMeta> locate_item_file(catalog::Connection& conn, const file_guard::Roots& roots,
                                                      int64_t duplicate_id);

}  // namespace metadata
