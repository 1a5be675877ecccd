// Removing one photo from the library: its library copy and the derived files only it uses
// go to the Trash, its `artifacts` rows go, and then, in one transaction, its catalog row and
// the references to it, with a photo event and the lifetime counters. Nothing is deleted
// outright and a linked RAW file outside the library is never touched. When any of its files
// cannot go, the photo's row stays, so no row is lost while a file it names is still there.
//
// Callers that offer undo journal the photo before calling; nothing here writes an undo entry.
// Runs on the caller's thread and connection; each Trash call runs on a thread of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "library/file_guard.h"
#include "recycle/mass_outcome.h"

namespace importer {

// Fills photos_removed, files_recycled, bytes_freed, skipped_missing,
// linked_originals_untouched, error_count and errors. Stops with "photo <id> not found:
// <error>", "Orrerium could not read photo <id>'s files: <error>" or "photo row <id>:
// <error>" (the files already in the Trash stay there). The photo's own file goes only once
// the guard has proven it is the file the row means; otherwise nothing is touched and the
// guard's refusal ("Orrerium did not send to the Trash <path>: <what differs>. Nothing was
// changed.") is the error. A file already gone is counted missing, as before.
Result<recycle::MassOutcome> delete_photo(catalog::Connection& conn, const file_guard::Roots& roots, int64_t photo_id);

// One more photo of the category recycled on arrival (and none skipped); failures ignored.
void count_auto_recycled(catalog::Connection& conn, std::string_view code);
// One more photo of the category left in the library by a guard; failures ignored.
void count_auto_recycle_skipped(catalog::Connection& conn, std::string_view code);

// The number of undo items under a journal entry.
Result<int64_t> undo_item_count(catalog::Connection& conn, int64_t journal_id);

}  // namespace importer
