// The comparable form of a path, used by every guard that compares paths (inside the
// library? the protected copy? the same vault?). On Linux two paths name the same place
// when their canonical locations are byte-for-byte equal: no case folding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace core {

// Where `path` leads, without a trailing "/" (so "/" itself becomes ""): for a full path,
// the place the system reaches once the path's missing folders are made, resolved name by
// name (links followed wherever they stand, ".." after a missing name undoing it), so that no
// link or detour through a folder that does not exist hides where a write would land. A
// relative path: the canonical location of its part that exists with the missing names
// appended. Never fails: a path that cannot be examined falls back to its own text.
std::string normalize_path(const std::filesystem::path& path);

// Removes every trailing "/" (a text of nothing but separators becomes empty).
std::string fold_path_text(std::string text);

// True when `inner` is `outer` or lies below it; both are comparable forms.
bool path_within(const std::string& inner, const std::string& outer);

// Whether anything is at `path`, a dangling symbolic link included (the link is not followed).
bool exists_no_follow(const std::filesystem::path& path);

// Whether `path` is a folder, or a symbolic link to one.
bool is_folder(const std::filesystem::path& path);

// The size in bytes of the file at `path`, or 0 when it cannot be read.
uint64_t file_size_or_zero(const std::filesystem::path& path);

}  // namespace core
