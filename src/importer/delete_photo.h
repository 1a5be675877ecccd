// Removing one photo from the library, through the very removal every mass deletion makes
// (recycle/mass_run.h): the photo's file is proven to be the one its row means, its derived
// copies and its side files with it; its undo items (when an entry is given), its rows, its
// photo event and the record of the files about to go are committed in one transaction before
// the first file goes, then the files go to the Trash together. A kill after the commit is
// settled at the next launch (the files sent after all, or the rows given back). An item whose
// files the Trash does not take keeps its rows, and none of its files stays in the Trash
// behind them. Nothing is deleted outright and a linked RAW file outside the library is never
// touched.
//
// Runs on the caller's thread and connection; each Trash call runs on a thread of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "imaging/lookalike_index.h"
#include "library/file_guard.h"
#include "recycle/mass_outcome.h"
#include "settings/settings.h"

namespace importer {

// What the removal is lent: the undo entry the photo is journalled into (none: no undo), the
// look-alike index the photo leaves once its rows go, the settings that name the folders
// outside the library (and where a thumbnail is made again for rows given back), the job it
// runs in.
struct PhotoRemoval {
    std::optional<int64_t> entry;
    lookalike_index::LockedIndex* lookalikes = nullptr;
    const settings::Settings* settings = nullptr;
    std::optional<int64_t> job_id;
};

// Fills photos_removed, files_recycled, bytes_freed, skipped_missing,
// linked_originals_untouched, error_count and errors. Stops with "photo <id> not found:
// <error>" or "Orrerium could not read photo <id>'s files: <error>" before anything is
// written. A file the guard refuses keeps the photo and all its files, with the guard's
// sentence among the errors; a catalog that cannot take the commit (locked) is an error too,
// and nothing leaves.
Result<recycle::MassOutcome> delete_photo(catalog::Connection& conn, const file_guard::Roots& roots, int64_t photo_id,
                                          const PhotoRemoval& how = {});

// One more photo of the category recycled on arrival (and none skipped); failures ignored.
void count_auto_recycled(catalog::Connection& conn, std::string_view code);
// One more photo of the category left in the library by a guard; failures ignored.
void count_auto_recycle_skipped(catalog::Connection& conn, std::string_view code);

// The number of undo items under a journal entry.
Result<int64_t> undo_item_count(catalog::Connection& conn, int64_t journal_id);

}  // namespace importer
