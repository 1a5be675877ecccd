// The move of an import's source files and its undo, on real files: renames on one file
// system, verified copies onto a second, the names taken when a name is taken, the files
// that stay and why, pauses that keep the run open for the next start, retries of a busy
// file, and every file put back, beside its old name when that was taken since.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include <mutex>
#include <span>

#include "core/paths.h"
#include "library/own_file.h"
#include "library/staged_place.h"
#include "platform/data_home.h"
#include "platform/digest.h"
#include "source_library.h"
#include "sourcemove/analysis.h"
#include "sourcemove/run.h"
#include "support/fake_clock.h"

namespace sourcemove_run_test {

using namespace sourcemove_testing;
using library::MoveOutcome;
using sourcemove::RunEnd;

// Predicts the tag a moved file's name gets when its own name is taken: the first 8 hex digits of
// the BLAKE3 hash of the normalized source path. It hashes the path, not the contents, so a source
// keeps its tag from one run to the next. The tests compute it here so that they can name the
// exact target they expect.
std::string tag_of(const fs::path& source) {
    // Kept in a named local because the span below points into its bytes and must not outlive
    // them.
    const std::string norm = core::normalize_path(source);
    return platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(norm.data()), norm.size())).substr(0, 8);
}

// A clock that only pretends to wait, and remembers how long it was asked to.
class WaitLog final : public jobs::Clock {
  public:
    jobs::Instant now() const override { return clock_.now(); }
    // Records the wait in milliseconds and moves the fake clock on by the same amount, so code
    // that compares times before and after sees the wait pass although the test does not really
    // sleep.
    void sleep_for(std::chrono::milliseconds d) override {
        std::lock_guard lock(mutex_);
        waits.push_back(d.count());
        clock_.advance(d);
    }
    // The waits in the order they were asked for. The test reads the list directly, without the
    // mutex, once the run has returned.
    std::vector<int64_t> waits;

  private:
    testing_support::FakeClock clock_;
    std::mutex mutex_;
};

// Fixture for these tests. GoogleTest builds a new one for each test, so every test starts with
// its own `SourceLibrary` and nothing recorded by another; a loop inside one test does share it,
// which is why the looping tests use separate batches and folders.
class SourceMoveRun : public ::testing::Test {
  protected:
    SourceLibrary l;
    // Returns the newest item of a source as text. A source that failed and was tried again has
    // several items, so the highest id is the one that tells how it ended. `columns` goes into the
    // SQL as written, so a caller can join several values with `||'|'||`; the path goes in
    // unescaped and must hold no single quote.
    std::string item(const fs::path& from, const std::string& columns = "state") {
        return l.text(fmt::format("SELECT {} FROM source_move_items WHERE from_path='{}' ORDER BY id DESC LIMIT 1",
                                  columns, from.string()));
    }
};

// Nine sources of one import cover three ways a source can end: three are moved, four stay with a
// note, and two have no file to move. Each expected counter below can be traced back to the
// sources set up here.
TEST_F(SourceMoveRun, OnOneFileSystemFilesAreRenamedUnderFreeNamesAndWhatStaysSaysWhy) {
    const fs::path dest = l.env.first() / "Sorted";
    const fs::path a = l.card / "DCIM/a.jpg", b = l.card / "DCIM/b", c = l.card / "DCIM/c.jpg";
    l.source(1, a, "alpha");
    l.source(1, b, "bravo");
    l.source(1, c, "charlie");
    // The `::` separates the archive from the member inside it. No Card.zip is created, yet the
    // source is expected among the skipped ones and not among those already gone, so the form of
    // the path decides before the disk does.
    const std::string zip_member = (l.card / "Card.zip").string() + "::DCIM/IMG_1.JPG";
    l.record(1, zip_member, "z");
    const fs::path raw = l.source(1, l.card / "RAW/x.cr2", "raw", true);
    const fs::path managed = l.source(1, l.lib / "2024/05/in-library.jpg", "lib");
    // This source already lies in the destination folder, so it must stay under its own name and
    // not be moved onto itself or given a tagged name.
    const fs::path there = l.source(1, dest / "there.jpg", "there");
    l.record(1, (l.card / "deleted.jpg").string(), "d");
    // A directory at an imported file's name is not that file. It counts as already gone, like
    // deleted.jpg, and must not be moved along.
    fs::create_directories(l.card / "folder.jpg");
    l.record(1, (l.card / "folder.jpg").string(), "f");
    // Names already taken in the destination: a's own and its first tagged name, b's own.
    testing_support::TrashEnv::write(dest / "a.jpg", "someone else's");
    // With the tagged name taken as well, a.jpg has to go one step further, to the tag followed by
    // `-1`.
    testing_support::TrashEnv::write(dest / fmt::format("a ({}).jpg", tag_of(a)), "taken too");
    testing_support::TrashEnv::write(dest / "b", "also someone else's");

    const auto r = l.move(1, dest);
    ASSERT_EQ(r.end, RunEnd::Done) << (r.progress.errors.empty() ? "" : r.progress.errors[0]);
    const auto& p = r.progress;
    EXPECT_EQ(p.phase, "done");
    EXPECT_EQ(p.current, "");
    EXPECT_FALSE(p.stopped_early);
    // 3 moved, 4 skipped and 2 already gone make up all 9 sources; none failed.
    EXPECT_EQ(p.done, 9u);
    EXPECT_EQ(p.moved, 3u);
    // The lengths of "alpha", "bravo" and "charlie": 17 bytes, the total that the run's row must
    // hold too.
    EXPECT_EQ(p.bytes_moved, 5u + 5u + 7u);
    EXPECT_EQ(p.skipped, 4u);
    // deleted.jpg, which was only recorded, and folder.jpg, which is a directory now. Neither gets
    // a note, so the note count stays at 4.
    EXPECT_EQ(p.already_gone, 2u);
    EXPECT_EQ(p.failed, 0u);
    EXPECT_EQ(p.note_count, 4u);
    // In the byte order of the paths: the destination folder, the card, then the library.
    EXPECT_EQ(p.notes, (std::vector<std::string>{
                           there.string() + " is already in that folder.",
                           zip_member + " came from inside an archive \u2014 Orrerium does not move part of a .zip out "
                                        "from under you. The archive itself is untouched.",
                           raw.string() + " is a RAW file Orrerium reads in place \u2014 it was never copied, so this "
                                          "file IS your library's copy of that photo. Moving it would take the photo out "
                                          "of your library. Left exactly where it is.",
                           managed.string() + " is inside a folder Orrerium manages \u2014 that is one of the app's own "
                                              "copies, not one of your source files. Left exactly where it is.",
                       }));

    // The tag goes before the extension so that the file keeps its type. The file `b` has no
    // extension, so its tag simply ends the name.
    EXPECT_EQ(read_file(dest / fmt::format("a ({}-1).jpg", tag_of(a))), "alpha");
    EXPECT_EQ(read_file(dest / fmt::format("b ({})", tag_of(b))), "bravo");
    EXPECT_EQ(read_file(dest / "c.jpg"), "charlie");
    EXPECT_EQ(read_file(dest / "a.jpg"), "someone else's");
    EXPECT_FALSE(fs::exists(a) || fs::exists(b) || fs::exists(c));
    EXPECT_TRUE(fs::exists(raw) && fs::exists(managed) && fs::exists(there));

    // The hash is recorded for a plain rename too, although no copy had to be proven. The undo can
    // use it later to tell the moved file from another one.
    EXPECT_EQ(item(a, "state||'|'||hash||'|'||size"), "moved|" + hash_of(dest / fmt::format("a ({}-1).jpg", tag_of(a))) + "|5");
    EXPECT_EQ(l.text("SELECT COUNT(*) FROM source_move_items"), "3") << "no item for what stayed or was gone";
    EXPECT_EQ(l.text("SELECT state||'|'||moved||'|'||bytes_moved||'|'||(finished_at IS NOT NULL) FROM source_move_runs"),
              "done|3|17|1");
    EXPECT_EQ(l.text("SELECT state FROM source_move_offers WHERE batch_id=1"), "moved");

    // Moved once, a source is skipped by the next run without a note.
    const auto again = l.move(1, dest);
    EXPECT_EQ(again.end, RunEnd::Done);
    EXPECT_EQ(again.progress.moved, 0u);
    EXPECT_EQ(again.progress.note_count, 4u);
    // The 4 sources that stay are skipped again with their notes, and the 3 moved by the first run
    // are now skipped silently: 7 skipped, but still only 4 notes.
    EXPECT_EQ(again.progress.skipped, 7u);
}

TEST_F(SourceMoveRun, ToAnotherFileSystemEachFileIsCopiedProvenAndOnlyThenRemoved) {
    // Needs a second real file system. Without one the move would be a rename and the copying
    // under test would not run.
    if (!l.env.second()) GTEST_SKIP() << l.env.second_reason();
    const fs::path dest = *l.env.second() / "Sorted";
    std::string big(300'000, '\0');
    // Because 7 is odd, the pattern runs through all 256 byte values before it repeats: 0, 7, 14
    // and so on, with 37 * 7 = 259 stored as 3. A copy that drops or shifts bytes is therefore
    // likely to get another hash, which a file of one repeated byte would not show for a shift.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    const fs::path a = l.card / "a.jpg";
    testing_support::TrashEnv::write(a, big);
    // Taken before the move, since the source no longer exists by the time the copy is compared
    // with it.
    const std::string fresh = hash_of(a);
    // The library's copy was rewritten since (its row's hash moved on); the import's event
    // keeps what was read at the source.
    l.record(1, a.string(), "hash-of-the-rewritten-library-copy");
    // The select adds one event per row in `photos`; only one photo is recorded here, so exactly
    // one event appears. It carries the hash of the source as it is on the card, while the photo's
    // row carries a different one. The move can succeed only if it checks against the event.
    l.exec(fmt::format("INSERT INTO photo_events(photo_id, hash, kind, from_path, to_path, reason, batch_id) "
                       "SELECT id, '{}', 'imported', source_path, '', '', 1 FROM photos",
                       fresh));
    const auto r = l.move(1, dest);
    ASSERT_EQ(r.end, RunEnd::Done) << (r.progress.errors.empty() ? "" : r.progress.errors[0]);
    EXPECT_EQ(r.progress.moved, 1u);
    EXPECT_EQ(r.progress.bytes_moved, big.size());
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(hash_of(dest / "a.jpg"), fresh);
    EXPECT_EQ(item(a, "hash"), fresh) << "across file systems the item holds the hash the copy was proven against";
}

// A picture put on the card at an imported file's name since was never in the library: it is
// not moved into the folder the user believes holds only copies, by a rename or a copy.
TEST_F(SourceMoveRun, ASourceReplacedSinceTheImportStaysWhereItIs) {
    for (const bool across : {false, true}) {
        SCOPED_TRACE(across ? "across file systems" : "on one file system");
        // Moves on to the next pass instead of skipping the test, because GTEST_SKIP would return
        // at once and mark the whole test as skipped although the pass on one file system had run.
        if (across && !l.env.second()) continue;
        const fs::path dest = (across ? *l.env.second() : l.env.first()) / (across ? "Far" : "Near");
        // Each pass has its own batch and its own card folder, so the records and files of the
        // first cannot change the counts of the second.
        const int64_t batch = across ? 12 : 11;
        const fs::path card = l.card / (across ? "far" : "near");
        const fs::path one = l.source(batch, card / "IMG_0001.JPG", "first picture");
        const fs::path two = l.source(batch, card / "IMG_0002.JPG", "second picture");
        const fs::path three = l.source(batch, card / "IMG_0003.JPG", "third picture");
        // Removing the file first makes the replacement a new file instead of a rewrite of the
        // imported one.
        fs::remove(two);
        testing_support::TrashEnv::write(two, "a picture the library never took in");

        const auto r = l.move(batch, dest);
        ASSERT_EQ(r.end, RunEnd::Done) << (r.progress.errors.empty() ? "" : r.progress.errors[0]);
        EXPECT_EQ(r.progress.moved, 2u);
        // The replaced file counts as skipped, not failed: leaving it in place is the right end
        // for it, and its note explains why.
        EXPECT_EQ(r.progress.skipped, 1u);
        EXPECT_EQ(r.progress.failed, 0u);
        EXPECT_EQ(r.progress.notes, std::vector<std::string>{
                                        two.string() + " no longer holds the picture Orrerium imported from there "
                                                       "\u2014 it was changed or replaced since, so the library does not "
                                                       "have it. Left exactly where it is."});
        EXPECT_EQ(read_file(two), "a picture the library never took in");
        EXPECT_FALSE(fs::exists(dest / "IMG_0002.JPG"));
        EXPECT_EQ(read_file(dest / "IMG_0001.JPG"), "first picture");
        EXPECT_EQ(read_file(dest / "IMG_0003.JPG"), "third picture");
        EXPECT_FALSE(fs::exists(one) || fs::exists(three));
        // COUNT(*) gives a row even when nothing matches, so "0" proves that no item was written
        // at all, neither as planned nor as failed.
        EXPECT_EQ(item(two, "COUNT(*)"), "0") << "no item says the stranger was moved";
    }
}

// Across file systems the source goes only after its copy is proven in place: another picture
// put on the card at its name in between (the import's file deleted or renamed away) was never
// in the library and is not removed for it. The run leaves it where it is, takes its own copy
// away again, and moves the rest; the same holds for the undo, whose moved file goes only
// while it is the one copied back.
TEST_F(SourceMoveRun, AcrossFileSystemsAPictureSwappedInAfterTheCopyIsNeverRemovedForIt) {
    if (!l.env.second()) GTEST_SKIP() << l.env.second_reason();
    const fs::path dest = *l.env.second() / "Sorted";
    const fs::path one = l.source(1, l.card / "IMG_0001.JPG", "first picture");
    const fs::path two = l.source(1, l.card / "IMG_0002.JPG", "second picture");
    const fs::path three = l.source(1, l.card / "IMG_0003.JPG", "third picture");
    // Counts the copies put in place. The files go in path order, so the second copy is the one of
    // IMG_0002.JPG, and the swap falls exactly between placing that copy and removing its source.
    int placed = 0;
    sourcemove::observe_move_steps([&](sourcemove::MoveStep step) {
        if (step != sourcemove::MoveStep::CopyPlaced || ++placed != 2) return;
        fs::remove(two);
        testing_support::TrashEnv::write(two, "a picture the library never took in");
    });
    const auto r = l.move(1, dest);
    // The observer holds references to locals of this test and stays installed until it is
    // replaced. It is cleared straight after the run, before an ASSERT can leave the test, so that
    // no later move calls into variables that are gone.
    sourcemove::observe_move_steps({});
    ASSERT_EQ(r.end, RunEnd::Done) << (r.progress.errors.empty() ? "" : r.progress.errors[0]);
    // Three copies were placed although only two files count as moved: the second was placed and
    // then taken away again once its source turned out to be another file.
    EXPECT_EQ(placed, 3);
    EXPECT_EQ(r.progress.moved, 2u);
    // Here the stranger appears only after the copy was made, so it counts as failed with an error
    // and has an item. In the test above it was there before the run looked, and was skipped
    // without one.
    EXPECT_EQ(r.progress.failed, 1u);
    ASSERT_EQ(r.progress.errors.size(), 1u);
    EXPECT_EQ(r.progress.errors[0], two.string() + " was not moved: another file stands at its name now (or it changed) "
                                                   "since Orrerium read it, so it was left where it is and its copy "
                                                   "was taken away again.");
    EXPECT_EQ(read_file(two), "a picture the library never took in");
    EXPECT_FALSE(fs::exists(dest / "IMG_0002.JPG"));
    EXPECT_EQ(read_file(dest / "IMG_0001.JPG"), "first picture");
    EXPECT_EQ(read_file(dest / "IMG_0003.JPG"), "third picture");
    EXPECT_FALSE(fs::exists(one) || fs::exists(three));
    EXPECT_EQ(item(two), "failed");

    // The undo copies the two moved files back and removes them from the moved folder, each
    // only while it is the file copied back.
    const int64_t run = std::stoll(l.text("SELECT MAX(run_id) FROM source_move_items"));
    // No observer is installed now, so the undo meets unchanged files. The failed item of
    // IMG_0002.JPG gives it nothing to put back.
    const auto u = l.undo(run);
    ASSERT_EQ(u.end, RunEnd::Done) << (u.progress.errors.empty() ? "" : u.progress.errors[0]);
    EXPECT_EQ(read_file(one), "first picture");
    EXPECT_EQ(read_file(three), "third picture");
    EXPECT_FALSE(fs::exists(dest / "IMG_0001.JPG") || fs::exists(dest / "IMG_0003.JPG"));
}

// Follows one run through a pause and a second start. The run's row has to stay open and keep its
// id and totals, while the progress handed back counts only the files of its own start.
TEST_F(SourceMoveRun, ADriveThatGoesAwayPausesTheRunWhichTheNextStartResumesInTheSameRow) {
    const fs::path dest = l.env.first() / "Sorted";
    for (const char* n : {"a", "b", "c", "d"}) l.source(1, l.card / (std::string(n) + ".jpg"), n);
    int calls = 0;
    sourcemove::RunHooks unplugged;
    unplugged.move = [&](const fs::path& from, const fs::path& to, bool rename, std::string_view hash) {
        // The second call is the one for b.jpg. Only that call is answered by the test; the others
        // go to the real `move_file`, so a.jpg is truly moved before the drive seems to vanish.
        if (++calls == 2) return MoveOutcome{MoveOutcome::Kind::Unreachable, "move " + from.string() + ": No such device", 0};
        return library::move_file(from, to, rename, hash);
    };
    const auto r = l.move(1, dest, unplugged);
    ASSERT_EQ(r.end, RunEnd::Paused);
    const std::string why = "move " + (l.card / "b.jpg").string() + ": No such device";
    EXPECT_EQ(r.progress.phase, "paused");
    EXPECT_TRUE(r.progress.stopped_early);
    EXPECT_EQ(r.progress.pause_reason, why);
    EXPECT_EQ(r.progress.errors, std::vector<std::string>{why});
    EXPECT_EQ(r.progress.moved, 1u);
    // a.jpg was moved and b.jpg was tried, which makes 2. The files c.jpg and d.jpg were not
    // reached, because an unreachable drive ends the start at once instead of failing each
    // remaining file.
    EXPECT_EQ(r.progress.done, 2u);
    // The failed item does not settle b.jpg for good: the next start must take it up again, or the
    // resumed run would end with 3 files moved in all instead of 4.
    EXPECT_EQ(item(l.card / "b.jpg", "state||'|'||note"), "failed|" + why);
    // `open` without a finishing time is what lets the next start find this row and continue it.
    EXPECT_EQ(l.text("SELECT state||'|'||moved||'|'||(finished_at IS NULL) FROM source_move_runs"), "open|1|1");
    EXPECT_TRUE(fs::exists(l.card / "c.jpg"));

    // Started again with the same folder: the same run, which adds what this start moved.
    const auto resumed = l.move(1, dest);
    ASSERT_EQ(resumed.end, RunEnd::Done);
    EXPECT_EQ(resumed.progress.run_id, r.progress.run_id);
    // b, c and d are moved by this start. The row adds them to the 1 from before and ends at 4
    // files and 4 bytes, each file being one byte long.
    EXPECT_EQ(resumed.progress.moved, 3u) << "the record counts only this start";
    EXPECT_EQ(l.text("SELECT COUNT(*)||'|'||MAX(state)||'|'||MAX(moved)||'|'||MAX(bytes_moved) FROM source_move_runs"),
              "1|done|4|4");

    // Another folder is another run.
    const auto elsewhere = l.move(1, l.env.first() / "Elsewhere");
    // Every source has been moved by now, so this run finds nothing to do; it still ends as done
    // and gets a row of its own, because the destination differs.
    EXPECT_EQ(elsewhere.end, RunEnd::Done);
    EXPECT_NE(elsewhere.progress.run_id, r.progress.run_id);
    EXPECT_EQ(l.text("SELECT COUNT(*) FROM source_move_runs"), "2");
}

// A busy file is worth another try after a short wait, unlike an unreachable drive, which pauses
// the run. When the tries are used up, only that file fails and the next one still gets its turn.
TEST_F(SourceMoveRun, ABusyFileIsTriedThreeTimesThenCountedFailedAndTheRunGoesOn) {
    const fs::path dest = l.env.first() / "Sorted";
    l.source(1, l.card / "a.jpg", "a");
    l.source(1, l.card / "b.jpg", "b");
    WaitLog clock;
    int tries = 0;
    sourcemove::RunHooks hooks;
    // The run waits on this clock through a pointer, so `clock` has to outlive the call to `move`.
    hooks.clock = &clock;
    hooks.move = [&](const fs::path& from, const fs::path& to, bool rename, std::string_view hash) {
        // Only a.jpg is ever busy. The file b.jpg reaches the real move, which shows that the run
        // carried on after giving up on the first.
        if (from.filename() == "a.jpg") {
            ++tries;
            return MoveOutcome{MoveOutcome::Kind::Busy, "move " + from.string() + ": Device or resource busy", 0};
        }
        return library::move_file(from, to, rename, hash);
    };
    const auto r = l.move(1, dest, hooks);
    ASSERT_EQ(r.end, RunEnd::Done);
    EXPECT_EQ(tries, 3);
    // Three tries have two gaps between them: 250 ms after the first and twice that after the
    // second. There is no wait after the third, since no further try follows.
    EXPECT_EQ(clock.waits, (std::vector<int64_t>{250, 500}));
    EXPECT_EQ(r.progress.failed, 1u);
    EXPECT_EQ(r.progress.moved, 1u);
    EXPECT_EQ(item(l.card / "a.jpg"), "failed");
    EXPECT_TRUE(fs::exists(l.card / "a.jpg"));
}

TEST_F(SourceMoveRun, EveryFailureIsCountedButOnlyTheFirstFiftyAreKept) {
    // Two-digit names make the path order the same as the number order. Without the leading zero,
    // 10.jpg would come before 2.jpg and the last kept error could not be named so simply.
    for (int i = 0; i < 60; ++i) l.source(1, l.card / fmt::format("{:02}.jpg", i), "x");
    sourcemove::RunHooks hooks;
    hooks.move = [](const fs::path& from, const fs::path&, bool, std::string_view) {
        return MoveOutcome::failed(from.filename().string() + " would not move");
    };
    const auto r = l.move(1, l.env.first() / "Sorted", hooks);
    ASSERT_EQ(r.end, RunEnd::Done) << "failed files never stop a run";
    EXPECT_EQ(r.progress.failed, 60u);
    // The count covers all 60 errors while the list stops at 50, so a report must take its total
    // from `error_count` and not from the length of the list.
    EXPECT_EQ(r.progress.error_count, 60u);
    ASSERT_EQ(r.progress.errors.size(), 50u);
    // The list keeps the earliest errors, 00.jpg to 49.jpg, and drops those that come later.
    EXPECT_EQ(r.progress.errors.back(), "49.jpg would not move");
    // The limit holds only for the messages in the progress. Every failed file still has its own
    // item in the database.
    EXPECT_EQ(l.text("SELECT COUNT(*) FROM source_move_items WHERE state='failed'"), "60");
}

TEST_F(SourceMoveRun, TheRoomOnAnotherFileSystemIsCheckedBeforeEachCopyAndAFullDrivePauses) {
    // Declared before the guard that unmounts it. Locals are destroyed in reverse order, so the
    // tmpfs is detached before the temporary directory is removed.
    testing_support::TempDir point;
    // Mounting needs privileges that a test run often lacks, so a refusal skips the test instead
    // of failing it.
    if (::mount("tmpfs", point.path().c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "a small tmpfs could not be mounted here";
    // Unmounts on every way out, including a failed ASSERT, which returns from the middle of the
    // test. MNT_DETACH takes the mount away from the tree even while something still has it open.
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{point.path()};
    const fs::path dest = point.path() / "Sorted";
    l.source(1, l.card / "a-small.jpg", std::string(100'000, 's'));
    // The first file fits into the 1 MiB tmpfs and this one cannot. The prefixes a and b fix the
    // order, so one file is moved before the room runs out.
    l.source(1, l.card / "b-big.jpg", std::string(2'000'000, 'b'));
    const auto r = l.move(1, dest);
    ASSERT_EQ(r.end, RunEnd::Paused);
    EXPECT_EQ(r.progress.moved, 1u);
    // The amount still free depends on what the tmpfs uses for itself, so only the text before and
    // after that number is checked.
    EXPECT_TRUE(r.progress.pause_reason.starts_with(dest.string() + " has only ")) << r.progress.pause_reason;
    // 2,000,000 bytes divided by 1,048,576 is about 1.907, which is shown as 1.9 MB. The size
    // named is that of the file, not of what is missing.
    EXPECT_TRUE(r.progress.pause_reason.ends_with(
        " free and the next file needs 1.9 MB. Nothing further was moved, and nothing already moved was lost."))
        << r.progress.pause_reason;
    EXPECT_TRUE(fs::exists(l.card / "b-big.jpg"));
    EXPECT_EQ(l.text("SELECT COUNT(*) FROM source_move_items WHERE from_path LIKE '%b-big.jpg'"), "0")
        << "nothing is written for a file that never started to move";

    // Given room, the same start carries on in the same run.
    ASSERT_EQ(::mount("tmpfs", point.path().c_str(), "tmpfs", MS_REMOUNT, "size=8m"), 0);
    // Remounting changed only the size limit, and the small file already there was kept. The
    // 2,000,000 bytes now fit into 8 MiB beside it.
    const auto resumed = l.move(1, dest);
    ASSERT_EQ(resumed.end, RunEnd::Done) << (resumed.progress.errors.empty() ? "" : resumed.progress.errors[0]);
    EXPECT_EQ(resumed.progress.run_id, r.progress.run_id);
    EXPECT_EQ(read_file(dest / "b-big.jpg").size(), 2'000'000u);
}

// The two flags differ in what they leave behind. A pause keeps the run's row open for the next
// start; a stop closes it as cancelled with a finishing time. Files already moved stay moved in
// both cases.
TEST_F(SourceMoveRun, StopAndPauseAreReadBeforeEveryFile) {
    for (const char* n : {"a", "b", "c"}) l.source(1, l.card / (std::string(n) + ".jpg"), n);
    auto pause = core::make_flag();
    sourcemove::RunHooks hooks;
    hooks.move = [&](const fs::path& from, const fs::path& to, bool rename, std::string_view hash) {
        pause->store(true);  // asked while the first file moves: that one still finishes
        return library::move_file(from, to, rename, hash);
    };
    // The stop flag comes before the pause flag. The stop flag stays unset here, so the pause
    // alone ends this start.
    const auto paused = l.move(1, l.env.first() / "Sorted", hooks, core::make_flag(), pause);
    ASSERT_EQ(paused.end, RunEnd::Paused);
    EXPECT_EQ(paused.progress.moved, 1u);
    EXPECT_EQ(paused.progress.pause_reason, "") << "a pause the user asked for has no reason of its own";
    EXPECT_EQ(l.text("SELECT state FROM source_move_runs"), "open");

    // The stop flag is set before the start, so no file is moved. The run it takes up is still the
    // paused one, which is why that row is the one that ends as cancelled.
    const auto stopped = l.move(1, l.env.first() / "Sorted", {}, core::make_flag(true));
    ASSERT_EQ(stopped.end, RunEnd::Cancelled);
    EXPECT_EQ(stopped.progress.phase, "cancelled");
    // The 1 was moved by the paused start. Cancelling must not reset the total to what this start
    // moved, which is nothing.
    EXPECT_EQ(l.text("SELECT state||'|'||moved||'|'||(finished_at IS NOT NULL) FROM source_move_runs"), "cancelled|1|1");
    EXPECT_TRUE(fs::exists(l.card / "b.jpg"));
    // Sources are still on the card, so the offer must not count as spent and the user can take it
    // up again.
    EXPECT_NE(l.text("SELECT state FROM source_move_offers WHERE batch_id=1"), "moved");
}

// An import can have nothing that may be moved at all. Its run must still end normally and settle
// the offer, or the user would be offered a move that can never move a file.
TEST_F(SourceMoveRun, AnImportWhoseEverySourceStaysEndsDoneAndItsOfferIsSpent) {
    l.record(4, "/somewhere/Card.zip::a.jpg", "a");
    l.record(4, "/somewhere/Card.zip::b.jpg", "b");
    const auto r = l.move(4, l.env.first() / "Sorted");
    ASSERT_EQ(r.end, RunEnd::Done);
    EXPECT_EQ(r.progress.skipped, 2u);
    // The offer's state says that the move was carried through, not that files changed place: here
    // it is `moved` with 2 skipped and none moved.
    EXPECT_EQ(l.text("SELECT state FROM source_move_offers WHERE batch_id=4"), "moved");
}

// ---- put back ------------------------------------------------------------------------------

TEST_F(SourceMoveRun, PuttingBackUsesTheOldNameWhenFreeAndBesideItWhenTaken) {
    const fs::path dest = l.env.first() / "Sorted";
    const fs::path free = l.source(1, l.card / "free.jpg", "free");
    const fs::path taken = l.source(1, l.card / "taken.jpg", "taken");
    const fs::path twice = l.source(1, l.card / "twice.jpg", "twice");
    const fs::path plain = l.source(1, l.card / "plain", "plain");
    const fs::path regrown = l.source(1, l.card / "gone-folder/deep.jpg", "deep");
    const auto moved = l.move(1, dest);
    ASSERT_EQ(moved.end, RunEnd::Done);
    ASSERT_EQ(moved.progress.moved, 5u);

    testing_support::TrashEnv::write(taken, "new file at the old name");
    testing_support::TrashEnv::write(twice, "new");
    // With both the old name and the first name beside it taken, the file has to go on to `(put
    // back 1)`.
    testing_support::TrashEnv::write(l.card / "twice (put back).jpg", "also new");
    testing_support::TrashEnv::write(plain, "new");
    // The move emptied this folder but left it standing. Removing it makes the undo build the path
    // again before it can put deep.jpg back.
    fs::remove_all(l.card / "gone-folder");

    const auto r = l.undo(moved.progress.run_id);
    ASSERT_EQ(r.end, RunEnd::Done);
    const auto& p = r.progress;
    EXPECT_EQ(p.restored, 5u);
    // taken.jpg, twice.jpg and plain. They are part of the 5 restored above, not extra to them.
    EXPECT_EQ(p.restored_beside, 3u);
    EXPECT_EQ(p.failed, 0u);
    // A file put back beside its old name has not failed, but the user must learn its new name, so
    // each of the 3 leaves a message while `failed` stays 0. The message count alone therefore
    // does not show that something went wrong.
    EXPECT_EQ(p.error_count, 3u);
    EXPECT_EQ(read_file(free), "free");
    EXPECT_EQ(read_file(regrown), "deep") << "a folder that is gone is made again";
    EXPECT_EQ(read_file(l.card / "taken (put back).jpg"), "taken");
    EXPECT_EQ(read_file(l.card / "twice (put back 1).jpg"), "twice");
    EXPECT_EQ(read_file(l.card / "plain (put back)"), "plain");
    EXPECT_EQ(read_file(taken), "new file at the old name") << "nothing is replaced";
    // Messages follow the order of the paths, so plain comes before taken.jpg and twice.jpg. Files
    // that got their old names back leave no message.
    EXPECT_EQ(p.errors.front(), fmt::format("{} was put back as {} \u2014 something else is at its original name now.",
                                            plain.string(), (l.card / "plain (put back)").string()));
    // After an undo the note holds the path the file really went to, which differs from
    // `from_path` when the old name was taken.
    EXPECT_EQ(item(taken, "state||'|'||note"), "undone|" + (l.card / "taken (put back).jpg").string());
    EXPECT_EQ(item(free, "note"), free.string());
    EXPECT_EQ(l.text("SELECT state||'|'||(finished_at IS NOT NULL) FROM source_move_runs"), "undone|1");
    // With the files back on the card the offer is open again, and the second move below relies on
    // that being a normal start.
    EXPECT_EQ(l.text("SELECT state FROM source_move_offers WHERE batch_id=1"), "offered");
    EXPECT_TRUE(fs::is_empty(dest));

    // Moved again, a source whose name is taken in the folder gets the same tag as before.
    testing_support::TrashEnv::write(dest / "free.jpg", "someone else's");
    ASSERT_EQ(l.move(1, dest).end, RunEnd::Done);
    // The tag comes from the source path alone, and free.jpg is back at its old path, so a new run
    // under a new id arrives at the same name.
    EXPECT_EQ(read_file(dest / fmt::format("free ({}).jpg", tag_of(free))), "free");
}

// Two undos of one run. The first meets a file that cannot be moved now and one that no longer
// exists; only the first of these may be tried again. The run must not count as undone while any
// file is still waiting to go back.
TEST_F(SourceMoveRun, WhatCannotBePutBackStaysMovedForALaterUndoAndWhatWasDeletedIsMissing) {
    const fs::path dest = l.env.first() / "Sorted";
    const fs::path a = l.source(1, l.card / "a.jpg", "a");
    const fs::path b = l.source(1, l.card / "b.jpg", "b");
    const auto moved = l.move(1, dest);
    ASSERT_EQ(moved.end, RunEnd::Done);
    fs::remove(dest / "b.jpg");  // the user deleted it from the destination

    sourcemove::RunHooks unplugged;
    unplugged.move = [](const fs::path& from, const fs::path&, bool, std::string_view) {
        return MoveOutcome{MoveOutcome::Kind::Unreachable, "move " + from.string() + ": No such device", 0};
    };
    // The hook answers for a.jpg only in effect: b.jpg is found missing at its moved-to path, as
    // its message shows, and not reported as unreachable.
    const auto first = l.undo(moved.progress.run_id, unplugged);
    // An unreachable file does not pause an undo as it pauses a move. The undo goes on with the
    // other files and ends as done, with the failures counted.
    ASSERT_EQ(first.end, RunEnd::Done);
    // Both the file that could not be moved and the one that is gone count as failed. The items
    // below tell them apart: `moved` can be tried again, `missing` cannot.
    EXPECT_EQ(first.progress.failed, 2u);
    EXPECT_EQ(first.progress.restored, 0u);
    EXPECT_EQ(first.progress.errors,
              (std::vector<std::string>{
                  fmt::format("could not put {} back: move {}: No such device", a.string(), (dest / "a.jpg").string()),
                  fmt::format("{} is no longer at {} \u2014 it was moved or deleted after Orrerium put it there, so "
                              "there is nothing to put back.",
                              b.string(), (dest / "b.jpg").string())}));
    EXPECT_EQ(item(a), "moved");
    EXPECT_EQ(item(b, "state||'|'||note"), "missing|not at its moved-to path at undo time");
    // The run keeps the state `done`, since a.jpg is still in the destination and a later undo has
    // to find it.
    EXPECT_EQ(l.text("SELECT state FROM source_move_runs"), "done");
    EXPECT_EQ(l.text("SELECT state FROM source_move_offers WHERE batch_id=1"), "moved");

    const auto second = l.undo(moved.progress.run_id);
    ASSERT_EQ(second.end, RunEnd::Done);
    EXPECT_EQ(second.progress.restored, 1u);
    EXPECT_EQ(read_file(a), "a");
    // The missing b.jpg does not hold the run back. Once no item is left as `moved`, the run
    // counts as undone.
    EXPECT_EQ(l.text("SELECT state FROM source_move_runs"), "undone");
}

TEST_F(SourceMoveRun, APausedUndoContinuesWithWhatIsStillMoved) {
    const fs::path dest = l.env.first() / "Sorted";
    for (const char* n : {"a", "b", "c"}) l.source(1, l.card / (std::string(n) + ".jpg"), n);
    const auto moved = l.move(1, dest);
    ASSERT_EQ(moved.end, RunEnd::Done);
    auto pause = core::make_flag();
    sourcemove::RunHooks hooks;
    hooks.move = [&](const fs::path& from, const fs::path& to, bool rename, std::string_view hash) {
        // Set while the first file goes back. That file is finished, and the flag is read before
        // the next one begins.
        pause->store(true);
        return library::move_file(from, to, rename, hash);
    };
    const auto paused = l.undo(moved.progress.run_id, hooks, core::make_flag(), pause);
    ASSERT_EQ(paused.end, RunEnd::Paused);
    EXPECT_TRUE(paused.progress.stopped_early);
    EXPECT_EQ(paused.progress.restored, 1u);
    // A paused undo leaves the run as `done`, not `open`. An open row would mark a move to be
    // continued, while here the items still marked `moved` are all the next undo needs.
    EXPECT_EQ(l.text("SELECT state FROM source_move_runs"), "done");
    const auto rest = l.undo(moved.progress.run_id);
    ASSERT_EQ(rest.end, RunEnd::Done);
    // Only b and c are counted: the second undo works from the items still marked `moved` and does
    // not visit a.jpg again.
    EXPECT_EQ(rest.progress.done, 2u);
    EXPECT_EQ(rest.progress.restored, 2u);
    for (const char* n : {"a", "b", "c"}) EXPECT_EQ(read_file(l.card / (std::string(n) + ".jpg")), n);
}

TEST_F(SourceMoveRun, AcrossFileSystemsAFileWithoutARecordedHashIsProvenAgainstAFreshOne) {
    if (!l.env.second()) GTEST_SKIP() << l.env.second_reason();
    const fs::path dest = *l.env.second() / "Sorted";
    const fs::path a = l.source(1, l.card / "a.jpg", std::string(70'000, 'q'));
    const auto moved = l.move(1, dest);
    ASSERT_EQ(moved.end, RunEnd::Done);
    // An empty hash means that none was recorded. The copy back to the card then has nothing
    // stored to be compared with, so the undo must take a hash of the moved file itself before it
    // may remove that file.
    l.exec("UPDATE source_move_items SET hash=''");
    const auto r = l.undo(moved.progress.run_id);
    ASSERT_EQ(r.end, RunEnd::Done) << (r.progress.errors.empty() ? "" : r.progress.errors[0]);
    EXPECT_EQ(r.progress.restored, 1u);
    EXPECT_EQ(read_file(a), std::string(70'000, 'q'));
    EXPECT_FALSE(fs::exists(dest / "a.jpg"));
}

// Only the file the move put at its moved-to name goes back to the card: a file put at that
// name since (deleted and another copied there, on the freed inode or not; or rewritten in
// place with its times set back) stays where it is, as does one an older item cannot prove.
TEST_F(SourceMoveRun, TheUndoPutsBackOnlyTheFileTheMovePutThere) {
    enum class Change { Replaced, RewrittenTimesKept, OlderItem };
    struct Case {
        const char* name;
        Change change;
    };
    const Case cases[] = {
        {"deleted and another file copied to its name", Change::Replaced},
        {"rewritten in place, its length and times kept", Change::RewrittenTimesKept},
        {"an older item without a token or identity", Change::OlderItem},
    };
    // Raised before use, so the cases run as batches 21, 22 and 23, each with its own card folder
    // and destination.
    int64_t batch = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++batch;
        const fs::path dest = l.env.first() / fmt::format("Moved{}", batch);
        const fs::path card = l.card / fmt::format("b{}", batch);
        const fs::path one = l.source(batch, card / "IMG_0001.JPG", "first picture");
        const fs::path three = l.source(batch, card / "IMG_0003.JPG", "third picture");
        const auto moved = l.move(batch, dest);
        ASSERT_EQ(moved.end, RunEnd::Done);
        ASSERT_EQ(moved.progress.moved, 2u);
        const fs::path placed = dest / "IMG_0003.JPG";
        // Both texts are 13 bytes long, so the size alone cannot give the stranger away. The check
        // below keeps this true if either text is edited.
        const std::string stranger = "other picture";  // the same length as the moved one
        ASSERT_EQ(stranger.size(), std::string("third picture").size());
        switch (c.change) {
            case Change::Replaced:
                // After the removal the file system may hand the freed inode number to the next
                // file, so an inode number alone would not prove that this is still the moved
                // file.
                fs::remove(placed);
                testing_support::TrashEnv::write(placed, stranger);
                break;
            case Change::RewrittenTimesKept: {
                struct stat before {};
                ASSERT_EQ(::stat(placed.c_str(), &before), 0);
                {
                    // Opening for both reading and writing keeps the file from being truncated.
                    // The 13 bytes are overwritten in place, so the inode and the length stay the
                    // same. The inner block closes the stream, and so flushes it, before the times
                    // are set back.
                    std::ofstream out(placed, std::ios::binary | std::ios::in | std::ios::out);
                    out << stranger;
                }
                // utimensat takes the access time first and the modification time second. It
                // cannot set the change time, which the rewrite and this call both move on.
                const struct timespec times[2] = {before.st_atim, before.st_mtim};
                ASSERT_EQ(::utimensat(AT_FDCWD, placed.c_str(), times, 0), 0);
                break;
            }
            case Change::OlderItem:
                // Blanks both items of the run, yet IMG_0001.JPG must still go back. The missing
                // token and identity are therefore no reason by themselves to leave a file; what
                // counts is that the bytes at the other name are not those of the item.
                l.exec(fmt::format("UPDATE source_move_items SET token='', identity='' WHERE run_id={}",
                                   moved.progress.run_id));
                fs::remove(placed);
                testing_support::TrashEnv::write(placed, stranger);
                break;
        }
        const auto r = l.undo(moved.progress.run_id);
        // IMG_0001.JPG was not touched and goes back in each case, so one doubtful file does not
        // keep the rest of the run from being undone.
        EXPECT_EQ(r.progress.restored, 1u);
        EXPECT_EQ(r.progress.failed, 1u);
        EXPECT_EQ(r.progress.errors,
                  std::vector<std::string>{fmt::format("{} is no longer the file Orrerium moved there from {}, so it "
                                                       "was left where it is.",
                                                       placed.string(), three.string())});
        EXPECT_EQ(read_file(one), "first picture");
        EXPECT_FALSE(fs::exists(three)) << "the stranger is not put on the card as the original";
        EXPECT_EQ(read_file(placed), stranger);
        // The item stays `moved`: its file was neither put back nor found to be absent, so it is
        // not settled as `undone` or `missing`.
        EXPECT_EQ(item(three), "moved");
    }
}

// The card's folder gone since the move and a link standing at its path: one into the library's
// own dated folder, or into the program's data home, is never written through, so no file the
// catalog does not name lands there, and the files stay moved for a later undo. A link into a
// folder of the user's own is the user's: the files go back where it leads.
TEST_F(SourceMoveRun, AFolderOfTheCardSwappedForALinkIntoTheLibraryIsNeverWrittenThrough) {
    const fs::path dated = l.lib / "2024/05";
    fs::create_directories(dated);
    testing_support::TrashEnv::write(dated / "kept.jpg", "the library's own");
    const fs::path elsewhere = l.env.first() / "Elsewhere";
    fs::create_directories(elsewhere);
    const auto data_home = platform::data_home_dir();
    ASSERT_TRUE(data_home) << data_home.error();
    // The folder must exist for the link to lead to a real directory. Otherwise the undo could
    // refuse because of a dangling link, and the case would prove nothing about the data home.
    fs::create_directories(*data_home);
    const struct {
        const char* name;
        fs::path leads_to;
        bool put_back;
    } cases[] = {{"a link into the library", dated, false},
                 {"a link into the data home", *data_home, false},
                 {"a link into a folder of the user's", elsewhere, true}};
    int64_t batch = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++batch;
        const fs::path card = l.card / fmt::format("DCIM{}", batch);
        const fs::path one = l.source(batch, card / "IMG_1.JPG", "first");
        const fs::path two = l.source(batch, card / "IMG_2.JPG", "second");
        const fs::path dest = l.env.first() / fmt::format("Moved{}", batch);
        const auto moved = l.move(batch, dest);
        ASSERT_EQ(moved.end, RunEnd::Done);
        ASSERT_EQ(moved.progress.moved, 2u);
        // The move has emptied this folder, and a link can be made at its path only once the
        // folder is gone. From here on the old path of both files leads through the link.
        fs::remove_all(card);
        fs::create_directory_symlink(c.leads_to, card);

        const auto r = l.undo(moved.progress.run_id);
        ASSERT_EQ(r.end, RunEnd::Done);
        if (c.put_back) {
            EXPECT_EQ(r.progress.restored, 2u);
            EXPECT_EQ(read_file(elsewhere / "IMG_1.JPG"), "first");
            EXPECT_EQ(read_file(elsewhere / "IMG_2.JPG"), "second");
            EXPECT_EQ(item(one), "undone");
            // The link stays in place here; this is the last case, and each case has a card path
            // of its own.
            continue;
        }
        EXPECT_EQ(r.progress.restored, 0u);
        EXPECT_EQ(r.progress.failed, 2u);
        ASSERT_EQ(r.progress.errors.size(), 2u);
        // Calling rfind with position 0 tests for a prefix. The rest of the message, which follows
        // "leads to", is left open.
        EXPECT_EQ(r.progress.errors[0].rfind("could not put " + one.string() + " back: " + card.string() + " leads to ", 0),
                  0u)
            << r.progress.errors[0];
        // Checks the names beside the old ones as well, because a refusal at the old name must not
        // make the undo fall back to a "(put back)" name in the same folder.
        for (const char* n : {"IMG_1.JPG", "IMG_1 (put back).JPG", "IMG_2.JPG", "IMG_2 (put back).JPG"})
            EXPECT_FALSE(fs::exists(fs::path(c.leads_to) / n)) << n;
        EXPECT_EQ(read_file(dest / "IMG_1.JPG"), "first");
        EXPECT_EQ(read_file(dest / "IMG_2.JPG"), "second");
        EXPECT_EQ(item(one), "moved");
        EXPECT_EQ(item(two), "moved");
        // Removes the link itself and not the folder it leads to; `fs::remove` does not follow
        // links.
        fs::remove(card);
    }
    EXPECT_EQ(read_file(dated / "kept.jpg"), "the library's own");
}

// A missing folder is normally made again, as the undo of gone-folder shows, but there the card
// above it still stood. Here the first folder under /mnt is missing too, and making it would put
// the photo on the disk that holds the empty mount point.
TEST_F(SourceMoveRun, AFileFromADriveThatIsNotConnectedIsNotPutOnTheSystemDiskInstead) {
    if (!fs::is_directory("/mnt")) GTEST_SKIP() << "this machine has no /mnt";
    // The process id keeps the name from meeting a folder that exists or one used by another test
    // process running at the same time.
    const fs::path card = fs::path("/mnt") / fmt::format("orrerium-absent-card-{}", ::getpid());
    const fs::path dest = l.env.first() / "Sorted";
    testing_support::TrashEnv::write(dest / "IMG_1.JPG", "photo");
    // No move runs in this test, so nothing else has created the tables that the next inserts
    // need.
    ASSERT_TRUE(sourcemove::ensure_tables(l.conn));
    l.exec("INSERT INTO source_move_runs(id, batch_id, destination, state) VALUES (1, 1, '/x', 'done')");
    // The rows are written by hand because no card can be mounted there to move from. The item has
    // no hash, token or identity, and the refusal must come from the missing folder, as the
    // message shows, and not from doubt about the file.
    l.exec(fmt::format("INSERT INTO source_move_items(run_id, from_path, from_norm, to_path, state) VALUES "
                       "(1, '{0}', '{0}', '{1}', 'moved')",
                       (card / "DCIM/IMG_1.JPG").string(), (dest / "IMG_1.JPG").string()));
    const auto r = l.undo(1);
    EXPECT_EQ(r.progress.failed, 1u);
    ASSERT_EQ(r.progress.errors.size(), 1u);
    EXPECT_EQ(r.progress.errors[0], fmt::format("could not put {} back: {} is not there \u2014 the drive it came from "
                                                "may not be connected. Connect it and put them back again.",
                                                (card / "DCIM/IMG_1.JPG").string(), (card / "DCIM").string()));
    EXPECT_FALSE(fs::exists(card));
    EXPECT_EQ(read_file(dest / "IMG_1.JPG"), "photo");
    EXPECT_EQ(l.text("SELECT state FROM source_move_items"), "moved");
}

// ---- items a killed run left planned -----------------------------------------------------------

// Crash repair goes by what the run recorded (its token, the identity of the file that was to
// stand at the target), never by what merely stands at a name: a file the user already had at
// the target, whatever its length, is never removed, and never taken for the moved file.
TEST_F(SourceMoveRun, ItemsLeftPlannedAreSettledByWhatTheRunRecorded) {
    const fs::path dest = l.env.first() / "Sorted";
    fs::create_directories(dest);
    ASSERT_TRUE(sourcemove::ensure_tables(l.conn));
    // The state is left to the table's default, as it is for the items below, so the run looks
    // like one that was killed before it could write an end.
    l.exec("INSERT INTO source_move_runs(id, batch_id, destination) VALUES (1, 1, '" + dest.string() + "')");
    // What stands at the target when the repair begins. The `Own` cases and `Renamed` are the
    // run's own work; the `Users` cases are files it did not put there, one shorter than the
    // source and one with the same bytes.
    enum class Target { None, Renamed, OwnCopy, OwnPartial, UsersShort, UsersSame };
    struct Case {
        const char* name;
        bool at_source;
        Target target;
        bool legacy;  // an item of a version that recorded no token
        const char* state;
        bool source_after;
        const char* target_after;  // "source bytes", "user's", or "" for nothing there
    };
    // A planned item may become `moved` only if the recorded identity or the run's staged copy
    // vouches for the target. In the case with the identical file and no source left, even equal
    // bytes are not enough, and the item fails. Where the source still stands and the item fails,
    // a later start can move it again.
    const Case cases[] = {
        {"renamed, record lost", false, Target::Renamed, false, "moved", false, "source bytes"},
        {"proven copy, source not yet removed", true, Target::OwnCopy, false, "moved", false, "source bytes"},
        {"copy cut short under its staging name", true, Target::OwnPartial, false, "failed", true, ""},
        {"never started", true, Target::None, false, "failed", true, ""},
        {"the user's shorter file at the target", true, Target::UsersShort, false, "failed", true, "user's"},
        {"the user's identical file, source gone", false, Target::UsersSame, false, "failed", false, "source bytes"},
        {"older item, the user's shorter file", true, Target::UsersShort, true, "failed", true, "user's"},
    };
    const std::string users(48, 'u');
    int n = 0;
    for (const auto& c : cases) {
        const fs::path from = l.card / fmt::format("{}.jpg", n), to = dest / fmt::format("{}.jpg", n);
        // Each case is filled with another letter, so a file that ended up at the wrong case's
        // name would fail the comparison of its bytes.
        const std::string bytes(50'000, static_cast<char>('a' + n));
        // Pads the number to 32 hex digits: case 0 gets 31 zeros and a 1. Every case has a
        // different token and so a different staging name.
        const std::string token = fmt::format("{:032x}", n + 1);
        testing_support::TrashEnv::write(from, bytes);
        const std::string hash = hash_of(from);
        std::string identity;
        bool copied = false;
        switch (c.target) {
            case Target::None: break;
            case Target::Renamed:
                // Taken before the rename, since that is the file which will stand at the target
                // afterwards. It has to match there too, which is how the repair recognises a
                // rename whose end was not recorded.
                identity = own_file::identity_of(from)->text();
                fs::rename(from, to);
                break;
            case Target::OwnCopy:
                testing_support::TrashEnv::write(to, bytes);
                // A copy is a different file from its source, so the identity has to be taken from
                // the copy at the target and not from `from`.
                identity = own_file::identity_of(to)->text();
                copied = true;
                break;
            case Target::OwnPartial:
                // Only 1,000 of 50,000 bytes, and at the staging name instead of the target. A
                // copy cut short never stands under the target's name, so the repair can remove it
                // without touching a file of the user's.
                testing_support::TrashEnv::write(own_file::staging_path(to, token), bytes.substr(0, 1000));
                copied = true;
                break;
            case Target::UsersShort: testing_support::TrashEnv::write(to, users); break;
            case Target::UsersSame: testing_support::TrashEnv::write(to, bytes); break;
        }
        // The rename case has no source any more by this point, hence the test for existence. In
        // practice this removes the source only where the user's identical file is at the target.
        if (!c.at_source && fs::exists(from)) fs::remove(from);
        // `int{copied}` writes 0 or 1, where fmt would print a bool as a word. In both user cases
        // the identity stays empty, because the run never had a file of its own at the target.
        l.exec(fmt::format("INSERT INTO source_move_items(run_id, from_path, from_norm, to_path, size, hash, token, "
                           "identity, copied) VALUES (1, '{0}', '{0}', '{1}', {2}, '{3}', '{4}', '{5}', {6})",
                           from.string(), to.string(), bytes.size(), hash, c.legacy ? "" : token, identity,
                           int{copied}));
        ++n;
    }
    l.before_act();
    sourcemove::settle_planned(l.conn, std::nullopt, 1);
    // The second pass counts from 0 again and rebuilds the same paths and bytes from the number,
    // so both loops must go through the cases in the same order.
    n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path from = l.card / fmt::format("{}.jpg", n), to = dest / fmt::format("{}.jpg", n);
        const std::string bytes(50'000, static_cast<char>('a' + n));
        EXPECT_EQ(item(from), c.state);
        // Also covers the proven copy whose source was still there: the repair finishes the move
        // by removing that source, and the item becomes `moved`.
        EXPECT_EQ(fs::exists(from), c.source_after);
        if (c.source_after) EXPECT_EQ(read_file(from), bytes);
        const std::string after = c.target_after;
        EXPECT_EQ(fs::exists(to), !after.empty());
        if (after == "source bytes") EXPECT_EQ(read_file(to), bytes);
        if (after == "user's") EXPECT_EQ(read_file(to), users);
        ++n;
    }
    // No staging copy is left anywhere.
    for (const auto& e : fs::directory_iterator(dest))
        EXPECT_FALSE(own_file::is_staging_name(e.path().filename().string())) << e.path();
}

// A killed run's whole copy at its staging name, its source gone since: the next start gives the
// copy the target's name only as the file proven to hold the source's bytes. A file another
// program puts at the staging name after that look never takes the target's name: it stays where
// it was put, and the item says the move was left as it is.
TEST_F(SourceMoveRun, AWholeCopyLeftStagedTakesTheTargetsNameOnlyAsTheCopyProven) {
    const fs::path dest = l.env.first() / "Sorted";
    fs::create_directories(dest);
    ASSERT_TRUE(sourcemove::ensure_tables(l.conn));
    l.exec("INSERT INTO source_move_runs(id, batch_id, destination) VALUES (1, 1, '" + dest.string() + "')");
    const struct {
        const char* what;
        bool swapped;  // another program's file put at the staging name after the look
        const char* state;
    } cases[] = {{"the copy as it was staged", false, "moved"}, {"another file put at its name", true, "failed"}};
    // As long as the real copy but filled with another letter, so only the bytes or the identity
    // can show the difference, not the size.
    const std::string theirs(50'000, 'z');
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path from = l.card / fmt::format("whole{}.jpg", n), to = dest / fmt::format("whole{}.jpg", n);
        const std::string bytes(50'000, static_cast<char>('a' + n));
        const std::string token = fmt::format("{:032x}", 100 + n);
        const fs::path staged = own_file::staging_path(to, token);
        // Nothing is written at `from`: the staged copy is the only file that still holds the
        // picture, so discarding it as a leftover would lose the picture.
        testing_support::TrashEnv::write(staged, bytes);
        l.exec(fmt::format("INSERT INTO source_move_items(run_id, from_path, from_norm, to_path, size, hash, token, "
                           "identity, copied) VALUES (1, '{0}', '{0}', '{1}', {2}, '{3}', '{4}', '', 1)",
                           from.string(), to.string(), bytes.size(), hash_of(staged), token));
        const fs::path kept = l.env.first() / "kept";
        // Runs after the staged copy was looked at and just before it would take the target's
        // name. The comparison of file names limits it to this case's copy, and the object removes
        // its effect with the end of each pass.
        const library::BeforeStagedPlaceForTests between([&](const fs::path& path) {
            if (!c.swapped || path.filename() != staged.filename()) return;
            // Moves the proven copy aside instead of deleting it. Its inode stays in use that way,
            // so the file written next cannot happen to receive the same one.
            fs::rename(staged, kept);
            testing_support::TrashEnv::write(staged, theirs);
        });
        l.before_act();
        sourcemove::settle_planned(l.conn, std::nullopt, 1);
        EXPECT_EQ(item(from), c.state);
        if (!c.swapped) {
            EXPECT_EQ(read_file(to), bytes);
            EXPECT_FALSE(fs::exists(staged));
        } else {
            // Placing by name alone would give the stranger the picture's name and record the move
            // as done.
            EXPECT_FALSE(fs::exists(to)) << "another program's file took the target's name";
            EXPECT_EQ(read_file(staged), theirs);
            // Both files were left on purpose, the stranger at the staging name and the copy moved
            // aside, so the test clears them away itself.
            fs::remove(staged);
            fs::remove(kept);
        }
        ++n;
    }
}

// The fault as a user met it: a run killed mid-copy, and the user's own short file at the
// target by then. The next start leaves the user's file alone and moves the source under
// another name.
TEST_F(SourceMoveRun, TheNextStartNeverTakesTheUsersFileAtTheTargetForAPartialCopy) {
    const fs::path dest = l.env.first() / "Sorted";
    const fs::path from = l.card / "DCIM/IMG_0000.jpg";
    l.source(1, from, std::string(5000, 'p'));
    ASSERT_TRUE(sourcemove::ensure_tables(l.conn));
    l.exec("INSERT INTO source_move_runs(id, batch_id, destination) VALUES (1, 1, '" + dest.string() + "')");
    testing_support::TrashEnv::write(dest / "IMG_0000.jpg", std::string(48, 'u'));
    // The item says that a copy was begun, but no identity was recorded and no file stands at the
    // staging name. Nothing therefore ties the 48 bytes at the target to this run, although a
    // target shorter than the 5,000 recorded could look like a copy cut short.
    l.exec(fmt::format("INSERT INTO source_move_items(run_id, from_path, from_norm, to_path, size, hash, token, copied) "
                       "VALUES (1, '{0}', '{1}', '{2}', 5000, '{3}', '{4}', 1)",
                       from.string(), core::normalize_path(from), (dest / "IMG_0000.jpg").string(), hash_of(from),
                       std::string(32, 'a')));
    // One call does both steps: it settles the planned item left behind and then moves the source
    // afresh.
    const auto r = l.move(1, dest);
    EXPECT_EQ(r.end, RunEnd::Done);
    EXPECT_EQ(read_file(dest / "IMG_0000.jpg"), std::string(48, 'u'));
    const fs::path beside = dest / fmt::format("IMG_0000 ({}).jpg", tag_of(from));
    // The user's file keeps the plain name, so the source gets the tagged one, just as with any
    // other name already taken.
    EXPECT_EQ(read_file(beside), std::string(5000, 'p'));
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(l.text("SELECT to_path FROM source_move_items WHERE state='moved'"), beside.string());
}

// A source that cannot be removed after its copy to another drive (a write-protected card):
// the copy is taken away again, the file is not reported moved, the offer stays, and a retry
// leaves no second copy behind.
TEST_F(SourceMoveRun, ACopyWhoseSourceCannotBeRemovedIsTakenAwayAndTheOfferStays) {
    if (!l.env.second()) GTEST_SKIP() << l.env.second_reason();
    const fs::path dest = *l.env.second() / "Sorted";
    const fs::path from = l.card / "DCIM/IMG_1.JPG", other = l.card / "DCIM/IMG_2.JPG";
    l.source(1, from, "locked card photo");
    l.source(1, other, "movable photo");
    // Puts the offer into a known state first, so that finding it `offered` after each start shows
    // that the run left it open.
    ASSERT_TRUE(sourcemove::set_offer_state(l.conn, 1, "offered"));
    sourcemove::RunHooks hooks;
    // Stands in for removing the source and answers as the run expects: 0 for success, otherwise
    // an errno value. Only `from` is refused with EROFS; the other file is really unlinked.
    hooks.remove_source = [&](const fs::path& p) { return p == from ? EROFS : (::unlink(p.c_str()) == 0 ? 0 : errno); };
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE(start);
        const auto r = l.move(1, dest, hooks);
        // The movable file goes with the first start. In the two that follow only the locked one
        // is left to try, and it fails each time.
        EXPECT_EQ(r.progress.moved, start == 0 ? 1u : 0u);
        EXPECT_EQ(r.progress.failed, 1u);
        EXPECT_EQ(read_file(from), "locked card photo");
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dest)) names.push_back(e.path().filename().string());
        // The same single name after each of the three starts. A copy left behind by a failed
        // start would show up here, and the next start would have to add a tagged one beside it.
        EXPECT_EQ(names, std::vector<std::string>{"IMG_2.JPG"});
        EXPECT_EQ(l.text("SELECT state FROM source_move_offers WHERE batch_id=1"), "offered");
    }
    // Three failed starts have left no item that claims the locked photo was moved; the one
    // counted is IMG_2.JPG.
    EXPECT_EQ(l.text("SELECT COUNT(*) FROM source_move_items WHERE state='moved'"), "1");
}

}  // namespace sourcemove_run_test
