// Holding a vault's live catalog still while it is copied as a file. The catalog keeps
// recent changes in its write-ahead log ("-wal") beside the main file, and other
// connections may commit at any moment; copying the files as they are could produce a
// catalog that never existed. A hold first moves every committed change into the main file
// and empties the log, then keeps the write lock, so that nothing can commit until the hold
// ends: the main file alone is then the whole catalog and stays byte for byte the same.
// Readers are not stopped. A writer waits for its busy timeout and then fails.
#pragma once

#include <filesystem>
#include <memory>

#include "core/result.h"

struct sqlite3;

namespace vaults {

class CatalogHold {
  public:
    CatalogHold() = default;
    ~CatalogHold();
    CatalogHold(CatalogHold&& other) noexcept;
    CatalogHold& operator=(CatalogHold&& other) noexcept;
    CatalogHold(const CatalogHold&) = delete;
    CatalogHold& operator=(const CatalogHold&) = delete;

    // Holds the catalog file (which must exist; it is never created). Fails with SQLite's
    // message, or when the log could not be emptied after a few tries because other
    // connections kept committing or reading from it.
    static Result<CatalogHold> take(const std::filesystem::path& catalog_file);

    bool held() const { return db_ != nullptr; }
    // Ends the hold: the write lock is given back and the connection closed.
    void release();

  private:
    sqlite3* db_ = nullptr;
};

}  // namespace vaults
