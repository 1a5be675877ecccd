// The governor with an injected clock, idle time and process counters: the situation it
// picks, the mode it publishes, the full-power pin and the job budget.
#include <gtest/gtest.h>

#include <thread>

#include "governor/governor.h"
#include "settings/settings.h"

namespace governor_governor_test {

using governor::Intent;
using settings::PerfMode;

struct Fake {
    std::optional<uint64_t> idle = 0;
    bool presence = false;
    uint32_t minute = 12 * 60;
    double clock = 1000;
    std::optional<double> cpu = 10;
    std::optional<uint64_t> rss = 50'000'000;
    uint64_t processors = 8;
    std::atomic<int> samples{0};

    governor::Probes probes() {
        governor::Probes p;
        p.activity = [this] {
            ++samples;
            return platform::UserActivity{idle, presence};
        };
        p.local_minute = [this] { return minute; };
        p.monotonic_seconds = [this] { return clock; };
        p.process_cpu_seconds = [this] { return cpu; };
        p.working_set_bytes = [this] { return rss; };
        p.logical_processors = [this] { return processors; };
        return p;
    }
};

struct Rig {
    Fake fake;
    std::atomic<std::uint8_t> mode{0};
    std::atomic<bool> background{false};
    governor::Engine engine{fake.probes(), &mode, &background};
    PerfMode mode_in_force() const { return governor::mode_from_byte(mode.load()); }
};

settings::Governor overnight(uint32_t start, uint32_t end) {
    settings::Governor g;
    g.overnight_start_minute = start;
    g.overnight_end_minute = end;
    return g;
}

TEST(Intent, AwayThresholdOvernightWindowAndPresence) {
    settings::Governor off;
    off.enabled = false;
    settings::Governor zero;
    zero.away_after_minutes = 0;
    settings::Governor huge;
    huge.away_after_minutes = 1000;
    settings::Governor no_night = overnight(60, 420);
    no_night.overnight_enabled = false;
    struct Case {
        const char* what;
        settings::Governor g;
        std::optional<uint64_t> idle;
        bool presence;
        uint32_t minute;
        Intent want;
    } cases[] = {
        {"governor off", off, 100000, false, 180, Intent::Manual},
        {"just below the default 3 minutes", {}, 179, false, 720, Intent::WhileUsing},
        {"exactly the threshold", {}, 180, false, 720, Intent::WhenAway},
        {"unknown idle counts as here", {}, std::nullopt, false, 180, Intent::WhileUsing},
        {"0 minutes reads as 1", zero, 59, false, 720, Intent::WhileUsing},
        {"0 minutes reads as 1, at 60", zero, 60, false, 720, Intent::WhenAway},
        {"1000 minutes reads as 240", huge, 14399, false, 720, Intent::WhileUsing},
        {"1000 minutes reads as 240, at 14400", huge, 14400, false, 720, Intent::WhenAway},
        {"a program keeps the desktop awake", {}, 36000, true, 180, Intent::WhileUsing},
        {"03:00 and away", overnight(60, 420), 600, false, 180, Intent::Overnight},
        {"03:00 at the keyboard", overnight(60, 420), 5, false, 180, Intent::WhileUsing},
        {"07:00 is past the end", overnight(60, 420), 600, false, 420, Intent::WhenAway},
        {"01:00 is the start", overnight(60, 420), 600, false, 60, Intent::Overnight},
        {"23:30 across midnight", overnight(1380, 360), 600, false, 1410, Intent::Overnight},
        {"00:30 across midnight", overnight(1380, 360), 600, false, 30, Intent::Overnight},
        {"12:00 outside", overnight(1380, 360), 600, false, 720, Intent::WhenAway},
        {"06:00 is the end", overnight(1380, 360), 600, false, 360, Intent::WhenAway},
        {"start equal to end: no window", overnight(0, 1440), 600, false, 30, Intent::WhenAway},
        {"1500 is 01:00", overnight(1500, 420), 600, false, 70, Intent::Overnight},
        {"1500 is 01:00, 00:30 outside", overnight(1500, 420), 600, false, 30, Intent::WhenAway},
        {"window switched off", no_night, 600, false, 180, Intent::WhenAway},
    };
    for (const auto& c : cases)
        EXPECT_EQ(governor::choose_intent(c.g, c.idle, c.presence, c.minute), c.want) << c.what;
}

TEST(Intent, OvernightWindowText) {
    EXPECT_EQ(governor::overnight_window_text(overnight(60, 420)), "01:00\u201307:00");
    EXPECT_EQ(governor::overnight_window_text(overnight(1500, 1439)), "01:00\u201323:59");
    auto off = overnight(60, 420);
    off.overnight_enabled = false;
    EXPECT_EQ(governor::overnight_window_text(off), std::nullopt);
}

TEST(Governor, NothingBeforeSettingsThenModeAndBackgroundFollowTheSituation) {
    Rig r;
    // Before any settings: defaults, manual, no usage, and a sample does nothing.
    r.engine.sample_and_apply();
    EXPECT_EQ(r.fake.samples, 0);
    EXPECT_EQ(r.engine.current_intent(), Intent::Manual);
    const auto defaults = r.engine.current_state();
    ASSERT_TRUE(defaults.while_using_limits && defaults.when_away_limits && defaults.overnight_limits);
    EXPECT_EQ(defaults.while_using_limits->ram_available_pct, 30);
    EXPECT_EQ(defaults.overnight_limits->gpu_queue, 2);
    EXPECT_EQ(r.engine.process_usage().first, std::nullopt);

    // At the keyboard: low power, job threads lowered.
    r.fake.idle = 3;
    r.engine.update_state(PerfMode::Balanced, settings::Governor{});
    EXPECT_EQ(r.engine.current_intent(), Intent::WhileUsing);
    EXPECT_EQ(r.mode_in_force(), PerfMode::LowPower);
    EXPECT_TRUE(r.background.load());
    EXPECT_TRUE(r.engine.wants_thread_background());

    // Away: balanced and no longer lowered.
    r.fake.idle = 200;
    r.engine.sample_and_apply();
    EXPECT_EQ(r.engine.current_intent(), Intent::WhenAway);
    EXPECT_EQ(r.mode_in_force(), PerfMode::Balanced);
    EXPECT_FALSE(r.background.load());

    // Overnight window open: maximum.
    r.fake.minute = 120;
    r.engine.sample_and_apply();
    EXPECT_EQ(r.engine.current_intent(), Intent::Overnight);
    EXPECT_EQ(r.mode_in_force(), PerfMode::Maximum);
    EXPECT_EQ(r.engine.published()->idle_seconds, 200u);

    // Background priority switched off: at the keyboard but not lowered.
    settings::Governor quiet;
    quiet.background_priority = false;
    r.fake.idle = 1;
    r.engine.update_state(PerfMode::Balanced, quiet);
    EXPECT_EQ(r.engine.current_intent(), Intent::WhileUsing);
    EXPECT_FALSE(r.background.load());

    // Governor off: the mode is perf_mode and background is left.
    r.engine.update_state(PerfMode::Balanced, settings::Governor{});
    EXPECT_TRUE(r.background.load());
    settings::Governor off;
    off.enabled = false;
    r.engine.update_state(PerfMode::Maximum, off);
    EXPECT_EQ(r.engine.current_intent(), Intent::Manual);
    EXPECT_EQ(r.mode_in_force(), PerfMode::Maximum);
    EXPECT_FALSE(r.background.load());
}

TEST(Governor, ProcessorShareOverTheIntervalBetweenSamples) {
    Rig r;
    r.fake.processors = 4;
    r.engine.update_state(PerfMode::Balanced, settings::Governor{});
    EXPECT_EQ(r.engine.process_usage().first, std::nullopt);  // first sample: no interval
    EXPECT_EQ(r.engine.process_usage().second, 50'000'000u);

    r.fake.clock += 2;
    r.fake.cpu = *r.fake.cpu + 2;  // 2 s of processor time in 2 s on 4 processors: 25 %
    r.engine.sample_and_apply();
    EXPECT_DOUBLE_EQ(r.engine.process_usage().first.value_or(-1), 25.0);

    r.fake.clock += 1;
    r.fake.cpu = *r.fake.cpu + 40;  // more than the machine can give: capped
    r.engine.sample_and_apply();
    EXPECT_DOUBLE_EQ(r.engine.process_usage().first.value_or(-1), 100.0);

    r.fake.cpu.reset();  // a failed reading forgets the interval …
    r.fake.clock += 2;
    r.engine.sample_and_apply();
    EXPECT_EQ(r.engine.process_usage().first, std::nullopt);
    r.fake.cpu = 100;  // … so the next good one has no share either
    r.fake.clock += 2;
    r.engine.sample_and_apply();
    EXPECT_EQ(r.engine.process_usage().first, std::nullopt);
    r.fake.cpu = 100;  // a clock that did not advance gives none
    r.engine.sample_and_apply();
    EXPECT_EQ(r.engine.process_usage().first, std::nullopt);

    r.fake.rss.reset();
    r.engine.sample_and_apply();
    EXPECT_EQ(r.engine.process_usage().second, std::nullopt);
}

TEST(FullPowerPin, Lifecycle) {
    Rig r;
    r.fake.idle = 1;
    r.engine.update_state(PerfMode::Balanced, settings::Governor{});
    ASSERT_EQ(r.mode_in_force(), PerfMode::LowPower);

    // Pinned with no job: pending; maximum at once, threads not lowered, intent still follows the user.
    EXPECT_FALSE(r.engine.set_full_power(true, false));
    EXPECT_TRUE(r.engine.pin().pinned);
    EXPECT_FALSE(r.engine.pin().attached);
    EXPECT_EQ(r.mode_in_force(), PerfMode::Maximum);
    EXPECT_FALSE(r.background.load());
    EXPECT_FALSE(r.engine.wants_thread_background());
    EXPECT_EQ(r.engine.current_intent(), Intent::WhileUsing);

    // A job takes the gate: attached. It pauses: pending again. Resumed: attached.
    r.engine.on_gate_enter();
    EXPECT_TRUE(r.engine.pin().attached);
    r.engine.on_job_paused();
    EXPECT_TRUE(r.engine.pin().pinned);
    EXPECT_FALSE(r.engine.pin().attached);
    r.engine.on_gate_leave();  // the paused run gave the gate back: a pending pin stays
    EXPECT_TRUE(r.engine.pin().pinned);
    r.engine.on_gate_enter();
    EXPECT_TRUE(r.engine.pin().attached);

    // The run ends: the pin is used up and the governor's choice returns at once.
    r.engine.on_gate_leave();
    EXPECT_FALSE(r.engine.pin().pinned);
    EXPECT_FALSE(r.engine.pin().attached);
    EXPECT_EQ(r.mode_in_force(), PerfMode::LowPower);
    EXPECT_TRUE(r.background.load());

    // Pinned while a job runs: attached at once. Switched off: both cleared.
    EXPECT_TRUE(r.engine.set_full_power(true, true));
    EXPECT_TRUE(r.engine.pin().attached);
    EXPECT_FALSE(r.engine.set_full_power(false, true));
    EXPECT_FALSE(r.engine.pin().pinned);
    EXPECT_EQ(r.mode_in_force(), PerfMode::LowPower);

    // Off while nothing is pinned: nothing changes but a fresh sample.
    const int before = r.fake.samples;
    EXPECT_FALSE(r.engine.set_full_power(false, false));
    EXPECT_EQ(r.fake.samples, before + 1);
    r.engine.on_gate_enter();  // a job without a pin attaches nothing
    EXPECT_FALSE(r.engine.pin().attached);
}

TEST(JobBudget, FromTheIntentThePinAndNothingPublished) {
    {   // nothing published, not pinned: not governed
        Rig r;
        EXPECT_FALSE(r.engine.job_budget());
        // pinned before anything is published: maximum, 75 %, 10 % reserve
        r.engine.set_full_power(true, false);
        auto b = r.engine.job_budget();
        ASSERT_TRUE(b);
        EXPECT_EQ(b->mode, PerfMode::Maximum);
        EXPECT_DOUBLE_EQ(b->ram_fraction, 0.75);
        EXPECT_EQ(b->worker_ceiling, 7u);
    }
    Rig r;
    r.fake.idle = 1;
    r.engine.update_state(PerfMode::Balanced, settings::Governor{});
    auto b = r.engine.job_budget();  // while using: {30, 25}
    ASSERT_TRUE(b);
    EXPECT_EQ(b->mode, PerfMode::LowPower);
    EXPECT_DOUBLE_EQ(b->ram_fraction, 0.30);
    EXPECT_EQ(b->worker_ceiling, 6u);

    r.engine.set_full_power(true, false);  // pinned: overnight limits at maximum, whatever the intent
    b = r.engine.job_budget();
    EXPECT_EQ(b->mode, PerfMode::Maximum);
    EXPECT_DOUBLE_EQ(b->ram_fraction, 0.75);
    EXPECT_EQ(b->worker_ceiling, 7u);
    r.engine.set_full_power(false, false);

    settings::Governor wide;  // limits null: the governor-wide percentages, clamped
    wide.while_using_limits.reset();
    wide.ram_available_pct = 95;
    wide.cpu_reserve_pct = 60;
    r.engine.update_state(PerfMode::Balanced, wide);
    b = r.engine.job_budget();
    EXPECT_DOUBLE_EQ(b->ram_fraction, 0.90);
    EXPECT_EQ(b->worker_ceiling, 4u);

    settings::Governor off;
    off.enabled = false;
    r.engine.update_state(PerfMode::LowPower, off);
    EXPECT_FALSE(r.engine.job_budget());  // manual: the caller's mode alone decides
}

TEST(Sampler, SamplesAtOnceAndStopsCleanly) {
    Rig r;
    r.engine.update_state(PerfMode::Balanced, settings::Governor{});
    const int before = r.fake.samples;
    r.engine.start_sampler(std::chrono::milliseconds(5));
    for (int i = 0; i < 400 && r.fake.samples < before + 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    r.engine.stop_sampler();
    EXPECT_GE(r.fake.samples, before + 3);
    const int after = r.fake.samples;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(r.fake.samples, after);
    // A long pause does not delay stopping.
    r.engine.start_sampler(std::chrono::hours(1));
    r.engine.stop_sampler();
}

TEST(JobThreads, LowerThemselvesOnlyWhileTheUserIsHere) {
    Rig r;
    r.fake.idle = 1;
    r.engine.update_state(PerfMode::Balanced, settings::Governor{});
    bool lowered = false;
    std::thread([&] { lowered = governor::JobThreadPriority(r.engine).lowered(); }).join();
    EXPECT_TRUE(lowered);
    std::thread([&] { lowered = governor::JobThreadPriority(r.engine, PerfMode::Maximum).lowered(); }).join();
    EXPECT_FALSE(lowered);  // a pool planned at maximum keeps its priority
    r.fake.idle = 10000;
    r.engine.sample_and_apply();
    std::thread([&] { lowered = governor::JobThreadPriority(r.engine).lowered(); }).join();
    EXPECT_FALSE(lowered);
}

}  // namespace
