#include "originals/folder_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "core/paths.h"
#include "library/file_acts.h"
#include "library/folder_identity.h"
#include "library/held_folder.h"
#include "library/transfer.h"
#include "library/protected_copy.h"
#include "settings/folder_checks.h"
#include "settings/folders.h"
#include "vaults/records.h"

namespace originals {

namespace fs = std::filesystem;

namespace {

// The floor of a drive that holds protected copies: 5 % of it, never less than 10 GiB.
const vaults::FloorRule kCopyFloor{10, 5, true};

bool real_directory(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first folder from `root` upward that exists as a real folder (a link is passed over).
std::optional<fs::path> anchor_of(const fs::path& root) {
    for (fs::path at = root;; at = at.parent_path()) {
        if (real_directory(at)) return at;
        if (!at.has_parent_path() || at.parent_path() == at) return std::nullopt;
    }
}

// Makes and removes a folder of its own name in `anchor`; false when it cannot be made.
bool writable(const fs::path& anchor) {
    // Inside the copy the program keeps, nothing is made, not even for a moment.
    if (library::refuse_inside_protected_copy(anchor)) return true;
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() %
                       1'000'000'000;
    auto folder = library::HeldFolder::open(anchor);
    if (!folder) return false;
    // Made new through the folder held (never one already there), and removed only while it
    // is still the very folder made and empty.
    auto made = file_acts::make_folder(*folder, fmt::format(".orrerium-write-check-{}-{}", ::getpid(), nanos), 0700);
    if (!made) return false;
    (void)file_acts::remove_made_folder(*folder, *made);
    return true;
}

bool holds_something(const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    return !ec && it != fs::directory_iterator();
}

}  // namespace

void to_json(core::Json& j, const FolderCheck& c) {
    j = core::Json::object();
    j["composed"] = c.composed;
    j["problem"] = core::or_null(c.problem);
    j["problem_detail"] = core::or_null(c.problem_detail);
    j["notes"] = c.notes;
    j["drive"] = c.drive;
    j["filesystem"] = c.filesystem;
    j["free_bytes"] = core::or_null(c.free_bytes);
    j["total_bytes"] = core::or_null(c.total_bytes);
    j["floor_bytes"] = c.floor_bytes;
}

FolderCheck check_folder_choice(std::string_view path, const std::optional<std::string>& library_dir,
                                const fs::path& data_home) {
    FolderCheck out;
    const std::string trimmed(core::trim_white_space(path));
    const auto root = settings::default_originals_dir(trimmed);
    // A NUL byte would end the name the system sees early: such a text names no folder.
    const bool full = !trimmed.empty() && trimmed.front() == '/' && trimmed.find('\0') == std::string::npos;

    // Facts first, without writing anything. The folder itself may not exist yet (a folder
    // to be made on a drive): its drive is that of the nearest real folder above it.
    std::optional<vaults::DriveFacts> facts;
    bool already_holds = false;
    std::optional<fs::path> anchor;
    if (root && full) {
        anchor = anchor_of(*root);
        if (anchor)
            if (auto read = vaults::drive_space(anchor->string(), kCopyFloor)) facts = std::move(*read);
        if (facts) already_holds = holds_something(*root);
    }
    const bool unreachable = !facts;
    if (facts) {
        out.drive = facts->drive;
        out.filesystem = facts->filesystem;
        out.free_bytes = facts->free_bytes;
        out.total_bytes = facts->total_bytes;
        out.floor_bytes = facts->floor_bytes;
    }

    const auto problem = [&](std::string code, std::optional<std::string> detail = std::nullopt) {
        out.problem = std::move(code);
        out.problem_detail = std::move(detail);
        return out;
    };
    if (!root) return problem("blank");
    out.composed = root->string();
    if (!full) return problem("not_full_path");

    if (auto place = settings::folder_place_problem(root->string(), data_home.empty() ? fs::path(".") : data_home)) {
        using Kind = settings::PlaceProblem::Kind;
        if (place->kind == Kind::InsideSystemFolder || place->kind == Kind::InsideDataHome)
            return problem("system_folder", std::move(place->label));
    }

    // The library and the vaults by what their folders are: a second name for one (another
    // mount of its drive) is that library all the same.
    const library::Place chosen = library::Place::of(fs::path(trimmed));
    const library::Place copy = library::Place::of(*root);
    const std::string library(library_dir ? core::trim_white_space(*library_dir) : std::string_view());
    if (!library.empty()) {
        const library::Place library_place = library::Place::of(fs::path(library));
        if (chosen.within(library_place) || copy.within(library_place)) return problem("inside_library");
        if (library_place.within(copy)) return problem("contains_library");
    }
    for (const auto& vault : vaults::load_registry(data_home).registry.vaults) {
        const library::Place vault_place = library::Place::of(fs::path(vault.path));
        if (vault_place.empty() || vault_place.resolved().empty()) continue;
        if (chosen.within(vault_place) || copy.within(vault_place) || vault_place.within(copy))
            return problem("inside_vault", vault.name);
    }

    if (unreachable) return problem("unreachable");
    if (!writable(*anchor)) return problem("not_writable");
    if (facts->free_bytes < facts->floor_bytes) return problem("no_room");

    if (!library.empty() && library::same_volume(fs::path(trimmed), fs::path(library)))
        out.notes.push_back("same_drive");
    if (!facts->filesystem.empty() && facts->filesystem != "Unknown" && !facts->is_ntfs)
        out.notes.push_back("not_ntfs");
    if (already_holds) out.notes.push_back("already_holds");
    return out;
}

void to_json(core::Json& j, const DefaultChoice& c) {
    j = core::Json::object();
    j["folder"] = c.folder;
    j["drive"] = c.drive;
    j["display"] = c.display;
    j["free_bytes"] = core::or_null(c.free_bytes);
    j["total_bytes"] = core::or_null(c.total_bytes);
    j["filesystem"] = c.filesystem;
    j["reason"] = core::or_null(c.reason);
}

std::string copy_folder_name(std::string_view vault_name) {
    std::string name(core::trim_white_space(vault_name));
    for (char& c : name)
        if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
    while (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

DefaultChoice choose_default(const std::vector<vaults::DriveOption>& options, std::string_view system_drive,
                             const std::optional<std::string>& vault_drive, std::string_view vault_name,
                             const std::function<bool(const fs::path&)>& can_write) {
    std::string vault(vault_drive ? core::trim_white_space(*vault_drive) : std::string_view());
    if (vault.empty())
        for (const auto& o : options)
            if (o.is_default_home) {
                vault = o.drive;
                break;
            }
    const std::string system_key = vaults::drive_key(system_drive);
    const std::string vault_key = vaults::drive_key(vault);

    const std::string name = copy_folder_name(vault_name);
    const auto folder_on = [&name](const vaults::DriveOption& o) {
        return core::fold_path_text(o.drive) + "/Orrerium Originals" + (name.empty() ? "" : "/" + name);
    };
    std::vector<const vaults::DriveOption*> candidates;
    for (const auto& o : options) {
        if (!o.connected || !o.usable || o.kind != "fixed" || !o.is_ntfs) continue;
        const std::string key = vaults::drive_key(o.drive);
        if (key.empty() || key == system_key || key == vault_key) continue;
        if (!o.facts || o.facts->below_floor) continue;
        candidates.push_back(&o);
    }
    // The roomiest first, the later one in the list on a tie; a drive the program could not
    // write to (mounted read-only, a folder it may not change) is never proposed: the folder
    // check would refuse it the moment the user took it.
    std::reverse(candidates.begin(), candidates.end());
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto* a, const auto* b) { return a->facts->free_bytes > b->facts->free_bytes; });
    const vaults::DriveOption* pick = nullptr;
    for (const auto* o : candidates)
        if (!can_write || can_write(fs::path(folder_on(*o)))) {
            pick = o;
            break;
        }
    DefaultChoice out;
    if (!pick) {
        out.reason = "no_second_drive";
        return out;
    }
    out.folder = folder_on(*pick);
    out.drive = pick->drive;
    out.display = pick->display;
    out.free_bytes = pick->free_bytes;
    out.total_bytes = pick->total_bytes;
    out.filesystem = pick->filesystem;
    return out;
}

DefaultChoice propose_default_choice(const std::optional<std::string>& vault_drive, std::string_view vault_name) {
    const auto roots = vaults::load_vault_roots(vaults::data_home()).roots;
    return choose_default(vaults::drive_options(roots, kCopyFloor), "/", vault_drive, vault_name,
                          [](const fs::path& folder) {
                              const auto anchor = anchor_of(folder);
                              return anchor && writable(*anchor);
                          });
}

}  // namespace originals
