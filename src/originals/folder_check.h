// Choosing the folder of the protected copy: what would go wrong with a folder the user is
// about to choose (one problem code at most, note codes, the facts of its drive), and which
// second drive and folder the program suggests for a new vault's copy.
//
// The check writes nothing but its write test (a folder made and removed at once), and makes
// that test only once every problem that needs no writing has been ruled out, so a system
// folder or the library is never written to. Both run on any thread and never fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "vaults/places.h"

namespace originals {

struct FolderCheck {
    std::string composed;
    // "blank", "not_full_path", "system_folder", "inside_library", "contains_library",
    // "inside_vault", "unreachable", "not_writable", "no_room"
    std::optional<std::string> problem;
    std::optional<std::string> problem_detail;
    // "same_drive", "not_ntfs" (a file system Orrerium keeps no vault on), "already_holds"
    std::vector<std::string> notes;
    std::string drive;
    std::string filesystem;
    std::optional<uint64_t> free_bytes;
    std::optional<uint64_t> total_bytes;
    uint64_t floor_bytes = 0;
};
void to_json(core::Json& j, const FolderCheck& c);

// `library_dir` is the library folder the page shows (absent: no library tests).
FolderCheck check_folder_choice(std::string_view path, const std::optional<std::string>& library_dir,
                                const std::filesystem::path& data_home);

struct DefaultChoice {
    std::string folder;
    std::string drive;
    std::string display;
    std::optional<uint64_t> free_bytes;
    std::optional<uint64_t> total_bytes;
    std::string filesystem;
    std::optional<std::string> reason;  // "no_second_drive"
};
void to_json(core::Json& j, const DefaultChoice& c);

// The vault name made into one folder name: the characters \ / : * ? " < > | become "_",
// trailing full stops go.
std::string copy_folder_name(std::string_view vault_name);

// Picks from `options` the fixed drive with the most room (the later one on a tie) that is
// connected, keeps vaults, is not below its floor, is neither `system_drive` nor the vault's
// drive (`vault_drive`, else the default home's), and where `can_write` says the proposed
// folder could be made (asked of the drives in that order; none asks nothing).
DefaultChoice choose_default(const std::vector<vaults::DriveOption>& options, std::string_view system_drive,
                             const std::optional<std::string>& vault_drive, std::string_view vault_name,
                             const std::function<bool(const std::filesystem::path& folder)>& can_write = nullptr);

// The same over the drives connected now; the system drive is the file system holding "/",
// and a drive can be written when a folder can be made in the nearest existing folder of the
// one proposed (a drive mounted read-only cannot).
DefaultChoice propose_default_choice(const std::optional<std::string>& vault_drive, std::string_view vault_name);

}  // namespace originals
