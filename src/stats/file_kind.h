// What kind of file a name stands for, decided on the name alone: a camera RAW, a picture,
// a picture whose name marks it as a screen capture, a video, or a Photoshop document.
// Import counts and the library statistics sort files by it.
#pragma once

#include <string_view>

namespace stats {

enum class FileKind { raw = 0, nonraw = 1, likely_screenshot = 2, video = 3, other = 4 };

FileKind file_kind(std::string_view file_name);

}  // namespace stats
