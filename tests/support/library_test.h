// A test with a library folder set in the settings and the whole command table in front of
// it, as the page reaches it: helpers open the library's catalog and call commands. The test
// ends with the library consistency check (support/library_consistency.h): what the test
// wrote itself before a command is its own setup; anything the commands left inconsistent
// fails it. A test that acts by calling a module directly calls `before_act()` before each
// act, and `setup_done()` after a change of its own between acts; one that damages the
// library on purpose calls `consistency.opt_out(why)`.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "catalog/catalog.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "settings/settings.h"
#include "support/vault_env.h"

namespace testing_support {

class LibraryTest : public ::testing::Test {
  protected:
    explicit LibraryTest(const std::string& folder_name = "library") : lib(home.base() / folder_name) {}

    TempHome home;
    Commands c;
    std::filesystem::path lib;
    ConsistencyCheck consistency;

    void SetUp() override {
        std::filesystem::create_directories(lib);
        // The library is set up, as choosing it in Settings does: commands open its catalog.
        auto made = testing_support::fresh_catalog(lib);
        ASSERT_TRUE(made) << made.error();
        auto s = c.state.settings_copy();
        s.library_root = lib.string();
        // The free-space floor measures the machine's disk, which other programs fill: a test
        // of the floor turns it on itself.
        s.governor.disk_floor_enforced = false;
        c.state.replace_settings(s);
        c.before_each_call = [this] {
            consistency.checkpoint(lib, c.state.settings_copy(), c.state.work_gate->load());
        };
    }
    // The library is checked once the jobs its commands started are done.
    void TearDown() override {
        EXPECT_TRUE(wait_gate_free(c.state)) << "a job the test started was still running at its end";
        if (!HasFatalFailure()) consistency.finish(lib, c.state.settings_copy());
    }
    // For a test that acts by calling a module directly: call it just before each act, as the
    // fixture does before each command.
    void before_act() { consistency.checkpoint(lib, c.state.settings_copy(), c.state.work_gate->load()); }
    // Everything as it stands is the test's own setup: after a change the test made itself
    // between two acts (a row moved by hand, a file removed).
    void setup_done() { consistency.setup_done(lib, c.state.settings_copy()); }
    catalog::Connection catalog() {
        auto conn = testing_support::fresh_catalog(lib);
        EXPECT_TRUE(conn) << (conn ? "" : conn.error());
        return std::move(*conn);
    }
    void exec(const std::string& sql) {
        auto conn = catalog();
        auto ok = conn.exec(sql);
        ASSERT_TRUE(ok) << ok.error() << "\n" << sql;
    }
    core::Json ok(const std::string& name, core::Json args = core::Json::object()) {
        auto a = c.call(name, std::move(args));
        EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error());
        return a ? *a : core::Json();
    }
    std::string refused(const std::string& name, core::Json args = core::Json::object()) {
        auto a = c.call(name, std::move(args));
        EXPECT_FALSE(a) << name << " answered " << (a ? a->dump() : "");
        return a ? std::string() : a.error();
    }
};

// The same with a library folder named "Dad's library": a path quoted into a statement or a
// command line trips over the apostrophe.
class QuotedLibraryTest : public LibraryTest {
  protected:
    QuotedLibraryTest() : LibraryTest("Dad's library") {}
};

}  // namespace testing_support
