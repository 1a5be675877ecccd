// The analysis of a source move: the destinations it refuses, with their sentences and
// nothing counted; and, for one it accepts, what moves, what stays and why, what crosses to
// another file system and whether that fits, all without touching a file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "source_library.h"
#include "sourcemove/analysis.h"
#include "sourcemove/tables.h"

namespace sourcemove_analysis_test {

using namespace sourcemove_testing;

// `analyse` hands the library's connection, folder and settings in `l` to the analysis, and each
// test checks the struct that comes back. GoogleTest builds a new fixture for each test, so the
// rows, folders and settings one test leaves in `l` are not there for the next.
class SourceMoveAnalysis : public ::testing::Test {
  protected:
    SourceLibrary l;
    sourcemove::SourceMoveAnalysis analyse(int64_t batch, const std::string& destination) {
        // A refused destination is still a successful answer, with its sentence in `refusal`; only
        // a failure of the analysis itself lands in `error()`. A failure is reported here and an
        // empty struct returned, so the caller's checks go on without reading a missing result.
        auto a = sourcemove::analyze_source_move(l.conn, l.lib, l.settings, batch, destination);
        EXPECT_TRUE(a) << (a ? "" : a.error());
        return a ? *a : sourcemove::SourceMoveAnalysis{};
    }
};

TEST_F(SourceMoveAnalysis, RefusedDestinationsSayWhyAndCountNothing) {
    l.source(1, l.card / "a.jpg", "aaaa");
    // Must be set before `analyse` runs, since `l.settings` is passed on each call. It is what
    // makes `protected_copy` below a managed folder.
    l.settings.originals_vault_dir = (l.env.first() / "vault").string();
    const std::string protected_copy = (l.env.first() / "vault/orrerium/pictures/originals/sub").string();
    const std::string inside =
        "is inside a folder Orrerium manages. This action moves YOUR source files \u2014 the ones you imported FROM "
        "\u2014 so the destination has to be outside your library and protected copy.";
    // An earlier move the user can still put back is named whatever the destination.
    ASSERT_TRUE(sourcemove::ensure_tables(l.conn));
    // The loop expects this run back as id 7 with 2 files moved. Its state is left to the column's
    // default.
    l.exec("INSERT INTO source_move_runs(id, batch_id, destination) VALUES (7, 1, '/x')");
    l.exec("INSERT INTO source_move_items(run_id, from_path, state) VALUES (7, '/a', 'moved'), (7, '/b', 'moved')");

    // The case with a NUL inside gives its length, 12 (7 characters for `/tmp/ok`, 1 for the NUL,
    // 4 for `/../`). Built from the bare literal the string would end at the NUL, and the case
    // would test plain `/tmp/ok`.
    const std::pair<std::string, std::string> cases[] = {
        {"", "Choose a folder to move your source files to."},
        {" \t ", "Choose a folder to move your source files to."},
        {"Sorted", "Sorted is not a full path. Choose an absolute folder, like /media/you/Camera Dumps Done."},
        {"  ~/Sorted ", "~/Sorted is not a full path. Choose an absolute folder, like /media/you/Camera Dumps Done."},
        {std::string("/tmp/ok\0/../", 12) + l.lib.string(),
         "That folder name holds a character no folder name can have. Choose an absolute folder, like /media/you/Camera "
         "Dumps Done."},
        {"/", "/ is the root of a drive. Choose a folder ON a drive, not the drive itself."},
        {"/proc/", "/proc/ is the root of a drive. Choose a folder ON a drive, not the drive itself."},
        {l.lib.string(), l.lib.string() + " " + inside},
        {(l.lib / "2024/05").string(), (l.lib / "2024/05").string() + " " + inside},
        // Spelled to climb out and back in, it is still the library.
        {(l.card / "../../library/x").string(), (l.card / "../../library/x").string() + " " + inside},
        {protected_copy, protected_copy + " " + inside},
        // Through a link to the library with a folder still to make, and through folders
        // that do not exist yet: where the files would land is what counts.
        {(l.card / "shortcut/new").string(), (l.card / "shortcut/new").string() + " " + inside},
        {(l.card / "x/nonexistent/../../../../library/new").string(),
         (l.card / "x/nonexistent/../../../../library/new").string() + " " + inside},
    };
    // The table above holds only strings, so the link can be made after it, but it has to exist
    // before the loop resolves `shortcut/new`.
    fs::create_directory_symlink(l.lib, l.card / "shortcut");
    for (const auto& [destination, refusal] : cases) {
        SCOPED_TRACE(destination);
        const auto a = analyse(1, destination);
        EXPECT_EQ(a.refusal, refusal);
        EXPECT_EQ(a.destination, destination);
        EXPECT_EQ(a.recorded_count + a.present_count + a.present_bytes + a.bytes_required, 0);
        EXPECT_FALSE(a.fits || a.same_volume || a.destination_reachable);
        EXPECT_TRUE(a.folders.empty());
        EXPECT_EQ(a.undoable_run_id, 7);
        EXPECT_EQ(a.undoable_run_moved, 2);
    }
    // Beside the library, a folder whose name only starts with the library's is fine.
    EXPECT_EQ(analyse(1, l.lib.string() + "2").refusal, "");
}

// Nine records, each set up for one rule. Where two rules could hold, as for the linked file
// inside the library, the counts show which is asked first.
TEST_F(SourceMoveAnalysis, EachSourceCountsUnderTheFirstRuleThatHoldsAndNothingMoves) {
    const fs::path dest = l.env.first() / "Sorted";
    fs::create_directories(dest);
    l.source(1, l.card / "DCIM/a.jpg", std::string(1000, 'a'));
    l.source(1, l.card / "DCIM/b.jpg", std::string(500, 'b'));
    l.record(1, (l.env.first() / "Card.zip::DCIM/IMG_1.JPG").string(), "z");  // the zip need not exist
    l.source(1, l.card / "RAW/linked.cr2", "raw", true);
    l.source(1, l.lib / "inbox/linked-in-library.cr2", "raw2", true);  // inside the library comes first
    l.source(1, dest / "already.jpg", "already");
    l.record(1, (l.card / "deleted.jpg").string(), "d");
    l.record(1, (l.card / "moved-away.jpg").string(), "m");
    // Something does exist at this recorded path, but it is a folder and not a file, so the source
    // counts as gone.
    fs::create_directories(l.card / "now-a-folder.jpg");
    l.record(1, (l.card / "now-a-folder.jpg").string(), "f");
    ASSERT_TRUE(sourcemove::ensure_tables(l.conn));
    // The run is undone while its item still reads `moved`. The item is enough to count
    // `moved-away.jpg` as moved by an earlier run, but the run is not offered for undo.
    l.exec(fmt::format("INSERT INTO source_move_runs(id, batch_id, destination, state) VALUES (3, 1, '/old', 'undone')"));
    l.exec(fmt::format("INSERT INTO source_move_items(run_id, from_path, from_norm, to_path, state) VALUES "
                       "(3, '{0}', '{0}', '/old/moved-away.jpg', 'moved')",
                       (l.card / "moved-away.jpg").string()));

    // The spaces are dropped to find the folder, yet `destination` comes back exactly as it was
    // given.
    const auto a = analyse(1, "  " + dest.string() + "  ");
    EXPECT_EQ(a.refusal, "");
    EXPECT_EQ(a.destination, "  " + dest.string() + "  ");
    EXPECT_TRUE(a.destination_reachable);
    // The buckets add up to the records: 1 archive + 1 inside the library + 1 linked raw + 1
    // already there + 3 gone + 2 present = 9. `already_moved_here` is a share of the 3 gone, not a
    // bucket of its own.
    EXPECT_EQ(a.recorded_count, 9);
    EXPECT_EQ(a.archive_sources, 1);
    EXPECT_EQ(a.inside_library, 1);
    EXPECT_EQ(a.linked_raw, 1);
    EXPECT_EQ(a.already_there, 1);
    EXPECT_EQ(a.already_gone, 3);
    EXPECT_EQ(a.already_moved_here, 1);
    EXPECT_EQ(a.present_count, 2);
    EXPECT_EQ(a.present_bytes, 1500);
    // Only folders with files that would move are listed. Both present files are in `DCIM`, so
    // `RAW` and the destination itself do not appear.
    EXPECT_EQ(a.folder_count, 1);
    EXPECT_EQ(a.folders, std::vector<std::string>{(l.card / "DCIM").string()});
    // On the destination's own file system nothing needs room.
    EXPECT_TRUE(a.same_volume);
    EXPECT_EQ(a.cross_volume_count, 0);
    EXPECT_EQ(a.bytes_required, 0);
    EXPECT_TRUE(a.fits);
    EXPECT_FALSE(a.undoable_run_id) << "an undone run is not offered again";
    EXPECT_TRUE(fs::exists(l.card / "DCIM/a.jpg") && fs::exists(dest / "already.jpg"));

    // `batch_id` comes first in the JSON, and a run id that is not set is written as null instead
    // of being left out.
    const core::Json j(a);
    EXPECT_EQ(j.begin().key(), "batch_id");
    EXPECT_TRUE(j["undoable_run_id"].is_null());
}

TEST_F(SourceMoveAnalysis, NineFoldersAreCountedAndTheFirstEightNamedInPathOrder) {
    // Recorded from f9 down to f1, so the order checked below cannot come from the order of the
    // rows. With one digit each, text order and number order agree.
    for (int i = 9; i >= 1; --i) l.source(1, l.card / fmt::format("f{}", i) / "x.jpg", "x");
    const auto a = analyse(1, (l.env.first() / "out").string());
    EXPECT_TRUE(a.destination_reachable) << "its parent folder exists";
    EXPECT_EQ(a.folder_count, 9);
    ASSERT_EQ(a.folders.size(), 8u);
    EXPECT_EQ(a.folders.front(), (l.card / "f1").string());
    EXPECT_EQ(a.folders.back(), (l.card / "f8").string());
}

TEST_F(SourceMoveAnalysis, FilesOnAnotherFileSystemNeedTheirSizeAndTwoPercentThere) {
    // A second file system is not available on every machine; without one the test is skipped,
    // with the reason.
    if (!l.env.second()) GTEST_SKIP() << l.env.second_reason();
    l.source(1, l.card / "big.jpg", std::string(1'000'000, 'b'));
    l.source(1, l.card / "small.jpg", std::string(10, 's'));
    const fs::path other = *l.env.second() / "Sorted";
    const auto a = analyse(1, other.string());
    EXPECT_EQ(a.refusal, "");
    EXPECT_FALSE(a.same_volume);
    EXPECT_EQ(a.cross_volume_count, 2);
    EXPECT_EQ(a.cross_volume_bytes, 1'000'010);
    // Two percent on top of 1,000,010 is 20,000.2, and the fraction is dropped: 1,020,010.
    EXPECT_EQ(a.bytes_required, 1'020'010);
    EXPECT_GT(a.destination_free_bytes, 0);
    // Free space depends on the machine, so the expected answer is worked out from the figure the
    // analysis reported.
    EXPECT_EQ(a.fits, a.destination_free_bytes >= 1'020'010);
    EXPECT_TRUE(a.destination_reachable) << "its parent folder exists";
    // `Sorted` was never created, so the parent `Sorted/deeper` is missing too. One folder still
    // to make is accepted as reachable; a missing parent is not.
    EXPECT_FALSE(analyse(1, (other / "deeper/still").string()).destination_reachable);
}

}  // namespace sourcemove_analysis_test
