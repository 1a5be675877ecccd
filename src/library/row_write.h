// The unit in which every change that importing, restoring or re-reading one file makes to
// the catalog is written: the file's rows either all stay or all go. On a connection with no
// transaction open the unit is its own "BEGIN IMMEDIATE" transaction (the write lock is taken
// at the start, so two writers are serialised before either has written anything); inside a
// transaction it is the savepoint "qz_row", whose rollback keeps the caller's earlier work.
//
// A unit that cannot begin fails the file: its statements never run one by one outside any
// transaction. A unit that ends without a commit (an early return, an error path) is rolled
// back, and a failed commit is a failure of the file, never a success.
//
// Beside the unit: the small row helpers the per-file writers share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "library/meta_row.h"

namespace library {

enum class RowWriteMode { Began, Savepoint };

class RowWrite {
  public:
    ~RowWrite();
    RowWrite(RowWrite&& other) noexcept;
    RowWrite& operator=(RowWrite&&) = delete;
    RowWrite(const RowWrite&) = delete;
    RowWrite& operator=(const RowWrite&) = delete;

    RowWriteMode mode() const { return mode_; }
    bool finished() const { return !transaction_ && !savepoint_; }

  private:
    friend Result<RowWrite> begin_row(catalog::Connection& conn);
    friend Status commit_row(RowWrite& unit);
    friend void rollback_row(RowWrite& unit);
    explicit RowWrite(catalog::Transaction t) : mode_(RowWriteMode::Began), transaction_(std::move(t)) {}
    explicit RowWrite(catalog::Savepoint s) : mode_(RowWriteMode::Savepoint), savepoint_(std::move(s)) {}

    RowWriteMode mode_;
    std::optional<catalog::Transaction> transaction_;
    std::optional<catalog::Savepoint> savepoint_;
};

// Opens the unit. When the catalog's write lock is not granted within the connection's busy
// timeout, or the savepoint cannot be set, the file fails with
// "Orrerium could not start writing this file to the catalog: <catalog error>" and nothing
// was begun (an enclosing unit is left exactly as it was).
Result<RowWrite> begin_row(catalog::Connection& conn);
// Keeps the unit's writes (a savepoint folds them into the caller's transaction). When the
// commit fails the unit is rolled back and the error returned. A finished unit: nothing.
Status commit_row(RowWrite& unit);
// Discards the unit's writes; the caller's transaction stays open with its earlier work.
void rollback_row(RowWrite& unit);

// Replaces a photo's grouped metadata rows with at most the first 512 of `rows` (of two
// rows with one key the later stays, with its group). The count written; 0 when the old
// rows could not be deleted.
unsigned replace_photo_metadata(catalog::Connection& conn, int64_t photo_id, const std::vector<library::MetaRow>& rows);

// Raises a lifetime counter; an amount of 0 or less executes nothing.
Status bump_counter(catalog::Connection& conn, std::string_view key, int64_t amount);

// Records (or replaces) the artifact row of a photo and tier, with the hash of the bytes its
// writer put there when it has one (a derived copy); failures are not reported.
void put_artifact(catalog::Connection& conn, int64_t photo_id, std::string_view tier, std::string_view rel_path,
                  int64_t bytes, std::optional<std::string> content_hash = std::nullopt);

// What the artifacts row of a derived copy just written records of it: its length and the
// hash of its bytes, read back from the file (0 and none when it cannot be read).
struct CopyFacts {
    int64_t bytes = 0;
    std::optional<std::string> hash;
};
CopyFacts copy_facts(const std::filesystem::path& file);

// The derived copy `file` recorded for a photo and tier by its length and content hash.
void put_derived_artifact(catalog::Connection& conn, int64_t photo_id, std::string_view tier,
                          std::string_view rel_path, const std::filesystem::path& file);

// The file's length, 0 when it cannot be read.
uint64_t file_len_or_zero(const std::filesystem::path& path);

}  // namespace library
