/*
 * Gathers the folders that other vaults keep and refuses an act on a vault's folder that would
 * carry one of them along. other_vault_folder_refusal gets the list from other_vaults_folders,
 * then stops at the first entry lying in the folder it was asked about. Folders are compared as
 * places rather than as text, so two spellings of one folder count as one. Both functions work on
 * the records and settings passed in and change neither.
 */
#include "vaults/other_vaults.h"

#include <fmt/format.h>

#include "core/text.h"
#include "core/utf8.h"
#include "platform/place.h"
#include "settings/folder_checks.h"
#include "settings/folders.h"

namespace vaults {

namespace fs = std::filesystem;

std::vector<OtherVaultFolder> other_vaults_folders(const std::vector<VaultRecord>& records,
                                                   const settings::Settings& live, const fs::path& self) {
    std::vector<OtherVaultFolder> out;
    const platform::Place here = platform::Place::of(self);
    const platform::Place open = settings::is_blank(live.library_root)
                                     ? platform::Place()
                                     : platform::Place::of(fs::path(std::string(core::trim_white_space(*live.library_root))));
    for (const auto& record : records) {
        const platform::Place there = platform::Place::of(fs::path(record.path));
        if (there.empty() || there.same_as(here)) continue;
        // Each record gets fresh settings holding just its own root and folders. Reusing one
        // object, or starting from `live`, would let a folder set for one vault show up under
        // another vault's name.
        settings::Settings folders;
        folders.library_root = record.path;
        if (!open.empty() && there.same_as(open)) VaultFolders::from_settings(live).apply_to(folders);
        else record.folders.apply_to(folders);
        for (auto& named : settings::set_folder_settings(folders)) {
            if (named.library) continue;  // a vault inside this one is refused on its own
            out.push_back({record.name, std::move(named.label), std::move(named.path)});
        }
    }
    return out;
}

std::optional<std::string> other_vault_folder_refusal(const fs::path& folder, const std::string& name,
                                                      const std::vector<VaultRecord>& records,
                                                      const settings::Settings& live, VaultAct act) {
    const platform::Place here = platform::Place::of(folder);
    if (here.empty()) return std::nullopt;
    const char* what = act == VaultAct::Delete ? "deleted" : act == VaultAct::MoveAside ? "moved aside" : "moved";
    for (const auto& other : other_vaults_folders(records, live, folder)) {
        // The direction matters: for a vault at /d/A, another vault's folder at /d/A/raw refuses
        // the act, while one at /d, above it, does not, since that folder stays where it is.
        if (!platform::Place::of(other.path).within(here)) continue;
        return fmt::format(
            "{} holds {} of the vault \u201c{}\u201d ({}). That vault's files are not part of \u201c{}\u201d, and they "
            "would go with it, so \u201c{}\u201d is not {}. Choose another folder for {} in that vault's settings "
            "first. Nothing has been touched.",
            core::path_text(folder), other.label, other.vault_name, core::path_text(other.path), name, name, what,
            other.label);
    }
    return std::nullopt;
}

}  // namespace vaults
