#include <gtest/gtest.h>

#include <ctime>

#include "core/dates.h"
#include "core/paths.h"
#include "support/temp_dir.h"

namespace core_paths_test {

namespace fs = std::filesystem;
using testing_support::TempDir;

TEST(NormalizePath, ExistingMissingAndLinkedParts) {
    TempDir tmp;
    const fs::path root = tmp.path();
    fs::create_directories(root / "Photos" / "2024");
    fs::create_symlink(root / "Photos", root / "link");
    fs::create_symlink(root / "Photos" / "2024", root / "deep");
    fs::create_symlink(root / "Photos" / "made-later", root / "dangling");
    fs::create_symlink("Photos/2024", root / "relative");
    fs::create_symlink("loop", root / "loop");
    const std::string r = root.string();

    struct Case {
        fs::path given;
        std::string expected;
    };
    const Case cases[] = {
        {root / "Photos/", r + "/Photos"},                           // trailing separator dropped
        {root / "Photos//", r + "/Photos"},
        {root / "Photos" / "New Album", r + "/Photos/New Album"},  // missing tail kept as given
        {root / "Photos" / "a" / "b", r + "/Photos/a/b"},
        {root / "link" / "2024", r + "/Photos/2024"},              // links resolved
        {root / "link" / "x" / "y", r + "/Photos/x/y"},
        {root / "Photos" / ".." / "Photos", r + "/Photos"},        // existing ".." resolved
        {root / "photos", r + "/photos"},                          // no case folding: another place
        {"/no-such-top-level/x/y", "/no-such-top-level/x/y"},
        // ".." after a missing name undoes that name, as it will once the name is made: a
        // detour through a folder that does not exist leads where the system would write.
        {root / "gone" / "..", r},
        {root / "x" / "nonexistent" / ".." / ".." / "Photos" / "new", r + "/Photos/new"},
        {root / "gone" / "deeper" / ".." / ".." / "link" / "new", r + "/Photos/new"},
        // ".." after a link leads to the real parent of where the link points.
        {root / "deep" / ".." / "new", r + "/Photos/new"},
        {root / "dangling" / "x", r + "/Photos/made-later/x"},     // a link to nowhere is followed too
        {root / "relative" / "new", r + "/Photos/2024/new"},
        {root / "loop" / "x", (root / "loop" / "x").string()},      // a loop of links: the text as given
        {"/", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.string());
        EXPECT_EQ(core::normalize_path(c.given), c.expected);
    }
}

TEST(NormalizePath, WithinComparesWholeNames) {
    EXPECT_TRUE(core::path_within("/a/b", "/a"));
    EXPECT_TRUE(core::path_within("/a", "/a"));
    EXPECT_FALSE(core::path_within("/ab", "/a"));
    EXPECT_FALSE(core::path_within("/A/b", "/a"));
    EXPECT_TRUE(core::path_within("/anything", ""));  // the root's comparable form is empty
}

TEST(Dates, LocalTextsFollowTheZone) {
    // 2026-03-07 23:30 UTC is already the 8th in Tokyo, still the 7th in New York.
    const auto when = std::chrono::system_clock::from_time_t(1772926200);
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    EXPECT_EQ(core::rfc3339_local(when, 0), "2026-03-08T08:30:00+09:00");
    EXPECT_EQ(core::rfc3339_local(when + std::chrono::milliseconds(42), 3), "2026-03-08T08:30:00.042+09:00");
    setenv("TZ", "America/New_York", 1);
    tzset();
    EXPECT_EQ(core::rfc3339_local(when, 6), "2026-03-07T18:30:00.000000-05:00");
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(core::rfc3339_local(when, 9), "2026-03-07T23:30:00.000000000+00:00");
    const std::string today = core::today_ymd();
    ASSERT_EQ(today.size(), 10u);
    EXPECT_EQ(today[4], '-');
    unsetenv("TZ");
    tzset();
}

}  // namespace
