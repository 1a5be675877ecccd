// The Lightroom-catalog notice table `import_lrc` (one notice per queue entry, made on first
// use) and the queue row a plan entry names. Readers here never fail: a notice or a row that
// cannot be read is no notice or no row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/result.h"

namespace lightroom {

// Makes sure `import_lrc` exists with every column (an older table gains `bring_all`).
Status put_import_lrc(catalog::Connection& conn);

// The notice of a queue entry: its image-files folder, its signals as stored JSON text and
// the user's choice ("pending", "everything" or "photos_only").
struct ImportLrcChoice {
    std::string image_files_rel;
    std::string signals_json;
    std::string choice;
};
std::optional<ImportLrcChoice> import_lrc_choice(catalog::Connection& conn, std::string_view kind, int64_t queue_id);

// The `path` of the queue row that the entry names: "folder" reads `import_queue`,
// "archive" reads `archive_queue`; any other kind, a missing row or a failed read: none.
std::optional<std::string> queue_row_for_entry(catalog::Connection& conn, std::string_view kind, int64_t entry_id);

}  // namespace lightroom
