/*
 * Turns settings texts into paths without looking at the disk. A filled-in setting wins over a
 * fixed name under the library root, and the result is absent when neither is there, so callers
 * must test it before use. The thumbnail folders of the RAW vault and of the videos build on the
 * resolved parent, so they follow it wherever the user puts it.
 */
#include "settings/folders.h"

namespace settings {

namespace {

std::optional<path> root_of(const Settings& s) {
    if (!s.library_root) return std::nullopt;
    return path(*s.library_root);
}

// The name matters only for the fallback: with library /lib and a blank field, "Memes" gives
// /lib/Memes, while a field of " /m " gives /m and the root is not consulted.
std::optional<path> chosen_or(const Settings& s, const std::optional<std::string>& field, const char* name) {
    if (!is_blank(field)) return path(std::string(core::trim_white_space(*field)));
    auto root = root_of(s);
    if (!root) return std::nullopt;
    return *root / name;
}

}  // namespace

// The absence test must come first, since the trim dereferences the field.
bool is_blank(const std::optional<std::string>& field) { return !field || core::trim_white_space(*field).empty(); }

std::optional<path> staging_folder(const Settings& s) {
    if (!is_blank(s.staging_dir)) return path(*s.staging_dir);
    auto root = root_of(s);
    if (!root) return std::nullopt;
    return *root / ".orrerium" / "staging";
}

std::optional<path> duplicates_archive_dir(const Settings& s) {
    return chosen_or(s, s.archive_dir, "Duplicates Archive");
}

std::optional<path> thumbs_dir(const Settings& s) {
    auto root = root_of(s);
    if (!root) return std::nullopt;
    return *root / ".orrerium" / "thumbs";
}

std::optional<path> review_dir(const Settings& s) {
    auto root = root_of(s);
    if (!root) return std::nullopt;
    return *root / ".orrerium" / "review";
}

std::optional<path> raw_vault_dir(const Settings& s) { return chosen_or(s, s.raw_vault_dir, "RAW Vault"); }

std::optional<path> raw_vault_thumbs_dir(const Settings& s) {
    auto vault = raw_vault_dir(s);
    if (!vault) return std::nullopt;
    return *vault / ".orrerium" / "thumbs";
}

std::optional<path> memes_dir(const Settings& s) { return chosen_or(s, s.memes_dir, "Memes"); }
std::optional<path> memes_archive_dir(const Settings& s) { return chosen_or(s, s.memes_archive_dir, "Memes Archive"); }
std::optional<path> video_folder(const Settings& s) { return chosen_or(s, s.video_folder_dir, "Videos"); }

std::optional<path> video_thumbs_dir(const Settings& s) {
    auto videos = video_folder(s);
    if (!videos) return std::nullopt;
    return *videos / ".orrerium" / "thumbs";
}

std::optional<path> default_originals_dir(std::string_view text) {
    const std::string_view t = core::trim_white_space(text);
    // Without this stop, blank text would give the relative path orrerium/pictures/originals,
    // which depends on the current folder.
    if (t.empty()) return std::nullopt;
    return path(std::string(t)) / "orrerium" / "pictures" / "originals";
}

}  // namespace settings
