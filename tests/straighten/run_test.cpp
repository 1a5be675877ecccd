// Carrying out a plan: renames within one file system, proven copies into a bucket that is a
// link to another one, a run cut off between its claim and its moves or after a move but
// before it was written down, pause and stop between moves, the verdicts on file-system
// errors, names taken at the destination, and a claim that cannot record its undo.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "journal/snapshot.h"
#include "library/own_file.h"
#include "platform/durable.h"
#include "straighten_fixture.h"
#include "support/file_fixtures.h"
#include "support/library_consistency.h"
#include "support/second_mount.h"

namespace straighten_run_test {

namespace fs = std::filesystem;
using core::Json;
using jobs::JobOutcome;
using straighten_testing::Archive;
using straighten_testing::read;
using straighten_testing::write;

class StraightenRun : public ::testing::Test {
  protected:
    Archive a;
    fs::path r = a.root;

    int64_t planned_and_approved() {
        auto out = a.plan();
        EXPECT_EQ(out.kind, JobOutcome::Kind::Done) << out.error;
        const int64_t id = out.progress.value("plan_id", int64_t{0});
        a.approve(id);
        return id;
    }
    std::vector<std::string> undo_targets() {
        std::vector<std::string> out;
        auto st = a.conn.prepare("SELECT row_json FROM undo_items ORDER BY seq");
        while (st && *st->step()) {
            const Json j = Json::parse(st->column_text(0));
            EXPECT_EQ(j["kind"], "archive_file_relocated");
            out.push_back(j["to_abs"]);
        }
        return out;
    }
};

TEST_F(StraightenRun, WithinOneFileSystemEveryFileIsRenamedIntoItsBucket) {
    write(r / "a/IMG_1.CR2", "raw");
    write(r / "a/IMG_1.JPG", "jpg");
    write(r / "a/IMG_1.xmp", "xmp");
    write(r / "b/Screenshot_1.png", "png");
    write(r / "b/notes.txt", "txt");
    const int64_t plan = planned_and_approved();
    auto out = a.move(plan);
    ASSERT_EQ(out.kind, JobOutcome::Kind::Done) << out.error;
    const Json& p = out.progress;
    EXPECT_EQ(p["phase"], "done");
    EXPECT_EQ(p["moved"], 5);
    EXPECT_EQ(p["files_done"], 5);
    EXPECT_EQ(p["files_total"], 5);
    EXPECT_EQ(p["raw"], 3);
    EXPECT_EQ(p["can_resume"], false);
    EXPECT_EQ(read(r / "RAW/IMG_1.CR2"), "raw");
    EXPECT_EQ(read(r / "RAW/IMG_1.JPG"), "jpg");
    EXPECT_EQ(read(r / "RAW/IMG_1.xmp"), "xmp");
    EXPECT_EQ(read(r / "Screenshots/Screenshot_1.png"), "png");
    EXPECT_EQ(read(r / "Others/notes.txt"), "txt");
    EXPECT_FALSE(fs::exists(r / "a/IMG_1.CR2"));
    // A rename reads no bytes: no hash, no temporary file.
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM straighten_moves WHERE hash IS NOT NULL"), 0);
    for (const auto& e : fs::recursive_directory_iterator(r))
        EXPECT_EQ(e.path().extension(), e.path().extension() == ".qzstraighten" ? "" : e.path().extension());
    EXPECT_EQ(a.text(fmt::format("SELECT state FROM straighten_plans WHERE id={}", plan)), "done");
    EXPECT_EQ(a.text("SELECT state FROM undo_journal"), "restorable");
    EXPECT_EQ(a.text("SELECT action FROM undo_journal"), "archive_straighten");
    EXPECT_EQ(undo_targets().size(), 5u);
    EXPECT_EQ(a.text("SELECT reason FROM photo_events WHERE ref_table='straighten_plans'"),
              "straightened 5 files in " + r.string() + " into RAW / NON-RAW / Screenshots / Memes / Others");
    // A finished plan is never run again.
    auto again = a.move(plan);
    EXPECT_EQ(again.error, fmt::format("straightening plan {} is done and cannot be run again.", plan));
}

TEST_F(StraightenRun, OnlyTheFoldersARunMadeAreRemovedAndOnlyWhenEmptyAndStillTheSame) {
    write(r / "in/a.jpg", "a");
    write(r / "in/b.CR2", "b");
    write(r / "in/c.mov", "c");
    fs::create_directories(r / "Others");  // the user's own, there before the run
    const int64_t plan = planned_and_approved();
    ASSERT_EQ(a.move(plan).kind, JobOutcome::Kind::Done);
    const int64_t entry = a.number("SELECT id FROM undo_journal");
    // Recorded before they were made, with the run's undo entry; the user's folder is not the run's.
    EXPECT_EQ(a.number(fmt::format("SELECT COUNT(*) FROM straighten_made_dirs WHERE journal_id={} AND state='made'", entry)), 2);
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM straighten_made_dirs WHERE path LIKE '%/Others'"), 0);

    // RAW is emptied; NON-RAW is emptied and replaced by a folder of the user's own of the
    // same name; Others is emptied too.
    fs::rename(r / "RAW/b.CR2", r / "in/b.CR2");
    fs::rename(r / "NON-RAW/a.jpg", r / "in/a.jpg");
    fs::rename(r / "Others/c.mov", r / "in/c.mov");
    fs::create_directory(r / "NON-RAW.mine");
    fs::remove(r / "NON-RAW");
    fs::rename(r / "NON-RAW.mine", r / "NON-RAW");
    straighten::remove_made_folders(a.conn, entry);
    EXPECT_FALSE(fs::exists(r / "RAW"));
    EXPECT_TRUE(fs::is_directory(r / "NON-RAW"));
    EXPECT_TRUE(fs::is_directory(r / "Others"));
    // Run again: nothing else goes, and a removed folder is not looked for twice.
    straighten::remove_made_folders(a.conn, entry);
    EXPECT_TRUE(fs::is_directory(r / "NON-RAW"));
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM straighten_made_dirs WHERE state='removed'"), 1);
}

// A file another program puts at a copy's staging name once the copy is proven and recorded
// never takes the photo's name in its bucket on the other drive: the copy is refused, the other
// file stays where it was put, and the source stays where it was.
TEST_F(StraightenRun, AFileSwappedInForACopyAcrossFileSystemsNeverTakesItsName) {
    file_fixtures::OtherVolumeDir other(a.dir.path());
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    fs::create_directories(other / "RAW");
    fs::create_directory_symlink(other / "RAW", r / "RAW");
    write(r / "card/DSC_1.NEF", std::string(3000, 'n'));
    const int64_t plan = planned_and_approved();
    straighten::RunHooks swap;
    fs::path staged;
    swap.copy_step = [&](const straighten::Move&, std::string_view step) {
        if (step != "recorded") return;
        for (const auto& e : fs::directory_iterator(other / "RAW"))
            if (own_file::is_staging_name(e.path().filename().string())) staged = e.path();
        write(other / "theirs", std::string(3000, 't'));
        fs::rename(other / "theirs", staged);
    };
    (void)a.move(plan, swap);
    ASSERT_FALSE(staged.empty()) << "the copy was never staged";
    EXPECT_FALSE(fs::exists(other / "RAW/DSC_1.NEF")) << "another program's file took the photo's name";
    EXPECT_EQ(read(staged), std::string(3000, 't'));
    EXPECT_EQ(read(r / "card/DSC_1.NEF"), std::string(3000, 'n'));
}

TEST_F(StraightenRun, ABucketOnAnotherFileSystemGetsAProvenCopyWithTheSourcesTime) {
    file_fixtures::OtherVolumeDir other(a.dir.path());
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    fs::create_directories(other / "RAW");
    fs::create_directory_symlink(other / "RAW", r / "RAW");
    write(r / "card/DSC_1.NEF", std::string(300'000, 'n'));
    write(r / "card/DSC_1.NEF.xmp", "side");
    write(r / "card/beach.jpg", "same volume");
    const int64_t before = straighten_testing::mtime_ns(r / "card/DSC_1.NEF");
    const int64_t plan = planned_and_approved();
    auto out = a.move(plan);
    ASSERT_EQ(out.kind, JobOutcome::Kind::Done) << out.error;
    EXPECT_EQ(out.progress["moved"], 3);
    EXPECT_EQ(read(other / "RAW/DSC_1.NEF"), std::string(300'000, 'n'));
    EXPECT_EQ(read(other / "RAW/DSC_1.NEF.xmp"), "side");
    EXPECT_EQ(read(r / "NON-RAW/beach.jpg"), "same volume");
    EXPECT_FALSE(fs::exists(r / "card/DSC_1.NEF"));
    EXPECT_EQ(straighten_testing::mtime_ns(other / "RAW/DSC_1.NEF"), before);
    const std::string hash = a.text("SELECT hash FROM straighten_moves WHERE src_name='DSC_1.NEF'");
    EXPECT_EQ(hash.size(), 64u);
    EXPECT_EQ(a.text("SELECT IFNULL(hash,'none') FROM straighten_moves WHERE src_name='beach.jpg'"), "none");
    for (const auto& e : fs::directory_iterator(other / "RAW")) EXPECT_NE(e.path().extension(), ".qzstraighten");
}

TEST_F(StraightenRun, ARunCutOffAfterItsClaimMovesNothingTwice) {
    for (int i = 0; i < 4; ++i) write(r / fmt::format("in/p{}.jpg", i), fmt::format("photo {}", i));
    const int64_t plan = planned_and_approved();
    straighten::RunHooks crash;
    // The claim is on disk; the first file reached its bucket before the program died.
    crash.after_claim = [&](const std::vector<straighten::Move>& batch) {
        EXPECT_EQ(a.number("SELECT COUNT(*) FROM straighten_moves WHERE state='moving' AND attempts=1"), 4);
        EXPECT_EQ(a.number("SELECT COUNT(*) FROM undo_items"), 4);
        fs::rename(batch[0].source, batch[0].destination());
        return true;
    };
    a.move(plan, crash);
    EXPECT_EQ(a.text(fmt::format("SELECT state FROM straighten_plans WHERE id={}", plan)), "running");
    auto out = a.move(plan);
    ASSERT_EQ(out.kind, JobOutcome::Kind::Done) << out.error;
    EXPECT_EQ(out.progress["adopted"], 1);
    EXPECT_EQ(out.progress["moved"], 3);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(read(r / fmt::format("NON-RAW/p{}.jpg", i)), fmt::format("photo {}", i));
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM straighten_moves WHERE state='done' AND attempts=2"), 4);
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM straighten_moves"), 4);
    // Names were fixed at the first claim: nothing became p0_0001.jpg.
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM straighten_moves WHERE dest_name<>src_name"), 0);
}

TEST_F(StraightenRun, ACopyFinishedJustBeforeAKillIsAdoptedNotFailed) {
    file_fixtures::OtherVolumeDir other(a.dir.path());
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    fs::create_directories(other / "NON-RAW");
    fs::create_directory_symlink(other / "NON-RAW", r / "NON-RAW");
    write(r / "in/far.jpg", "far away");
    const int64_t plan = planned_and_approved();
    straighten::RunHooks first;
    // The copy is proven, renamed into place and its source removed; then the program dies
    // before the batch's outcome is written.
    first.after_claim = [&](const std::vector<straighten::Move>& batch) {
        straighten::Progress p;
        auto moved = straighten::execute_move(batch[0], plan, r.string(), p, a.stop, a.pause, {}, {},
                                              straighten::copy_recorder(a.conn));
        EXPECT_EQ(moved.kind, straighten::MoveResult::Kind::Moved);
        return true;
    };
    a.move(plan, first);
    EXPECT_EQ(a.text("SELECT state FROM straighten_moves"), "moving");
    auto out = a.move(plan);
    ASSERT_EQ(out.kind, JobOutcome::Kind::Done) << out.error << out.progress.dump();
    EXPECT_EQ(out.progress["adopted"], 1);
    EXPECT_EQ(read(other / "NON-RAW/far.jpg"), "far away");
}

// A run cut off after its claim; meanwhile the file went elsewhere and one of the user's, of the
// same size and time, now stands at its destination. It is not the run's: it is neither adopted
// nor written down as moved, and it stays exactly as it is.
TEST_F(StraightenRun, AFileOfTheUsersAtTheDestinationIsNeverAdoptedForItsSizeAndTime) {
    write(r / "in/p.jpg", "photo");
    const int64_t plan = planned_and_approved();
    straighten::RunHooks crash;
    crash.after_claim = [&](const std::vector<straighten::Move>& batch) {
        const int64_t when = straighten_testing::mtime_ns(batch[0].source);
        fs::rename(batch[0].source, a.dir / "kept elsewhere.jpg");
        write(batch[0].destination(), "users");
        const struct timespec times[2] = {{when / 1'000'000'000, when % 1'000'000'000},
                                          {when / 1'000'000'000, when % 1'000'000'000}};
        EXPECT_EQ(::utimensat(AT_FDCWD, batch[0].destination().c_str(), times, 0), 0);
        return true;
    };
    a.move(plan, crash);
    auto out = a.move(plan);
    EXPECT_EQ(out.progress["adopted"], 0) << out.progress.dump();
    EXPECT_EQ(out.progress["failed"], 1);
    EXPECT_EQ(read(r / "NON-RAW/p.jpg"), "users");
    EXPECT_EQ(read(a.dir / "kept elsewhere.jpg"), "photo");
    EXPECT_EQ(a.text("SELECT state FROM straighten_moves"), "failed");
    EXPECT_NE(a.text("SELECT error FROM straighten_moves").find("a different file already sits at"), std::string::npos);
    // Nothing is written down as moved: no undo item names the user's file.
    EXPECT_EQ(undo_targets().size(), 0u);
}

// A plan given up after a copy was cut short: the staging file under the name its claim
// recorded goes, only as what a copy cut short holds (the start of the file it copies), and
// nothing else in the bucket does: a look-alike of the user's, or another program's file put at
// the very name the claim recorded, stays.
TEST(StraightenGiveUp, GivingUpAPlanRemovesOnlyTheStagingFilesItsClaimsRecorded) {
    const struct {
        const char* what;
        const char* standing;
        bool stays;
    } cases[] = {{"a copy cut short", "pho", false}, {"another program's file at its name", "half a copy", true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Archive a;
        const fs::path r = a.root;
        write(r / "in/p.jpg", "photo");
        auto planned = a.plan();
        ASSERT_EQ(planned.kind, JobOutcome::Kind::Done) << planned.error;
        const int64_t plan = planned.progress.value("plan_id", int64_t{0});
        a.approve(plan);
        write(r / ("NON-RAW/.qz-own-" + std::string(32, '0') + "-p.jpg"), "a look-alike");
        fs::path staged;
        straighten::RunHooks crash;
        crash.after_claim = [&](const std::vector<straighten::Move>& batch) {
            // What is left at the copy's staging name when a copy to another drive is cut short.
            EXPECT_EQ(batch[0].token.size(), 32u);
            staged = own_file::staging_path(batch[0].destination(), batch[0].token);
            write(staged, k.standing);
            return true;
        };
        a.move(plan, crash);
        ASSERT_TRUE(fs::exists(staged));
        straighten::remove_own_staging(a.conn, plan);
        EXPECT_EQ(fs::exists(staged), k.stays);
        if (k.stays) EXPECT_EQ(read(staged), k.standing);
        EXPECT_EQ(read(r / ("NON-RAW/.qz-own-" + std::string(32, '0') + "-p.jpg")), "a look-alike");
        EXPECT_EQ(read(r / "in/p.jpg"), "photo");
        EXPECT_EQ(a.number("SELECT COUNT(*) FROM straighten_move_owns"), 0);
        EXPECT_TRUE(testing_support::library_is_consistent(a.library, a.s));
    }
}

TEST_F(StraightenRun, PauseAndStopHandBackWhatWasNotTried) {
    for (int i = 0; i < 5; ++i) write(r / fmt::format("in/p{}.jpg", i), "p");
    const int64_t plan = planned_and_approved();
    straighten::RunHooks pausing;
    int renames = 0;
    pausing.rename = [&](const fs::path& from, const fs::path& to) {
        if (++renames == 2) a.pause->store(true);
        return platform::rename_no_replace_code(from, to);
    };
    auto paused = a.move(plan, pausing);
    ASSERT_EQ(paused.kind, JobOutcome::Kind::Paused);
    EXPECT_EQ(paused.progress["paused_reason"], "paused \u2014 nothing is lost");
    EXPECT_EQ(paused.progress["moved"], 2);
    EXPECT_EQ(paused.progress["can_resume"], true);
    EXPECT_EQ(a.text(fmt::format("SELECT state FROM straighten_plans WHERE id={}", plan)), "paused");
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM straighten_moves WHERE state='pending' AND attempts=0"), 3);
    EXPECT_EQ(a.text("SELECT state FROM undo_journal"), "open");
    // The files handed back were claimed with the others, their undo items with them: an undo
    // item of a move never made would send the undo after a file that is not there.
    EXPECT_EQ(undo_targets().size(), 2u);
    EXPECT_TRUE(testing_support::library_is_consistent(a.library, a.s));

    a.pause->store(false);
    renames = 0;
    straighten::RunHooks stopping;
    stopping.rename = [&](const fs::path& from, const fs::path& to) {
        if (++renames == 1) a.stop->store(true);
        return platform::rename_no_replace_code(from, to);
    };
    auto stopped = a.move(plan, stopping);
    ASSERT_EQ(stopped.kind, JobOutcome::Kind::Cancelled);
    EXPECT_EQ(stopped.progress["stopped_early"], true);
    EXPECT_EQ(a.text(fmt::format("SELECT state FROM straighten_plans WHERE id={}", plan)), "paused");
    EXPECT_EQ(a.text("SELECT state FROM undo_journal"), "restorable");
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM photo_events WHERE ref_table='straighten_plans'"), 1);
    EXPECT_EQ(undo_targets().size(), 3u);
    for (const auto& to : undo_targets()) EXPECT_TRUE(fs::is_regular_file(to)) << to;
    EXPECT_TRUE(testing_support::library_is_consistent(a.library, a.s));

    a.stop->store(false);
    auto rest = a.move(plan);
    ASSERT_EQ(rest.kind, JobOutcome::Kind::Done);
    EXPECT_EQ(rest.progress["moved"], 2);
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM straighten_moves WHERE state='done'"), 5);
    EXPECT_EQ(undo_targets().size(), 5u);
    EXPECT_TRUE(testing_support::library_is_consistent(a.library, a.s));
}

// A job paused and resumed writes one undo entry: its summary and the run's event count every
// file the undo puts back, the first run's too, not only those the resumed run moved.
TEST_F(StraightenRun, AResumedJobsUndoSummaryCountsEveryFileItPutsBack) {
    for (int i = 0; i < 5; ++i) write(r / fmt::format("in/p{}.jpg", i), "p");
    const int64_t plan = planned_and_approved();
    ASSERT_TRUE(a.conn.exec(fmt::format(
        "INSERT INTO jobs(id, kind, state, params_json) VALUES (7, 'archive_straighten', 'running', "
        "'{{\"mode\":\"move\",\"plan_id\":{}}}')",
        plan)));
    straighten::RunHooks pausing;
    int renames = 0;
    pausing.rename = [&](const fs::path& from, const fs::path& to) {
        if (++renames == 2) a.pause->store(true);
        return platform::rename_no_replace_code(from, to);
    };
    ASSERT_EQ(a.move(plan, pausing).kind, JobOutcome::Kind::Paused);
    a.pause->store(false);
    auto rest = a.move(plan);
    ASSERT_EQ(rest.kind, JobOutcome::Kind::Done) << rest.error;
    EXPECT_EQ(rest.progress["moved"], 3);
    EXPECT_EQ(a.number("SELECT COUNT(*) FROM undo_journal"), 1);
    EXPECT_EQ(undo_targets().size(), 5u);
    const std::string said =
        "straightened 5 files in " + r.string() + " into RAW / NON-RAW / Screenshots / Memes / Others";
    EXPECT_EQ(a.text("SELECT summary FROM undo_journal"), said);
    EXPECT_EQ(a.text("SELECT reason FROM photo_events WHERE ref_table='straighten_plans'"), said);
    EXPECT_TRUE(testing_support::library_is_consistent(a.library, a.s));
}

TEST_F(StraightenRun, TheVerdictsOnFileSystemErrors) {
    struct Case {
        int code;
        std::string says;  // the start of the message, "retry" for a retry
        straighten::ErrorVerdict::Kind kind;
    };
    const std::string root = a.root.string();
    const Case cases[] = {
        {EBUSY, "", straighten::ErrorVerdict::Kind::Retry},
        {ENOSPC, root + " has no room left.", straighten::ErrorVerdict::Kind::Pause},
        {EROFS, root + " is write-protected, so no move can succeed.", straighten::ErrorVerdict::Kind::Pause},
        {ENOTCONN, "Orrerium lost its connection to " + root + ".", straighten::ErrorVerdict::Kind::Pause},
        {EACCES, root + "/a.jpg could not be moved: Permission denied", straighten::ErrorVerdict::Kind::Failed},
        {EIO, root + "/a.jpg could not be moved: ", straighten::ErrorVerdict::Kind::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        straighten::Progress p;
        uint32_t n = 0;
        auto v = straighten::classify_move_error(c.code, std::strerror(c.code), root + "/a.jpg", root, n, p);
        EXPECT_EQ(v.kind, c.kind);
        EXPECT_TRUE(v.message.starts_with(c.says)) << v.message;
        EXPECT_EQ(p.media_errors, c.code == EIO ? 1u : 0u);
        EXPECT_EQ(n, c.code == EBUSY ? 1u : 0u);
        // What the page shows under the bar while a move waits.
        EXPECT_EQ(p.retry_note, c.code == EBUSY ? "waiting for another program to release this file" : "");
    }
    EXPECT_EQ(straighten::retry_wait(1, 0).count(), 500);
    EXPECT_EQ(straighten::retry_wait(1, 999'999'999).count(), 500 + 999'999'999 % 501);
    EXPECT_EQ(straighten::retry_wait(5, 0).count(), 8000);
    EXPECT_EQ(straighten::retry_wait(30, 0).count(), 15000);
}

TEST_F(StraightenRun, ABusyFileIsTriedSixTimesAndAStopWhileWaitingPauses) {
    write(r / "in/held.jpg", "h");
    write(r / "in/free.jpg", "f");
    const int64_t plan = planned_and_approved();
    straighten::RunHooks busy;
    int tries = 0;
    std::chrono::milliseconds slept{0};
    busy.sleep = [&](std::chrono::milliseconds d) { slept += d; };
    busy.rename = [&](const fs::path& from, const fs::path& to) {
        if (from.filename() == "held.jpg") {
            ++tries;
            return EBUSY;
        }
        return platform::rename_no_replace_code(from, to);
    };
    auto out = a.move(plan, busy);
    ASSERT_EQ(out.kind, JobOutcome::Kind::Done) << out.error;
    EXPECT_EQ(tries, 6);
    EXPECT_GE(slept.count(), 500 + 1000 + 2000 + 4000 + 8000);
    EXPECT_EQ(out.progress["failed"], 1);
    EXPECT_EQ(out.progress["errors"][0], (r / "in/held.jpg").string() + " could not be moved: " + std::strerror(EBUSY));
    // The wait is over once the move has its outcome.
    EXPECT_EQ(out.progress["retry_note"], "");
    EXPECT_EQ(out.progress["retrying"], 0);
    EXPECT_EQ(a.text("SELECT state FROM straighten_moves WHERE src_name='held.jpg'"), "failed");
    EXPECT_TRUE(fs::exists(r / "in/held.jpg"));

    // A plan whose every move fails ends the job failed.
    write(r / "again/held.jpg", "h");
    ASSERT_TRUE(a.conn.exec("UPDATE straighten_plans SET state='abandoned'"));
    auto second = a.plan((r / "again").string());
    const int64_t plan2 = second.progress["plan_id"];
    a.approve(plan2);
    straighten::RunHooks stop_in_wait = busy;
    stop_in_wait.sleep = [&](std::chrono::milliseconds) { a.stop->store(true); };
    auto stopped = a.move(plan2, stop_in_wait);
    ASSERT_EQ(stopped.kind, JobOutcome::Kind::Paused);
    EXPECT_EQ(stopped.progress["paused_reason"], "stopped while waiting for a file to be released");
    EXPECT_EQ(a.number(fmt::format("SELECT attempts FROM straighten_moves WHERE plan_id={}", plan2)), 0);
    a.stop->store(false);
    auto all_fail = a.move(plan2, busy);
    EXPECT_EQ(all_fail.kind, JobOutcome::Kind::FailedWithProgress);
    EXPECT_EQ(all_fail.error, "Nothing could be done: all 1 files failed. Nothing was lost \u2014 see the details below "
                              "for why, fix it, and press Resume.");
}

TEST_F(StraightenRun, ATakenNameGetsAFreeVariantThatTheUndoItemNames) {
    write(r / "NON-RAW/a.jpg", "already here");
    write(r / "in/a.jpg", "incoming");
    const int64_t plan = planned_and_approved();
    auto out = a.move(plan);
    ASSERT_EQ(out.kind, JobOutcome::Kind::Done);
    EXPECT_EQ(read(r / "NON-RAW/a.jpg"), "already here");
    EXPECT_EQ(read(r / "NON-RAW/a_0001.jpg"), "incoming");
    EXPECT_EQ(a.text("SELECT dest_name FROM straighten_moves"), "a_0001.jpg");
    ASSERT_EQ(undo_targets().size(), 1u);
    EXPECT_EQ(undo_targets()[0], (r / "NON-RAW/a_0001.jpg").string());
}

// Between the plan and the run, a folder the plan walked is renamed away and a way into the
// library put at its name (a link to the folder of a library photo of the same name), or a
// bucket the run is to make is a link into the library already. The library's photo never
// leaves it, no archive file is moved into it, and the move says why.
TEST(StraightenRunFolders, AFolderSwappedForAWayIntoTheLibraryAfterThePlanMovesNothing) {
    struct Case {
        const char* what;
        bool bucket;  // the bucket is the way in, not the walked folder
    };
    for (const Case c : {Case{"the walked folder, now a link to a library folder", false},
                         Case{"the bucket, a link into the library", true}}) {
        SCOPED_TRACE(c.what);
        Archive a;
        const fs::path r = a.root;
        const fs::path photos = a.library / "Photographs/2024/05";
        write(photos / "IMG_1.jpg", "the library's own photo");
        auto row = a.conn.prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, raw_linked) "
            "VALUES ('h', 1, '2024-05-01 10:00:00', 2024, 5, 'Photographs/2024/05/IMG_1.jpg', 'IMG_1.jpg', 0)");
        ASSERT_TRUE(row && row->run());
        testing_support::describe_file(a.conn, a.conn.last_insert_rowid(), "the library's own photo");
        write(r / "trip/IMG_1.jpg", "the archive's photo");
        auto planned = a.plan();
        ASSERT_EQ(planned.kind, JobOutcome::Kind::Done) << planned.error;
        const int64_t plan = planned.progress.value("plan_id", int64_t{0});
        a.approve(plan);
        if (c.bucket) {
            fs::create_directory_symlink(photos, r / "NON-RAW");
        } else {
            fs::rename(r / "trip", r / "trip-away");
            fs::create_directory_symlink(photos, r / "trip");
        }
        auto out = a.move(plan);
        EXPECT_EQ(read(photos / "IMG_1.jpg"), "the library's own photo");
        EXPECT_EQ(out.progress["moved"], 0);
        EXPECT_EQ(out.progress["failed"], 1);
        EXPECT_EQ(a.text("SELECT state FROM straighten_moves"), "failed");
        EXPECT_NE(a.text("SELECT error FROM straighten_moves").find("was left where it is"), std::string::npos);
        EXPECT_EQ(read(r / (c.bucket ? "trip/IMG_1.jpg" : "trip-away/IMG_1.jpg")), "the archive's photo");
        std::vector<std::string> in_library;
        for (const auto& e : fs::directory_iterator(photos)) in_library.push_back(e.path().filename().string());
        EXPECT_EQ(in_library, std::vector<std::string>{"IMG_1.jpg"});
        EXPECT_TRUE(testing_support::library_is_consistent(a.library, a.s));
    }
}

// The same with a bind mount of the library folder at the walked folder's name (the library's
// photo reached as an archive file, which a rename would take only as a copy and a removal):
// run where a mount can be made.
TEST(StraightenRunFolders, AWalkedFolderWithALibraryFolderMountedAtItMovesNothing) {
    Archive a;
    const fs::path r = a.root;
    const fs::path photos = a.library / "Photographs/2024/05";
    write(photos / "IMG_1.jpg", "the library's own photo");
    auto row = a.conn.prepare(
        "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, raw_linked) "
        "VALUES ('h', 1, '2024-05-01 10:00:00', 2024, 5, 'Photographs/2024/05/IMG_1.jpg', 'IMG_1.jpg', 0)");
    ASSERT_TRUE(row && row->run());
    testing_support::describe_file(a.conn, a.conn.last_insert_rowid(), "the library's own photo");
    write(r / "trip/IMG_1.jpg", "the archive's photo");
    auto planned = a.plan();
    ASSERT_EQ(planned.kind, JobOutcome::Kind::Done) << planned.error;
    const int64_t plan = planned.progress.value("plan_id", int64_t{0});
    a.approve(plan);
    fs::rename(r / "trip", r / "trip-away");
    fs::create_directory(r / "trip");
    const std::string said = testing_support::in_second_mounts({{photos, r / "trip", false}}, [&] {
        auto own = catalog::open_catalog(a.library);
        if (!own) return "no catalog: " + own.error();
        a.conn = std::move(*own);
        auto out = a.move(plan);
        return a.text("SELECT state FROM straighten_moves") + " " + std::to_string(out.progress.value("moved", -1));
    });
    if (testing_support::skipped(said)) GTEST_SKIP() << said;
    EXPECT_EQ(said, "failed 0");
    EXPECT_EQ(read(photos / "IMG_1.jpg"), "the library's own photo");
    EXPECT_FALSE(fs::exists(r / "NON-RAW/IMG_1.jpg"));
    EXPECT_EQ(read(r / "trip-away/IMG_1.jpg"), "the archive's photo");
    EXPECT_TRUE(testing_support::library_is_consistent(a.library, a.s));
}

// A name is taken by a file standing there, and also by a photo's row that records it while
// the photo's file is away (renamed or moved by hand): a file moved in under that name would be
// taken for the photo. Either way the incoming file gets the next free name.
TEST(StraightenRunNames, ANameAFileOrAPhotosRowHoldsIsNeverGivenToAFileMovedIn) {
    enum class Holder { File, PhotoRowWhileItsFileIsAway };
    for (const auto& [holder, what] : {std::pair{Holder::File, "a file stands at the name"},
                                       std::pair{Holder::PhotoRowWhileItsFileIsAway, "a photo's row records the name"}}) {
        SCOPED_TRACE(what);
        Archive a;
        const fs::path r = a.root;
        if (holder == Holder::File) write(r / "NON-RAW/a.jpg", "already here");
        else write(r / "NON-RAW/keep.txt", "the bucket is there");
        if (holder == Holder::PhotoRowWhileItsFileIsAway)
            ASSERT_TRUE(a.conn.exec(fmt::format(
                "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES ('{}', 12, "
                "'2024-05-17 10:11:12', 2024, 5, '{}', 'a.jpg')",
                std::string(64, 'a'), (r / "NON-RAW/a.jpg").string())));
        write(r / "in/a.jpg", "incoming");
        const auto before = testing_support::library_discrepancies(a.library, a.s);
        auto planned = a.plan();
        ASSERT_EQ(planned.kind, JobOutcome::Kind::Done) << planned.error;
        const int64_t plan = planned.progress.value("plan_id", int64_t{0});
        a.approve(plan);
        auto out = a.move(plan);
        ASSERT_EQ(out.kind, JobOutcome::Kind::Done) << out.error;
        EXPECT_EQ(a.text("SELECT dest_name FROM straighten_moves"), "a_0001.jpg");
        EXPECT_EQ(read(r / "NON-RAW/a_0001.jpg"), "incoming");
        if (holder == Holder::File) EXPECT_EQ(read(r / "NON-RAW/a.jpg"), "already here");
        else EXPECT_FALSE(fs::exists(r / "NON-RAW/a.jpg"));
        // The library is as it was: the move changed nothing the catalog names.
        EXPECT_EQ(testing_support::library_discrepancies(a.library, a.s), before);
    }
}

TEST_F(StraightenRun, AMoveWhoseUndoCannotBeRecordedIsNotMovedAndThePlanNotFinished) {
    write(r / "in/a.jpg", "a");
    const int64_t plan = planned_and_approved();
    ASSERT_TRUE(a.conn.exec("CREATE TRIGGER no_items BEFORE INSERT ON undo_items BEGIN SELECT RAISE(ABORT, 'full'); END"));
    auto out = a.move(plan);
    ASSERT_EQ(out.kind, JobOutcome::Kind::Paused) << out.error;
    EXPECT_NE(out.progress["paused_reason"].get<std::string>().find("could not record the undo"), std::string::npos);
    EXPECT_TRUE(fs::exists(r / "in/a.jpg"));
    EXPECT_FALSE(fs::exists(r / "NON-RAW/a.jpg"));
    EXPECT_EQ(a.text("SELECT state || attempts FROM straighten_moves"), "pending0");
    EXPECT_EQ(a.text(fmt::format("SELECT state FROM straighten_plans WHERE id={}", plan)), "paused");
    ASSERT_TRUE(a.conn.exec("DROP TRIGGER no_items"));
    auto rest = a.move(plan);
    EXPECT_EQ(rest.kind, JobOutcome::Kind::Done);
    EXPECT_TRUE(fs::exists(r / "NON-RAW/a.jpg"));
}

TEST_F(StraightenRun, ReExaminedMovesNeverOverwrite) {
    write(r / "in/a.jpg", "source");
    write(r / "in/b.jpg", "bbbb");
    write(r / "in/c.jpg", "cccc");
    write(r / "in/d.jpg", "dddd");
    write(r / "in/e.jpg", "eeee");
    const int64_t plan = planned_and_approved();
    straighten::RunHooks crash;
    crash.after_claim = [&](const std::vector<straighten::Move>& claimed) {
        std::vector<straighten::Move> batch = claimed;
        std::sort(batch.begin(), batch.end(), [](auto& x, auto& y) { return x.source < y.source; });
        // a: something else of another size sits where it was to go; b: the source vanished
        // and a different file sits there; c: both gone; d: an identical copy someone else made
        // is already there.
        write(batch[0].destination(), "other size!");
        fs::remove(batch[1].source);
        write(batch[1].destination(), "zzzz");
        fs::remove(batch[2].source);
        write(batch[3].destination(), "dddd");
        // e: a rename done as link and unlink, cut between the two: the one file under both names.
        fs::create_directories(batch[4].dest_folder);
        fs::create_hard_link(batch[4].source, batch[4].destination());
        return true;
    };
    a.move(plan, crash);
    auto out = a.move(plan);
    const auto dest = [&](const char* n) { return (r / "NON-RAW" / n).string(); };
    const auto error = [&](const char* n) {
        return a.text(fmt::format("SELECT IFNULL(error,'') FROM straighten_moves WHERE src_name='{}'", n));
    };
    EXPECT_EQ(error("a.jpg"), dest("a.jpg") + " already exists and is a different file \u2014 Orrerium left both alone");
    EXPECT_EQ(error("c.jpg"), (r / "in/c.jpg").string() + " is not where the plan left it and never reached " +
                                  dest("c.jpg") + " \u2014 Orrerium cannot account for it and will not guess.");
    // b: the same size and a fresh time prove nothing; the file there is not the run's.
    EXPECT_EQ(error("b.jpg"), "a different file already sits at " + dest("b.jpg") + " \u2014 Orrerium left both alone");
    EXPECT_EQ(read(dest("b.jpg")), "zzzz");
    // d: equal bytes prove nothing either; the run made no copy there, so it keeps both.
    EXPECT_EQ(error("d.jpg"), dest("d.jpg") + " already exists, and Orrerium did not put it there \u2014 it kept both "
                                              "files as they are and moved nothing");
    EXPECT_EQ(error("e.jpg"), "");
    EXPECT_EQ(out.progress["adopted"], 1);  // e, the very file under its new name
    EXPECT_EQ(out.progress["failed"], 3);
    EXPECT_EQ(out.progress["lost"], 1);
    // Only e moved: every undo item kept (one for each claim of it) names e, so an undo touches
    // none of the other files.
    const auto targets = undo_targets();
    EXPECT_EQ(std::set<std::string>(targets.begin(), targets.end()), std::set<std::string>{dest("e.jpg")});
    EXPECT_FALSE(fs::exists(r / "in/e.jpg"));
    EXPECT_EQ(read(dest("e.jpg")), "eeee");
    EXPECT_EQ(read(r / "in/a.jpg"), "source");
    EXPECT_EQ(read(dest("a.jpg")), "other size!");
    EXPECT_EQ(read(r / "in/d.jpg"), "dddd");
    EXPECT_EQ(read(dest("d.jpg")), "dddd");
}

TEST_F(StraightenRun, RunsThatCannotStartSayWhy) {
    write(r / "in/a.jpg", "a");
    auto out = a.plan();
    const int64_t plan = out.progress["plan_id"];
    EXPECT_EQ(a.move(plan).error, "that plan has not been confirmed. Nothing has been touched.");
    EXPECT_EQ(a.move(99).error, "straightening plan 99 is not on file");
    ASSERT_TRUE(a.conn.exec("UPDATE straighten_plans SET scan_done=0"));
    a.approve(plan);
    EXPECT_EQ(a.move(plan).error,
              "that plan's walk never finished, so Orrerium does not know what it would move. Nothing has been touched.");
    ASSERT_TRUE(a.conn.exec("UPDATE straighten_plans SET scan_done=1, state='abandoned'"));
    EXPECT_EQ(a.move(plan).error, fmt::format("straightening plan {} is abandoned and cannot be run again.", plan));
    EXPECT_TRUE(fs::exists(r / "in/a.jpg"));
}

}  // namespace straighten_run_test
