// The real program writing a file into a folder of the user's through a recorded temporary,
// killed while that temporary stands beside the file's place, then started again: the launch
// removes that very temporary, and leaves everything else in the folder as it was (the user's
// earlier file at the name, another program's file put at the temporary's name since), with
// nothing left recorded for a later launch and the library consistent.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "core/json.h"
#include "library/move_intent.h"
#include "settings/settings.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/program_settings.h"
#include "support/running_program.h"
#include "support/scoped_env.h"
#include "support/vault_env.h"

namespace testing_support {

// A home of the test's own with a library the program's settings name (any file system, the disk
// floor off), its catalog made.
struct HomeWithLibrary {
    TempHome home;
    ScopedEnv any_fs{"ORRERIUM_ALLOW_ANY_FS", "1"};
    std::filesystem::path lib = home.home() / "Pictures/Orrerium/Library";
    settings::Settings s;

    HomeWithLibrary() {
        s.library_root = lib.string();
        s.governor.disk_floor_enforced = false;
        EXPECT_TRUE(save_program_settings(home.home(), s));
        auto conn = fresh_catalog(lib);
        EXPECT_TRUE(conn) << (conn ? "" : conn.error());
    }

    // The data home's store of intents holds nothing waiting for a later launch.
    void expect_nothing_recorded() const {
        auto store = move_intent::open_home_store(home.data_home(), /*make=*/false);
        ASSERT_TRUE(store && store->handle());
        auto pending = move_intent::pending(*store);
        ASSERT_TRUE(pending);
        EXPECT_TRUE(pending->empty());
    }
};

struct KilledInUserFolder {
    const char* point;     // ORRERIUM_CRASH_AT
    std::string command;   // what writes the file
    std::function<core::Json(const std::filesystem::path& target, bool replace)> args;
    const char* standing = nullptr;    // at the file's name first (none: nothing)
    const char* swapped_in = nullptr;  // put at the temporary's name after the kill
    // What the library's catalog holds before the program starts.
    std::function<void(catalog::Connection&)> catalog = {};
    // A look at the temporary the kill left.
    std::function<void(const std::filesystem::path& temporary)> left = {};
};

inline std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs one case: `folder` (made here) is the user's folder, `target` the file's place in it.
inline void run_killed_in_user_folder(const KilledInUserFolder& k, const std::string& folder_name,
                                      const std::string& file_name) {
    namespace fs = std::filesystem;
    HomeWithLibrary p;
    if (k.catalog) {
        auto conn = catalog::open_catalog(p.lib);
        ASSERT_TRUE(conn) << conn.error();
        k.catalog(*conn);
    }
    const fs::path folder = p.home.base() / folder_name;
    const fs::path target = folder / file_name;
    fs::create_directories(folder);
    if (k.standing) std::ofstream(target, std::ios::binary) << k.standing;
    {
        ScopedEnv crash("ORRERIUM_CRASH_AT", k.point);
        RunningProgram program(p.home.home());
        ASSERT_TRUE(program.started()) << "the program did not start";
        (void)program.call(k.command, k.args(target, k.standing != nullptr));
        EXPECT_EQ(program.wait_end(), -SIGKILL) << program.errors();
    }
    // The kill left one temporary beside the file's place.
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path() != target) left.push_back(e.path());
    ASSERT_EQ(left.size(), 1u);
    if (k.left) k.left(left.front());
    if (k.swapped_in) {
        fs::remove(left.front());
        std::ofstream(left.front(), std::ios::binary) << k.swapped_in;
    }

    RunningProgram program(p.home.home());
    ASSERT_TRUE(program.started()) << "the program did not start again";
    program.kill();
    std::vector<std::string> there, want;
    for (const auto& e : fs::directory_iterator(folder)) there.push_back(file_text(e.path()));
    if (k.standing) want.push_back(k.standing);
    if (k.swapped_in) want.push_back(k.swapped_in);
    std::sort(there.begin(), there.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(there, want);
    p.expect_nothing_recorded();
    EXPECT_TRUE(library_is_consistent(p.lib, p.s));
}

}  // namespace testing_support
