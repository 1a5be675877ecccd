// The folders the other vaults keep: each vault's RAW files, videos, protected copy,
// duplicates archive, staging and sorting folders may be set anywhere, so a vault's folder may
// hold another vault's folder. Deleting, moving or moving aside such a vault would take that
// vault's files with it, leaving its rows naming files that are gone: it is refused.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "vaults/identity.h"
#include "vaults/records.h"

namespace vaults {

// One folder another vault keeps.
struct OtherVaultFolder {
    std::string vault_name;
    std::string label;  // "the RAW vault", "the duplicates archive" …
    std::filesystem::path path;
};

// The set folders of every vault of `records` whose folder is not `self`: the folders its
// record remembers, or for the vault open now (the library folder of `live`) the live
// settings', which are its own until it is left.
std::vector<OtherVaultFolder> other_vaults_folders(const std::vector<VaultRecord>& records,
                                                   const settings::Settings& live, const std::filesystem::path& self);

// The sentence refusing `act` for the vault `name` at `folder` when it holds a folder of another
// vault (is it, or lies above it), judged by what the folders are; none when it holds none.
std::optional<std::string> other_vault_folder_refusal(const std::filesystem::path& folder, const std::string& name,
                                                      const std::vector<VaultRecord>& records,
                                                      const settings::Settings& live, VaultAct act);

}  // namespace vaults
