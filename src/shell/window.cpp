/*
 * Reads environment variables to tell whether a display is named; an empty one counts as unset.
 */
#include "shell/window.h"

#include <cstdlib>

namespace shell {

bool display_announced() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

}  // namespace shell
