// The real program killed in an unpacking run at the two steps between a file act and its
// record (a RAW file at its name, not yet recorded; a library photo's DNG marked for the Trash,
// still in place), then started again: the start records the RAW file as the photo it is and
// sends the DNG it replaced to the Trash, and the library is consistent.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/json.h"
#include "platform/digest.h"
#include "settings/settings.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/program_home.h"
#include "support/program_settings.h"
#include "support/running_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/trash_env.h"
#include "undng/dng_maker.h"

namespace undng_run_launch_kill_test {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;
using namespace undng_test;

struct Home : testing_support::ProgramHome {
    fs::path dng = lib / "2024" / "05" / "DSC_0042.dng";
    Bytes raw = camera_raw("2024:05:17 10:11:12", 3000, 42);
    Bytes dng_bytes = make_dng({.name = "IMG_0042.CR2", .data = container(raw)});

    Home() {
        auto conn = save_and_open();
        EXPECT_TRUE(conn) << (conn ? "" : conn.error());
        write(dng, dng_bytes);
        EXPECT_TRUE(conn->exec(fmt::format(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES ('{}', {}, "
            "'2024-05-17 10:11:12', 2024, 5, '2024/05/DSC_0042.dng', 'DSC_0042.dng')",
            platform::blake3_hex(dng_bytes), dng_bytes.size())));
    }
    static bool gate_free(const testing_support::RunningProgram& program) {
        const auto [ok, gate] = program.call("gate_status");
        return ok && gate.is_object() && !gate.value("held", true);
    }
};

TEST(UnpackingLaunchKill, ARunKilledBetweenAFileAndItsRecordIsFinishedByTheNextStart) {
    for (const auto& [point, left] : {std::pair{"undng.raw_placed", "the RAW file at its name, nothing recorded"},
                                      std::pair{"undng.dng_marked", "the DNG marked for the Trash, still in place"}}) {
        SCOPED_TRACE(point);
        Home h;
        {
            testing_support::ScopedEnv crash("ORRERIUM_CRASH_AT", fmt::format("{}:1", point));
            testing_support::RunningProgram program(h.home);
            ASSERT_TRUE(program.started()) << "the program did not start";
            const auto [scanned, scan] = program.call("undng_scan_start", Json{{"roots", Json::array()}});
            ASSERT_TRUE(scanned) << scan.dump();
            for (int i = 0; i < 3000 && !Home::gate_free(program); ++i) std::this_thread::sleep_for(10ms);
            const auto [started, run] = program.call("undng_recover_start", Json{{"confirm", "DELETE"}});
            ASSERT_TRUE(started) << run.dump();
            // The run ends the program at the point; one that ends by itself never reached it.
            bool answering = true;
            for (int i = 0; i < 3000 && answering; ++i) {
                answering = program.call("gate_status").first;
                if (answering && Home::gate_free(program)) {
                    program.kill();
                    FAIL() << "never reached " << point;
                }
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_EQ(program.wait_end(), -SIGKILL) << program.errors();
        }
        SCOPED_TRACE(left);
        // Cut short: the DNG is where it was, and the RAW file stands in the library beside it.
        EXPECT_EQ(read(h.dng), h.dng_bytes);
        const bool recorded = std::string_view(point) == "undng.dng_marked";
        EXPECT_EQ(h.text("SELECT rel_path FROM photos") == "2024/05/DSC_0042.dng", !recorded);

        testing_support::RunningProgram program(h.home);
        ASSERT_TRUE(program.started()) << "the program did not start again";
        for (int i = 0; i < 3000 && fs::exists(h.dng); ++i) std::this_thread::sleep_for(10ms);
        // The RAW file is the photo now, and the DNG it replaced went to the Trash.
        const std::string rel = h.text("SELECT rel_path FROM photos");
        EXPECT_EQ(fs::path(rel).filename(), "IMG_0042.CR2") << program.errors();
        EXPECT_EQ(read(h.lib / rel), h.raw);
        EXPECT_EQ(h.text("SELECT hash FROM photos"), platform::blake3_hex(h.raw));
        EXPECT_FALSE(fs::exists(h.dng));
        const auto sent = testing_support::trash_entries_from(h.lib);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].original, h.dng);
        EXPECT_EQ(h.text(fmt::format("SELECT state || '|' || dng_recycled FROM undng_scan WHERE path='{}'", h.dng.string())),
                  "recovered|1");
        EXPECT_TRUE(testing_support::library_is_consistent(h.lib, h.s));
    }
}

// Killed with the DNG marked for the Trash, its RAW file (the photo now) written over by another
// program before the start: the RAW file no longer proves, so it is not the photo's; the photo is
// its DNG again, which stays in place and out of the Trash, and the other program's file is left
// as it is.
TEST(UnpackingLaunchKill, ADngWhoseRawFileWasWrittenOverWhileDownIsThePhotoAgain) {
    Home h;
    {
        testing_support::ScopedEnv crash("ORRERIUM_CRASH_AT", "undng.dng_marked:1");
        testing_support::RunningProgram program(h.home);
        ASSERT_TRUE(program.started()) << "the program did not start";
        ASSERT_TRUE(program.call("undng_scan_start", Json{{"roots", Json::array()}}).first);
        for (int i = 0; i < 3000 && !Home::gate_free(program); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(program.call("undng_recover_start", Json{{"confirm", "DELETE"}}).first);
        for (int i = 0; i < 3000 && program.call("gate_status").first; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(program.wait_end(), -SIGKILL) << program.errors();
    }
    const fs::path raw = h.lib / h.text("SELECT rel_path FROM photos");
    ASSERT_EQ(raw.filename(), "IMG_0042.CR2");
    const Bytes other = camera_raw("2021:01:02 03:04:05", 1200, 7);
    write(raw, other);

    testing_support::RunningProgram program(h.home);
    ASSERT_TRUE(program.started()) << "the program did not start again";
    for (int i = 0; i < 3000 && h.text("SELECT rel_path FROM photos") != "2024/05/DSC_0042.dng"; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(h.text("SELECT rel_path FROM photos"), "2024/05/DSC_0042.dng") << program.errors();
    EXPECT_EQ(h.text("SELECT hash FROM photos"), platform::blake3_hex(h.dng_bytes));
    EXPECT_EQ(read(h.dng), h.dng_bytes);
    EXPECT_EQ(read(raw), other);
    EXPECT_TRUE(testing_support::trash_entries_from(h.lib).empty());
    // Nothing of the unpacking is left owed or to take back.
    EXPECT_EQ(h.text(fmt::format("SELECT state || '|' || dng_recycled || '|' || dng_owed FROM undng_scan WHERE path='{}'",
                                 h.dng.string())),
              "failed|0|0");
    // The file written over is this test's own, not the library's.
    fs::remove(raw);
    EXPECT_TRUE(testing_support::library_is_consistent(h.lib, h.s));
}

}  // namespace undng_run_launch_kill_test
