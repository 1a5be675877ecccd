#include "vaults/move_plan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/filekinds.h"
#include "core/paths.h"
#include "platform/mounts.h"
#include "settings/folder_checks.h"
#include "settings/folders.h"
#include "vaults/move_checks.h"
#include "vaults/move_journal.h"
#include "vaults/places.h"

namespace vaults {

namespace fs = std::filesystem;

namespace {

bool is_readable_folder(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    ::closedir(dir);
    return true;
}

uint64_t size_or_zero(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The free space of the file system that will hold `folder`: asked of the nearest folder
// that exists, since a drive's vault place is only made by the move itself.
std::optional<uint64_t> free_space_for(const fs::path& folder) {
    fs::path probe = folder;
    for (;;) {
        struct stat st {};
        if (::stat(probe.c_str(), &st) == 0) break;
        if (!probe.has_parent_path() || probe.parent_path() == probe) return std::nullopt;
        probe = probe.parent_path();
    }
    auto space = platform::space_of(probe);
    if (!space) return std::nullopt;
    return space->free_bytes;
}

// The refusal of a folder no move may take from: the top of a drive, a system folder,
// Orrerium's own data folder or a folder that holds it.
std::optional<std::string> place_refusal(const std::string& source) {
    auto problem = settings::folder_place_problem(source, data_home());
    if (!problem) return std::nullopt;
    using Kind = settings::PlaceProblem::Kind;
    switch (problem->kind) {
        case Kind::NotFullPath: return std::nullopt;  // ruled out before
        case Kind::DriveRoot:
            return fmt::format("{} is the top of a drive, not a vault. Orrerium will not move a whole drive.", source);
        case Kind::InsideSystemFolder:
        case Kind::InsideDataHome:
            return fmt::format("{} is inside {}. Orrerium will not move it.", source, problem->label);
        case Kind::HoldsDataHome: return fmt::format("{} holds {}. Orrerium will not move it.", source, problem->label);
    }
    return std::nullopt;
}

}  // namespace

void to_json(core::Json& j, const VaultMovePreview& p) {
    j = core::Json::object();
    j["name"] = p.name;
    j["source"] = p.source;
    j["destination"] = p.destination;
    j["files"] = p.files;
    j["bytes"] = p.bytes;
    j["free_bytes"] = core::or_null(p.free_bytes);
    j["resuming"] = p.resuming;
    j["files_already_done"] = p.files_already_done;
}

std::string vault_name_for_path(const std::vector<VaultRecord>& records, std::string_view folder) {
    const std::string key = core::normalize_path(fs::path(std::string(folder)));
    for (const auto& r : records)
        if (core::normalize_path(r.path) == key) return r.name;
    return file_name_or_path(folder);
}

Result<VaultMovePreview> plan_vault_move(const std::string& given, const std::string& name,
                                         const std::optional<std::string>& drive) {
    std::string source = std::string(core::trim_white_space(given));
    while (source.size() > 1 && source.back() == '/') source.pop_back();
    if (source.empty()) return fail("Choose a vault to move.");
    // A path the page sends is moved and then emptied: only a full path is ever taken.
    if (source.front() != '/')
        return fail(fmt::format("{} is not a full path. A vault needs a full path, like /media/me/Disk/Orrerium/Family.",
                                source));

    if (source.find('\0') != std::string::npos)
        return fail(fmt::format("Orrerium cannot read \u201c{}\u201d at {}. Reconnect the drive it is on, then move it.",
                                name, source));

    // An earlier move of this folder already switched to its new place: starting it again
    // finishes that move, wherever it went, and copies nothing (its old folder may be gone).
    auto journal_path = move_journal_path(source);
    if (!journal_path) return fail(journal_path.error());
    const MoveJournal journal = read_move_journal(*journal_path);
    if (journal.last_switch && journal.last_switch->state != MoveSwitch::State::Reversed &&
        core::normalize_path(journal.last_switch->source) == core::normalize_path(source)) {
        if (is_readable_folder(source))
            if (auto refused = place_refusal(source)) return fail(*refused);
        auto files = move_file_list(source);
        if (!files) return fail(files.error());
        VaultMovePreview plan;
        plan.name = journal.last_switch->name.empty() ? name : journal.last_switch->name;
        plan.source = source;
        plan.destination = journal.last_switch->destination;
        plan.files = files->size();
        for (const auto& rel : *files) plan.bytes += size_or_zero(fs::path(source) / rel);
        plan.free_bytes = free_space_for(fs::path(plan.destination).parent_path());
        plan.resuming = true;
        plan.files_already_done = count_already_moved(*files, journal.proofs);
        plan.switched = true;
        return plan;
    }

    // 1. A folder that can be read, and not a link to one.
    if (!is_readable_folder(source))
        return fail(fmt::format("Orrerium cannot read \u201c{}\u201d at {}. Reconnect the drive it is on, then move it.",
                                name, source));
    if (auto refused = place_refusal(source)) return fail(*refused);

    // 2. and 3. The vault place, which the vault must not already be in nor hold.
    auto place = vault_parent_on_drive(drive);
    if (!place) return fail(place.error());
    const std::string place_text = place->string();
    if (path_is_within(place_text, source))
        return fail(fmt::format("\u201c{}\u201d already lives under {}, so there is nothing to move.", name, place_text));
    // Copying a folder into a folder inside itself would walk into its own copy, and
    // removing the old copies would remove the new ones.
    if (path_is_within(source, place_text))
        return fail(fmt::format("\u201c{}\u201d at {} holds {}, the folder it would move into. Orrerium will not move "
                                "a folder into itself.",
                                name, source, place_text));

    // 4. The destination folder is named after the vault.
    auto checked = check_vault_name(name);
    if (!checked) return fail(checked.error());
    const fs::path destination = *place / *checked;

    // 5. An earlier move of the same folder, from its journal.
    const bool resuming = !journal.proofs.empty();
    const std::string dest_key = core::normalize_path(destination);
    // A move cut off in its first file's copy has no proof yet, but its record of that copy.
    const bool resuming_here =
        (resuming || !journal.placings.empty()) && std::any_of(journal.destinations.begin(), journal.destinations.end(),
                                [&](const std::string& d) { return core::normalize_path(d) == dest_key; });

    // Only a vault is moved: its folder holds a catalog Orrerium made, or an interrupted
    // move of it has already taken the catalog across. A file that merely has the name
    // would let any folder be moved and emptied.
    if (!resuming) {
        const fs::path catalog_file = catalog::catalog_path(source);
        if (!core::is_plain_file(catalog_file))
            return fail(fmt::format("{} holds no Orrerium catalog (.orrerium/catalog.db), so it is not a vault. "
                                    "Orrerium only moves vaults.",
                                    source));
        if (auto ours = catalog::check_own_catalog(catalog_file); !ours)
            return fail(fmt::format("{} is not a catalog Orrerium made ({}), so {} is not a vault. Orrerium only moves "
                                    "vaults, and nothing has been touched.",
                                    catalog_file.string(), ours.error(), source));
    }

    // 6. A destination already holding something is another vault's, unless this folder's
    // own interrupted move put it there.
    if (!resuming_here && is_readable_folder(destination.string()) && folder_has_entries(destination))
        return fail(fmt::format("There is already a different vault at {}. Rename this one, then move it.",
                                destination.string()));

    // 7. Linked RAW originals are the user's own files, never moved.
    if (auto linked = first_linked_raw_inside(source))
        return fail(fmt::format("{} is one of your own RAW files, linked in place inside this vault. Orrerium never "
                                "moves a linked RAW file, so this vault cannot be moved.",
                                *linked));
    // A link or another file system inside the vault reaches outside it: what it holds would
    // not be moved.
    if (auto outside = reaches_outside_refusal(source, name)) return fail(*outside);

    // 8. and 9. What there is to copy, and what is already proven.
    auto files = move_file_list(source);
    if (!files) return fail(files.error());
    VaultMovePreview plan;
    plan.name = *checked;
    plan.source = source;
    plan.destination = destination.string();
    plan.files = files->size();
    uint64_t done_bytes = 0;
    for (const auto& rel : *files) {
        plan.bytes += size_or_zero(fs::path(source) / rel);
        if (auto it = journal.proofs.find(journal_key(rel)); it != journal.proofs.end()) done_bytes += it->second.bytes;
    }
    plan.resuming = resuming;
    plan.files_already_done = count_already_moved(*files, journal.proofs);

    // 10. Room for what is still to be copied; files proven at this destination already
    // take their space there.
    plan.free_bytes = free_space_for(destination.parent_path().empty() ? destination : destination.parent_path());
    const uint64_t still = resuming_here && done_bytes < plan.bytes ? plan.bytes - done_bytes
                           : resuming_here                          ? 0
                                                                    : plan.bytes;
    if (auto room = check_move_space(name, plan.destination, still, plan.free_bytes); !room) return fail(room.error());
    return plan;
}

}  // namespace vaults
