// The real program saving a Steward profile, killed once the profile's temporary is written and
// recorded beside the file's place and before it takes the file's name, then started again: the
// launch removes that temporary from the user's folder, and nothing else there.
#include <gtest/gtest.h>

#include "core/json.h"
#include "support/killed_in_user_folder.h"

namespace steward_profile_kill_test {

namespace fs = std::filesystem;
using core::Json;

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
        testing_support::KilledInUserFolder run{
            "recorded_write.temporary_made:1", "steward_profile_export",
            [](const fs::path& target, bool replace) { return Json{{"path", target.string()}, {"replace", replace}}; },
            k.standing, k.swapped_in};
        testing_support::run_killed_in_user_folder(run, "profiles", "Orrerium.stewardprofile");
    }
}

}  // namespace steward_profile_kill_test
