// The watchdog beside a job: a notice after 90 to 95 s of silence, re-armed by progress, and
// one give-up after 6 hours.
#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/recording_host.h"
#include "jobs/watchdog.h"

namespace jobs_watchdog_test {

using namespace std::chrono_literals;
using testing_support::FakeClock;

struct Watch {
    FakeClock clock;
    core::SharedFlag running = core::make_flag(true);
    jobs::Heartbeat heartbeat = std::make_shared<std::atomic<uint64_t>>(0);
    jobs::Instant start = clock.now();
    std::vector<uint64_t> quiet, gave_up;

    // Runs the loop until `until` of fake time has passed; `script` runs after each wake's sleep.
    void run(std::chrono::seconds until, std::function<void(std::chrono::milliseconds)> script = {}) {
        clock.after_sleep = [&, until, script] {
            const auto t = clock.since(start);
            if (script) script(t);
            if (t >= until) running->store(false);
        };
        jobs::watch_job(running, heartbeat, start, {}, clock, [&](uint64_t s) { quiet.push_back(s); },
                        [&](uint64_t s) { gave_up.push_back(s); });
    }
    void beat() { heartbeat->store(static_cast<uint64_t>(clock.since(start).count())); }
};

TEST(Watchdog, AJobReportingEvery90SecondsIsNeverNoticed) {
    Watch w;
    w.run(1h, [&](auto t) {
        if (t.count() % 85000 < 5000) w.beat();
    });
    EXPECT_TRUE(w.quiet.empty());
    EXPECT_TRUE(w.gave_up.empty());
}

TEST(Watchdog, ALongStepGetsOneNoticeBetween90And95SecondsAndProgressRearmsIt) {
    Watch w;
    // Silent for three minutes, one report at 180 s, then silent again.
    w.run(400s, [&](auto t) {
        if (t == 180s) w.beat();
    });
    ASSERT_EQ(w.quiet.size(), 2u);
    EXPECT_GE(w.quiet[0], 90u);
    EXPECT_LE(w.quiet[0], 95u);
    EXPECT_GE(w.quiet[1], 90u);
    EXPECT_LE(w.quiet[1], 95u);
    EXPECT_TRUE(w.gave_up.empty());
}

TEST(Watchdog, SixHoursOfSilenceGiveUpOnceAfterOneNotice) {
    Watch w;
    w.run(7h);
    EXPECT_EQ(w.quiet.size(), 1u);
    ASSERT_EQ(w.gave_up.size(), 1u);
    EXPECT_GE(w.gave_up[0], 21600u);
    EXPECT_LT(w.gave_up[0], 21605u);
}

TEST(Watchdog, EndsAtTheFirstWakeAfterTheJobReturnedAndSaysNothingMore) {
    Watch w;
    int wakes = 0;
    w.clock.after_sleep = [&] {
        ++wakes;
        if (wakes == 30) w.running->store(false);  // the body returns during the 30th sleep (150 s)
    };
    jobs::watch_job(w.running, w.heartbeat, w.start, {}, w.clock, [&](uint64_t s) { w.quiet.push_back(s); },
                    [&](uint64_t s) { w.gave_up.push_back(s); });
    EXPECT_EQ(wakes, 30);
    EXPECT_EQ(w.quiet.size(), 1u);  // the notice at 90 s, nothing at the final wake
}

TEST(Watchdog, NoticeOfAPersistedJobIsAStalledProgressEvent) {
    testing_support::RecordingHost host;
    jobs::report_job_quiet({7, "thumb_regen", "/tmp/lib", core::make_flag()}, 93);
    auto sent = host.payloads("job_progress");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].dump(),
              R"({"job_id":7,"kind":"thumb_regen","state":"running","done":0,"total":0,"detail":{"note":"Still )"
              "working \u2014 Orrerium has not heard from this step recently. A very large file can legitimately "
              R"(take this long.","phase":"stalled?","silent_for_s":93,"stalled":true},"rate":null,"eta_secs":null})");
    EXPECT_EQ(jobs::give_up_message(21604),
              "Orrerium stopped hearing from this job 6 hours ago and has stopped waiting. Nothing was lost \u2014 "
              "press Resume to pick up where it left off. If the banner does not clear, restart Orrerium.");
}

}  // namespace
