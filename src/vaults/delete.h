// Deleting a whole vault: its folder goes to the desktop Trash as one item (a rename on its
// own file system, so every byte can be taken back from the Trash) and its record leaves the
// registry. Before anything moves, a read-only preview lists every reason the deletion would
// be refused: the vault must be archived and not open, must not be the top of a file system,
// reachable, clear of the system folders and of Orrerium's data folder, hold no other vault,
// no linked RAW original (a file the user owns that the catalog only points to), no symbolic
// link or mount point (which would reach outside the folder), and be measurable (at most 64
// folder levels). A catalog that is there but cannot be read blocks the deletion too: what
// cannot be checked is not deleted on trust.
//
// Every command that deletes goes through the cooling-off wait of 24 hours and the Trash fit
// test first (`delete_after_cooling_off`), then `delete_vault_guarded`, which holds the work
// gate from its first step to its last and asks for the vault's name typed exactly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "library/held_folder.h"
#include "platform/trash.h"
#include "settings/settings.h"
#include "trashroom/trash_fit.h"
#include "vaults/records.h"

namespace vaults {

// A folder of the vault's that lies outside its folder and stays where it is.
struct LeftBehind {
    std::string label;
    std::string path;
    bool operator==(const LeftBehind&) const = default;
};

struct VaultDeletePreview {
    std::string path;
    std::string name;
    std::string confirm_phrase;
    uint64_t file_count = 0;
    uint64_t dir_count = 0;
    uint64_t bytes = 0;
    uint64_t photo_count = 0;
    uint64_t linked_originals_untouched = 0;
    std::vector<LeftBehind> left_behind;
    std::vector<std::string> blockers;
};
void to_json(core::Json& j, const VaultDeletePreview& p);

struct VaultDeleteReport {
    uint64_t files_recycled = 0;
    uint64_t dirs_recycled = 0;
    uint64_t bytes_recycled = 0;
    uint64_t linked_originals_untouched = 0;
    std::vector<LeftBehind> left_behind;
    std::vector<std::string> errors;
};
void to_json(core::Json& j, const VaultDeleteReport& r);

// What sending folders to the Trash did. Error texts are kept while fewer than 50 are held;
// every problem is counted.
struct RemovalTally {
    std::vector<std::string> errors;
    uint64_t recycled_items = 0;
    uint64_t recycled_bytes = 0;
    uint64_t problems = 0;
};
inline constexpr std::size_t kMaxTallyErrors = 50;

// The folder levels the preview walks below the vault's folder.
inline constexpr int kMaxDeleteDepth = 64;

// The mount points strictly inside `canonical` (a canonical folder), as the mount table
// lists them; none when the table cannot be read.
std::optional<std::vector<std::string>> mounts_inside(const std::string& canonical);

// The linked RAW originals a vault's catalog records: how many, those whose recorded path
// lies inside `folder` by what the folders are (as recorded, in catalog order),
// and the detail when the catalog is there but could not be read. The catalog is opened
// read-only (never created, never migrated); no catalog file means nothing linked.
struct LinkedRaw {
    uint64_t count = 0;
    std::vector<std::string> inside;
    std::optional<std::string> unreadable;
};
LinkedRaw linked_raw_check(const std::filesystem::path& folder);

// The preview of deleting `record`'s folder; `current` is the registry's open vault and
// `live` the live settings (the open vault's folders). Reads only: takes no lock and no gate,
// creates nothing. A folder at the path that is not the vault the record means (its identity,
// vaults/identity.h) and a vault folder holding a folder of another vault are blockers too.
VaultDeletePreview delete_preview(const VaultRecord& record, const std::vector<VaultRecord>& all,
                                  const std::optional<std::string>& current, const std::filesystem::path& data_home,
                                  const settings::Settings& live = settings::Settings{});

// The symbolic links and mount points inside `folder` (never followed nor entered), in the
// order the walk meets them, each with whether it is a mount point: what reaches outside it.
std::vector<std::pair<std::filesystem::path, bool>> links_and_mounts_inside(const std::filesystem::path& folder);

// Sends `folder` to the Trash as one item, unless it is (or holds, or lies in) the protected
// copy or is the top of a file system; the outcome goes into `tally`. It goes only while the
// folder `looked` holds (opened when the caller proved or looked at it, and held since, so no
// other folder can take its inode number) stands at the path: another one put there since, a
// link, or no folder held at all is refused and it stays.
void recycle_vault_folder(const std::filesystem::path& folder, RemovalTally& tally, const library::HeldFolder& looked);

// The same for a folder that may be the user's own (a staging folder or duplicates archive
// they chose): sent only when nothing is in it but folders (no file, no link, no other file
// system), so that no file of theirs goes with it. True when it went or was not there; false,
// with nothing touched, when something else is in it.
bool recycle_folder_holding_nothing(const std::filesystem::path& folder, RemovalTally& tally);

// The bytes of every file below `folder`; links are neither followed nor counted, entries
// that cannot be read are skipped.
uint64_t folder_bytes(const std::filesystem::path& folder);

// The deletion itself, with the work gate held throughout: finds the vault, refuses with the
// preview's first blocker or a confirmation that is not the vault's name exactly (white
// space around it aside), recycles the folder and removes the record. A folder still on disk
// afterwards is reported in `errors` with zero counts and the vault stays listed.
Result<VaultDeleteReport> delete_vault_guarded(command::CallContext& ctx, const std::string& path,
                                               const std::string& confirm);

// The only way a command deletes a vault: archived, not open, fits the Trash of its volume,
// and asked for at least 24 hours before `now` (Unix seconds); then `delete_vault_guarded`.
// A deletion without errors ends the vault's cooling-off record.
Result<VaultDeleteReport> delete_after_cooling_off(command::CallContext& ctx, const std::string& path,
                                                   const std::string& confirm, int64_t now, const std::string& today,
                                                   const trashroom::BinProbe& probe);

Result<core::Json> vault_delete_preview(command::CallContext& ctx, std::string path);
Result<core::Json> vault_delete(command::CallContext& ctx, std::string path, std::string confirm);
Result<core::Json> vault_delete_guarded(command::CallContext& ctx, std::string path, std::string confirm);

// The page's two steps before a vault's folder is deleted: see the plan (how long the
// cooling-off wait still runs, whether the folder fits the Trash, where it could be moved
// aside to), and ask for the deletion, which starts the wait.
Result<core::Json> vault_delete_plan(command::CallContext& ctx, std::string path);
Result<core::Json> vault_delete_request(command::CallContext& ctx, std::string path);

void register_delete_commands(command::CommandTable& table);

// The send to the Trash and the save of the vault list are one act, recorded in the data home's
// store of intents before the send (move_intent::open_home_store). At launch, before the
// registry is read, a deletion a kill cut short is settled by what stands at the vault's place:
// the very folder still there (by its identity) was never sent and stays listed; gone from a
// place that can be looked at, its record leaves the list (and its cooling-off record with it);
// a place that cannot be reached (a drive away) leaves the act recorded for a later launch.
// Registers that settler; called once at start-up registration.
void register_delete_settler();

// The point a kill test stops a deletion at: the folder sent to the Trash, the vault list not
// yet saved. Process-wide, on the deleting thread; none is set in the program.
void observe_vault_sent(std::function<void()> observer);

}  // namespace vaults
