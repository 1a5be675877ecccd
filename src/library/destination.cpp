#include "library/destination.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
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

struct Place {
    std::string key;   // comparable form
    std::string text;  // as the settings or the system name it
};

void add_place(std::vector<Place>& out, const fs::path& folder) {
    if (folder.empty() || !folder.is_absolute()) return;
    std::string key = core::normalize_path(folder);
    // The top of the system holds everything: a setting that names it is refused elsewhere.
    if (key.empty()) return;
    out.push_back({std::move(key), core::utf8_lossy(folder.string())});
}

const Place* first_holding(const std::vector<Place>& places, const std::vector<std::string>& forms) {
    for (const auto& place : places)
        for (const auto& form : forms)
            if (core::path_within(form, place.key)) return &place;
    return nullptr;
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

    std::vector<Place> protected_places;
    if (s.originals_vault_dir)
        if (auto copy = settings::default_originals_dir(*s.originals_vault_dir)) add_place(protected_places, *copy);
    for (const auto& root : settings::protected_copy_roots())
        if (!root.empty()) protected_places.push_back({root, root});
    if (const Place* hit = first_holding(protected_places, forms))
        return refuse(Why::InsideProtectedCopy, hit->text,
                      fmt::format("{}. Orrerium never writes into the protected copy \u2014 that copy exists to "
                                  "survive everything else, including a {} picked by mistake. Pick a {} outside it.",
                                  leads("your protected copy (" + hit->text + ")"), noun, noun));

    if (!rules.library_allowed) {
        std::vector<Place> library;
        for (const auto& folder : library_places(s)) add_place(library, folder);
        if (const Place* hit = first_holding(library, forms))
            return refuse(Why::InsideLibrary, hit->text,
                          fmt::format("{}. Pick a {} outside it \u2014 Orrerium never writes there what it saves or "
                                      "moves out of the library.",
                                      leads("a folder of your library (" + hit->text + ")"), noun));
    }

    const auto home = platform::data_home_dir();
    const fs::path data_home = home ? *home : fs::path();
    if (!data_home.empty()) {
        std::vector<Place> own;
        add_place(own, data_home);
        if (const Place* hit = first_holding(own, forms))
            return refuse(Why::InsideDataHome, hit->text,
                          fmt::format("{}, where Orrerium keeps its settings. Pick a {} of your own.",
                                      leads("Orrerium's own data folder (" + hit->text + ")"), noun));
    }

    for (const auto& form : forms) {
        if (form.empty())
            return refuse(Why::SystemFolder, "/",
                          fmt::format("{} is the top of the whole system. Pick a {} of your own.", shown, noun));
        const auto problem = settings::folder_place_problem(form, data_home);
        if (!problem) continue;
        // The shared-memory folder is every user's to write into, not the system's.
        if (core::path_within(form, core::normalize_path("/dev/shm"))) continue;
        std::string label;
        if (problem->kind == settings::PlaceProblem::Kind::InsideSystemFolder) {
            label = problem->label;
        } else if (problem->kind == settings::PlaceProblem::Kind::DriveRoot) {
            // The top of a drive is a fine place to write to, but the system's own file
            // systems (/proc, /sys, /dev, /run) are mounted too; media below /run/media are
            // the user's own.
            if (core::path_within(form, core::normalize_path("/run/media"))) continue;
            const std::string data_key = data_home.empty() ? std::string() : core::normalize_path(data_home);
            for (const auto& [folder, name] : settings::protected_system_folders(data_home))
                if (folder != data_key && core::path_within(form, folder)) {
                    label = name;
                    break;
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
    if (S_ISDIR(st.st_mode))
        return refuse(Why::NotAFile, {}, fmt::format("{} is a folder, not a file. Choose a file name to save to.", shown));
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return refuse(Why::NotAFile, {},
                      fmt::format("{} is not an ordinary file, so Orrerium will not write over it. Choose another "
                                  "name.",
                                  shown));
    if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        if (::stat(p.c_str(), &target) == 0 && !S_ISREG(target.st_mode))
            return refuse(Why::NotAFile, {},
                          fmt::format("{} leads to something that is not an ordinary file, so Orrerium will not write "
                                      "over it. Choose another name.",
                                      shown));
    }
    if (!replace_confirmed)
        return refuse(Why::Exists, {},
                      fmt::format("{} already exists. Orrerium did not replace it \u2014 choose another name, or "
                                  "confirm that this file should be replaced.",
                                  shown));
    return checked;
}

}  // namespace library
