// What lies on disk against what the catalog knows, in three directions: catalogued files
// that are gone (every artifact and every file of the protected copy), files in the
// content-hash caches (thumbs, derived/daily, derived/hq) and among the Quick-View Copies
// (derived/full) that nothing accounts for (orphans: a photo's copy is accounted for only by
// the row that records it, a held file's or an archived duplicate's by its content's name),
// and photo and video files in the dated folders and the review folder that no row knows
// (untracked); and the side files of photos that are gone, on disk and in the catalog. Only
// names and existence are looked at; no file is read.
//
// Paths are compared in the form the walk makes them (relative to the library folder when
// inside it, else whole) with ASCII letters lower-cased, so a catalogued path stored in any
// of its forms meets the file it names. Each catalog table is read once, before the walk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"

namespace library {

inline constexpr uint64_t kNoScanLimit = std::numeric_limits<uint64_t>::max();

struct MissingFile {
    int64_t photo_id = 0;
    std::string tier;      // the artifact tier, or "original_vault" for a protected-copy file
    std::string rel_path;  // as stored
    bool operator==(const MissingFile&) const = default;
};
void to_json(core::Json& j, const MissingFile& m);

struct OrphanScan {
    std::vector<MissingFile> missing;  // artifacts first, then protected-copy files
    bool missing_truncated = false;
    std::vector<std::string> orphans;
    bool orphans_truncated = false;
    uint64_t orphans_found = 0;  // listed or not
    // Of those, the ones in the RAW files' or videos' folder's caches: the leftover clean-up
    // sends only the library folder's own, so a page must not promise these to the Trash.
    uint64_t orphans_beside_library = 0;
    std::vector<std::string> untracked_photos;
    bool untracked_truncated = false;
    // Side files (XMP sidecars, export JSON) in the photo folders that no row names and that
    // belong to no photo there (none whose name they begin with): what a removal left behind.
    std::vector<std::string> stray_side_files;
    bool stray_side_files_truncated = false;
    // The side-file rows (photo_companions) whose photo is gone, by the path they name.
    std::vector<std::string> stray_side_file_rows;
    bool stray_side_file_rows_truncated = false;
};
// The record with its keys in field order (what `verify_library` answers).
void to_json(core::Json& j, const OrphanScan& s);

// Each list holds at most `limit` entries (missing artifacts and protected-copy files share
// one). The two extra roots are searched like the library folder; what is found under them
// is still named against the library folder. Fails only on the catalog; a folder that is
// missing or cannot be listed contributes nothing.
Result<OrphanScan> scan_orphans(const std::filesystem::path& library_root,
                                const std::optional<std::filesystem::path>& raw_vault,
                                const std::optional<std::filesystem::path>& video_folder, uint64_t limit);
// As above, and the photo and video files of the duplicates archive (`duplicates_archive`, the
// folder the settings name) that no row names are among the untracked ones too: an archived
// copy is named by its duplicates row, a photo moved aside into the archive by its own. An
// archive that is the library folder or holds it is not walked again.
Result<OrphanScan> scan_orphans(const std::filesystem::path& library_root,
                                const std::optional<std::filesystem::path>& raw_vault,
                                const std::optional<std::filesystem::path>& video_folder, uint64_t limit,
                                const std::optional<std::filesystem::path>& duplicates_archive);

// thumbs, derived/daily, derived/hq and derived/full inside the root's .orrerium folder, in
// that order.
std::vector<std::filesystem::path> orphan_dirs(const std::filesystem::path& root);

// Thumbnails and derived copies are written under a temporary name that carries the writing
// process's id (`<name>.<pid>.<n>.tmp`, `<name>.qz_<pid>_<n>.tmp`) and then renamed into
// place; a kill in between leaves the temporary in the cache. Removes, from the root's cache
// folders, the ordinary files of exactly those names whose process no longer runs
// (temporaries::left_by_gone_writer: a living one may still be writing, another window or this
// very process), and the temporary of a catalog backup an older version left when a kill cut it
// short (its writer named in it, nothing recorded), from the backups folder
// (catalog/backup.h), and answers their names relative to the root. Links are neither followed
// nor removed.
std::vector<std::string> remove_cache_leftovers(const std::filesystem::path& root);
// The root's year folders, then the year folders of the originals, thumbnails and Quick-View
// Copies folders of each other top-level folder (hidden ones left out). Links are not entered.
std::vector<std::filesystem::path> untracked_dirs(const std::filesystem::path& root);
// Immediate real subfolders named by exactly four ASCII digits, in listing order.
std::vector<std::filesystem::path> year_dirs(const std::filesystem::path& folder);

using KnownPaths = std::unordered_set<std::string>;
// Hands every file below `folder` that `known` does not hold to `sink`, as the walk names
// it; with `media_only` only photos and videos. Links are neither followed nor reported.
void walk_unknown_files(const std::filesystem::path& folder, const std::filesystem::path& library_root,
                        const KnownPaths& known, bool media_only, const std::function<void(std::string)>& sink);

// Every value of a one-column query, NULLs left out; a row that cannot be read fails with
// "Orrerium could not read <label>: <error>".
Result<std::vector<std::string>> read_text_column(catalog::Statement& statement, std::string_view label);

}  // namespace library
