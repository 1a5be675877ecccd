// The real program moving four videos out of the library, killed the moment the first one
// lands at the destination (before its rows are released), then started again and the move-out
// started again: the launch leaves the move-out's undo entry open (it closes no "Deleted a
// photo" entry that sent nothing), the second start goes on writing it, and its one undo brings
// back all four videos byte for byte, the library consistent at every step.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/json.h"
#include "platform/data_home.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "support/library_consistency.h"
#include "support/program_home.h"
#include "support/program_settings.h"
#include "support/running_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "video_library.h"

namespace videos_moveout_launch_kill_test {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;
using namespace videos_testing;

struct Home : testing_support::ProgramHome {
    fs::path dest = tmp / "Old Videos";
    std::map<std::string, std::string> videos;  // relative path -> bytes

    Home() {
        auto conn = save_and_open();
        EXPECT_TRUE(conn) << (conn ? "" : conn.error());
        for (int i = 0; i < 4; ++i) {
            const std::string rel = fmt::format("2021/07/clip{}.mp4", i);
            const std::string bytes = clip_bytes(i, 64 * 1024);
            testing_support::TrashEnv::write(lib / rel, bytes);
            videos[rel] = bytes;
            EXPECT_TRUE(conn->exec(fmt::format(
                "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, is_video) VALUES ('{}', "
                "{}, '2021-07-0{} 10:00:00', 2021, 7, '{}', '{}', 1)",
                hash_of(lib / rel), bytes.size(), i + 1, rel, fs::path(rel).filename().string())));
            EXPECT_TRUE(conn->exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({}, "
                                               "'original_copy', '{}', {})",
                                               conn->last_insert_rowid(), rel, bytes.size())));
        }
        fs::create_directories(dest);
    }
    int64_t number(const std::string& sql) const {
        auto conn = catalog::open_catalog(lib);
        if (!conn) {
            ADD_FAILURE() << conn.error();
            return -1;
        }
        auto v = conn->query_int(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : -1;
    }
    // Every video whole once: in the library with its row, or at the destination without one.
    void nothing_lost(const char* when) const {
        SCOPED_TRACE(when);
        for (const auto& [rel, bytes] : videos) {
            const bool at_home = fs::exists(lib / rel);
            const bool out = fs::exists(dest / fs::path(rel).filename());
            EXPECT_NE(at_home, out) << rel;
            if (at_home) EXPECT_EQ(read_file(lib / rel), bytes) << rel;
            if (out) EXPECT_EQ(read_file(dest / fs::path(rel).filename()), bytes) << rel;
            EXPECT_EQ(number(fmt::format("SELECT COUNT(*) FROM photos WHERE rel_path='{}'", rel)), at_home ? 1 : 0) << rel;
        }
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
    }
    // Polls until `done` holds, for at most a minute.
    template <class Done>
    bool until(Done done) const {
        for (int i = 0; i < 6000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST(VideoMoveoutLaunchKill, KilledWhenTheFirstVideoLandsAndResumedStaysOneUndoThatBringsAllFourBack) {
    Home h;
    {
        testing_support::ScopedEnv crash("ORRERIUM_CRASH_AT", "video_moveout.landed:1");
        testing_support::RunningProgram program(h.home);
        ASSERT_TRUE(program.started()) << "the program did not start";
        const auto [ok, answer] = program.call("video_moveout_start", Json{{"destination", h.dest.string()}});
        EXPECT_TRUE(ok) << answer.dump();
        EXPECT_EQ(program.wait_end(), -SIGKILL) << program.errors();
    }
    // Killed: the first video is at the destination, its row still names it in the library.
    EXPECT_TRUE(fs::exists(h.dest / "clip0.mp4"));
    EXPECT_EQ(h.number("SELECT COUNT(*) FROM photos WHERE is_video=1"), 4);
    EXPECT_EQ(h.text("SELECT state FROM undo_journal"), "open");

    testing_support::RunningProgram program(h.home);
    ASSERT_TRUE(program.started()) << "the program did not start again";
    // The launch released the moved video's rows into the move-out's entry, still open.
    h.nothing_lost("after the launch");
    EXPECT_EQ(h.text("SELECT group_concat(state || '|' || summary, ' / ') FROM undo_journal"), "open|");
    EXPECT_EQ(h.number("SELECT COUNT(*) FROM photos WHERE is_video=1"), 3);

    const auto [ok, answer] = program.call("video_moveout_start", Json{{"destination", h.dest.string()}});
    ASSERT_TRUE(ok) << answer.dump();
    ASSERT_TRUE(h.until([&] { return h.text("SELECT state FROM undo_journal ORDER BY id DESC LIMIT 1") == "restorable"; }))
        << "the move-out did not end";
    h.nothing_lost("after the move-out");
    EXPECT_EQ(h.number("SELECT COUNT(*) FROM photos"), 0);
    EXPECT_EQ(h.number("SELECT COUNT(*) FROM undo_journal"), 1);
    EXPECT_EQ(h.number("SELECT COUNT(*) FROM undo_items WHERE instr(row_json, '\"kind\":\"video_moved_out\"') > 0"), 4);

    const auto [undo_ok, job] = program.call("undo_last_action_start");
    ASSERT_TRUE(undo_ok) << job.dump();
    ASSERT_TRUE(h.until([&] {
        return h.text(fmt::format("SELECT state FROM jobs WHERE id={}", job.get<int64_t>())) == "done";
    })) << h.text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", job.get<int64_t>()));
    program.kill();
    h.nothing_lost("after the undo");
    EXPECT_EQ(h.number("SELECT COUNT(*) FROM photos WHERE is_video=1"), 4);
    EXPECT_TRUE(fs::is_empty(h.dest));
}

}  // namespace videos_moveout_launch_kill_test
