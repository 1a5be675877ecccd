// The real program killed as an unpacking's undo brings a DNG back from a Trash on another drive
// than the vault's new place, at each step of that copy (the act recorded, nothing copied; the
// copy proven under its recorded name, not placed yet; the copy at the DNG's place, its row not
// following yet; the row written, the item still in the Trash), then started again: the DNG is
// back at its place with the bytes it left with, its RAW file gone, its Trash item gone, no
// partial copy and no act left recorded, and the library is consistent.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/json.h"
#include "library/own_file.h"
#include "library/transfer.h"
#include "platform/digest.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/program_home.h"
#include "support/program_settings.h"
#include "support/running_program.h"
#include "support/scoped_env.h"
#include "support/trash_env.h"
#include "undng/dng_maker.h"
#include "undng/journal.h"
#include "vaults/repoint_catalog.h"

namespace undng_trash_back_kill_test {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;
using namespace undng_test;

bool gate_free(const testing_support::RunningProgram& program) {
    const auto [ok, gate] = program.call("gate_status");
    return ok && gate.is_object() && !gate.value("held", true);
}

std::string one_text(const fs::path& lib, const std::string& sql) {
    auto conn = catalog::open_catalog(lib);
    if (!conn) return std::string();
    auto v = conn->query_text(sql);
    return v && *v ? **v : std::string();
}

TEST(UnpackingUndoKill, ACopyBackFromATrashOnAnotherDriveKilledAtEachStepIsSettledByTheNextStart) {
    testing_support::TrashEnv env;
    if (!env.second()) GTEST_SKIP() << env.second_reason();
    for (const char* point :
         {"trash_back.recorded", "placing.staged", "trash_back.placed", "trash_back.committed"}) {
        SCOPED_TRACE(point);
        testing_support::ProgramHome h;
        const fs::path dng = h.lib / "2024" / "05" / "DSC_0042.dng";
        const Bytes raw = camera_raw("2024:05:17 10:11:12", 3000, 42);
        const Bytes dng_bytes = make_dng({.name = "IMG_0042.CR2", .data = container(raw)});
        {
            auto conn = h.save_and_open();
            ASSERT_TRUE(conn) << (conn ? "" : conn.error());
            write(dng, dng_bytes);
            ASSERT_TRUE(conn->exec(fmt::format(
                "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES ('{}', {}, "
                "'2024-05-17 10:11:12', 2024, 5, '2024/05/DSC_0042.dng', 'DSC_0042.dng')",
                platform::blake3_hex(dng_bytes), dng_bytes.size())));
        }
        // The unpacking, to its end: the DNG in the Trash of the library's drive.
        {
            testing_support::RunningProgram program(h.home);
            ASSERT_TRUE(program.started()) << "the program did not start";
            ASSERT_TRUE(program.call("undng_scan_start", Json{{"roots", Json::array()}}).first);
            for (int i = 0; i < 3000 && !gate_free(program); ++i) std::this_thread::sleep_for(10ms);
            ASSERT_TRUE(program.call("undng_recover_start", Json{{"confirm", "DELETE"}}).first);
            for (int i = 0; i < 3000 && (fs::exists(dng) || !gate_free(program)); ++i) std::this_thread::sleep_for(10ms);
        }
        const auto sent = testing_support::trash_entries_from(h.lib);
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(sent[0].original, dng);
        // The run still open as the vault moves to another drive, as a kill right after its
        // disposal leaves it.
        const fs::path moved = *env.second() / fmt::format("moved-{}", fs::path(point).extension().string().substr(1));
        {
            auto conn = catalog::open_catalog(h.lib);
            ASSERT_TRUE(conn);
            const int64_t run_id = conn->query_int("SELECT MAX(run_id) FROM undng_scan").value().value_or(0);
            undng::write_pref(*conn, "open_recover_run", fmt::format("{}:recycle", run_id));
        }
        fs::copy(h.lib, moved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        for (const auto& e : fs::recursive_directory_iterator(h.lib))
            if (e.is_regular_file() && !e.is_symlink())
                fs::last_write_time(moved / e.path().lexically_relative(h.lib), fs::last_write_time(e.path()));
        fs::remove_all(h.lib);
        ASSERT_TRUE(vaults::repoint_catalog_paths(moved, h.lib));
        vaults::supersede_moved_undo(moved);
        h.s.library_root = moved.string();
        ASSERT_TRUE(testing_support::save_program_settings(h.home, h.s));
        ASSERT_FALSE(library::same_volume(sent[0].stored, moved)) << "the test needs the Trash on another drive";
        const fs::path back_at = moved / "2024" / "05" / "DSC_0042.dng";
        const fs::path raw_at = moved / one_text(moved, "SELECT rel_path FROM photos");
        ASSERT_EQ(raw_at.filename(), "IMG_0042.CR2");

        {
            testing_support::ScopedEnv crash("ORRERIUM_CRASH_AT", fmt::format("{}:1", point));
            testing_support::RunningProgram program(h.home);
            ASSERT_TRUE(program.started()) << "the program did not start";
            for (int i = 0; i < 3000 && !gate_free(program); ++i) std::this_thread::sleep_for(10ms);
            (void)program.call("undng_undo_last");
            const auto ended = program.wait_end_within(30s);
            ASSERT_TRUE(ended) << "never reached " << point;
            EXPECT_EQ(*ended, -SIGKILL) << program.errors();
        }
        // Cut short: the item still in the Trash, and the act recorded until the item is out of it.
        EXPECT_TRUE(fs::exists(sent[0].stored));
        EXPECT_EQ(one_text(moved, "SELECT COUNT(*) FROM file_intents WHERE kind='undng_trash_back'"), "1");
        const std::string_view at(point);
        EXPECT_EQ(fs::exists(back_at), at == "trash_back.placed" || at == "trash_back.committed");
        // A copy cut short stands under the name the act recorded, beside the DNG's place.
        bool staged = false;
        for (const auto& e : fs::directory_iterator(back_at.parent_path()))
            staged = staged || own_file::is_staging_name(e.path().filename().string());
        EXPECT_EQ(staged, at == "placing.staged");

        testing_support::RunningProgram program(h.home);
        ASSERT_TRUE(program.started()) << "the program did not start again";
        for (int i = 0; i < 3000 && (fs::exists(raw_at) || !gate_free(program)); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(read(back_at), dng_bytes) << program.errors();
        EXPECT_FALSE(fs::exists(raw_at)) << "its RAW file went once the DNG was back";
        EXPECT_EQ(one_text(moved, "SELECT rel_path FROM photos"), "2024/05/DSC_0042.dng");
        EXPECT_EQ(one_text(moved, "SELECT COUNT(*) FROM file_intents"), "0");
        for (const auto& e : fs::directory_iterator(back_at.parent_path()))
            EXPECT_FALSE(own_file::is_staging_name(e.path().filename().string())) << e.path();
        // The Trash item goes as the file proven, also after a kill once the act's row was
        // written (the last point): never left beside the DNG that is back.
        EXPECT_FALSE(fs::exists(sent[0].stored));
        EXPECT_FALSE(fs::exists(sent[0].info));
        program.kill();
        EXPECT_TRUE(testing_support::library_is_consistent(moved, h.s));
    }
}

}  // namespace undng_trash_back_kill_test
