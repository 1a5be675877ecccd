// Reading a whole file from a path someone else named (the page, a file picked by the
// user): only an ordinary file, opened without waiting on it, and no more of it than the
// format it should hold can justify. A named pipe, a terminal or a device such as /dev/zero
// is refused at once instead of holding the thread that asked or filling its memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.h"

namespace platform {

// The file's bytes, or the reason in words: the system's text when it cannot be opened, "it
// is not a file" for anything but an ordinary file (a folder: the system's "Is a directory"),
// and "it is larger than <limit>, more than <what> can be" when it holds more than
// `max_bytes` (also when it grew past that while read). `what` names the format, as in "a
// Steward profile".
Result<std::string> read_plain_file(const std::filesystem::path& path, uint64_t max_bytes, std::string_view what);

}  // namespace platform
