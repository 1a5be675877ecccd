// The duplicates archive: the files the library refused as duplicates and kept aside instead
// of deleting them (one `duplicates` row each: an archived copy in the archive folder, or a
// linked RAW in the user's own folder that only its row stands for). The page lists and
// counts them, brings one back into the library ("Import anyway": an archived copy only once
// the guard proved it is the file its row records, its row gone in the transaction of the new
// photo's), sends one to the Trash
// with undo, dry-runs emptying the whole archive and starts that emptying as a mass deletion.
//
// Synchronous commands on the command thread; each opens its own catalog connection.
// Restoring and deleting one entry hold the work gate from start to end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "imaging/lookalike_index.h"
#include "settings/settings.h"
#include "library/file_guard.h"

namespace dup_archive {

inline constexpr const char kLinkedRawGone[] = "The file no longer exists at its recorded location.";
inline constexpr const char kArchivedFileGone[] = "archived file no longer exists on disk";
inline constexpr const char kNotInArchive[] = "That file is no longer in the duplicates archive.";

struct ArchiveEntry {
    int64_t id = 0;
    std::string original_name, source_path, archive_path;
    int64_t size = 0;
    std::string archived_at;
    std::optional<std::string> thumb;
    std::optional<std::string> matched_rel_path;
    bool raw_linked = false;
};
void to_json(core::Json& j, const ArchiveEntry& e);

struct ArchiveEmptyPreflight {
    uint64_t files = 0, bytes = 0, linked_originals = 0, last_copies_kept = 0;
    std::vector<std::string> last_copy_examples;  // the first 5
};
void to_json(core::Json& j, const ArchiveEmptyPreflight& p);

// The library root and its thumbnail folder, or "no library configured".
struct LibraryPaths {
    std::filesystem::path root;
    std::filesystem::path thumbs;
};
Result<LibraryPaths> library_paths(const settings::Settings& s);

// The work itself, on an open catalog; the commands wrap these with the gate.
// An entry's thumbnail is its matched photo's, as that photo's row records it, proven under `roots`.
Result<std::vector<ArchiveEntry>> list_entries(catalog::Connection& conn, const file_guard::Roots& roots,
                                               int64_t offset, int64_t limit);
Result<int64_t> restore_entry(catalog::Connection& conn, const std::filesystem::path& root,
                              const settings::Settings& s, lookalike_index::LockedIndex& index, int64_t id);
Status delete_entry(catalog::Connection& conn, const std::filesystem::path& root, const settings::Settings& s,
                    int64_t id);
Result<ArchiveEmptyPreflight> empty_preflight(catalog::Connection& conn, const std::filesystem::path& root);

Result<std::vector<ArchiveEntry>> archive_list(command::CallContext& ctx, int64_t offset, int64_t limit);
Result<int64_t> archive_count(command::CallContext& ctx);
Result<void> archive_restore(command::CallContext& ctx, int64_t id);
Result<void> archive_delete(command::CallContext& ctx, int64_t id);
Result<int64_t> archive_delete_all(command::CallContext& ctx);
Result<ArchiveEmptyPreflight> archive_empty_preflight(command::CallContext& ctx);

void register_commands(command::CommandTable& table);

}  // namespace dup_archive
