// The comparable form of a path, used by every guard that compares paths (inside the
// library? the protected copy? the same vault?). On Linux two paths name the same place
// when their canonical locations are byte-for-byte equal: no case folding.
#pragma once

#include <filesystem>
#include <string>

namespace core {

// The canonical location of the part of `path` that exists, with the missing trailing
// names appended as given, and no trailing "/" (so "/" itself becomes ""). Never fails:
// a path that cannot be examined falls back to its own text.
std::string normalize_path(const std::filesystem::path& path);

// Removes every trailing "/" (a text of nothing but separators becomes empty).
std::string fold_path_text(std::string text);

// True when `inner` is `outer` or lies below it; both are comparable forms.
bool path_within(const std::string& inner, const std::string& outer);

}  // namespace core
