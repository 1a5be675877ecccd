// The module registry binds only the commands whose services are built.
#include <gtest/gtest.h>

#include "support/library_test.h"

namespace app_modules_test {

class Modules : public testing_support::LibraryTest {};

TEST_F(Modules, CommandsWhoseServicesAreNotBuiltAreNotRegistered) {
    for (const char* name : {"steward_accept_photograph_guesses"})
        EXPECT_EQ(c.table.find(name), nullptr) << name;
}

}  // namespace
