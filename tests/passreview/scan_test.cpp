// The pass scan: through the runner, what it records for texts already read (a pass found,
// a ticket found, an undecided detection that no longer qualifies cleared, an answered photo
// left alone, a text without its photo skipped) and its counts; run directly, a stop or pause
// before the next page and a resume from a checkpoint past the first page of 2,000.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "passes/passes.h"
#include "passreview/passreview.h"
#include "support/job_fixture.h"

namespace passreview_scan_test {

using core::Json;
using testing_support::JobLibrary;

// Runs passreview::run_pass_scan against a temporary photo library and compares the detection
// rows, the result counts and the stored checkpoint. PassLibrary seeds photos with their text and
// registers the scan as a job body, so two tests drive it through start_job and resume_job.
// DirectRun calls the same function without the runner, which lets a test set the stop and pause
// flags itself and choose the starting checkpoint. In both routes the jobs row carries the
// position from one run to the next, so a test that alters that row alters where the scan
// continues.
constexpr const char* kPass = "BOARDING PASS\nFLIGHT BA 117\nLHR JFK\nGATE 22 SEAT 14C";
constexpr const char* kTicket = "ADMIT ONE\nDOORS 19:30\nSECTION B\n12 MAY 2025";

// The body has to be registered before install(). A test that wants a different body sets it under
// the same name and calls install() again. The cached learning is dropped on the way in and on the
// way out, so that scores here don't depend on which tests ran before.
struct PassLibrary : JobLibrary {
    PassLibrary() {
        consistency.opt_out("the pass scan writes rows only, for photos whose files the tests never write");
        passes::forget_cached_learning();
        bodies.set("pass_scan", [](jobs::JobInputs& in) { return passreview::run_pass_scan(in); });
        install();
    }
    ~PassLibrary() { passes::forget_cached_learning(); }
    // Adds a photo row and its text, and returns the photo's id. The word count is stored as given
    // and not worked out from the text: kPass has 11 words but goes in with the default 12.
    int64_t with_text(const std::string& rel, const std::string& text, int64_t words = 12) {
        const int64_t id = photo_row(rel);
        auto c = catalog();
        auto st = c.prepare("INSERT INTO photo_text(photo_id, text, word_count) VALUES (?1, ?2, ?3)");
        EXPECT_TRUE(st);
        st->bind(1, id).bind(2, text).bind(3, words);
        EXPECT_TRUE(st->run());
        return id;
    }
    // Gives the row as code|score|verdict, such as "tickets|60|none" for an answered photo. A NULL
    // verdict shows as "-". With no row the subquery is NULL and the outer COALESCE turns it into
    // a bare "none", so the two uses of "none" stay distinct.
    std::string detection(int64_t id) {
        return text(fmt::format("SELECT COALESCE((SELECT code||'|'||score||'|'||COALESCE(verdict,'-') FROM photo_passes "
                                "WHERE photo_id={}),'none')",
                                id));
    }
};

TEST(PassScan, ScoresEveryReadTextAndLeavesAnsweredPhotosAlone) {
    PassLibrary lib;
    {
        // Nothing read yet: done at once, 0 of 0.
        auto id = jobs::start_job(lib.state, "pass_scan", Json::object());
        ASSERT_TRUE(id) << id.error();
        lib.wait_gate_free();
        EXPECT_EQ(lib.job_state(*id), "done");
        EXPECT_EQ(lib.job_result(*id).dump(), R"({"boarding_passes":0,"found":0,"phase":"pass_scan","read":0,"remaining":0,"tickets":0,"unread":0})");
        const auto ends = lib.finals(*id);
        ASSERT_FALSE(ends.empty());
        const auto beats = lib.host.payloads("job_progress");
        ASSERT_GE(beats.size(), 2u);
        // The next-to-last payload is the one examined, and the size assertion above keeps this
        // index from wrapping below zero.
        const Json& last_running = beats[beats.size() - 2];
        EXPECT_EQ(last_running["done"], 0);
        EXPECT_EQ(last_running["total"], 0);
    }
    const int64_t pass = lib.with_text("2021/pass.jpg", kPass);
    const int64_t ticket = lib.with_text("2021/admit.jpg", kTicket);
    const int64_t plain = lib.with_text("2021/plain.jpg", "a quiet lake at dawn with two boats and a dog");
    const int64_t stale = lib.with_text("2021/stale.jpg", "nothing to see here at all in this one today");
    // Has a score but no verdict, and its text no longer qualifies, so the scan must remove the
    // row.
    lib.exec(fmt::format("INSERT INTO photo_passes(photo_id, code, score, reasons) VALUES ({}, 'tickets', 70, '')", stale));
    // Holds the same text as the pass photo, which scores 100 as a boarding pass. The row staying
    // at tickets, 60 therefore shows that the verdict kept the scan from writing over it.
    const int64_t answered = lib.with_text("2021/answered.jpg", kPass);
    lib.exec(fmt::format("INSERT INTO photo_passes(photo_id, code, score, reasons, verdict) VALUES ({}, 'tickets', 60, "
                         "'', 'none')",
                         answered));
    lib.photo_row("2021/unread.jpg");
    lib.photo_row("2021/clip.mp4", "is_video=1");
    // No photo has id 9999, so this text must neither be counted as read nor gain a detection.
    lib.exec("INSERT INTO photo_text(photo_id, text, word_count) VALUES (9999, 'BOARDING PASS orphan', 12)");

    auto id = jobs::start_job(lib.state, "pass_scan", Json::object());
    ASSERT_TRUE(id) << id.error();
    lib.wait_gate_free();
    ASSERT_EQ(lib.job_state(*id), "done") << lib.text(fmt::format("SELECT error FROM jobs WHERE id={}", *id));
    // Five photos have text, the answered one included, so read is 5. Found is 2, the new pass and
    // the new ticket, without the answered photo. Unread is 1 because the video isn't counted.
    EXPECT_EQ(lib.job_result(*id).dump(), R"({"boarding_passes":1,"found":2,"phase":"pass_scan","read":5,"remaining":0,"tickets":1,"unread":1})");
    EXPECT_EQ(lib.detection(pass), "boarding_passes|100|-");
    EXPECT_EQ(lib.detection(ticket), "tickets|55|-");
    EXPECT_EQ(lib.detection(plain), "none");
    EXPECT_EQ(lib.detection(stale), "none");
    EXPECT_EQ(lib.detection(answered), "tickets|60|none");
    EXPECT_EQ(lib.detection(9999), "none");
    // The checkpoint is the last photo scored.
    EXPECT_EQ(lib.number(fmt::format("SELECT checkpoint FROM jobs WHERE id={}", *id)), answered);
}

TEST(PassScan, APausedJobResumesThroughTheRunnerFromItsRow) {
    PassLibrary lib;
    // The first run is paused before it reads a page, as a Pause pressed at once leaves it.
    auto first = std::make_shared<std::atomic<bool>>(true);
    // The flag is shared because the body outlives this statement and is called for both runs.
    // exchange(false) returns true once only, so the first run is paused and the resumed one goes
    // through.
    lib.bodies.set("pass_scan", [first](jobs::JobInputs& in) {
        if (first->exchange(false)) in.pause->store(true);
        return passreview::run_pass_scan(in);
    });
    lib.install();
    const int64_t early = lib.with_text("2021/early.jpg", kPass);
    const int64_t late = lib.with_text("2021/late.jpg", kPass);
    auto id = jobs::start_job(lib.state, "pass_scan", Json::object());
    ASSERT_TRUE(id) << id.error();
    lib.wait_gate_free();
    ASSERT_EQ(lib.job_state(*id), "paused");
    EXPECT_EQ(lib.detection(early), "none");
    // As though it had scored the first photo before the pause.
    lib.exec(fmt::format("UPDATE jobs SET checkpoint={} WHERE id={}", early, *id));
    auto resumed = jobs::resume_job(lib.state, *id);
    ASSERT_TRUE(resumed) << resumed.error();
    lib.wait_gate_free();
    ASSERT_EQ(lib.job_state(*id), "done");
    const Json out = lib.job_result(*id);
    // The photo at the checkpoint counts as read although it was never scored: one before the
    // checkpoint plus one scored makes 2.
    EXPECT_EQ(out["read"], 2);
    EXPECT_EQ(out["found"], 1);
    EXPECT_EQ(lib.detection(late), "boarding_passes|100|-");
    EXPECT_EQ(lib.detection(early), "none");
}

// Holds everything a JobInputs is built from, so run() can be called repeatedly on one job with
// flags changed in between. The constructor passes the checkpoint on only through the jobs row it
// inserts, so each DirectRun needs its own job id. heartbeat is declared before progress because
// members are initialised in that order and progress takes it.
struct DirectRun {
    PassLibrary& lib;
    catalog::Connection conn;
    Json params;
    std::shared_ptr<std::atomic<uint64_t>> heartbeat = std::make_shared<std::atomic<uint64_t>>(0);
    jobs::ProgressReporter progress;
    jobs::BodyChoice choice{"pass_scan", {}, {}, {}, {}};
    std::string kind = "pass_scan";
    settings::Settings settings;
    std::filesystem::path root;
    core::SharedFlag stop = core::make_flag(false), pause = core::make_flag(false);
    DirectRun(PassLibrary& l, int64_t job_id, int64_t checkpoint)
        : lib(l),
          conn(l.catalog()),
          params(Json{{"job_id", job_id}}),
          progress("pass_scan", job_id, heartbeat, jobs::system_clock().now(), jobs::system_clock()),
          settings(l.state.settings_copy()),
          root(l.dir / "library") {
        EXPECT_TRUE(conn.exec(fmt::format(
            "INSERT INTO jobs(id, kind, state, checkpoint) VALUES ({}, 'pass_scan', 'running', {})", job_id, checkpoint)));
    }
    jobs::JobOutcome run() {
        jobs::JobInputs in{conn, kind, root, settings, params, choice, stop, pause, progress};
        return passreview::run_pass_scan(in);
    }
};

TEST(PassScan, APausedScanResumesAfterItsCheckpointAndCountsOnFromThere) {
    PassLibrary lib;
    // Three photos more than a page, so a full scan needs a second page. In the fresh library the
    // ids run from 1 to n, which lets the test use positions as photo ids.
    const int64_t n = passreview::kScanPage + 3;
    std::string rows;
    for (int64_t i = 0; i < n; ++i)
        rows += fmt::format("{}('h{}', 1, '2021-07-04 12:00:00', 2021, 7, '2021/p{}.jpg', 'p{}.jpg')", i ? "," : "", i, i, i);
    lib.exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES " + rows);
    lib.exec("INSERT INTO photo_text(photo_id, text, word_count) SELECT id, 'a quiet lake', 3 FROM photos");
    // A pass among the first page and one after it: only the second is scored on resume.
    const int64_t early = 5, late = passreview::kScanPage + 2;
    // kPass goes straight into a quoted SQL literal here, so it must not contain an apostrophe.
    lib.exec(fmt::format("UPDATE photo_text SET text='{}', word_count=12 WHERE photo_id IN ({}, {})", kPass, early, late));

    // The checkpoint sits exactly on the page boundary. With a page of 2,000 that leaves ids 2001
    // to 2003, and the later pass is 2002.
    DirectRun run(lib, 41, passreview::kScanPage);
    run.pause->store(true);
    const auto paused = run.run();
    ASSERT_EQ(paused.kind, jobs::JobOutcome::Kind::Paused);
    EXPECT_EQ(paused.progress["read"], passreview::kScanPage);
    EXPECT_EQ(paused.progress["remaining"], 3);
    run.stop->store(true);
    EXPECT_EQ(run.run().kind, jobs::JobOutcome::Kind::Cancelled);  // a stop goes before a pause
    run.stop->store(false);
    run.pause->store(false);

    const auto done = run.run();
    ASSERT_EQ(done.kind, jobs::JobOutcome::Kind::Done);
    EXPECT_EQ(done.progress["read"], n);
    EXPECT_EQ(done.progress["found"], 1);
    EXPECT_EQ(done.progress["remaining"], 0);
    EXPECT_EQ(lib.detection(late), "boarding_passes|100|-");
    EXPECT_EQ(lib.detection(early), "none");
    // The last photo has a plain text, so the checkpoint also moves past texts that yield no
    // detection.
    EXPECT_EQ(lib.number("SELECT checkpoint FROM jobs WHERE id=41"), n);

    // From the start, both pages: the first pass is found too.
    DirectRun again(lib, 42, 0);
    // Job 42 starts at 0 and shares the library with job 41, so the later pass already has its row
    // and still counts towards the 2 found.
    const auto all = again.run();
    EXPECT_EQ(all.progress["read"], n);
    EXPECT_EQ(all.progress["found"], 2);
    EXPECT_EQ(lib.detection(early), "boarding_passes|100|-");
}

}  // namespace passreview_scan_test
