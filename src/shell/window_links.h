// Where a navigation inside the native window may go. The page lives on the shell's own
// origin and never leaves it; links the user opens "in a new tab" (target "_blank", or
// with Ctrl or Shift held) to the web, mail or telephone go to the desktop's default
// program instead.
#pragma once

#include <string>

namespace shell {

struct NavigationFacts {
    std::string uri;
    bool new_window = false;    // target "_blank" or window.open
    bool link_click = false;    // the user activated a link
    bool user_gesture = false;  // started by a click or key press
    unsigned mouse_button = 0;  // 1 main, 2 middle, 3 secondary; 0 when not by mouse
    bool ctrl = false, shift = false, alt = false, meta = false;
};

enum class NavigationVerdict {
    Follow,           // load it in the window
    Ignore,           // do nothing
    OpenExternally,   // hand the address to the default program (xdg-open)
};

NavigationVerdict decide_navigation(const NavigationFacts& facts, const std::string& own_origin);

// "http://127.0.0.1:47815" for "http://127.0.0.1:47815/x?y"; a blob address gives the
// origin it was made in. Empty when the address has no such origin.
std::string origin_of(const std::string& uri);

}  // namespace shell
