// Process start: command line, single instance, shared state, the shell, the launch-time
// setup, then serving until the user closes Orrerium.
#pragma once

#include "shell/window.h"

namespace app {

// Returns the process exit code. `make_window` makes the native window when this build
// has one (null: the page always opens in a browser).
int run(int argc, char** argv, shell::NativeWindowFactory make_window = nullptr);

}  // namespace app
