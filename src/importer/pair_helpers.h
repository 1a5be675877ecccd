// The per-file tallies and error list the import keeps for each file, and the small steps of
// the RAW+JPEG pair resolution that raise them: archiving an arriving file as an exact
// duplicate and counting the outcome of a file's own import.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "library/file_guard.h"
#include "metadata/file_meta.h"
#include "settings/settings.h"

namespace importer {

struct StagedFile;

struct FileTallies {
    uint64_t imported = 0, duplicates = 0, errors = 0, bytes = 0, videos = 0, raw = 0, photoshop = 0,
             other_pictures = 0;
};

inline constexpr std::size_t kMaxFileErrors = 500;
// {"path": …, "error": …} entries, at most 500; later ones are dropped.
void note_file_error(core::Json& errors, std::string_view source_path, std::string_view message);

// A RAW file read where it lies raises the RAW tally; a video nothing; otherwise "psd" or
// "psb" the Photoshop tally and anything else the other-pictures tally.
void count_imported_kind(FileTallies& tallies, const StagedFile& file);

class RecordedPlacement;

// A file the import just placed whose row could not be written never stays where no row names
// it: it goes back where it came from, and only then does the placement's record end. The way
// back is recorded like the way in when it ends under one of `roots` (given), so that a copy
// back from another drive cut short by a kill is the next launch's to tell as the import's own.
// The sentence names the row's failure, and where the file was left when it could not go back
// (the record then stays for the next launch).
std::string take_back_placed(catalog::Connection& conn, const file_guard::Roots* roots, RecordedPlacement& placement,
                             const std::filesystem::path& placed, const std::filesystem::path& came_from,
                             const std::string& hash, uint64_t size, std::string_view error);

// The file being imported.
struct ImportItem {
    std::filesystem::path staged_path;
    std::string source_path;
    std::string original_name;
    std::string hash;
    uint64_t size = 0;
    bool is_video = false;
};

// Moves the staged file into the duplicates archive as "<stem>_<first 8 of hash>.<ext>" (a
// free name) and records it; refuses the user's own file (read where it lies) with the rule
// K0 entry. Outcomes go to the tallies, the error list and the activity ledger. `roots` are
// the library's: a duplicate taken back after its row was refused returns under a recorded
// name when its staged place lies under them. The archive folder is held as the folder `s`
// means (library::hold_filing_folder): one of the user's own whose drive is away is not made
// again, and one that now leads into the library is refused; the file goes in through it.
void archive_exact_duplicate(catalog::Connection& conn, const file_guard::Roots& roots, const settings::Settings& s,
                             const std::filesystem::path& archive_folder, const ImportItem& item,
                             std::optional<int64_t> batch_id, int64_t matched_photo_id, FileTallies& tallies,
                             core::Json& errors);

// Fills the receiving photo's empty fields from the giving side (`values` as
// `meta_sql_params` builds them, under the giving side's name and path); the names of the
// fields filled, empty when nothing was filled or the merge failed.
std::vector<std::string> merge_metadata_into(catalog::Connection& conn, int64_t into_photo_id, std::string_view from_name,
                                             std::string_view from_path, metadata::CarriedMeta values);

// Counts a file's own import: imported (with the new id) or an error whose staged copy is
// removed (never the user's own file).
struct OwnImport {
    bool imported = false;
    std::optional<int64_t> photo_id;
};
OwnImport tally_own_import(const ImportItem& item, const StagedFile& file, bool bytes_count,
                           const Result<int64_t>& result, FileTallies& tallies, core::Json& errors);

}  // namespace importer
