// Telling a JPEG copy by its file name, as the copies' relative paths name them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fullcopy {


// True when the file name's extension is jpg, jpe or jpeg, in any ASCII case.
bool is_jpeg_name(std::string_view path);

}  // namespace fullcopy
