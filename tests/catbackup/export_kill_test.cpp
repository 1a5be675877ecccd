// The real program writing a decisions backup, killed while the backup's temporary stands beside
// the file's place (its body written and not yet checked, or the whole file forced to disk and
// not yet named), then started again: the launch removes that temporary from the user's folder,
// and leaves everything else there as it was.
#include <gtest/gtest.h>

#include "core/json.h"
#include "support/killed_in_user_folder.h"

namespace catbackup_export_kill_test {

namespace fs = std::filesystem;
using core::Json;

TEST(BackupExportKill, AnExportKilledBeforeItsFileTookItsNameLeavesNothingOfItsOwnAfterTheNextLaunch) {
    struct Case {
        const char* name;
        const char* point;
        const char* standing;              // what stood at the name first (none: nothing)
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
        testing_support::KilledInUserFolder run{
            k.point, "catalog_backup_export",
            [](const fs::path& target, bool replace) {
                return Json{{"path", target.string()}, {"sections", Json::array({"albums", "ledger"})}, {"replace", replace}};
            },
            k.standing, k.swapped_in,
            [](catalog::Connection& conn) {
                ASSERT_TRUE(conn.exec("INSERT INTO albums(name, created_at) VALUES ('Summer', '2026-07-01 10:00:00')"));
            },
            // The body is in the temporary the kill left.
            [](const fs::path& temporary) {
                EXPECT_NE(testing_support::file_text(temporary).find("\"Summer\""), std::string::npos);
            }};
        testing_support::run_killed_in_user_folder(run, "backups", "decisions.qzbackup");
    }
}

}  // namespace catbackup_export_kill_test
