// Planning a vault move: whether the vault can be moved to a drive's vault place (or the
// default one), where it will go, how much there is to copy, whether an earlier move of the
// same folder can be resumed, and whether the destination has room. The plan writes
// nothing; the only folders it may create are the default vault place and the data home's
// journals folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "vaults/records.h"

namespace vaults {

struct VaultMovePreview {
    std::string name;         // the checked name, also the destination folder's name
    std::string source;       // the vault folder as given
    std::string destination;  // the vault place joined with the name
    uint64_t files = 0;
    uint64_t bytes = 0;
    std::optional<uint64_t> free_bytes;
    bool resuming = false;
    uint64_t files_already_done = 0;
    // The move was switched to its destination already (the journal says so): starting it
    // again only removes the old copies. Not part of the page's answer.
    bool switched = false;
    bool operator==(const VaultMovePreview&) const = default;
};
void to_json(core::Json& j, const VaultMovePreview& p);

// The name of the first record whose comparable path is the folder's, else the folder's
// last component.
std::string vault_name_for_path(const std::vector<VaultRecord>& records, std::string_view folder);

// The plan of moving `source` (trimmed, a full path) named `name` to the vault place of
// `drive` (a registered mount point; none for the default place), or the first refusal.
Result<VaultMovePreview> plan_vault_move(const std::string& source, const std::string& name,
                                         const std::optional<std::string>& drive);

}  // namespace vaults
