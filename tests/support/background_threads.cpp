// Every test program ends as the real one does: closing down, then waiting for every
// background thread it started (job threads, watchdogs, catalog checks), so that none of
// them still runs while the process tears down its globals.
#include <gtest/gtest.h>

#include "app/threads.h"

namespace {

class BackgroundThreadsJoined : public ::testing::Environment {
  public:
    void TearDown() override {
        lib::begin_closing_down();
        lib::join_background_threads();
    }
};

[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new BackgroundThreadsJoined);

}  // namespace
