// The real program rolling Steward's base model back, killed once the previous base is written
// as current and before the one it replaced is kept as previous, then started again: the launch
// keeps that one as the previous base, so going back again still finds it.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "settings/settings.h"
#include "steward/steward_consume.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/program_settings.h"
#include "support/running_program.h"
#include "support/scoped_env.h"
#include "support/vault_env.h"

namespace base_rollback_kill_test {

namespace fs = std::filesystem;
namespace sc = steward_consume;

// Seeds a library with base 0.2.0 as current and 0.1.0 as previous, then runs the program twice
// over the same home folder. The checks mostly read the base files back from disk through
// version_in, so they see what was really left there. The first run must have ended before the
// second starts, since the second launch is what repairs the pair.
steward::BaseBundle bundle(const std::string& version, float weight) {
    steward::BaseBundle b;
    b.format = "steward-base-model";
    b.format_version = 1;
    b.domain = "orrerium.sort";
    b.version = version;
    b.trained_at = "2026-12-01";
    b.trained_on_events = 10;
    b.axis = {{"axis_edges", weight}};
    // Computed from the bundle as filled so far, so it stays last: a field set after it would not
    // be reflected.
    b.checksum = steward::body_checksum(b);
    return b;
}

// A read error, a missing base and a version each give different text, so a failed comparison
// shows which one was met.
std::string version_in(const fs::path& base, const char* name) {
    auto b = sc::read_base_file(base, name);
    if (!b) return "unreadable: " + b.error();
    return *b ? (*b)->version : "none";
}

TEST(BaseRollbackKill, ARollBackKilledBetweenItsTwoFilesKeepsTheBaseItReplacedAfterTheNextLaunch) {
    testing_support::TempHome home;
    testing_support::ScopedEnv any_fs("ORRERIUM_ALLOW_ANY_FS", "1");
    const fs::path lib = home.home() / "Pictures/Orrerium/Library";
    settings::Settings s;
    s.library_root = lib.string();
    s.governor.disk_floor_enforced = false;
    ASSERT_TRUE(testing_support::save_program_settings(home.home(), s));
    ASSERT_TRUE(testing_support::fresh_catalog(lib));
    const fs::path base = sc::base_dir(home.data_home());
    ASSERT_TRUE(sc::write_base_file(base, "current.json", bundle("0.2.0", 1.5f)));
    ASSERT_TRUE(sc::write_base_file(base, "previous.json", bundle("0.1.0", 0.5f)));
    {
        // Set before the program starts and dropped at the end of this block, so the second launch
        // runs without it.
        testing_support::ScopedEnv crash("ORRERIUM_CRASH_AT", "steward_base.current_written:1");
        testing_support::RunningProgram program(home.home());
        ASSERT_TRUE(program.started()) << "the program did not start";
        (void)program.call("steward_model_rollback");
        // A negative signal number means the process was killed, not that it exited by itself; the
        // call's answer is ignored for that reason.
        EXPECT_EQ(program.wait_end(), -SIGKILL) << program.errors();
    }
    EXPECT_EQ(version_in(base, "current.json"), "0.1.0");

    testing_support::RunningProgram program(home.home());
    ASSERT_TRUE(program.started()) << "the program did not start again";
    EXPECT_EQ(version_in(base, "current.json"), "0.1.0");
    EXPECT_EQ(version_in(base, "previous.json"), "0.2.0");
    EXPECT_FALSE(fs::exists(base / "leaving.json"));
    // Going back swaps the pair once more, which needs 0.2.0 to have been restored as previous.
    const auto [ok, again] = program.call("steward_model_rollback");
    ASSERT_TRUE(ok) << again.dump();
    EXPECT_EQ(again.value("model_version", std::string()), "0.2.0") << again.dump();
    program.kill();
    EXPECT_EQ(version_in(base, "current.json"), "0.2.0");
    EXPECT_EQ(version_in(base, "previous.json"), "0.1.0");
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

}  // namespace base_rollback_kill_test
