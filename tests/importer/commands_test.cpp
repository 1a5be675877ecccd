// The import folder's small commands through the dispatcher: the import queue list and the
// staging folder's clean-up, on a temporary HOME and a library whose folder name holds an
// apostrophe.
#include <gtest/gtest.h>

#include "jobs/gate.h"
#include "settings/settings.h"
#include "support/library_test.h"
#include "support/temp_dir.h"

namespace importer_commands_test {

namespace fs = std::filesystem;
using core::Json;

using ImportCommands = testing_support::QuotedLibraryTest;

using testing_support::touch;

TEST_F(ImportCommands, QueueListRunningThenPausedThenQueuedNewestFirst) {
    exec("INSERT INTO import_queue(id, path, state) VALUES (1,'/done','done'),(2,'/q1','queued'),"
         "(3,'/run','running'),(4,'/q2','queued'),(5,'/p','paused'),(6,'/scan','scanning')");
    Json rows = ok("queue_list");
    std::vector<int64_t> ids;
    for (const auto& r : rows) ids.push_back(r["id"].get<int64_t>());
    EXPECT_EQ(ids, (std::vector<int64_t>{6, 3, 5, 4, 2, 1}));
    ASSERT_EQ(rows[0].size(), 27u);
    EXPECT_EQ(rows[0].begin().key(), "id");
    EXPECT_TRUE(rows[0]["folder_id"].is_null());
    EXPECT_TRUE(rows[0]["transfer_mode"].is_null());
    EXPECT_EQ(rows[0]["path"], "/scan");

    auto s = c.state.settings_copy();
    s.library_root.reset();
    c.state.replace_settings(s);
    EXPECT_EQ(refused("queue_list"), "Set a library folder in Settings first.");
}

TEST_F(ImportCommands, CleanStagingRemovesOnlyWhatTheProgramLeft) {
    const fs::path staging = home.base() / "my staging";
    auto s = c.state.settings_copy();
    s.staging_dir = staging.string();
    c.state.replace_settings(s);
    EXPECT_EQ(ok("clean_staging"), 0);  // the folder does not exist yet

    touch(staging / "holiday.jpg");           // the user's own file
    touch(staging / "notes qz.txt");          // looks close, is not ours
    touch(staging / "qz_4242_7.tmp");         // a staging copy
    touch(staging / ".qz-unpacking");         // a marker file
    touch(staging / "IMG_1.JPG.qz_xvol.tmp");  // a cross-volume move
    touch(staging / "qz_folder" / "inside.tmp");
    fs::create_symlink(staging / "holiday.jpg", staging / "qz_link");

    {
        auto held = jobs::begin_exclusive_change(c.state);
        ASSERT_TRUE(held);
        EXPECT_EQ(refused("clean_staging"), jobs::kGateBusy);
        EXPECT_TRUE(fs::exists(staging / "qz_4242_7.tmp"));
    }
    EXPECT_EQ(ok("clean_staging"), 3);
    EXPECT_TRUE(fs::exists(staging / "holiday.jpg"));
    EXPECT_TRUE(fs::exists(staging / "notes qz.txt"));
    EXPECT_TRUE(fs::exists(staging / "qz_folder" / "inside.tmp"));
    EXPECT_TRUE(fs::is_symlink(staging / "qz_link"));
    EXPECT_FALSE(fs::exists(staging / "qz_4242_7.tmp"));
    EXPECT_FALSE(fs::exists(staging / ".qz-unpacking"));
    EXPECT_FALSE(c.state.work_gate->load());  // given back

    s.library_root.reset();
    s.staging_dir.reset();
    c.state.replace_settings(s);
    EXPECT_EQ(refused("clean_staging"), "no library configured");
    EXPECT_FALSE(c.state.work_gate->load());
}

}  // namespace
