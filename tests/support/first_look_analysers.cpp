// Every test program has the analysers of a newly imported photo that the program adds at
// start, so a test that imports a file sees the same first look as the program does.
#include <gtest/gtest.h>

#include "app/modules.h"

namespace support_first_look_analysers_test {

class AnalysersAdded : public ::testing::Environment {
  public:
    void SetUp() override { app::register_all_analysers(); }
};

[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new AnalysersAdded);

}  // namespace support_first_look_analysers_test
