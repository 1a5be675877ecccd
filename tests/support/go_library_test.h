#pragma once
// A library in a fake home where Go can run as the page runs it: any file system is
// accepted, the free-space floor is off, and a test can read one value from the catalog or
// wait until the work gate opens again.
#include <gtest/gtest.h>
#include <chrono>
#include <string>
#include <thread>
#include "support/library_test.h"
#include "support/scoped_env.h"

namespace testing_support {

class GoLibraryTest : public LibraryTest {
  protected:
    GoLibraryTest() : LibraryTest("home/Pictures/Orrerium/Library") {}
    ScopedEnv any_fs{"ORRERIUM_ALLOW_ANY_FS", "1"};

    void SetUp() override {
        LibraryTest::SetUp();
        auto s = c.state.settings_copy();
        s.governor.disk_floor_enforced = false;
        c.state.replace_settings(s);
    }
    std::string text(const std::string& sql) {
        auto conn = catalog();
        auto t = conn.query_text(sql);
        EXPECT_TRUE(t) << (t ? "" : t.error()) << sql;
        return t && *t ? **t : std::string("<null>");
    }
    void wait_for_gate() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        while (c.state.work_gate->load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_FALSE(c.state.work_gate->load());
    }
};

}  // namespace testing_support
