// The real program writing a decisions backup, killed while the backup's temporary stands beside
// the file's place (its body written and not yet checked, or the whole file forced to disk and
// not yet named), then started again: the launch removes that temporary from the user's folder,
// and leaves everything else there as it was.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/json.h"
#include "library/move_intent.h"
#include "settings/settings.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/program_settings.h"
#include "support/running_program.h"
#include "support/scoped_env.h"
#include "support/vault_env.h"

namespace catbackup_export_kill_test {

namespace fs = std::filesystem;
using core::Json;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(BackupExportKill, AnExportKilledBeforeItsFileTookItsNameLeavesNothingOfItsOwnAfterTheNextLaunch) {
    struct Case {
        const char* name;
        const char* point;
        const char* standing;              // the user's earlier file at the name (none: nothing)
        const char* swapped_in = nullptr;  // what took the temporary's name after the kill
    };
    const Case cases[] = {
        {"halfway through, replacing the user's earlier backup", "catbackup.body_written:1", "the earlier backup"},
        {"halfway through, the temporary's name taken since", "catbackup.body_written:1", nullptr,
         "another program's file"},
        {"written whole, not yet named", "recorded_write.temporary_made:1", "the earlier backup"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        testing_support::TempHome home;
        testing_support::ScopedEnv any_fs("ORRERIUM_ALLOW_ANY_FS", "1");
        const fs::path lib = home.home() / "Pictures/Orrerium/Library";
        settings::Settings s;
        s.library_root = lib.string();
        s.governor.disk_floor_enforced = false;
        ASSERT_TRUE(testing_support::save_program_settings(home.home(), s));
        {
            auto conn = testing_support::fresh_catalog(lib);
            ASSERT_TRUE(conn) << conn.error();
            ASSERT_TRUE(conn->exec("INSERT INTO albums(name, created_at) VALUES ('Summer', '2026-07-01 10:00:00')"));
        }
        const fs::path folder = home.base() / "backups";
        const fs::path target = folder / "decisions.qzbackup";
        fs::create_directories(folder);
        if (k.standing) std::ofstream(target, std::ios::binary) << k.standing;
        {
            testing_support::ScopedEnv crash("ORRERIUM_CRASH_AT", k.point);
            testing_support::RunningProgram program(home.home());
            ASSERT_TRUE(program.started()) << "the program did not start";
            (void)program.call("catalog_backup_export", Json{{"path", target.string()},
                                                             {"sections", Json::array({"albums", "ledger"})},
                                                             {"replace", k.standing != nullptr}});
            EXPECT_EQ(program.wait_end(), -SIGKILL) << program.errors();
        }
        // The kill left one temporary beside the file's place, with the body in it.
        std::vector<fs::path> left;
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path() != target) left.push_back(e.path());
        ASSERT_EQ(left.size(), 1u);
        EXPECT_NE(slurp(left.front()).find("\"Summer\""), std::string::npos);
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

}  // namespace catbackup_export_kill_test
