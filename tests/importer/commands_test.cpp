// The import folder's small commands through the dispatcher: the import queue list and the
// staging folder's clean-up, on a temporary HOME and a library whose folder name holds an
// apostrophe.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "jobs/gate.h"
#include "library/temporaries.h"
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

// The staging folder set to a folder of the user's: a name that merely looks like a staging
// copy is the user's and stays. Only the copies in a folder a Go run recorded before making it
// go, once that run's process has ended; a live run's folder, a folder that is not the one
// recorded, a link in its place, and any other file stay as they are.
TEST_F(ImportCommands, CleanStagingRemovesOnlyTheCopiesOfRecordedRunsThatEnded) {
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
    const auto me = temporaries::this_process();

    // The user's own files, some named as the program names its copies.
    const std::vector<std::string> users = {
        "holiday.jpg", "qz_" + dead + "_7.tmp", "qz_999999_1.tmp", "qz_" + dead + "_7.tmp.jpg", ".qz-go-mine",
    };
    for (const auto& name : users) touch(staging / name, "mine: " + name);

    // A run's folder as the program records it; `writer` is its process.
    auto record = [&](const std::string& name, long pid, std::optional<uint64_t> started, bool make = true) {
        const fs::path folder = staging / name;
        if (make) fs::create_directories(folder);
        struct stat st {};
        const bool there = ::lstat(folder.c_str(), &st) == 0;
        auto conn = catalog();
        auto ins = conn.prepare(
            "INSERT INTO file_intents(kind, from_path, to_path, token, identity, payload) VALUES "
            "('import_staging_folder', '', '', 'go', ?4, json_object('folder', ?1, 'pid', ?2, 'started', ?3))");
        ins->bind(1, folder.string()).bind(2, static_cast<int64_t>(pid));
        if (started) ins->bind(3, static_cast<int64_t>(*started));
        else ins->bind_null(3);
        if (there) ins->bind(4, std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
        else ins->bind_null(4);
        EXPECT_TRUE(ins->run());
        return folder;
    };
    // Left by a run whose process was killed: its copies go, and the folder with them.
    const fs::path killed = record(".qz-go-killed", gone, std::nullopt);
    touch(killed / ("qz_" + dead + "_1.tmp"), "copy");
    touch(killed / ("qz_" + dead + "_2.tmp"), "copy");
    // The same, with something else put in it: the copies go, the rest and the folder stay.
    const fs::path shared = record(".qz-go-shared", gone, std::nullopt);
    touch(shared / ("qz_" + dead + "_3.tmp"), "copy");
    touch(shared / "notes.txt", "mine");
    touch(shared / ("qz_" + std::to_string(me.pid) + "_4.tmp"), "not its writer's name");
    fs::create_symlink(staging / "holiday.jpg", shared / ("qz_" + dead + "_5.tmp"));
    // A live run (this process): its copies are its own to finish.
    const fs::path live = record(".qz-go-live", me.pid, me.started);
    touch(live / ("qz_" + std::to_string(me.pid) + "_6.tmp"), "copy");
    // An earlier process that had this process's id: gone, though its id runs.
    const fs::path same_id = record(".qz-go-same-id", me.pid, me.started.value_or(0) + 1);
    touch(same_id / ("qz_" + std::to_string(me.pid) + "_8.tmp"), "copy");
    // Recorded, then its folder taken away and another put under its name: not the run's.
    const fs::path replaced = record(".qz-go-replaced", gone, std::nullopt);
    fs::rename(replaced, home.base() / "taken away");
    touch(replaced / ("qz_" + dead + "_9.tmp"), "mine");
    // Recorded, and a link to a folder of the user's put under its name: never followed.
    const fs::path linked = record(".qz-go-linked", gone, std::nullopt, false);
    touch(home.base() / "elsewhere" / ("qz_" + dead + "_10.tmp"), "mine");
    fs::create_symlink(home.base() / "elsewhere", linked);

    {
        auto held = jobs::begin_exclusive_change(c.state);
        ASSERT_TRUE(held);
        EXPECT_EQ(refused("clean_staging"), jobs::kGateBusy);
        EXPECT_TRUE(fs::exists(killed / ("qz_" + dead + "_1.tmp")));
    }
    EXPECT_EQ(ok("clean_staging"), 4);
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_FALSE(fs::exists(shared / ("qz_" + dead + "_3.tmp")));
    EXPECT_FALSE(fs::exists(same_id));
    for (const auto& name : users) {
        SCOPED_TRACE(name);
        std::ifstream in(staging / name, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine: " + name);
    }
    EXPECT_TRUE(fs::exists(shared / "notes.txt"));
    EXPECT_TRUE(fs::exists(shared / ("qz_" + std::to_string(me.pid) + "_4.tmp")));
    EXPECT_TRUE(fs::is_symlink(shared / ("qz_" + dead + "_5.tmp")));
    EXPECT_TRUE(fs::exists(live / ("qz_" + std::to_string(me.pid) + "_6.tmp")));
    EXPECT_TRUE(fs::exists(replaced / ("qz_" + dead + "_9.tmp")));
    EXPECT_TRUE(fs::is_symlink(linked));
    EXPECT_TRUE(fs::exists(home.base() / "elsewhere" / ("qz_" + dead + "_10.tmp")));
    // Only the live run's record is left.
    auto conn = catalog();
    EXPECT_EQ(conn.query_text("SELECT group_concat(json_extract(payload, '$.folder')) FROM file_intents WHERE "
                               "kind='import_staging_folder'").value().value_or(""), live.string());
    EXPECT_EQ(ok("clean_staging"), 0);
    EXPECT_FALSE(c.state.work_gate->load());  // given back

    s.library_root.reset();
    s.staging_dir.reset();
    c.state.replace_settings(s);
    EXPECT_EQ(refused("clean_staging"), "no library configured");
    EXPECT_FALSE(c.state.work_gate->load());
}

}  // namespace
