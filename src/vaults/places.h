// Where vaults may live and which folders may become one: the default place
// (<Pictures>/Orrerium), the "Orrerium" folder at the top of each drive the user added (a
// drive is a mounted file system, named by its mount point), the folder and name checks,
// and the facts of the drive holding a path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/volumes.h"
#include "settings/settings.h"
#include "vaults/records.h"

namespace vaults {

// The data home of this process (settings, registry, journals).
std::filesystem::path data_home();

// <Pictures>/Orrerium, created with its parents when missing; or the sentence of the step
// that failed.
Result<std::filesystem::path> default_vault_parent();

// The mount point of the file system that holds the default place; empty when unknown.
std::string default_vault_drive();

// Two drive texts name the same drive when their keys are equal: the trimmed mount point
// without trailing "/" (the root file system's key is "/"). Not an absolute path: empty.
std::string drive_key(std::string_view drive);

// The vault folder of an added drive: <mount point>/Orrerium.
std::string drive_vault_folder(std::string_view drive);

// True when `path` is `root` or lies below it, judged by what the folders are
// (library/folder_identity.h): a second name for `root` holds the same paths.
bool path_is_within(std::string_view root, std::string_view path);

// Allowed places in order: the default place, then each added drive's vault folder.
std::vector<std::string> allowed_roots(const std::vector<RegisteredRoot>& roots);
bool is_under_allowed_root(std::string_view path, const std::vector<RegisteredRoot>& roots);

// The first added drive whose vault folder holds `path`.
std::optional<RegisteredRoot> root_entry_for_path(std::string_view path, const std::vector<RegisteredRoot>& roots);

// "/media/me/Backup — Backup", or the mount point alone when the label is blank.
std::string root_display_name(const RegisteredRoot& root);

std::string vault_location_sentence();
inline constexpr const char* kOutsideRootSentence =
    "This vault is not in Pictures/Orrerium, and not on a drive you have added. Orrerium will not file new "
    "photographs into it. Move it under Pictures/Orrerium from Settings, or open a different vault.";

// The drive-not-connected sentence for a library on an added drive whose folder is missing.
std::optional<std::string> missing_drive_sentence(const settings::Settings& s,
                                                  const std::vector<RegisteredRoot>& roots);

// The canonical display form of a folder (links resolved) when it exists, else as given.
std::string canonical_path_text(std::string_view path);

// ---- checks
// The name of a new vault becomes its folder's name: the trimmed name, or the refusal.
inline constexpr std::size_t kMaxVaultNameChars = 100;
// What one folder name holds on the file systems a vault may live on.
inline constexpr std::size_t kMaxVaultNameBytes = 255;
Result<std::string> check_vault_name(std::string_view name);
// A later name is a display label only (the folder keeps its name): any character a folder
// name could not hold is fine, but not a control character nor one that changes the
// direction of the text around it.
inline constexpr std::size_t kMaxVaultDisplayNameChars = 80;
Result<std::string> check_vault_display_name(std::string_view name);

// The folder in display form, or the first refusal.
Result<std::string> check_vault_folder(std::string_view candidate, const settings::Settings& s,
                                       const std::vector<VaultRecord>& records,
                                       const std::filesystem::path& data_home,
                                       const std::optional<std::string>& excluded, bool emptiness_test);

// Where new vaults on `drive` go: the default place for no drive or the drive that holds it,
// else <mount point>/Orrerium.
Result<std::filesystem::path> vault_parent_on_drive(const std::optional<std::string>& drive);

// ---- drive facts
struct FloorRule {
    uint32_t gb = 10;
    uint8_t pct = 5;
    bool enforced = true;
    static FloorRule from(const settings::Governor& g);
};

struct DriveFacts {
    std::string drive;       // the mount point holding the path
    std::string filesystem;  // "ext4", "vfat", … ; "Unknown" when it cannot be read
    uint64_t free_bytes = 0;
    uint64_t total_bytes = 0;
    bool is_ntfs = false;    // a file system vaults may be kept on (the journaling local ones)
    bool below_floor = false;
    uint64_t floor_bytes = 0;
    uint32_t floor_gb = 0;   // the floor the imports enforce, from the governor settings
    uint8_t floor_pct = 0;
    bool floor_enforced = false;
};
void to_json(core::Json& j, const DriveFacts& f);

// The floor the import free-space check applies to a drive of `total` bytes (0 when off).
uint64_t floor_bytes_for(const FloorRule& rule, uint64_t total);
DriveFacts facts_from(std::string drive, std::string filesystem, uint64_t free, uint64_t total, const FloorRule& rule);

// Facts of the file system holding `path` (the path exactly as passed).
Result<DriveFacts> drive_space(std::string_view path, const FloorRule& rule);

// One drive offered for a vault.
struct DriveOption {
    std::string drive;
    std::string label;
    std::string display;
    std::string kind;       // "fixed", "removable" or "other"
    std::string kind_word;  // "Fixed", "Removable" or "Other"
    std::string volume_serial;
    std::string filesystem;
    bool is_ntfs = false;
    std::optional<uint64_t> free_bytes;
    std::optional<uint64_t> total_bytes;
    std::string root;
    bool is_default_home = false;
    bool registered = false;
    bool connected = false;
    bool usable = false;
    std::optional<std::string> reason;
    std::optional<DriveFacts> facts;
};
void to_json(core::Json& j, const DriveOption& o);

std::vector<DriveOption> drive_options(const std::vector<RegisteredRoot>& roots, const FloorRule& rule);

// Records `drive` in vault-roots.json when it is not the default place's drive; the
// mount point registered, none when nothing needed registering, or the refusal.
Result<std::optional<std::string>> register_vault_drive(const std::optional<std::string>& drive,
                                                        const std::filesystem::path& data_home,
                                                        const FloorRule& rule);

}  // namespace vaults
