// What stands before a vault's folder is deleted: the cooling-off record
// `vaultdelete-cooling.json` in the data home (for each vault, by the comparable form of its
// path, the Unix time of the first delete request; a repeated request never moves that time
// forward), the look-up of a registered vault by the path the page sends, and the dated
// name the folder can be moved aside to instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/result.h"

namespace vaults {

inline constexpr const char* kCoolingFile = "vaultdelete-cooling.json";

// The wait of a vault deletion: 24 hours from the first request.
inline constexpr int64_t kCoolingSeconds = 86'400;

struct CoolingRecord {
    int64_t started_at = 0;  // Unix seconds of the first delete request
    // The id the catalog of the vault asked for keeps for good (empty for a vault the registry
    // knows no identity of, and in a record an older version wrote). The key is only a path: a
    // vault made later at that path is another vault, and its wait has not begun.
    std::string vault_id;
    bool operator==(const CoolingRecord&) const = default;
};

// The file's content: vault key -> record, in ascending key order.
struct CoolingFile {
    std::map<std::string, CoolingRecord> vaults;
    bool operator==(const CoolingFile&) const = default;
};

// The folder that holds the record: the data home. Without a data home there is no place
// for it, and the record is never written into whatever the current folder happens to be.
Result<std::filesystem::path> cooling_dir();

// A missing file is no records. A file that cannot be read as the record is an error, so
// that the waits it holds are never replaced by an empty file.
Result<CoolingFile> load_delete_cooling(const std::filesystem::path& dir);
// Creates the folder when needed and replaces the file whole.
Status save_delete_cooling(const std::filesystem::path& dir, const CoolingFile& file);

// Adds the vault's record with `now` unless it has one for the vault `vault_id`; the record's
// time either way. A record at that key for another vault is replaced.
Result<int64_t> note_delete_request(const std::filesystem::path& dir, const std::string& vault_key, int64_t now,
                                    const std::string& vault_id = {});

// Drops the vault's record; nothing to do when there is none.
Status clear_delete_cooling(const std::filesystem::path& dir, const std::string& vault_key);

// The key of a vault in the record and in the registry: the path as the page sent it,
// trimmed, in its comparable form.
std::string vault_key(const std::string& path);

// A registered vault found by the path the page sent.
struct FoundVault {
    std::string path;  // the folder as the registry has it
    std::string name;
    std::string key;
    bool archived = false;
    bool is_current = false;  // the vault open right now
    std::string vault_id;     // its catalog's id as the registry records it, empty when unknown
};
// "That vault is not in the list." when no registered vault has that path.
Result<FoundVault> find_vault(const std::filesystem::path& data_home, const std::string& path);

// "<name> (pending delete <day>)" beside `folder`, then " (2)", " (3)" … : the first name
// that does not exist yet. None for the root folder, which has no parent to rename into.
std::optional<std::filesystem::path> rename_aside_target(const std::filesystem::path& folder, const std::string& day);

}  // namespace vaults
