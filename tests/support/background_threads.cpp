// Every test program ends as the real one does: closing down, then waiting for every
// background thread it started (job threads, watchdogs, catalog checks), so that none of
// them still runs while the process tears down its globals.
#include <gtest/gtest.h>

#include "core/threads.h"

namespace support_background_threads_test {

class BackgroundThreadsJoined : public ::testing::Environment {
  public:
    void TearDown() override {
        core::begin_closing_down();
        core::join_background_threads();
    }
};

[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new BackgroundThreadsJoined);

}  // namespace
