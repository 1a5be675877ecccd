// The real program changing which Steward model is in use, killed between the steps of the
// trade, then started again: the launch finishes or takes back the trade, so each model is kept
// once and going back again still finds the other.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "steward/steward_consume.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/program_settings.h"
#include "support/killed_in_user_folder.h"
#include "support/running_program.h"
#include "support/scoped_env.h"
#include "support/vault_env.h"

namespace model_swap_kill_test {

namespace fs = std::filesystem;
namespace sc = steward_consume;

// The weight gives the two bundles different content as well as different versions. The checksum
// comes last because it is computed from the filled-in bundle.
steward::BaseBundle bundle(const std::string& version, float weight) {
    steward::BaseBundle b;
    b.format = "steward-base-model";
    b.format_version = 1;
    b.domain = "orrerium.sort";
    b.version = version;
    b.trained_at = "2026-12-01";
    b.trained_on_events = 10;
    b.axis = {{"axis_edges", weight}};
    b.checksum = steward::body_checksum(b);
    return b;
}

// An unreadable file shows its error in the failed comparison, and an absent one reads as "none",
// so a lost base and a damaged one look different.
std::string version_in(const fs::path& base, const char* name) {
    auto b = sc::read_base_file(base, name);
    if (!b) return "unreadable: " + b.error();
    return *b ? (*b)->version : "none";
}

TEST(ModelSwapKill, ABaseRollBackKilledBetweenItsTwoFilesKeepsTheBaseItReplacedAfterTheNextLaunch) {
    testing_support::HomeWithLibrary p;
    const auto& home = p.home;
    const fs::path& lib = p.lib;
    const settings::Settings& s = p.s;
    const fs::path base = sc::base_dir(home.data_home());
    // Both files are put in place before the program starts, so its first launch finds a finished
    // pair with 0.2.0 in use.
    ASSERT_TRUE(sc::write_base_file(base, "current.json", bundle("0.2.0", 1.5f)));
    ASSERT_TRUE(sc::write_base_file(base, "previous.json", bundle("0.1.0", 0.5f)));
    {
        // Set before the program is started, so that the child process inherits it. The enclosing
        // block keeps it to this launch: the second one has to run on without being killed.
        testing_support::ScopedEnv crash("ORRERIUM_CRASH_AT", "steward_base.current_written:1");
        testing_support::RunningProgram program(home.home());
        ASSERT_TRUE(program.started()) << "the program did not start";
        (void)program.call("steward_model_rollback");
        // The negative signal number tells a kill from an ordinary exit. Without this check, a
        // crash point that was never reached would go unnoticed. The reply to the call is ignored
        // because the program dies while handling it.
        EXPECT_EQ(program.wait_end(), -SIGKILL) << program.errors();
    }
    // The earlier base is already in use, but 0.2.0 has not yet become the previous one: this is
    // the half-finished state the next launch has to settle.
    EXPECT_EQ(version_in(base, "current.json"), "0.1.0");

    testing_support::RunningProgram program(home.home());
    ASSERT_TRUE(program.started()) << "the program did not start again";
    // The files are read straight after the start and before any command, so the settling must
    // belong to the launch and not to the next roll-back.
    EXPECT_EQ(version_in(base, "current.json"), "0.1.0");
    EXPECT_EQ(version_in(base, "previous.json"), "0.2.0");
    EXPECT_FALSE(fs::exists(base / "leaving.json"));
    const auto [ok, again] = program.call("steward_model_rollback");
    ASSERT_TRUE(ok) << again.dump();
    EXPECT_EQ(again.value("model_version", std::string()), "0.2.0") << again.dump();
    // The program is stopped before the files are read, so the checks see what is on disk with
    // nothing still running.
    program.kill();
    EXPECT_EQ(version_in(base, "current.json"), "0.2.0");
    EXPECT_EQ(version_in(base, "previous.json"), "0.1.0");
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

// A go back killed with the model in use moved aside and the earlier one not yet in its place:
// the launch puts the model in use back, and the go back asked again trades the two.
TEST(ModelSwapKill, AGoBackKilledWithNoModelInUseHasItBackAfterTheNextLaunch) {
    testing_support::HomeWithLibrary p;
    const auto& home = p.home;
    const fs::path& lib = p.lib;
    const settings::Settings& s = p.s;
    const fs::path models = sc::model_dir(home.data_home());
    // Builds a model folder with a record and a weights file. Version 4 gets install time 1004 and
    // from_version 3. A failed ASSERT leaves only this lambda, not the test around it.
    const auto place = [&](const char* folder, int64_t version) {
        const sc::ModelInstallRecord record{version, 1000 + version, version - 1, 40, "2026-11-01", "", std::string(64, 'c')};
        auto text = record.serialize();
        ASSERT_TRUE(text) << text.error();
        fs::create_directories(models / folder);
        std::ofstream(models / folder / "install.json", std::ios::binary) << *text;
        std::ofstream(models / folder / "weights.bin", std::ios::binary) << "weights of v" << version;
    };
    place("current", 4);
    place("previous", 3);
    // An unreadable or absent record gives 0, which neither placed model uses, so it cannot be
    // mistaken for version 3 or 4.
    const auto version_of = [&](const char* folder) {
        const auto record = sc::read_install_record(models / folder);
        return record ? record->model_version : int64_t{0};
    };
    {
        testing_support::ScopedEnv crash("ORRERIUM_CRASH_AT", "steward_model.current_aside:1");
        testing_support::RunningProgram program(home.home());
        ASSERT_TRUE(program.started()) << "the program did not start";
        (void)program.call("steward_model_go_back");
        EXPECT_EQ(program.wait_end(), -SIGKILL) << program.errors();
    }
    // Shows the kill came at the intended step: the model in use has been moved away and nothing
    // has taken its place.
    EXPECT_FALSE(fs::exists(models / "current"));

    testing_support::RunningProgram program(home.home());
    ASSERT_TRUE(program.started()) << "the program did not start again";
    EXPECT_EQ(version_of("current"), 4);
    EXPECT_EQ(version_of("previous"), 3);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(models)) names.push_back(e.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted before comparing.
    // Exactly two may remain, which shows the folder set aside is gone too.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"current", "previous"}));
    const auto [ok, back] = program.call("steward_model_go_back");
    ASSERT_TRUE(ok) << back.dump();
    // Asking again succeeds because the launch took the first attempt back: 4 was current again,
    // so going back gives 3 and keeps 4 as previous.
    EXPECT_EQ(back.value("model_version", int64_t{0}), 3) << back.dump();
    program.kill();
    EXPECT_EQ(version_of("current"), 3);
    EXPECT_EQ(version_of("previous"), 4);
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

}  // namespace model_swap_kill_test
