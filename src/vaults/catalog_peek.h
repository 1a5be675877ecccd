// Looking into a vault's catalog without touching the vault: the file is opened for reading
// only, never created nor migrated, and no -wal or -shm file is left behind in the folder.
#pragma once

#include <filesystem>
#include <memory>

#include "core/result.h"

struct sqlite3;

namespace vaults {

struct CatalogCloser {
    void operator()(sqlite3* db) const;
};
using CatalogPeek = std::unique_ptr<sqlite3, CatalogCloser>;

// Opens `catalog_file` read-only. A catalog whose write-ahead log is absent or empty holds
// everything in the file itself and is read as immutable, which creates no side files; one
// with a log still to apply is read through it. The error is SQLite's message.
Result<CatalogPeek> peek_catalog(const std::filesystem::path& catalog_file);

}  // namespace vaults
