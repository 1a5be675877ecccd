#include "settings/folders.h"

namespace settings {

namespace {

// Length of a white-space character at the start of `s` (0 when it starts with none).
std::size_t space_at_start(std::string_view s) {
    if (s.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    if (s.size() >= 2 && b0 == 0xC2) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        if (b1 == 0x85 || b1 == 0xA0) return 2;  // NEL, NO-BREAK SPACE
    }
    if (s.size() >= 3) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        const auto b2 = static_cast<unsigned char>(s[2]);
        if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                 // U+1680
        if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
            return 3;                                                        // U+2000..200A, 2028, 2029, 202F
        if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                 // U+205F
        if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                 // U+3000
    }
    return 0;
}

// Length of a white-space character at the end of `s`.
std::size_t space_at_end(std::string_view s) {
    for (std::size_t len : {1u, 2u, 3u}) {
        if (s.size() < len) break;
        const std::string_view tail = s.substr(s.size() - len);
        if (space_at_start(tail) == len) return len;
    }
    return 0;
}

std::optional<path> root_of(const Settings& s) {
    if (!s.library_root) return std::nullopt;
    return path(*s.library_root);
}

std::optional<path> chosen_or(const Settings& s, const std::optional<std::string>& field, const char* name) {
    if (!is_blank(field)) return path(std::string(trim_white_space(*field)));
    auto root = root_of(s);
    if (!root) return std::nullopt;
    return *root / name;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    while (std::size_t n = space_at_start(text)) text.remove_prefix(n);
    while (std::size_t n = space_at_end(text)) text.remove_suffix(n);
    return text;
}

bool is_blank(const std::optional<std::string>& field) { return !field || trim_white_space(*field).empty(); }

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
    const std::string_view t = trim_white_space(text);
    if (t.empty()) return std::nullopt;
    return path(std::string(t)) / "orrerium" / "pictures" / "originals";
}

}  // namespace settings
