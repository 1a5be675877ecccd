// A way for the chaos run to kill the real program at one of the file steps its writers offer
// to crash tests (a file placed, its row not yet written), rather than at a random moment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// The names of the points `arm_crash_point` knows, as the chaos run chooses among them.
std::vector<std::string_view> crash_point_names();

// Reads ORRERIUM_CRASH_AT ("<point>:<n>"): when it names a known point, the program sends itself
// SIGKILL the n-th time that point is reached. "<point>:<n>:stall" instead holds the thread that
// reaches it the n-th time until the file ORRERIUM_CRASH_RESUME names (an absolute path) appears. Without the variable nothing is armed. A text
// that is not a known point and a whole n of at least 1 is refused: the sentence is returned
// for the caller to print, and nothing is armed.
std::optional<std::string> arm_crash_point_from_environment();

}  // namespace app
