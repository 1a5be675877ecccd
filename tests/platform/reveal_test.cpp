// Showing a file in the file manager: the refusals through the dispatcher, and the file URI
// handed to the file manager.
#include <gtest/gtest.h>

#include "platform/reveal.h"
#include "support/library_test.h"

namespace platform_reveal_test {

using Reveal = testing_support::QuotedLibraryTest;

TEST_F(Reveal, PathRefusesWhatIsNotThere) {
    EXPECT_FALSE(refused("reveal_path", {{"path", ""}}).empty());
    const std::string gone = (home.base() / "moved away.jpg").string();
    EXPECT_EQ(refused("reveal_path", {{"path", gone}}), gone + " does not exist, so there is nothing to show.");
}

TEST(RevealUri, EncodesEverythingButPlainCharacters) {
    EXPECT_EQ(platform::file_uri("/home/me/Dad's #1 photo%.jpg"),
              "file:///home/me/Dad%27s%20%231%20photo%25.jpg");
    EXPECT_EQ(platform::file_uri("/p/\xc3\xa9t\xc3\xa9"), "file:///p/%C3%A9t%C3%A9");
}

}  // namespace
