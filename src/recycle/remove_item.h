// What a mass deletion records and removes for one item, inside the batch's transaction:
// the undo item that lets the restore job put the row and file back, and the catalog rows
// that leave with the item, kind by kind in a fixed order. The caller runs both in one
// savepoint per item so that an item's writes land together or not at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "catalog/photo_rows.h"
#include "catalog/sqlite.h"
#include "core/result.h"
#include "recycle/resolved_item.h"
#include "recycle/mass_outcome.h"

namespace recycle {

// The undo item of `item` in entry `entry` (orphan files and group members without an
// archived file record nothing). With a staging folder the file is recorded as leaving
// through it. `queue` says whether the run takes a photo's folder's lines in the import queue
// (the folder's deletion), which its item then keeps. Failures only mean no undo item.
void journal_resolved_item(catalog::Connection& conn, int64_t entry, const ResolvedItem& item,
                           const std::filesystem::path& library_root,
                           const std::optional<std::filesystem::path>& staging,
                           catalog::FolderQueue queue = catalog::FolderQueue::Stays);

// What removing the rows did that the run applies once the batch is committed.
struct RemovedRows {
    std::optional<int64_t> photo_id;  // a library photo's row went: drop it from the look-alike index
    std::string freed_hash;           // and its content may no longer be needed by derived copies
};

// Removes the item's rows. Fails, naming the row, at the first statement that fails; the
// caller rolls the item back whole. A group that still has unkept members, or whose members
// cannot be counted, stays open with an error in `outcome`.
Result<RemovedRows> remove_catalog_rows(catalog::Connection& conn, const ResolvedItem& item,
                                        recycle::MassOutcome& outcome);

}  // namespace recycle
