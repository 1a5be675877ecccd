#include "settings/folder_checks.h"

#include <cctype>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/utf8.h"
#include "platform/data_home.h"
#include "platform/place.h"
#include "platform/volumes.h"
#include "settings/folders.h"

namespace settings {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDataHomeLabel = "Orrerium's own data folder";

// One folder setting as the user reads about it.
struct FolderSetting {
    const std::optional<std::string>* field;
    const char* label;    // "the duplicates archive"
    const char* example;  // a full path of the kind wanted
};

// The protected copy guards the library against its loss: inside the library it would go
// with it, and holding the library it would take the library's files for copies.
std::optional<std::string> protected_copy_library_refusal(const Settings& s, const std::string& chosen) {
    switch (protected_copy_overlap(s, chosen)) {
        case CopyOverlap::None: return std::nullopt;
        case CopyOverlap::InsideLibrary:
            return fmt::format(
                "{} is inside the library folder {}. The protected copy has to sit outside the vault it protects: "
                "choose a folder outside it, on another drive if you can.",
                chosen, core::trim_white_space(*s.library_root));
        case CopyOverlap::HoldsLibrary:
            return fmt::format(
                "{} would hold the library folder {}. The protected copy cannot hold the vault it protects: choose a "
                "different folder.",
                chosen, core::trim_white_space(*s.library_root));
    }
    return std::nullopt;
}

}  // namespace

CopyOverlap protected_copy_overlap(const Settings& s, std::string_view chosen) {
    if (is_blank(s.library_root)) return CopyOverlap::None;
    const std::string library(core::trim_white_space(*s.library_root));
    // By what the folders are: the library reached through a second mount or a link is the
    // library all the same.
    const platform::Place library_place = platform::Place::of(fs::path(library));
    if (library_place.empty()) return CopyOverlap::None;
    const std::string folder(core::trim_white_space(chosen));
    const platform::Place chosen_place = platform::Place::of(fs::path(folder));
    const platform::Place copy_place = platform::Place::of(*default_originals_dir(folder));
    if (chosen_place.within(library_place) || copy_place.within(library_place)) return CopyOverlap::InsideLibrary;
    if (library_place.within(copy_place)) return CopyOverlap::HoldsLibrary;
    return CopyOverlap::None;
}

std::vector<std::pair<std::string, std::string>> protected_system_folders(const fs::path& data_home) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto add = [&](const std::string& folder, std::string label) {
        const std::string key = core::normalize_path(folder);
        if (key.empty()) return;
        for (const auto& [k, l] : out)
            if (k == key) return;
        out.emplace_back(key, std::move(label));
    };
    for (const char* f : {"/usr", "/etc", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/boot", "/var",
                          "/opt", "/proc", "/sys", "/dev", "/run", "/srv", "/snap"}) {
        std::error_code ec;
        if (!fs::exists(f, ec) && std::string_view(f).starts_with("/lib")) continue;
        add(f, fmt::format("the system folder {}", f));
    }
    add(data_home.string(), kDataHomeLabel);
    return out;
}

std::optional<PlaceProblem> folder_place_problem(std::string_view path, const fs::path& data_home) {
    const std::string text(core::trim_white_space(path));
    if (text.empty() || text.front() != '/') return PlaceProblem{PlaceProblem::Kind::NotFullPath, {}};
    const std::string key = core::normalize_path(text);
    // The top folder of a mounted file system is the drive itself.
    bool drive_root = key.empty();
    if (!drive_root) {
        if (auto drive = platform::drive_holding(key)) drive_root = core::fold_path_text(drive->mount_point) == key;
    }
    if (drive_root) return PlaceProblem{PlaceProblem::Kind::DriveRoot, {}};

    // Some systems keep homes and removable media below a system folder (/var/home,
    // /run/media/<user>): those places are the user's own. The data home never is. Every
    // place is judged by what its folders are, so a second mount of a system folder or of the
    // data home is that folder.
    const platform::Place here = platform::Place::of(fs::path(text));
    const char* home_env = std::getenv("HOME");
    const platform::Place home = home_env && *home_env == '/' ? platform::Place::of(fs::path(home_env)) : platform::Place();
    const platform::Place media = platform::Place::of("/run/media");
    const std::string data_key = data_home.is_absolute() ? core::normalize_path(data_home) : std::string();
    const platform::Place data = data_home.is_absolute() ? platform::Place::of(data_home) : platform::Place();
    const auto users_own = [&](const platform::Place& folder, bool is_data_home) {
        if (is_data_home) return false;
        if (!home.empty() && !home.same_as(folder) && home.within(folder) && here.within(home)) return true;
        return media.within(folder) && here.within(media);
    };
    for (const auto& [folder, label] : protected_system_folders(data_home)) {
        const bool is_data_home = !data_key.empty() && folder == data_key;
        const platform::Place place = is_data_home ? data : platform::Place::of(fs::path(folder));
        if (!here.within(place) || users_own(place, is_data_home)) continue;
        return PlaceProblem{is_data_home ? PlaceProblem::Kind::InsideDataHome : PlaceProblem::Kind::InsideSystemFolder,
                            label};
    }
    if (!data.empty() && data.within(here)) return PlaceProblem{PlaceProblem::Kind::HoldsDataHome, kDataHomeLabel};
    return std::nullopt;
}

namespace {

std::mutex g_known_vaults_mutex;
std::function<std::vector<KnownVault>()> g_known_vaults;

}  // namespace

std::vector<KnownVault> known_vaults() {
    std::function<std::vector<KnownVault>()> provider;
    {
        std::lock_guard lock(g_known_vaults_mutex);
        provider = g_known_vaults;
    }
    return provider ? provider() : std::vector<KnownVault>{};
}

namespace {

// "the library folder" -> "The library folder"
std::string subject_of(std::string label) {
    if (!label.empty()) label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
    return label;
}

// A folder of this library inside another vault's folder would be filed into a folder that
// vault's catalog knows nothing of, and deleting or moving that vault would take it along; one
// holding another vault would take that vault's files for this library's.
std::optional<std::string> other_vault_refusal(const Settings& s, const std::vector<NamedFolder>& folders) {
    const auto vaults = known_vaults();
    if (vaults.empty()) return std::nullopt;
    const platform::Place library = is_blank(s.library_root)
                                        ? platform::Place()
                                        : platform::Place::of(fs::path(std::string(core::trim_white_space(*s.library_root))));
    std::vector<std::pair<const KnownVault*, platform::Place>> others;
    for (const auto& v : vaults) {
        if (core::trim_white_space(v.path).empty()) continue;
        platform::Place place = platform::Place::of(fs::path(v.path));
        if (place.empty() || (!library.empty() && place.same_as(library))) continue;
        others.emplace_back(&v, std::move(place));
    }
    for (const auto& f : folders) {
        const platform::Place here = platform::Place::of(f.path);
        for (const auto& [vault, place] : others) {
            if (here.within(place))
                return fmt::format(
                    "{} is inside the vault \u201c{}\u201d ({}). {} has to lie outside every other vault's folder: "
                    "that vault's catalog knows nothing of what is filed there, and deleting or moving that vault "
                    "would take it along. Choose a folder outside it.",
                    core::path_text(f.path), vault->name, vault->path, subject_of(f.label));
            if (place.within(here))
                return fmt::format("{} holds the vault \u201c{}\u201d ({}). {} cannot hold another vault's folder: "
                                   "that vault's files would be taken for this library's. Choose a folder that does "
                                   "not hold it.",
                                   core::path_text(f.path), vault->name, vault->path, subject_of(f.label));
        }
    }
    return std::nullopt;
}

// The protected copy holds only the copies Orrerium made of the library's photos: a folder the
// program files into (screenshots, memes, the RAW vault, the videos...) inside it would have
// those files painted, sorted or removed there as if they were anyone's, and the copy's own
// files taken for that folder's.
std::optional<std::string> inside_protected_copy_refusal(const Settings& s, const std::vector<NamedFolder>& folders) {
    if (is_blank(s.originals_vault_dir)) return std::nullopt;
    const fs::path copy = *default_originals_dir(std::string(core::trim_white_space(*s.originals_vault_dir)));
    const platform::Place copy_place = platform::Place::of(copy);
    if (copy_place.empty()) return std::nullopt;
    for (const auto& f : folders) {
        if (f.path == copy || f.library) continue;  // the copy itself; the library has its own sentence
        const platform::Place place = platform::Place::of(f.path);
        if (place.within(copy_place))
            return fmt::format("{} is inside the protected copy folder {}. {} has to lie outside it: the protected "
                               "copy holds only the copies Orrerium makes of your photos. Choose a folder outside it.",
                               core::path_text(f.path), core::path_text(copy), subject_of(f.label));
        // The other way round the copies would be that folder's files, sorted or cleaned up with it.
        if (copy_place.within(place))
            return fmt::format("The protected copy folder {} would lie inside {} ({}): the protected copy has to "
                               "stay apart from the folders Orrerium files your photos into. Choose a folder for the "
                               "protected copy outside it.",
                               core::path_text(copy), f.label, core::path_text(f.path));
    }
    return std::nullopt;
}

}  // namespace

void install_known_vaults_provider(std::function<std::vector<KnownVault>()> provider) {
    std::lock_guard lock(g_known_vaults_mutex);
    g_known_vaults = std::move(provider);
}

std::vector<NamedFolder> set_folder_settings(const Settings& s) {
    const std::pair<const std::optional<std::string>*, const char*> fields[] = {
        {&s.library_root, "the library folder"},
        {&s.staging_dir, "the staging folder"},
        {&s.archive_dir, "the duplicates archive"},
        {&s.raw_vault_dir, "the RAW vault"},
        {&s.memes_dir, "the memes folder"},
        {&s.memes_archive_dir, "the memes archive"},
        {&s.screenshots_dir, "the screenshots folder"},
        {&s.unsure_dir, "the Unsure folder"},
        {&s.video_folder_dir, "the video folder"},
        {&s.originals_vault_dir, "the protected copy folder"},
    };
    std::vector<NamedFolder> out;
    for (const auto& [field, label] : fields) {
        if (is_blank(*field)) continue;
        const std::string chosen(core::trim_white_space(**field));
        const bool copy = field == &s.originals_vault_dir;
        out.push_back({label, copy ? *default_originals_dir(chosen) : fs::path(chosen), field == &s.library_root});
    }
    return out;
}

std::optional<std::string> folder_settings_refusal(const Settings& s, const fs::path& data_home) {
    const FolderSetting folders[] = {
        {&s.library_root, "the library folder", "/media/you/Photos"},
        {&s.staging_dir, "the staging folder", "/media/you/Staging"},
        {&s.archive_dir, "the duplicates archive", "/media/you/Duplicates"},
        {&s.raw_vault_dir, "the RAW vault", "/media/you/RAW"},
        {&s.memes_dir, "the memes folder", "/media/you/Memes"},
        {&s.memes_archive_dir, "the memes archive", "/media/you/Memes Archive"},
        {&s.screenshots_dir, "the screenshots folder", "/media/you/Screenshots"},
        {&s.unsure_dir, "the Unsure folder", "/media/you/Unsure"},
        {&s.video_folder_dir, "the video folder", "/media/you/Videos"},
        {&s.originals_vault_dir, "the protected copy folder", "/media/you/Archive"},
    };
    for (const auto& f : folders) {
        if (is_blank(*f.field)) continue;
        const bool copy = f.field == &s.originals_vault_dir;
        const std::string chosen(core::trim_white_space(**f.field));
        // The protected copy is written into a folder below the one chosen: that one is judged.
        // The top of a backup drive is a fair choice (the copy gets its own folders there), but
        // the top of the whole system is not.
        std::string path = copy ? default_originals_dir(chosen)->string() : chosen;
        auto problem = folder_place_problem(path, data_home);
        if (!problem && copy && fs::path(chosen).lexically_normal().relative_path().empty()) {
            auto top = folder_place_problem(chosen, data_home);
            if (top && top->kind == PlaceProblem::Kind::DriveRoot) {
                path = chosen;
                problem = std::move(top);
            }
        }
        if (!problem && copy) {
            if (auto refusal = protected_copy_library_refusal(s, chosen)) return refusal;
        }
        if (!problem) continue;
        const std::string subject = subject_of(f.label);
        switch (problem->kind) {
            case PlaceProblem::Kind::NotFullPath:
                return fmt::format("{} is not a full path. {} needs a full path, like {}.", path, subject, f.example);
            case PlaceProblem::Kind::DriveRoot:
                return fmt::format("{} is the root of a drive. Choose a folder on the drive, not the drive itself.",
                                   path);
            case PlaceProblem::Kind::InsideSystemFolder:
                return fmt::format("{} is inside {}. Orrerium will not put {} in a system folder.", path,
                                   problem->label, f.label);
            case PlaceProblem::Kind::InsideDataHome:
                return fmt::format("{} is inside {}, where Orrerium keeps its settings. Choose a folder of your own "
                                   "for {}.",
                                   path, problem->label, f.label);
            case PlaceProblem::Kind::HoldsDataHome:
                return fmt::format("{} contains {} ({}), where Orrerium keeps its settings. Choose a folder that "
                                   "does not hold it for {}.",
                                   path, problem->label, data_home.string(), f.label);
        }
    }
    const auto named = set_folder_settings(s);
    if (auto refusal = inside_protected_copy_refusal(s, named)) return refusal;
    return other_vault_refusal(s, named);
}

std::optional<std::string> source_place_refusal(std::string_view path, std::string_view noun) {
    const std::string text(path);
    // The system reads a path only up to a NUL byte: "/home/me/Photos\0/etc" would name one
    // folder to the checks and be stored as another text.
    if (text.find('\0') != std::string::npos)
        return fmt::format("That path holds a NUL character, which no folder or file name can hold. Pick the {} by "
                           "its full path, like /media/you/Photos.",
                           noun);
    if (text.empty() || text.front() != '/')
        return fmt::format("{} is not a full path. Pick the {} by its full path, like /media/you/Photos.", text, noun);
    const auto home = platform::data_home_dir();
    const fs::path data_home = home ? *home : fs::path();
    auto problem = folder_place_problem(text, data_home);
    if (!problem) return std::nullopt;
    using Kind = PlaceProblem::Kind;
    // /srv holds the data a computer keeps for its people (a household's photo share among
    // it): reading photographs from it is as fair as from a drive of their own.
    // Both as the system resolves the path and as its text reads, so that no ".." climbs out.
    const platform::Place srv = platform::Place::of("/srv");
    const bool site_data = platform::Place::of(fs::path(text)).within(srv) &&
                           platform::Place::of(fs::path(text).lexically_normal()).within(srv);
    if (site_data && (problem->kind == Kind::InsideSystemFolder || problem->kind == Kind::DriveRoot))
        return std::nullopt;
    switch (problem->kind) {
        case Kind::NotFullPath:
            return fmt::format("{} is not a full path. Pick the {} by its full path, like /media/you/Photos.", text,
                               noun);
        case Kind::DriveRoot: {
            // A memory card is the top folder of its own file system and a fine source; only
            // the system's root is refused.
            if (core::normalize_path(text).empty())
                return fmt::format("{} is the top of the whole system. Pick the {} that holds your photographs.",
                                   text, noun);
            // The system's own file systems (/proc, /sys, /run...) are mounted there too; media
            // mounted below /run/media/<user> are the user's own.
            const platform::Place here = platform::Place::of(fs::path(text));
            if (here.within(platform::Place::of("/run/media"))) return std::nullopt;
            for (const auto& [folder, label] : protected_system_folders(data_home))
                if (here.within(platform::Place::of(fs::path(folder))))
                    return fmt::format("{} is inside {}. Orrerium imports photographs from your own folders, not "
                                       "from system folders.",
                                       text, label);
            return std::nullopt;
        }
        case Kind::InsideSystemFolder:
            return fmt::format("{} is inside {}. Orrerium imports photographs from your own folders, not from "
                               "system folders.",
                               text, problem->label);
        case Kind::InsideDataHome:
            return fmt::format("{} is inside {}, where Orrerium keeps its settings. Pick a {} of your own.", text,
                               problem->label, noun);
        case Kind::HoldsDataHome:
            return std::nullopt;
    }
    return std::nullopt;
}

bool may_show_files_from(const fs::path& folder, const fs::path& data_home) {
    return folder.is_absolute() && !folder_place_problem(folder.string(), data_home);
}

}  // namespace settings
