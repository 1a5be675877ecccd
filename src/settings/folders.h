// The library's folders as the settings name them: each is the user's own folder when
// the setting is filled in, else its place in the library. None of these touch the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.h"
#include "settings/settings.h"

namespace settings {

// Absent, empty or only white space.
bool is_blank(const std::optional<std::string>& field);

using std::filesystem::path;

// `staging_dir` exactly as stored when not blank, else <library>/.orrerium/staging.
std::optional<path> staging_folder(const Settings& s);
// `archive_dir` trimmed when not blank, else <library>/Duplicates Archive.
std::optional<path> duplicates_archive_dir(const Settings& s);
// <library>/.orrerium/thumbs and <library>/.orrerium/review.
std::optional<path> thumbs_dir(const Settings& s);
std::optional<path> review_dir(const Settings& s);
// `raw_vault_dir` trimmed when not blank, else <library>/RAW Vault; and its thumbnails.
std::optional<path> raw_vault_dir(const Settings& s);
std::optional<path> raw_vault_thumbs_dir(const Settings& s);
// `memes_dir` / `memes_archive_dir` trimmed when not blank, else <library>/Memes, <library>/Memes Archive.
std::optional<path> memes_dir(const Settings& s);
std::optional<path> memes_archive_dir(const Settings& s);
// `video_folder_dir` trimmed when not blank, else <library>/Videos; and its thumbnails.
std::optional<path> video_folder(const Settings& s);
std::optional<path> video_thumbs_dir(const Settings& s);
// The protected-copy root: the trimmed text joined with orrerium/pictures/originals;
// absent when the text is blank.
std::optional<path> default_originals_dir(std::string_view text);

}  // namespace settings
