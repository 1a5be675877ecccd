// The display size that working copies of photos are sized for: the kernel's list of
// outputs when no window has reported its monitor, and the rule that turns a size into
// a long edge.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/display.h"
#include "support/temp_dir.h"

namespace platform_display_test {

namespace fs = std::filesystem;
using platform::DisplaySize;

// Builds small directory trees in the layout the kernel uses for display outputs, one directory
// each with a status and a modes file, and checks which size platform::first_connected_drm_mode
// picks from them. The remaining tests cover the step from a size to a long edge and the
// precedence of a size reported by a window. Modes are written exactly as passed, so callers
// supply the newlines, and each temporary stream closes at the end of its statement, before the
// tree is read.
void connector(const fs::path& root, const std::string& name, const std::string& status, const std::string& modes) {
    fs::create_directories(root / name);
    std::ofstream(root / name / "status") << status << "\n";
    std::ofstream(root / name / "modes") << modes;
}

TEST(DrmDisplay, TakesThePreferredModeOfTheFirstConnectedOutputInNameOrder) {
    testing_support::TempDir drm;
    fs::create_directories(drm / "card0");       // the device itself, not an output
    fs::create_directories(drm / "renderD128");  // render node
    std::ofstream(drm / "version") << "drm 1.1.0\n";
    connector(drm.path(), "card0-DP-1", "disconnected", "");
    connector(drm.path(), "card0-eDP-1", "connected", "");  // connected but lists no mode
    connector(drm.path(), "card1-HDMI-A-1", "connected", "2560x1440\n1920x1080\n1280x720\n");
    // Larger than the expected answer but later in name order, so choosing by size would fail
    // here. Within HDMI-A-1 the first line wins over the two below it.
    connector(drm.path(), "card1-HDMI-A-2", "connected", "3840x2160\n");
    EXPECT_EQ(platform::first_connected_drm_mode(drm.path()), (DisplaySize{2560, 1440}));
}

TEST(DrmDisplay, FindsNothingWithoutAConnectedOutputOrAReadableMode) {
    testing_support::TempDir drm;
    // A root that doesn't exist gives no size, just as the empty directory on the next line does.
    EXPECT_EQ(platform::first_connected_drm_mode(drm / "missing"), std::nullopt);
    EXPECT_EQ(platform::first_connected_drm_mode(drm.path()), std::nullopt);
    connector(drm.path(), "card0-DP-1", "disconnected", "1920x1080\n");
    connector(drm.path(), "card0-DP-2", "connected", "garbage\n");
    // Only "connected" counts: this output has a readable mode but its status is neither connected
    // nor disconnected.
    connector(drm.path(), "card0-DP-3", "unknown", "1920x1080\n");
    EXPECT_EQ(platform::first_connected_drm_mode(drm.path()), std::nullopt);
}

TEST(DrmDisplay, ReadsInterlacedModesAndPortraitPanels) {
    testing_support::TempDir drm;
    connector(drm.path(), "card0-DSI-1", "connected", "1080x1920\n");
    EXPECT_EQ(platform::first_connected_drm_mode(drm.path()), (DisplaySize{1080, 1920}));
    // A second tree is needed because card0-DSI-1 sorts before card0-HDMI-A-1 and would be picked
    // first.
    testing_support::TempDir other;
    connector(other.path(), "card0-HDMI-A-1", "connected", "1920x1080i\n");
    EXPECT_EQ(platform::first_connected_drm_mode(other.path()), (DisplaySize{1920, 1080}));
}

TEST(DisplayLongEdge, IsTheLargerSideOfASaneDisplayElse3840) {
    // The limit is inclusive: a side of 262144 is kept and 262145 falls back to 3840. A zero on
    // either side also falls back, even when the other side is usable, while 1x1 is accepted.
    struct Case {
        std::optional<DisplaySize> size;
        std::uint32_t edge;
    } cases[] = {
        {DisplaySize{2560, 1440}, 2560},   {DisplaySize{1080, 1920}, 1920},
        {DisplaySize{1, 1}, 1},            {DisplaySize{262144, 100}, 262144},
        {DisplaySize{262145, 100}, 3840},  {DisplaySize{0, 1080}, 3840},
        {DisplaySize{1920, 0}, 3840},      {std::nullopt, 3840},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size ? std::to_string(c.size->width) + "x" + std::to_string(c.size->height) : "none");
        EXPECT_EQ(platform::long_edge_of(c.size), c.edge);
    }
}

TEST(DisplayLongEdge, TheWindowsMonitorWinsOverTheKernelsList) {
    // display_size() takes no argument, so the reported size is state shared across the process.
    // Setting it makes the result independent of the outputs on the machine running the test.
    platform::set_window_display_size({3440, 1440});
    EXPECT_EQ(platform::display_size(), (DisplaySize{3440, 1440}));
    EXPECT_EQ(platform::display_long_edge(), 3440u);
}

}  // namespace
