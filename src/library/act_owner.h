// Which program an act of two steps belongs to. Two programs may open one library in turn, each
// with a data home of its own (another account, another settings folder), and each sends to the
// Trash its own user finds and its own undo looks in. So an act that sends files to the Trash
// once its rows are settled (a removal, a DNG's disposal after its RAW file took the photo's
// place) records the data home of the program that began it, and only that program finishes the
// sending: another program's launch leaves those files where they stand, still recorded, and
// says so.
#pragma once

#include <optional>
#include <string>

namespace act_owner {

// This program's data home, in the form an act records it.
std::string own_data_home();

// Whether a recorded data home is this program's: none (an act recorded before acts named their
// program), the same text, or the same folder reached by another path.
bool is_own(const std::optional<std::string>& recorded, const std::string& own);

}  // namespace act_owner
