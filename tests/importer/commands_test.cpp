// The import folder's small commands through the dispatcher: the import queue list and the
// staging folder's clean-up, on a temporary HOME and a library whose folder name holds an
// apostrophe.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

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

    // A process id that is certainly not running any more: a child that has been reaped.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string dead = std::to_string(gone);
    const std::string live = std::to_string(::getpid());

    // Every name but the first is the user's, or a live writer's: it must survive byte for byte.
    const std::string leftover = "qz_" + dead + "_7.tmp";
    const std::vector<std::string> kept = {
        "holiday.jpg",
        "photo.part",
        "notes qz.txt",
        "qz_notes.txt",
        "qz_" + dead + "_7.tmp.jpg",
        "qz_" + dead + "_x.tmp",
        "qz__7.tmp",
        "qz_" + live + "_3.tmp",  // this process's own copy, still being written
        ".qz-unpacking",
        "IMG_1.JPG.qz_" + dead + "_2",
        "a.qz-b.jpg",
        ".qz-own-0123456789abcdef0123456789abcdef-IMG_2.JPG",  // its run repairs it
    };
    for (const auto& name : kept) touch(staging / name, "mine: " + name);
    touch(staging / leftover);
    touch(staging / "qz_folder" / "inside.tmp");
    fs::create_symlink(staging / "holiday.jpg", staging / ("qz_" + dead + "_8.tmp"));

    {
        auto held = jobs::begin_exclusive_change(c.state);
        ASSERT_TRUE(held);
        EXPECT_EQ(refused("clean_staging"), jobs::kGateBusy);
        EXPECT_TRUE(fs::exists(staging / leftover));
    }
    EXPECT_EQ(ok("clean_staging"), 1);
    EXPECT_FALSE(fs::exists(staging / leftover));
    for (const auto& name : kept) {
        SCOPED_TRACE(name);
        std::ifstream in(staging / name, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine: " + name);
    }
    EXPECT_TRUE(fs::exists(staging / "qz_folder" / "inside.tmp"));
    EXPECT_TRUE(fs::is_symlink(staging / ("qz_" + dead + "_8.tmp")));
    EXPECT_FALSE(c.state.work_gate->load());  // given back

    s.library_root.reset();
    s.staging_dir.reset();
    c.state.replace_settings(s);
    EXPECT_EQ(refused("clean_staging"), "no library configured");
    EXPECT_FALSE(c.state.work_gate->load());
}

}  // namespace
