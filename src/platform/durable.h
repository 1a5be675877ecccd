// Writing files so that a crash or power cut leaves either the old content or the new,
// never a mix: write a temporary file beside the target, force it to disk, rename it into
// place, then force the folder entry to disk.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace platform {

// Creates or truncates `path` (mode 0644 unless `private_file`, then 0600), writes all of
// `bytes` and fsyncs the file. Errors are the system's text.
Status write_file_synced(const std::filesystem::path& path, std::string_view bytes, bool private_file = false);

// fsync of a folder, so a rename or create inside it survives a crash.
Status sync_folder(const std::filesystem::path& folder);

// Renames `from` to `to`, which must not exist: RENAME_NOREPLACE, or link + unlink where
// the file system lacks it. Refuses with the system's text (EEXIST when `to` exists).
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// The same, answering 0 or the system's error number, for callers that sort errors by kind
// (EXDEV: the two names lie on different file systems).
int rename_no_replace_code(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` over `to`, replacing it. Only for files the program itself owns and
// rewrites whole (its own JSON files); never for user files.
Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The whole sequence for one of the program's own files: `<target>.tmp` written and
// synced, renamed over `target`, folder synced. On failure the temporary file is removed
// and `target` keeps its old content.
Status replace_file_durably(const std::filesystem::path& target, std::string_view bytes, bool private_file = false);

// What a replacement cut short by a kill leaves behind: the `<name>.json.tmp` files beside
// the program's own JSON files directly in `folder` (plain files only; a link or a folder
// of that name is not ours). Removes them and returns their names. Only for a folder no
// other process writes to at that moment (the data home, once the single-instance lock is held).
std::vector<std::filesystem::path> remove_leftover_temporaries(const std::filesystem::path& folder);

}  // namespace platform
