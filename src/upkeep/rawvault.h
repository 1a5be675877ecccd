// Bringing the RAW vault's files back into the library and retiring the vault: the read-only
// analysis of what the vault still holds, the `raw_vault_move` job that moves each vault
// photo into the library's Photographs folder with its XMP sidecars and its derived files, and
// the three commands (`raw_return_analyze`, `raw_return_start`, `raw_return_finish`).
//
// Each photo comes home by the library's one file move: the guard proves it is the file its
// row means (a file of other bytes, a link or a folder at its place stays in the vault, told),
// the move is recorded before the file moves and the catalog, the undo item and the event
// follow in one step; a move a kill cut short is completed or reversed at the next launch.
//
// The settings forget the vault only when neither the catalog nor the disk has anything left
// in it; the job itself never changes a setting. A room check compares the library's free
// space with what the move needs only when the vault lies on another device (a move on one
// device is a rename and needs no room).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalog/sqlite.h"
#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "jobs/executor.h"
#include "jobs/preparing.h"
#include "settings/settings.h"

namespace rawvault {

struct CannotRow {
    std::string reason;
    int64_t count = 0;
    std::vector<std::string> samples;  // at most 8 paths
};

struct RawReturnAnalysis {
    std::string vault_path;
    bool vault_exists = false;
    std::string library_path;
    bool same_volume = false;
    int64_t photos = 0, photo_bytes = 0, xsides = 0, xside_bytes = 0, derived_files = 0, derived_bytes = 0,
            cannot_move = 0;
    std::vector<CannotRow> cannot;
    int64_t bytes_required = 0, library_free_bytes = 0;
    bool fits = true;
    int64_t photos_scanned = 0;
    bool finished = false;
};
core::Json to_json(const RawReturnAnalysis& a);

inline constexpr const char kCannotFind[] =
    "Orrerium cannot find these files where the catalog says they are. It will not guess where they went, so it "
    "leaves them alone. Verify library reports them too.";

// What the vault still holds. With a job's `control` the rows are reported as they pass and
// the job's flags stop the analysis with their marker texts.
Result<RawReturnAnalysis> analyze_raw_return(catalog::Connection& conn, const std::filesystem::path& library_root,
                                             const settings::Settings& s, const jobs::PrepareContext* control);

// The XMP sidecars beside a photo that are plain files (no folders, no links), one per file.
std::vector<std::filesystem::path> existing_sidecars(const std::filesystem::path& photo);

// Whether the folder or any folder below it holds something that is not a folder. A folder
// that cannot be listed counts as holding nothing.
bool folder_holds_files(const std::filesystem::path& folder);
// Removes, depth first, every sub-folder that is or becomes empty, then the folder itself;
// true when the folder itself went. Failures leave folders where they are.
bool remove_empty_folders(const std::filesystem::path& folder);

struct RawReturnProgress {
    std::string phase = "preparing";
    std::string vault_path, library_path, current;
    uint64_t photos_total = 0, photos_done = 0, moved = 0, xsides_moved = 0, derived_moved = 0;
    int64_t bytes_moved = 0;
    uint64_t skipped = 0;
    bool folder_removed = false;
    uint64_t error_count = 0;
    std::vector<std::string> errors;  // the first 50
    bool stopped_early = false;

    core::Json serialize() const;
    void error(std::string line);
};

jobs::JobOutcome run_raw_vault_move(jobs::JobInputs& in);

inline constexpr const char kSetLibraryFirst[] = "Set a library folder first.";

// Binds the three commands and installs the job body.
void register_commands(command::CommandTable& table);

}  // namespace rawvault
