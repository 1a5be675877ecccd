// The module registry binds the commands whose services are built.
#include <gtest/gtest.h>

#include "support/library_test.h"

namespace app_modules_test {

class Modules : public testing_support::LibraryTest {};

TEST_F(Modules, TheStewardReviewCommandsAreRegistered) {
    for (const char* name : {"steward_accept_photograph_guesses", "steward_stamps_repair", "trainer_deck",
                             "steward_review_deck", "steward_back_push"})
        EXPECT_NE(c.table.find(name), nullptr) << name;
}

}  // namespace
