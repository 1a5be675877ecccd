// The real program saving a Steward profile, killed once the profile's temporary is written and
// recorded beside the file's place and before it takes the file's name, then started again: the
// launch removes that temporary from the user's folder, and nothing else there.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/json.h"
#include "library/move_intent.h"
#include "settings/settings.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/program_settings.h"
#include "support/running_program.h"
#include "support/scoped_env.h"
#include "support/vault_env.h"

namespace steward_profile_kill_test {

namespace fs = std::filesystem;
using core::Json;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Killed before the profile took its name: what stood at the name before (the save was to
// replace it) stays as it was, and so does a file put at the temporary's name after the kill,
// which is not the one the program made; the program's own temporary goes, and nothing is left
// recorded for a later launch.
TEST(ProfileKill, ASaveKilledBeforeTheProfileTookItsNameLeavesNothingOfItsOwnAfterTheNextLaunch) {
    struct Case {
        const char* name;
        const char* standing;              // what stood at the name first (none: nothing)
        const char* swapped_in = nullptr;  // what took the temporary's name after the kill
    };
    const Case cases[] = {{"replacing the user's file", "the user's earlier profile"},
                          {"the temporary's name taken since", nullptr, "another program's file"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        testing_support::TempHome home;
        testing_support::ScopedEnv any_fs("ORRERIUM_ALLOW_ANY_FS", "1");
        const fs::path lib = home.home() / "Pictures/Orrerium/Library";
        settings::Settings s;
        s.library_root = lib.string();
        s.governor.disk_floor_enforced = false;
        ASSERT_TRUE(testing_support::save_program_settings(home.home(), s));
        ASSERT_TRUE(testing_support::fresh_catalog(lib));
        const fs::path folder = home.base() / "profiles";
        const fs::path target = folder / "Orrerium.stewardprofile";
        fs::create_directories(folder);
        if (k.standing) std::ofstream(target, std::ios::binary) << k.standing;
        {
            testing_support::ScopedEnv crash("ORRERIUM_CRASH_AT", "recorded_write.temporary_made:1");
            testing_support::RunningProgram program(home.home());
            ASSERT_TRUE(program.started()) << "the program did not start";
            (void)program.call("steward_profile_export", Json{{"path", target.string()}, {"replace", k.standing != nullptr}});
            EXPECT_EQ(program.wait_end(), -SIGKILL) << program.errors();
        }
        // The kill left one temporary beside the file's place.
        std::vector<fs::path> left;
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path() != target) left.push_back(e.path());
        ASSERT_EQ(left.size(), 1u);
        if (k.swapped_in) {
            fs::remove(left.front());
            std::ofstream(left.front(), std::ios::binary) << k.swapped_in;
        }

        testing_support::RunningProgram program(home.home());
        ASSERT_TRUE(program.started()) << "the program did not start again";
        program.kill();
        std::vector<std::string> there, want;
        for (const auto& e : fs::directory_iterator(folder)) there.push_back(slurp(e.path()));
        if (k.standing) want.push_back(k.standing);
        if (k.swapped_in) want.push_back(k.swapped_in);
        std::sort(there.begin(), there.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(there, want);
        auto store = move_intent::open_home_store(home.data_home(), /*make=*/false);
        ASSERT_TRUE(store && store->handle());
        auto pending = move_intent::pending(*store);
        ASSERT_TRUE(pending);
        EXPECT_TRUE(pending->empty());
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
    }
}

}  // namespace steward_profile_kill_test
