// Giving a staging file its name. A run writes a file of its own under a staging name, proves
// what it holds, and then gives it its real name by a rename; the rename goes by name, so a file
// another program put at the staging name after the proof would take the real name in its
// stead, as if it were the bytes proven.
#pragma once

#include <filesystem>
#include <functional>

namespace library {

// For tests: `between` runs in this process after the last look at a file about to take its
// real name and before the rename that gives it, with the file's path as it was looked at:
// where another program could put a file of its own at that name. Cleared when dropped.
class BeforeStagedPlaceForTests {
  public:
    explicit BeforeStagedPlaceForTests(std::function<void(const std::filesystem::path& staged)> between);
    ~BeforeStagedPlaceForTests();
    BeforeStagedPlaceForTests(const BeforeStagedPlaceForTests&) = delete;
    BeforeStagedPlaceForTests& operator=(const BeforeStagedPlaceForTests&) = delete;
};
// Runs what a test set with `BeforeStagedPlaceForTests`, if anything.
void reached_staged_place(const std::filesystem::path& staged);

}  // namespace library
