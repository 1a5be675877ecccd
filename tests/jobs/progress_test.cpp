// Progress reports, the time-left estimate, and how a body's outcome becomes the job's
// final state.
#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "jobs/outcome.h"
#include "jobs/progress.h"
#include "support/recording_host.h"

namespace jobs_progress_test {

using namespace std::chrono_literals;
using core::Json;
using testing_support::FakeClock;

TEST(TimeLeft, FollowsTheSmoothedRateOnlyAfterTheFirstThirtySeconds) {
    // Each step: advance the clock, report (done, total), expect (rate, eta).
    struct Step {
        std::chrono::milliseconds after;
        uint64_t done, total;
        // Empty means that no rate is shown yet, which differs from a shown rate of 0.0.
        std::optional<double> rate;
        std::optional<uint64_t> eta;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // A new rate is 0.3 of the latest measurement plus 0.7 of the old rate. From 10 per second, 20
    // items in 1 s give 0.3 * 20 + 0.7 * 10 = 13, and 680 / 13 rounds to 52. In the burst case the
    // report after 50 ms leaves the rate alone; the next one measures 12 items over 0.12 s, or 100
    // per second, giving 37. After a count goes backwards, 45 / 10 = 4.5 is shown as 5 with the
    // old rate. At 29.9 s nothing is shown yet, at 30 s it is.
    const std::vector<Case> cases = {
        {"unknown total never estimates and keeps no sample",
         {{0ms, 0, 0, {}, {}}, {31s, 0, 0, {}, {}}, {1s, 10, 100, {}, {}}, {1s, 20, 100, 10.0, 8}}},
        {"nothing in the first 30 s although the rate is known",
         {{0ms, 0, 1000, {}, {}}, {1s, 10, 1000, {}, {}}, {28900ms, 299, 1000, {}, {}}, {100ms, 300, 1000, 10.0, 70}}},
        {"second sample smoothed with weight 0.3",
         {{0ms, 0, 1000, {}, {}}, {30s, 300, 1000, 10.0, 70}, {1s, 320, 1000, 13.0, 52}}},
        {"a burst under 0.1 s is measured with the next report",
         {{0ms, 0, 1000, {}, {}},
          {30s, 300, 1000, 10.0, 70},
          {50ms, 310, 1000, 10.0, 69},
          {70ms, 312, 1000, 37.0, 19}}},
        {"a count going backwards restarts sampling but keeps the rate",
         {{0ms, 0, 1000, {}, {}}, {30s, 300, 1000, 10.0, 70}, {1s, 5, 50, 10.0, 5}, {1s, 25, 50, 13.0, 2}}},
        {"a stalled rate gives no time left",
         {{0ms, 0, 100, {}, {}}, {30s, 0, 100, 0.0, {}}}},
        {"done past total leaves nothing", {{0ms, 0, 10, {}, {}}, {30s, 300, 10, 10.0, 0}}},
        {"3.33 s rounds to 3", {{0ms, 0, 100, {}, {}}, {30s, 90, 100, 3.0, 3}}},
        {"2.5 s rounds away from zero", {{0ms, 0, 100, {}, {}}, {30s, 60, 65, 2.0, 3}}},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        // A new estimator for each case, because it carries the last sample and the smoothed rate
        // from one report to the next.
        jobs::EtaState eta(clock);
        int i = 0;
        for (const auto& s : c.steps) {
            clock.advance(s.after);
            auto e = eta.estimate(s.done, s.total);
            SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(i++));
            // Presence is compared first, and fatally, so that neither optional is dereferenced
            // while empty.
            ASSERT_EQ(e.rate.has_value(), s.rate.has_value());
            if (s.rate) EXPECT_NEAR(*e.rate, *s.rate, 1e-9);
            EXPECT_EQ(e.eta_secs, s.eta);
        }
    }
}

TEST(TimeLeft, AVerySlowRateIsShownWithoutTimeLeft) {
    FakeClock clock;
    jobs::EtaState eta(clock);
    eta.estimate(0, 100);
    clock.advance(10s);
    eta.estimate(1, 100);  // 0.1 per second
    // Each round measures 0 items and keeps 0.7 of the rate. After 60 rounds 0.1 has shrunk to
    // roughly 5e-11, far below the 0.0001 checked further down.
    for (int i = 0; i < 60; ++i) {
        clock.advance(20s);
        eta.estimate(1, 100);  // nothing moves: the rate decays toward zero
    }
    // The clock has not moved since the last report, so this call reads the rate without measuring
    // again.
    auto e = eta.estimate(1, 100);
    ASSERT_TRUE(e.rate);
    EXPECT_LE(*e.rate, 0.0001);
    EXPECT_GE(*e.rate, 0.0);
    // The rate is tiny but still present; dividing by it would give an absurd time, so none is
    // offered.
    EXPECT_FALSE(e.eta_secs);
}

TEST(ProgressReporter, SendsEveryReportWithHeartbeatAndEstimate) {
    testing_support::RecordingHost host;
    FakeClock clock;
    // Shared with the reporter, which stores the milliseconds since start in it: 1500 at the first
    // report, 31500 after another 30 s.
    auto heartbeat = std::make_shared<std::atomic<uint64_t>>(0);
    const auto start = clock.now();
    jobs::ProgressReporter reporter("thumb_regen", 42, heartbeat, start, clock);

    // Sends a report of its own with 0 of 0, which is why three payloads are expected from two
    // calls to report. An unknown total leaves no sample behind for the estimate.
    reporter.phase_started("preparing");
    clock.advance(1500ms);
    reporter.report(0, 100, Json{{"phase", "copying"}, {"copied", 0}});
    EXPECT_EQ(heartbeat->load(), 1500u);
    clock.advance(30s);
    reporter.report(60, 100, Json{{"phase", "copying"}, {"copied", 60}});

    auto sent = host.payloads("job_progress");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].dump(),
              R"({"job_id":42,"kind":"thumb_regen","state":"running","done":0,"total":0,)"
              R"("detail":{"phase":"preparing","started":true},"rate":null,"eta_secs":null})");
    // Details built generically are sent with their keys in ascending order.
    EXPECT_EQ(sent[1]["detail"].dump(), R"({"copied":0,"phase":"copying"})");
    // 60 items in the 30 s between the two reports make 2 per second, and the remaining 40 then
    // take 20 s.
    EXPECT_EQ(sent[2]["rate"], 2.0);
    EXPECT_EQ(sent[2]["eta_secs"], 20);
    EXPECT_EQ(heartbeat->load(), 31500u);
}

TEST(ProgressReporter, ARateThatIsNotFiniteIsSentAsNull) {
    // JSON has no way to write infinity, so the rate must become null while the time left beside
    // it is still sent.
    jobs::JobProgress p{1, "export", "running", 1, 2, Json::object(), std::numeric_limits<double>::infinity(), 3};
    EXPECT_TRUE(Json(p)["rate"].is_null());
    EXPECT_EQ(Json(p)["eta_secs"], 3);
}

TEST(JobOutcome, MapsToTheFinalStateTheRunnerWrites) {
    using jobs::JobOutcome;
    struct Case {
        const char* name;
        JobOutcome outcome;
        std::string state, progress;
        std::optional<std::string> error;
    };
    // A failure with progress keeps the caller's fields, adds the error and replaces the phase:
    // "copying" becomes "failed" while done stays 3. Progress that is not an object, such as 7,
    // cannot take fields and is dropped in favour of one holding only the error.
    const std::vector<Case> cases = {
        {"done", JobOutcome::done(Json{{"n", 1}}), "done", R"({"n":1})", std::nullopt},
        {"paused", JobOutcome::paused(Json{{"n", 2}}), "paused", R"({"n":2})", std::nullopt},
        {"cancelled", JobOutcome::cancelled(Json::object()), "cancelled", "{}", std::nullopt},
        {"failed", JobOutcome::failed("disk gone"), "failed", R"({"error":"disk gone"})", "disk gone"},
        {"failed with progress", JobOutcome::failed_with_progress("T", Json{{"phase", "copying"}, {"done", 3}}),
         "failed", R"({"done":3,"error":"T","phase":"failed"})", "T"},
        {"failed with progress that is no object", JobOutcome::failed_with_progress("T", Json(7)), "failed",
         R"({"error":"T"})", "T"},
    };
    for (const auto& c : cases) {
        auto f = jobs::final_state(c.outcome);
        EXPECT_EQ(f.state, c.state) << c.name;
        // Sorting the keys first keeps the text comparison independent of the order in which
        // fields were added.
        EXPECT_EQ(jobs::sorted_keys(f.progress).dump(), c.progress) << c.name;
        EXPECT_EQ(f.error, c.error) << c.name;
    }
}

TEST(JobOutcome, CountingFailsOnlyWhenNothingSucceeded) {
    // The numbers are succeeded, then failed. None succeeded and 12 failed, so the job as a whole
    // fails, but the details are kept for the user.
    auto all_failed = jobs::done_outcome("photos", 0, 12, Json{{"failed", 12}});
    EXPECT_EQ(all_failed.kind, jobs::JobOutcome::Kind::FailedWithProgress);
    EXPECT_EQ(all_failed.error,
              "Nothing could be done: all 12 photos failed. Nothing was lost \u2014 see the details below for why, "
              "fix it, and press Resume.");
    EXPECT_EQ(all_failed.progress["failed"], 12);
    // A single success among 12 failures already counts as done.
    EXPECT_EQ(jobs::done_outcome("photos", 1, 12, Json::object()).kind, jobs::JobOutcome::Kind::Done);
    // Nothing to do is not a failure: 0 succeeded and 0 failed is done as well.
    EXPECT_EQ(jobs::done_outcome("photos", 0, 0, Json::object()).kind, jobs::JobOutcome::Kind::Done);
}

TEST(JobOutcome, CrashTextNamesWhatWentWrong) {
    EXPECT_EQ(jobs::crash_text("vector::at"), "the job crashed: vector::at");
    EXPECT_EQ(jobs::crash_text(""), "the job crashed: unexpected crash");
    // A null pointer is an accepted input and reads the same as an empty text.
    EXPECT_EQ(jobs::crash_text(nullptr), "the job crashed: unexpected crash");
}

}  // namespace
