// The vault registry as the commands use it: reconciling it with the settings and a drive
// re-point left half done, the list the Vaults page shows, opening a vault's session, and
// the commands that create, open, archive, rename and forget vaults.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "settings/settings.h"
#include "vaults/places.h"
#include "vaults/records.h"

namespace vaults {

// The refusal of a vault id or path that the list does not hold.
inline constexpr const char* kNotInList = "That vault is not in the list.";

// ---- registry
struct Reconciled {
    // The registry stays locked while the caller holds this, so it can write it back.
    std::unique_lock<std::recursive_mutex> lock;
    std::filesystem::path data_home;
    Registry registry;
    // The vault registry was unreadable and has just been set aside: it reads as empty now,
    // which says nothing about which vaults exist.
    bool registry_set_aside = false;
    // A re-point cut short was left for a later call (see below): the drive list names a place
    // the registry does not follow yet.
    bool repoint_waiting = false;
};

// Loads the registry, finishes the last drive re-point when it was left half done, and
// makes the library of the live settings registered, active and current. Never fails;
// sentences about files set aside go to the page's notice banner. A re-point that moves the
// open library switches it, and so settles it at its new place, only under the work gate:
// taken here unless `gate_held` (the caller holds it); while other work holds it, the re-point
// is left for a later call.
Reconciled reconcile_registry(command::State& state, command::MigrationNotice* notice = nullptr,
                              command::Host* host = nullptr, bool gate_held = false);

// Makes the library folder of `s` registered, active and current; true when it changed.
bool register_current_library(Registry& r, const settings::Settings& s);

// The first record whose path has the given comparable form.
VaultRecord* find_record_by_path(std::vector<VaultRecord>& records, const std::string& normalized);

// (photo count, bytes) from a vault's catalog, opened read-only; none without a catalog.
std::optional<std::pair<int64_t, int64_t>> library_summary(const std::filesystem::path& folder);

// Stores fresh sizes of every reachable vault; true when a record changed.
bool refresh_vault_stats(std::vector<VaultRecord>& records);

// ---- listing
struct RepointCandidate {
    enum class Kind { None, Candidate, Ambiguous, Blocked } kind = Kind::None;
    std::string drive;
    std::string label;
    std::string serial;
    bool label_differs = false;
};
struct ConnectedVolume {
    std::string drive;   // mount point
    std::string label;
    std::string serial;  // UUID
};
RepointCandidate repoint_candidate(const RegisteredRoot& root, const std::vector<ConnectedVolume>& drives,
                                   const std::vector<RegisteredRoot>& roots);

struct VaultListEntry {
    std::string path;
    std::string name;
    std::string created_at;
    std::optional<std::string> last_opened_at;
    std::string state;
    bool is_current = false;
    bool reachable = false;
    bool has_catalog = false;
    int64_t photo_count = 0;
    int64_t bytes = 0;
    bool stats_stale = true;
    std::optional<std::string> stats_at;
    bool outside_root = false;
    std::string drive;
    std::string drive_label;
    bool not_connected = false;
    std::optional<ConnectedVolume> repoint_candidate;
    bool repoint_label_differs = false;
    std::optional<std::string> repoint_blocked;
};
void to_json(core::Json& j, const VaultListEntry& e);

std::vector<VaultListEntry> build_vault_list(const Registry& r, const std::vector<RegisteredRoot>& roots);
void sort_vault_list(std::vector<VaultListEntry>& rows);

// Switches the live settings to `path` and the registry (changed in place) with it.
Result<settings::Settings> open_vault_session(command::CallContext& ctx, Registry& r, const std::string& path);

// ---- folder settings after the library's folder moved
// What happens to the library folder when the folder settings follow a moved folder: it
// becomes the new folder (the open vault itself moved), or it follows only when it lay
// inside the old folder, like every other folder setting (another vault moved).
enum class LibraryFolder { Becomes, Follows };

// Rewrites settings.json so that every folder setting inside `old_folder` follows it to the
// same place inside `new_folder`. A settings.json that exists but cannot be read is never
// replaced by defaults: the rewrite refuses.
Status rewrite_folder_settings(const std::filesystem::path& settings_file, const std::string& old_folder,
                               const std::string& new_folder, LibraryFolder library = LibraryFolder::Becomes);

// `field`, when it names `old_folder` or a place inside it, turned into the same place
// inside `new_folder`; blank and unrelated values are kept.
void follow_moved_folder(std::optional<std::string>& field, const std::string& old_folder,
                         const std::string& new_folder);
// The folder settings a vault's record brings back when it is opened, each following the
// vault's folder from `old_folder` to `new_folder` when it lay inside it (the others stay).
void follow_moved_folders(VaultFolders& folders, const std::string& old_folder, const std::string& new_folder);
// Reads settings.json again into the live state and refreshes what follows the library; a
// library it now names is settled before it is in force (its sentences join `notice`).
void reload_settings_state(command::State& state, command::Host* host, command::MigrationNotice* notice = nullptr);

// Whether the current library may receive new photographs: nothing when it may, else the
// sentence saying why not (outside the places vaults live, or on a drive not connected).
std::optional<std::string> vault_root_rule(command::CallContext& ctx);

// ---- commands
Result<core::Json> vault_list(command::CallContext& ctx);
Result<core::Json> vault_advice(command::CallContext& ctx);
Result<core::Json> vault_suggested_name(command::CallContext& ctx);
Result<core::Json> vault_create(command::CallContext& ctx, std::string name, std::optional<std::string> drive);
Result<core::Json> vault_open(command::CallContext& ctx, std::string path);
Result<core::Json> vault_archive(command::CallContext& ctx, std::string path);
Result<core::Json> vault_unarchive(command::CallContext& ctx, std::string path);
Result<core::Json> vault_rename(command::CallContext& ctx, std::string path, std::string name);
Result<core::Json> vault_forget(command::CallContext& ctx, std::string path);
Result<core::Json> vault_root_status(command::CallContext& ctx);
Result<core::Json> drive_facts(command::CallContext& ctx, std::string path);
Result<core::Json> vault_drive_options(command::CallContext& ctx);

void register_commands(command::CommandTable& table);

}  // namespace vaults
