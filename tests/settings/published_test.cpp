// The switches a settings load publishes for the whole process belong to the test that loaded
// them: the next test starts with the program's own (balanced, every switch off, no protected
// roots), whatever the one before it left.
#include <gtest/gtest.h>

#include <filesystem>

#include "settings/published.h"
#include "settings/settings.h"

namespace settings_published_test {

settings::Settings low_power_with_everything_on() {
    settings::Settings s;
    s.perf_mode = settings::PerfMode::LowPower;
    s.auto_describe_full_copies = true;
    s.analytics_enabled = true;
    s.originals_vault_dir = (std::filesystem::temp_directory_path() / "orrerium-published-test-originals").string();
    return s;
}

// The two run in this order in one process: the first leaves its mode in force on purpose.
TEST(PublishedSwitches, ATestThatLoadsLowPowerSettingsLeavesThemInForceOnPurpose) {
    const auto s = low_power_with_everything_on();
    settings::publish_all(s);
    settings::refresh_managed_roots(s);
    EXPECT_EQ(settings::mode_in_force(), settings::PerfMode::LowPower);
    EXPECT_TRUE(settings::AUTO_DESCRIBE_ACTIVE.load());
    EXPECT_TRUE(settings::ANALYTICS_ACTIVE.load());
    EXPECT_FALSE(settings::protected_copy_roots().empty());
}

TEST(PublishedSwitches, TheNextTestStartsWithTheProgramsOwnSwitches) {
    EXPECT_EQ(settings::mode_in_force(), settings::PerfMode::Balanced);
    EXPECT_FALSE(settings::OCR_ON_IMPORT_ACTIVE.load());
    EXPECT_FALSE(settings::AUTO_DESCRIBE_ACTIVE.load());
    EXPECT_FALSE(settings::ANALYTICS_ACTIVE.load());
    EXPECT_TRUE(settings::protected_copy_roots().empty());
}

}  // namespace settings_published_test
