// Every test ends with the process-wide switches a settings load or change publishes (the mode in
// force, text recognition during import, the program's own descriptions, usage records, the
// protected-copy roots) put back as they were when it began: a test that loads settings in
// low-power mode through the commands, or through a fixture, would otherwise leave that mode in
// force for every test after it in the same process, and what those tests see would depend on
// the order they run in.
#include <gtest/gtest.h>

#include <optional>

#include "support/published_switches.h"

namespace support_published_switches {

class PublishedSwitchesPutBack : public ::testing::EmptyTestEventListener {
  public:
    // A suite's own set-up may publish too: the suite's end puts back what was before it.
    void OnTestSuiteStart(const ::testing::TestSuite&) override { suite_.emplace(); }
    void OnTestSuiteEnd(const ::testing::TestSuite&) override { suite_.reset(); }
    void OnTestStart(const ::testing::TestInfo&) override { test_.emplace(); }
    // After the test's fixture is gone, with whatever it put back itself.
    void OnTestEnd(const ::testing::TestInfo&) override { test_.reset(); }

  private:
    std::optional<testing_support::KeptPublishedSwitches> suite_;
    std::optional<testing_support::KeptPublishedSwitches> test_;
};

[[maybe_unused]] const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new PublishedSwitchesPutBack);
    return true;
}();

}  // namespace support_published_switches
