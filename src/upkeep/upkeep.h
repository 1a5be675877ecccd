// Looking after one library by hand: deleting one photo, checking the library against its
// catalog, the import history's rows, where the space goes and where each folder lies, where
// one photo came from, the catalog's leftover rows, and removing everything Orrerium made
// for the library. Each command runs on the command thread with its own catalog connection.
#pragma once

#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "recycle/mass_outcome.h"

namespace upkeep {

// ---- one photo
// Holds the work gate throughout. With `expected_hash` (any text, the empty one included)
// the photo must still carry exactly that content hash, or nothing is touched. The user's
// earlier undo is retired only when something was really removed.
Result<recycle::MassOutcome> delete_photo(command::CallContext& ctx, int64_t photo_id,
                                          std::optional<std::string> expected_hash);

// ---- checking the library
// The orphan and untracked-file scan with the RAW vault and video folders, each list capped at 500.
Result<core::Json> verify_library(command::CallContext& ctx);

// ---- import history rows
Result<void> archive_batch(command::CallContext& ctx, int64_t id, bool archived);
// Removes the row only: photos keep their batch id. Not undoable, so it leaves the user's
// undo alone.
Result<void> delete_batch_row(command::CallContext& ctx, int64_t id);

// ---- storage
struct StorageLocation {
    std::string key;
    std::string label;
    std::string path;
    std::string what;
    bool exists = false;
    std::optional<int64_t> bytes;
    std::optional<uint64_t> free_bytes;
    bool movable = false;
    bool inactive = false;
};
void to_json(core::Json& j, const StorageLocation& l);

// Appends one entry: `exists` and `free_bytes` are asked of the file system for `path`.
void describe_location(std::vector<StorageLocation>& list, std::string key, std::string label,
                       const std::filesystem::path& path, std::string what, std::optional<int64_t> bytes,
                       bool movable, bool inactive);
// "SELECT COALESCE(SUM(bytes),0) FROM artifacts WHERE tier=?1"; 0 on any failure.
int64_t artifact_bytes_for_tier(catalog::Connection& conn, std::string_view tier);
// Count and summed size of the photos routed as kind 1 memes, 2 screenshots, 3 unsure; with
// `untagged_as_memes` a photo routed before kinds were recorded counts as a meme. (0, 0) on failure.
std::pair<int64_t, int64_t> routed_meme_totals(catalog::Connection& conn, int kind, bool untagged_as_memes);

Result<core::Json> storage_report(command::CallContext& ctx);
Result<std::vector<StorageLocation>> storage_locations(command::CallContext& ctx);

// ---- one photo's origin
Result<core::Json> photo_origin(command::CallContext& ctx, int64_t photo_id);

// ---- removing everything
// Everything Orrerium made for the open library goes to the Trash (with the copied photos
// when asked); linked RAW files and the protected copy are never touched, and the program's
// own settings.json and vaults.json stay, since they hold every other vault. Once the
// catalog is gone the vault is forgotten and the settings stop naming it.
Result<recycle::MassOutcome> run_remove_all_data(command::CallContext& ctx, bool include_library_copies);
Result<recycle::MassOutcome> remove_all_data(command::CallContext& ctx, bool include_library_copies);
// The point Remove all data stops at once it recorded what its catalog files are, before its
// working folders go: what a test changes them at. Process-wide; none is set in the program.
void observe_catalog_files_noted(std::function<void()> observer);
// The launch's settling of a Remove all data a kill cut short (recorded in the data home's
// store of intents before its first send): it is finished for the library the saved settings
// still name, with the context given (the program's own, kept for as long as it runs).
void register_removal_settler(command::CallContext ctx);
// The point Remove all data passes each time one of its targets went (a copied photo, a
// working folder), before the catalog goes: where a kill test ends it. None in the program.
void observe_removal_targets(std::function<void()> observer);
// The point Remove all data passes once it sorted a working folder into its own files and the
// rest, before any of them goes: what a test changes them at. None in the program.
void observe_working_folder_sorted(std::function<void(const std::filesystem::path& folder)> observer);
// The point Remove all data passes once it holds a working folder, before it looks into it:
// what a test swaps a folder on its way at. None in the program.
void observe_working_folder_held(std::function<void(const std::filesystem::path& folder)> observer);

void register_upkeep_commands(command::CommandTable& table);

}  // namespace upkeep
