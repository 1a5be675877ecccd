// Process start: command line, single instance, shared state, the shell, the launch-time
// setup, then serving until the user closes Orrerium.
#pragma once

namespace lib {

// Returns the process exit code.
int run(int argc, char** argv);

}  // namespace lib
