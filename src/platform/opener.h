// Handing addresses and folders to the desktop's default programs.
#pragma once

#include <string>

#include "core/result.h"

namespace platform {

// Opens `target` (a URL or a path) with xdg-open, without waiting for the program it starts.
Status open_with_default_program(const std::string& target);

}  // namespace platform
