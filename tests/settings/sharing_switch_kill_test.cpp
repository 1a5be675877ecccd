// The real program switching lesson sharing off, killed once settings.json says so and before the
// library's catalog follows, then started again: the lessons queued under the consent the user
// took back, and that consent's time, are gone, and switching sharing on again starts afresh.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <iterator>
#include <string>

#include "catalog/catalog.h"
#include "core/json.h"
#include "settings/settings.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/program_settings.h"
#include "support/running_program.h"
#include "support/scoped_env.h"
#include "support/vault_env.h"

namespace settings_sharing_switch_kill_test {

namespace fs = std::filesystem;
using core::Json;

constexpr const char* kOldConsent = "2026-12-30T09:00:00+00:00";

int64_t count(const fs::path& lib, const std::string& sql) {
    auto conn = catalog::open_catalog(lib);
    if (!conn) return -1;
    auto n = conn->query_int(sql);
    return n && *n ? **n : -1;
}

// The record in force with lesson sharing set to `on`, as the page sends it.
std::pair<bool, Json> set_sharing(const testing_support::RunningProgram& program, bool on) {
    auto [ok, record] = program.call("get_settings");
    if (!ok) return {false, record};
    record["steward_sharing"] = on;
    return program.call("set_settings", Json{{"newSettings", record}});
}

TEST(SharingSwitchKill, ASwitchOffKilledAfterTheSettingsWereSavedLeavesNoLessonToSendUnderTheOldConsent) {
    testing_support::TempHome home;
    testing_support::ScopedEnv any_fs("ORRERIUM_ALLOW_ANY_FS", "1");
    const fs::path lib = home.home() / "Pictures/Orrerium/Library";
    settings::Settings s;
    s.library_root = lib.string();
    s.steward_sharing = true;
    s.governor.disk_floor_enforced = false;
    ASSERT_TRUE(testing_support::save_program_settings(home.home(), s));
    {
        auto conn = testing_support::fresh_catalog(lib);
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(conn->exec(
            "INSERT INTO steward_lessons(chosen, signals, evidence, source, day, created_at) "
            "VALUES ('memes', 'text', '', 'trainer', '2026-12-30', '2026-12-30 10:00:00');"
            "INSERT INTO steward_meta(key, value) VALUES ('consent_granted_at', '" + std::string(kOldConsent) + "');"));
    }

    {
        testing_support::ScopedEnv crash("ORRERIUM_CRASH_AT", "settings.saved:1");
        testing_support::RunningProgram program(home.home());
        ASSERT_TRUE(program.started()) << "the program did not start";
        (void)set_sharing(program, false);
        EXPECT_EQ(program.wait_end(), -SIGKILL) << program.errors();
    }
    // The kill came between the two steps: the file says off, the catalog still holds both.
    std::ifstream in(home.data_home() / "settings.json");
    const Json saved = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_EQ(saved.at("steward_sharing"), false);
    ASSERT_EQ(count(lib, "SELECT COUNT(*) FROM steward_lessons"), 1);

    testing_support::RunningProgram program(home.home());
    ASSERT_TRUE(program.started()) << "the program did not start again";
    EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM steward_lessons"), 0);
    EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM steward_meta WHERE key='consent_granted_at'"), 0);

    // Switched on again, the consent is the one given now, and nothing from before waits.
    auto [on, applied] = set_sharing(program, true);
    ASSERT_TRUE(on) << applied.dump();
    auto [read, preview] = program.call("steward_parcel_preview");
    ASSERT_TRUE(read) << preview.dump();
    EXPECT_EQ(preview.at("lessons_waiting"), 0);
    EXPECT_NE(preview.at("consent_granted_at"), kOldConsent);
    EXPECT_NE(preview.at("consent_granted_at"), "");
    program.kill();
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

}  // namespace settings_sharing_switch_kill_test
