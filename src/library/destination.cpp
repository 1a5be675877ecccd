#include "library/destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "library/folder_identity.h"
#include "platform/data_home.h"
#include "platform/volumes.h"
#include "settings/folder_checks.h"
#include "settings/folders.h"
#include "settings/published.h"

namespace library {

namespace fs = std::filesystem;

namespace {

using Why = DestinationRefusal::Why;

std::unexpected<DestinationRefusal> refuse(Why why, std::string place, std::string sentence) {
    return std::unexpected(DestinationRefusal{why, std::move(place), std::move(sentence)});
}

// Removable drives are mounted in these folders, or in a folder of the user's right below
// one: a name missing there is a drive that is not connected, not a folder to make on the
// system disk.
bool is_media_base(const std::string& folder) {
    if (folder == "/media" || folder == "/mnt" || folder == "/run/media") return true;
    const std::string parent = fs::path(folder).parent_path().string();
    return parent == "/media" || parent == "/run/media";
}

// A drive is mounted right at `folder` (not the system disk's own top).
bool is_mounted_drive(const std::string& folder) {
    if (folder.empty()) return false;
    const auto drive = platform::drive_holding(folder);
    return drive && core::fold_path_text(drive->mount_point) == folder;
}

// The nearest folder along `comparable` that exists (links not followed), or "" for "/".
std::string nearest_existing(const std::string& comparable) {
    std::string current = comparable;
    while (!current.empty()) {
        if (core::exists_no_follow(current)) return current;
        const auto slash = current.rfind('/');
        current.resize(slash == std::string::npos ? 0 : slash);
    }
    return current;
}

void add_place(std::vector<NamedPlace>& out, const fs::path& folder, std::string shown) {
    if (folder.empty() || !folder.is_absolute()) return;
    Place place = Place::of(folder);
    // The top of the system holds everything: a setting that names it is refused elsewhere.
    if (place.empty() || place.resolved().empty()) return;
    out.push_back({std::move(place), std::move(shown)});
}
void add_place(std::vector<NamedPlace>& out, const fs::path& folder) {
    add_place(out, folder, core::utf8_lossy(folder.string()));
}

// The places no destination may lie in, each judged by what its folders are.
struct RefusedPlaces {
    std::vector<NamedPlace> protected_copy, library, other_vaults, data_home;
    fs::path data_home_path;
};

RefusedPlaces refused_places(const settings::Settings& s, const DestinationRules& rules) {
    RefusedPlaces out;
    if (s.originals_vault_dir)
        if (auto copy = settings::default_originals_dir(*s.originals_vault_dir)) add_place(out.protected_copy, *copy);
    for (const auto& root : settings::protected_copy_roots())
        if (!root.empty()) add_place(out.protected_copy, fs::path(root), root);
    if (!rules.library_allowed)
        for (const auto& folder : library_places(s)) add_place(out.library, folder);
    // Another vault's folder holds that library's photos and its catalog: a file written there
    // would replace one of them or lie among them unknown to its catalog. Refused even where
    // this library's own folders are allowed.
    const Place open = settings::is_blank(s.library_root)
                           ? Place()
                           : Place::of(fs::path(std::string(core::trim_white_space(*s.library_root))));
    for (const auto& vault : settings::known_vaults()) {
        if (core::trim_white_space(vault.path).empty()) continue;
        const fs::path folder(vault.path);
        if (!open.empty() && Place::of(folder).same_as(open)) continue;
        add_place(out.other_vaults, folder);
    }
    if (const auto home = platform::data_home_dir()) {
        out.data_home_path = *home;
        add_place(out.data_home, *home);
    }
    return out;
}

const char* noun_of(const DestinationRules& rules) { return rules.kind == DestinationKind::File ? "file" : "folder"; }

// The refusal of a place inside one of `places`, or none. `leads` words where the place was
// found ("<given> is inside <place>", or where a link led it).
std::optional<DestinationRefusal> refusal_inside(const RefusedPlaces& places, const std::vector<Place>& forms,
                                                 const DestinationRules& rules,
                                                 const std::function<std::string(const std::string&)>& leads) {
    const char* noun = noun_of(rules);
    const auto holding = [&](const std::vector<NamedPlace>& list) -> const NamedPlace* {
        for (const auto& form : forms)
            if (const NamedPlace* hit = first_holding(list, form)) return hit;
        return nullptr;
    };
    if (const NamedPlace* hit = holding(places.protected_copy))
        return DestinationRefusal{
            Why::InsideProtectedCopy, hit->shown,
            fmt::format("{}. Orrerium never writes into the protected copy \u2014 that copy exists to survive "
                        "everything else, including a {} picked by mistake. Pick a {} outside it.",
                        leads("your protected copy (" + hit->shown + ")"), noun, noun)};
    if (const NamedPlace* hit = holding(places.library))
        return DestinationRefusal{Why::InsideLibrary, hit->shown,
                                  fmt::format("{}. Pick a {} outside it \u2014 Orrerium never writes there what it "
                                              "saves or moves out of the library.",
                                              leads("a folder of your library (" + hit->shown + ")"), noun)};
    if (const NamedPlace* hit = holding(places.other_vaults))
        return DestinationRefusal{Why::InsideLibrary, hit->shown,
                                  fmt::format("{}. Pick a {} outside it \u2014 Orrerium never writes into a "
                                              "vault's folder what it saves or moves out of a library.",
                                              leads("the folder of another vault (" + hit->shown + ")"), noun)};
    if (const NamedPlace* hit = holding(places.data_home))
        return DestinationRefusal{Why::InsideDataHome, hit->shown,
                                  fmt::format("{}, where Orrerium keeps its settings. Pick a {} of your own.",
                                              leads("Orrerium's own data folder (" + hit->shown + ")"), noun)};
    return std::nullopt;
}

std::mutex& hold_observer_mutex() {
    static std::mutex m;
    return m;
}
std::function<void(HoldPoint, const fs::path&)>& hold_observer() {
    static std::function<void(HoldPoint, const fs::path&)> observer;
    return observer;
}
void observe(HoldPoint point, const fs::path& given) {
    std::function<void(HoldPoint, const fs::path&)> observer;
    {
        std::lock_guard lock(hold_observer_mutex());
        observer = hold_observer();
    }
    if (observer) observer(point, given);
}

// What stands at a file's name: nothing said for a plain file the user confirmed replacing (or
// a link to one), else the refusal. `target` is what a link there leads to, when it leads
// anywhere.
std::optional<DestinationRefusal> refusal_of_file_there(const struct stat& st, const struct stat* target,
                                                        const std::string& shown, bool replace_confirmed) {
    if (S_ISDIR(st.st_mode))
        return DestinationRefusal{Why::NotAFile, {},
                                  fmt::format("{} is a folder, not a file. Choose a file name to save to.", shown)};
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return DestinationRefusal{
            Why::NotAFile, {},
            fmt::format("{} is not an ordinary file, so Orrerium will not write over it. Choose another name.", shown)};
    if (S_ISLNK(st.st_mode) && target && !S_ISREG(target->st_mode))
        return DestinationRefusal{Why::NotAFile, {},
                                  fmt::format("{} leads to something that is not an ordinary file, so Orrerium will "
                                              "not write over it. Choose another name.",
                                              shown)};
    if (!replace_confirmed)
        return DestinationRefusal{Why::Exists, {},
                                  fmt::format("{} already exists. Orrerium did not replace it \u2014 choose another "
                                              "name, or confirm that this file should be replaced.",
                                              shown)};
    return std::nullopt;
}

DestinationRefusal unreachable(const std::string& shown, int code) {
    return DestinationRefusal{Why::Unreachable, {},
                              fmt::format("Orrerium could not open {} to write into it: {}. Nothing was written there.",
                                          shown, std::strerror(code)),
                              code};
}

}  // namespace

std::vector<fs::path> library_places(const settings::Settings& s) {
    std::vector<fs::path> out;
    const auto add = [&](const std::optional<fs::path>& folder) {
        if (folder && !folder->empty()) out.push_back(*folder);
    };
    if (!settings::is_blank(s.library_root)) add(fs::path(std::string(core::trim_white_space(*s.library_root))));
    add(settings::staging_folder(s));
    add(settings::duplicates_archive_dir(s));
    add(settings::raw_vault_dir(s));
    add(settings::memes_dir(s));
    add(settings::memes_archive_dir(s));
    add(settings::video_folder(s));
    for (const auto* field : {&s.screenshots_dir, &s.unsure_dir})
        if (!settings::is_blank(*field)) add(fs::path(std::string(core::trim_white_space(**field))));
    return out;
}

std::expected<CheckedDestination, DestinationRefusal> check_destination(const settings::Settings& s,
                                                                       std::string_view given,
                                                                       DestinationRules rules) {
    const char* noun = rules.kind == DestinationKind::File ? "file" : "folder";
    const std::string text(core::trim_white_space(given));
    const std::string shown = core::utf8_lossy(text);
    // The system reads a path only up to a NUL byte: every check would judge another place
    // than the one written to.
    if (text.find('\0') != std::string::npos)
        return refuse(Why::Nul, {},
                      fmt::format("That path holds a NUL character, which no folder or file name can hold. Pick the "
                                  "{} by its full path, like /media/you/Photos.",
                                  noun));
    if (text.empty())
        return refuse(Why::Blank, {}, fmt::format("Choose a {} first.", rules.kind == DestinationKind::File
                                                                            ? "file to save to"
                                                                            : "destination folder"));
    if (text.front() != '/')
        return refuse(Why::NotFullPath, {},
                      fmt::format("{} is not a full path. Pick the {} by its full path, like /media/you/Photos.",
                                  shown, noun));

    const fs::path p(text);
    const std::string resolved = core::normalize_path(p);
    // Both where the system will write and where the tidied text points: a caller that
    // tidies the path before it writes must not land somewhere the check never looked.
    std::vector<std::string> forms{resolved};
    if (std::string tidy = core::normalize_path(p.lexically_normal()); tidy != resolved) forms.push_back(std::move(tidy));
    const auto leads = [&](const std::string& place) {
        const std::string where = resolved.empty() ? "/" : resolved;
        if (core::fold_path_text(text) == where) return fmt::format("{} is inside {}", shown, place);
        return fmt::format("{} leads to {}, inside {}", shown, core::utf8_lossy(where), place);
    };

    const RefusedPlaces places = refused_places(s, rules);
    std::vector<Place> judged{Place::of(p)};
    if (forms.size() > 1) judged.push_back(Place::of(p.lexically_normal()));
    if (auto refusal = refusal_inside(places, judged, rules, leads)) return std::unexpected(std::move(*refusal));
    const fs::path& data_home = places.data_home_path;

    // System folders are judged by what they are, not by the text of their paths: a link to one
    // or a second mount of it is that folder.
    const Place shared_memory = Place::of("/dev/shm");
    const Place removable_media = Place::of("/run/media");
    const Place data_place = data_home.is_absolute() ? Place::of(data_home) : Place();
    for (const auto& form : forms) {
        if (form.empty())
            return refuse(Why::SystemFolder, "/",
                          fmt::format("{} is the top of the whole system. Pick a {} of your own.", shown, noun));
        const auto problem = settings::folder_place_problem(form, data_home);
        if (!problem) continue;
        const Place here = Place::of(fs::path(form));
        // The shared-memory folder is every user's to write into, not the system's.
        if (!shared_memory.empty() && here.within(shared_memory)) continue;
        std::string label;
        if (problem->kind == settings::PlaceProblem::Kind::InsideSystemFolder) {
            label = problem->label;
        } else if (problem->kind == settings::PlaceProblem::Kind::DriveRoot) {
            // The top of a drive is a fine place to write to, but the system's own file
            // systems (/proc, /sys, /dev, /run) are mounted too; media below /run/media are
            // the user's own.
            if (!removable_media.empty() && here.within(removable_media)) continue;
            for (const auto& [folder, name] : settings::protected_system_folders(data_home)) {
                const Place system = Place::of(fs::path(folder));
                if (!data_place.empty() && system.same_as(data_place)) continue;
                if (!system.empty() && here.within(system)) {
                    label = name;
                    break;
                }
            }
        }
        if (label.empty()) continue;
        return refuse(Why::SystemFolder, label,
                      fmt::format("{}. Orrerium does not write into system folders \u2014 pick a {} of your own.",
                                  leads(label), noun));
    }

    // A missing name right where removable drives are mounted (or those folders missing
    // themselves): the drive is not there.
    const auto under_media = [](const std::string& path) {
        for (const char* base : {"/media", "/mnt", "/run/media"})
            if (core::path_within(path, base)) return true;
        return false;
    };
    if (const std::string existing = nearest_existing(resolved);
        existing != resolved && under_media(resolved) && (is_media_base(existing) || !under_media(existing)) &&
        !is_mounted_drive(existing))
        return refuse(Why::DriveMissing, existing,
                      fmt::format("{} cannot be reached right now. Nothing is broken \u2014 reconnect the drive, or "
                                  "pick somewhere else.",
                                  shown));
    return CheckedDestination{p, fs::path(resolved.empty() ? std::string("/") : resolved)};
}

std::expected<CheckedDestination, DestinationRefusal> check_file_destination(const settings::Settings& s,
                                                                            std::string_view given,
                                                                            bool replace_confirmed) {
    const DestinationRules rules{.kind = DestinationKind::File};
    auto checked = check_destination(s, given, rules);
    if (!checked) return checked;
    const fs::path& p = checked->given;
    const std::string shown = core::utf8_lossy(p.string());
    const fs::path name = p.filename();
    if (name.empty() || name == "." || name == "..")
        return refuse(Why::NotAFile, {}, fmt::format("{} names a folder, not a file. Choose a file name to save to.", shown));
    // The rename that puts the file in place replaces the name itself, a link included: the
    // folder it lies in is judged as well as where a link there leads.
    if (auto folder = check_destination(s, p.parent_path().string(), {}); !folder) {
        DestinationRefusal refusal = std::move(folder.error());
        refusal.sentence = fmt::format("{} would be saved in a place Orrerium does not write to: {}", shown,
                                       refusal.sentence);
        return std::unexpected(std::move(refusal));
    }
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return checked;
    struct stat target {};
    const bool leads_somewhere = S_ISLNK(st.st_mode) && ::stat(p.c_str(), &target) == 0;
    if (auto refusal = refusal_of_file_there(st, leads_somewhere ? &target : nullptr, shown, replace_confirmed))
        return std::unexpected(std::move(*refusal));
    return checked;
}

void observe_hold(std::function<void(HoldPoint, const fs::path&)> observer) {
    std::lock_guard lock(hold_observer_mutex());
    hold_observer() = std::move(observer);
}

std::expected<HeldDestination, DestinationRefusal> hold_destination(const settings::Settings& s,
                                                                    std::string_view given, DestinationRules rules,
                                                                    bool make) {
    auto checked = check_destination(s, given, rules);
    if (!checked) return std::unexpected(std::move(checked.error()));
    observe(HoldPoint::Checked, checked->given);
    const std::string shown = core::utf8_lossy(checked->given.string());
    const auto is_inside = [&](const std::string& place) { return fmt::format("{} is inside {}", shown, place); };
    const RefusedPlaces places = refused_places(s, rules);

    // The nearest folder of the checked place that exists, opened as it is found now and judged
    // by its descriptor before anything is made below it.
    const std::string resolved = checked->resolved.string();
    std::string existing = nearest_existing(resolved == "/" ? std::string() : resolved);
    auto folder = HeldFolder::open(existing.empty() ? fs::path("/") : fs::path(existing));
    if (!folder) {
        // What the check found is not there as it was: a folder along the path renamed, or
        // swapped for a link. Where the path leads now is judged again, so a swap into a place
        // no write goes gets its own refusal; anything else is a folder that cannot be reached.
        if (auto again = check_destination(s, given, rules); !again) return std::unexpected(std::move(again.error()));
        return std::unexpected(unreachable(shown, folder.error()));
    }
    if (auto refusal = refusal_inside(places, {folder->place()}, rules, is_inside))
        return std::unexpected(std::move(*refusal));
    if (existing.size() < resolved.size() && resolved != "/") {
        if (!make) return std::unexpected(unreachable(shown, ENOENT));
        const fs::path below = fs::path(resolved.substr(existing.size() + 1));
        auto made = folder->folder(below, true);
        if (!made) return std::unexpected(unreachable(shown, made.error()));
        folder = std::move(*made);
        if (auto refusal = refusal_inside(places, {folder->place()}, rules, is_inside))
            return std::unexpected(std::move(*refusal));
    }
    // Known from now on by the path the user gave, which every sentence and record names.
    folder->known_as(checked->given);
    observe(HoldPoint::Held, checked->given);
    return HeldDestination{std::move(*checked), std::move(*folder)};
}

std::expected<HeldFile, DestinationRefusal> hold_file_destination(const settings::Settings& s, std::string_view given,
                                                                  bool replace_confirmed, bool make_folder) {
    auto checked = check_file_destination(s, given, replace_confirmed);
    if (!checked) return std::unexpected(std::move(checked.error()));
    const fs::path& p = checked->given;
    const std::string shown = core::utf8_lossy(p.string());
    auto folder = hold_destination(s, p.parent_path().string(), {}, make_folder);
    if (!folder) {
        DestinationRefusal refusal = std::move(folder.error());
        if (refusal.why != Why::Unreachable)
            refusal.sentence = fmt::format("{} would be saved in a place Orrerium does not write to: {}", shown,
                                           refusal.sentence);
        return std::unexpected(std::move(refusal));
    }
    // What stands at the name now, looked at in the folder the file will be written into.
    const std::string name = p.filename().string();
    if (auto st = folder->folder.look(name)) {
        struct stat target {};
        const bool leads_somewhere =
            S_ISLNK(st->st_mode) && ::fstatat(folder->folder.fd(), name.c_str(), &target, 0) == 0;
        if (auto refusal = refusal_of_file_there(*st, leads_somewhere ? &target : nullptr, shown, replace_confirmed))
            return std::unexpected(std::move(*refusal));
    }
    return HeldFile{std::move(*checked), std::move(folder->folder), name};
}

}  // namespace library
