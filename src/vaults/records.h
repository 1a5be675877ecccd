// The vault files of the data home: the registry of vaults (vaults.json), the drives the user
// added for vaults (vault-roots.json) and the journal of drive re-points
// (drive-repoints.jsonl). Readers are lenient about layout (unknown keys skipped, records
// also accepted as arrays of their fields in order) and strict about a key given twice.
// Writers replace a file whole through a synced temporary file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "settings/settings.h"

namespace vaults {

// The folder settings a vault brings with it when it is opened.
struct VaultFolders {
    std::optional<std::string> staging_dir;
    std::optional<std::string> archive_dir;
    std::optional<std::string> raw_vault_dir;
    bool raw_vault_enabled = false;
    std::optional<std::string> memes_dir;
    std::optional<std::string> memes_archive_dir;
    std::optional<std::string> screenshots_dir;
    std::optional<std::string> unsure_dir;
    std::optional<std::string> video_folder_dir;
    std::optional<std::string> originals_vault_dir;
    std::optional<std::string> library_layout;

    static VaultFolders from_settings(const settings::Settings& s);
    // Puts these folders into `s` (absent ones cleared).
    void apply_to(settings::Settings& s) const;
    bool operator==(const VaultFolders&) const = default;
};

// What a vault's folder is, as recorded when the vault was last known to stand there: the
// folder's device and inode, the UUID of the file system holding it (empty when unknown) and
// the id the vault's catalog keeps for good. A folder at the vault's path is the vault only
// when all of them agree (vaults/identity.h).
struct VaultIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    std::string volume_uuid;
    std::string vault_id;
    bool operator==(const VaultIdentity&) const = default;
};

struct VaultRecord {
    std::string path;
    std::string name;
    std::string created_at;
    std::optional<std::string> last_opened_at;
    std::string state;
    int64_t photo_count = 0;
    int64_t bytes = 0;
    std::optional<std::string> stats_at;
    VaultFolders folders;
    // None for a record written before identities were kept.
    std::optional<VaultIdentity> identity;
    bool operator==(const VaultRecord&) const = default;
};

struct Registry {
    uint32_t version = 1;
    std::optional<std::string> current;
    std::vector<VaultRecord> vaults;
};

// One drive the user added for vaults. On Linux `drive` is the mount point of the file
// system and `volume_serial` its UUID.
struct RegisteredRoot {
    std::string drive;
    std::string label;
    std::string volume_serial;
    bool removable = false;
    std::string added_at;
    bool operator==(const RegisteredRoot&) const = default;
};

struct DriveRepointEntry {
    std::string when;
    std::string from;
    std::string to;
    std::string serial;
    std::vector<std::string> vaults;
};

inline constexpr const char* kRegistryFile = "vaults.json";
inline constexpr const char* kRootsFile = "vault-roots.json";
inline constexpr const char* kRepointsFile = "drive-repoints.jsonl";

// ---- text forms
Result<Registry> parse_registry(std::string_view text);
std::string serialize_registry(const Registry& r);
Result<std::vector<RegisteredRoot>> parse_roots(std::string_view text);
std::string serialize_roots(const std::vector<RegisteredRoot>& roots);
Result<DriveRepointEntry> parse_repoint_line(std::string_view line);

void to_json(core::Json& j, const VaultFolders& f);
void to_json(core::Json& j, const VaultIdentity& i);
void to_json(core::Json& j, const VaultRecord& r);
void to_json(core::Json& j, const RegisteredRoot& r);

// ---- the registry file
struct RegistryLoad {
    Registry registry;
    // Set when an unreadable vaults.json was moved aside: the sentence that says so.
    std::optional<std::string> set_aside;
};
// Never fails. A missing file gives the empty registry; one that does not parse is renamed
// to vaults.json.corrupt-<%Y%m%d-%H%M%S> and the empty registry is used. States other than
// "archived" load as "active", blank names become the folder's name, blank paths are dropped.
RegistryLoad load_registry(const std::filesystem::path& data_home);
Status save_registry(const std::filesystem::path& data_home, const Registry& r);

// Held by whoever reads the registry to write it back, from the read to the write: a command
// and a vault move switching over then never write over each other's change. The same thread
// may take it again.
std::unique_lock<std::recursive_mutex> lock_registry();

// ---- the drive list
struct RootsLoad {
    std::vector<RegisteredRoot> roots;
    // Set when an unreadable vault-roots.json was moved aside. Its drives are then unknown,
    // not absent: callers must not prune or rebuild the list from it.
    std::optional<std::string> set_aside;
};
// A missing file is an empty list; a file that cannot be read as the drive list is renamed
// to vault-roots.json.corrupt-<time> (never read as empty and then overwritten).
RootsLoad load_vault_roots(const std::filesystem::path& data_home);
Status save_vault_roots(const std::filesystem::path& data_home, const std::vector<RegisteredRoot>& roots);

// ---- the re-point journal: entries in file order, unreadable lines skipped.
std::vector<DriveRepointEntry> load_drive_repoints(const std::filesystem::path& data_home);

// Local time "%Y-%m-%d %H:%M:%S" and the day "%d%b%Y" upper-cased (07MAR2025).
std::string now_text();
std::string today_tag();

// The last component of a path, or the whole text when there is none or it is blank.
std::string file_name_or_path(std::string_view path);

}  // namespace vaults
