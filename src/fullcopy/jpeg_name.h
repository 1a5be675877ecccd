// Telling a JPEG copy by its file name, as the copies' relative paths name them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fullcopy {

// The text after the last dot of the path's file name; none for a name without a dot, a
// name whose only dot is its first character, "." and "..". Trailing "/" are ignored.
std::optional<std::string_view> file_extension(std::string_view path);

// True when the file name's extension is jpg, jpe or jpeg, in any ASCII case.
bool is_jpeg_name(std::string_view path);

}  // namespace fullcopy
