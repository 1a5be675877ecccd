// The protected copy: a second, verified copy of every original photo in a folder the user
// chose. Nothing inside it is ever deleted, moved or changed by the program; every operation
// that recycles, moves, overwrites or rewrites a file asks this guard first.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace library {

// None when `path` may be touched, else the sentence that refuses it (naming the path as the
// caller gave it). Reads the process-wide protected-copy roots the settings publish.
std::optional<std::string> refuse_inside_protected_copy(const std::filesystem::path& path);

// The same test against the given roots (comparable forms, as the settings publish them).
std::optional<std::string> refuse_inside_roots(const std::vector<std::string>& roots,
                                               const std::filesystem::path& path);

}  // namespace library
