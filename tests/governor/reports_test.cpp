// The power panel's status, the hardware report and the live probe: their sentences and
// figures from given inputs, and the real machine's report through the dispatcher.
#include <gtest/gtest.h>

#include <sched.h>

#include <unistd.h>

#include <fstream>
#include <future>
#include <cstdlib>

#include "support/scoped_env.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/modules.h"
#include "jobs/gate.h"
#include "governor/reports.h"
#include "support/fake_system.h"
#include "settings/settings.h"

namespace governor_reports_test {

using governor::Intent;
using settings::PerfMode;

// ---------------------------------------------------------------- power_status

TEST(PowerStatus, PillAndSentenceBySituation) {
    // Low power overnight needs its own sentence, because the usual one says that everything is
    // being used.
    settings::Governor lowpower_night;
    lowpower_night.overnight_mode = PerfMode::LowPower;
    // The minutes are held between 1 and 240, as in the governor's own choice of intent, so the
    // card names the threshold that really applies.
    settings::Governor zero;
    zero.away_after_minutes = 0;
    settings::Governor many;
    many.away_after_minutes = 500;
    struct Case {
        const char* what;
        settings::Governor g;
        // This shows in the text only when the intent is Manual; in the other rows the situation
        // picks the mode.
        PerfMode perf;
        Intent intent;
        const char* pill;
        const char* sentence;
        const char* mode;
    } cases[] = {
        {"off, balanced", {}, PerfMode::Balanced, Intent::Manual, "Manual: Balanced",
         "The 3-minute system is off. You set Balanced in Settings.", "Balanced"},
        {"off, maximum", {}, PerfMode::Maximum, Intent::Manual, "Manual: Full power",
         "The 3-minute system is off. You set Full power in Settings, so every run uses everything it can.",
         "Full power"},
        {"at the keyboard", {}, PerfMode::Balanced, Intent::WhileUsing, "Low power",
         "You are using the computer, so Orrerium stays out of your way. It steps up to Balanced after 3 minutes "
         "with no mouse or keyboard.",
         "Low power"},
        {"0 minutes reads as 1", zero, PerfMode::Balanced, Intent::WhileUsing, "Low power",
         "You are using the computer, so Orrerium stays out of your way. It steps up to Balanced after 1 minutes "
         "with no mouse or keyboard.",
         "Low power"},
        {"500 reads as 240", many, PerfMode::Balanced, Intent::WhenAway, "Balanced",
         "You have been away for 240 minutes, so Orrerium is working faster. Touch the mouse or keyboard and it "
         "drops back to Low power.",
         "Balanced"},
        {"overnight at maximum", {}, PerfMode::Balanced, Intent::Overnight, "Full power",
         "It is your overnight window, so Orrerium is using everything it can.", "Full power"},
        {"overnight at low power", lowpower_night, PerfMode::Balanced, Intent::Overnight, "Low power",
         "It is your overnight window, so Orrerium is using the low power you chose for it.", "Low power"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh set of inputs has no pin, no job and no processor figure, which is what the null
        // and false checks below rely on.
        governor::PowerInputs in;
        in.governor = c.g;
        in.perf_mode = c.perf;
        in.intent = c.intent;
        const auto j = governor::power_status_json(in);
        EXPECT_EQ(j["pill"], c.pill);
        EXPECT_EQ(j["sentence"], c.sentence);
        EXPECT_EQ(j["mode"], c.mode);
        EXPECT_EQ(j["pinned"], false);
        // Without a pin the lead is null while the advice stays an array, merely empty, so a
        // reader can loop over it without a null check.
        EXPECT_TRUE(j["advice_lead"].is_null());
        EXPECT_TRUE(j["advice"].empty());
        EXPECT_TRUE(j["job_what"].is_null());
        EXPECT_EQ(j["archive_job"], false);
        EXPECT_TRUE(j["cpu_pct"].is_null());
    }
}

TEST(PowerStatus, PinnedJobAndKeyOrder) {
    governor::PowerInputs in;
    // The intent stays at the keyboard throughout, so the Full power seen below can come only from
    // the pin fields.
    in.intent = Intent::WhileUsing;
    // The two flags are pinned and attached: this pin is still waiting for a job.
    in.pin = {true, false};
    in.pinned_for_mode = true;
    in.working_set_bytes = 1'200'000'000;
    auto j = governor::power_status_json(in);
    // The expected list is not alphabetical, so this checks that the JSON object keeps the order
    // in which its keys were inserted. A key added, dropped or moved fails here.
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"pill", "sentence", "pinned", "pin_attached", "governor_on", "mode",
                                              "job_what", "job_page", "archive_job", "advice_lead", "advice",
                                              "archive_sentence", "cpu_pct", "working_set_bytes"}));
    EXPECT_EQ(j["pill"], "Full power · pinned");
    EXPECT_EQ(j["sentence"], "Pinned. The next job you start from this screen gets the whole computer.");
    EXPECT_EQ(j["mode"], "Full power");
    EXPECT_EQ(j["advice_lead"], "To get full power, give Orrerium the computer:");
    ASSERT_EQ(j["advice"].size(), 4u);
    EXPECT_EQ(j["advice"][0], "Close every other browser window and tab — keep only the one Orrerium is in.");
    EXPECT_EQ(j["advice"][3], "Stay nearby to guide it if it asks you something.");
    EXPECT_TRUE(j["cpu_pct"].is_null());
    EXPECT_EQ(j["working_set_bytes"], 1'200'000'000u);

    // The pin is still not attached here. A job that holds the gate is enough to change the
    // sentence from "the next job" to "this run".
    in.holder = governor::JobHolder{"import_archive", "Importing holiday.zip", "import"};
    j = governor::power_status_json(in);
    EXPECT_EQ(j["sentence"], "Pinned for this run. Orrerium is using everything it can until this job finishes.");
    EXPECT_EQ(j["job_what"], "Importing holiday.zip");
    EXPECT_EQ(j["job_page"], "import");
    EXPECT_EQ(j["archive_job"], true);

    // The opposite case: no holder, but an attached pin. Either of the two selects the "this run"
    // sentence.
    in.holder.reset();
    in.pin.attached = true;
    EXPECT_EQ(governor::power_status_json(in)["sentence"],
              "Pinned for this run. Orrerium is using everything it can until this job finishes.");
}

// With no idle time from the desktop the user counts as present for good: the card says what
// holds the step up back instead of promising it, from the governor's own last sample.
TEST(PowerStatus, WithoutAnIdleTimeTheCardSaysWhatHoldsTheStepUp) {
    // The probe captures this by reference, so each assignment below changes what the engine's
    // next sample reads. Empty means that the desktop gave no idle time.
    std::optional<uint64_t> idle;
    governor::Probes probes;
    probes.activity = [&] { return platform::UserActivity{idle, false}; };
    probes.logical_processors = [] { return uint64_t{8}; };
    // The engine writes through pointers to these two, so they are declared before it and
    // destroyed after it.
    std::atomic<std::uint8_t> mode{0};
    std::atomic<bool> background{false};
    governor::Engine engine(probes, &mode, &background);
    app::AppState state;
    // The first settings also take a sample, which is why there is an intent to check before
    // sample_and_apply is called.
    engine.update_state(PerfMode::Balanced, settings::Governor{});
    ASSERT_EQ(engine.current_intent(), Intent::WhileUsing);

    auto in = governor::gather_power_inputs(state, engine);
    EXPECT_TRUE(in.idle_unknown);
    auto j = governor::power_status_json(in);
    EXPECT_EQ(j["pill"], "Low power");
    EXPECT_EQ(j["sentence"],
              "The desktop would not say how long you have been away, so Orrerium assumes you are here and stays at "
              "Low power. It cannot step up to Balanced by itself; Full power gives one run the whole computer.");

    // Once the desktop answers, the step up is promised again, and it comes.
    idle = 5;
    // Changing idle is not enough. The card's inputs come from the engine's last sample, so a new
    // one has to be taken before they are gathered again.
    engine.sample_and_apply();
    in = governor::gather_power_inputs(state, engine);
    EXPECT_FALSE(in.idle_unknown);
    EXPECT_EQ(governor::power_status_json(in)["sentence"],
              "You are using the computer, so Orrerium stays out of your way. It steps up to Balanced after 3 minutes "
              "with no mouse or keyboard.");
    // The default threshold is 3 minutes, or 180 seconds, so 181 is past it.
    idle = 181;
    engine.sample_and_apply();
    EXPECT_EQ(engine.current_intent(), Intent::WhenAway);
}

// ---------------------------------------------------------------- hardware_report

governor::HardwareInputs inputs(Intent intent, std::optional<uint64_t> idle, settings::Governor g = {}) {
    // Ten billion bytes available on 8 cores keeps the expected figures easy to check by hand: 10
    // % is 1 GB, and a 25 % reserve is 2 cores.
    governor::HardwareInputs in;
    in.governor = g;
    in.intent = intent;
    in.idle_seconds = idle;
    in.logical_cores = 8;
    in.total_ram_bytes = 32'000'000'000;
    in.available_ram_bytes = 10'000'000'000;
    return in;
}

TEST(HardwareReport, WhySentences) {
    // 3723 seconds is 1 hour, 2 minutes and 3 seconds, so all three parts of the duration have to
    // appear.
    auto night = inputs(Intent::Overnight, 3723);
    // The time of day is given in seconds since midnight: 9000 reads as 02:30.
    night.local_seconds = 2 * 3600 + 30 * 60;
    auto night_off = night;
    night_off.governor.overnight_enabled = false;
    // The idle time is far above the threshold on purpose: the full-screen app has to be named as
    // the reason, not the idle time.
    auto presence = inputs(Intent::WhileUsing, 99999);
    presence.fullscreen_presence = true;
    settings::Governor zero;
    zero.away_after_minutes = 0;
    struct Case {
        governor::HardwareInputs in;
        const char* why;
    } cases[] = {
        {inputs(Intent::Manual, 45),
         "Orrerium is not managing this for you. The mode you picked stays picked, whatever the computer is doing."},
        {presence, "a full-screen app is running, so you count as here."},
        {inputs(Intent::WhileUsing, std::nullopt),
         "The desktop would not say how long you have been away, so Orrerium assumes you are here."},
        {inputs(Intent::WhileUsing, 45), "you used the keyboard or mouse 45 seconds ago."},
        {inputs(Intent::WhileUsing, 90), "no input for 1:30, and the step up is at 3 minutes."},
        {inputs(Intent::WhenAway, 245), "no input for 4:05, longer than the 3 minutes you set."},
        {inputs(Intent::WhenAway, 65, zero), "no input for 1:05, longer than the 1 minutes you set."},
        {night, "no input for 1:02:03, and it is 02:30, inside your overnight window (01:00\u201307:00)."},
        {night_off, "no input for 1:02:03, and it is 02:30, inside your overnight window (off)."},
    };
    // At the keyboard the wording depends on the idle time: 45 seconds is told as recent use,
    // while 90 is told as a wait of 1:30 with the step up still ahead.
    for (const auto& c : cases) EXPECT_EQ(governor::why_sentence(c.in), c.why);
    // Hours appear from 3600 seconds on, and minutes are then padded to two digits. There is no
    // day part: 90061 seconds is 25 hours, 1 minute and 1 second.
    EXPECT_EQ(governor::idle_duration(0), "0:00");
    EXPECT_EQ(governor::idle_duration(3599), "59:59");
    EXPECT_EQ(governor::idle_duration(3600), "1:00:00");
    EXPECT_EQ(governor::idle_duration(90061), "25:01:01");
}

TEST(HardwareReport, GovernorOffNoLibraryAndKeyOrder) {
    auto in = inputs(Intent::Manual, std::nullopt);
    // The plan is worked out by the caller and handed over. Its mode, Balanced, is what
    // effective_mode reports below.
    in.plan = compute::plan_for(PerfMode::Balanced, compute::DriveKind::Unknown, std::nullopt,
                                compute::Machine{8, in.available_ram_bytes, 64ull << 20});
    const auto j = governor::hardware_report_json(in);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"mode", "logical_cores", "physical_cores", "performance_cores",
                                              "efficiency_cores", "total_ram_bytes", "available_ram_bytes", "gpus",
                                              "workers_now", "copy_buf_bytes", "ram_ceiling_bytes", "library_device",
                                              "full_copy_workers", "full_copy_ram_budget_bytes", "governor"}));
    const auto& v = j["governor"];
    // An exact count, so a key added to or dropped from the governor object fails here even if no
    // other check names it.
    ASSERT_EQ(v.size(), 30u);
    EXPECT_EQ(v.begin().key(), "enabled");
    EXPECT_EQ(v["intent"], "manual");
    EXPECT_EQ(v["intent_label"], "Manual — you choose the mode");
    EXPECT_EQ(v["effective_mode"], "balanced");
    // Manual sets no limits: nothing is reserved and the ceiling is all 8 logical cores.
    EXPECT_EQ(v["reserved_cores"], 0);
    EXPECT_EQ(v["worker_ceiling"], 8);
    EXPECT_EQ(v["gpu_queue"], 0);
    EXPECT_EQ(v["ram_available_pct"], 50);
    EXPECT_EQ(j["library_device"], "unknown");
    // No library means no disk figures. The sizes are null rather than 0, the floor is still
    // worked out at its 10 GiB minimum, and it counts as met, since there is no free space to
    // compare it with.
    EXPECT_TRUE(v["disk_free_bytes"].is_null());
    EXPECT_TRUE(v["disk_total_bytes"].is_null());
    EXPECT_EQ(v["disk_floor_ok"], true);
    EXPECT_EQ(v["disk_floor_bytes"], 10ull << 30);
    EXPECT_TRUE(v["idle_seconds"].is_null());
    EXPECT_EQ(v["overnight_window"], "01:00\u201307:00");
    ASSERT_EQ(v["previews"].size(), 3u);
    // The previews describe the three managed situations, so none of them is the current one under
    // Manual.
    for (const auto& p : v["previews"]) EXPECT_EQ(p["active"], false);
}

TEST(HardwareReport, CurrentIntentLimitsPreviewsAndFloor) {
    settings::Governor g;
    g.away_after_minutes = 1000;
    // The three numbers are the memory percentage, the core reserve percentage and the GPU queue.
    // The first two lie outside their ranges on purpose.
    g.when_away_limits = settings::IntentLimits{5, 60, 3};
    auto in = inputs(Intent::WhenAway, 20000, g);
    in.disk = platform::SpaceInfo{30'000'000'000, 500'000'000'000};
    const auto j = governor::hardware_report_json(in);
    const auto& v = j["governor"];
    // 1000 minutes is held at 240, which is 14400 seconds.
    EXPECT_EQ(v["away_after_seconds"], 14400);
    EXPECT_EQ(v["ram_available_pct"], 10);  // 5 read as 10
    EXPECT_EQ(v["worker_ceiling"], 4);      // 60 % read as 50
    EXPECT_EQ(v["reserved_cores"], 4);
    EXPECT_EQ(v["gpu_queue"], 3);
    EXPECT_EQ(v["disk_floor_bytes"], 25'000'000'000u);  // 5 % of 500 GB beats 10 GiB
    // 30 GB free is above the floor of 25 GB. The larger of the percentage and the fixed minimum
    // is the floor that counts.
    EXPECT_EQ(v["disk_floor_ok"], true);
    const auto& p = v["previews"];
    // The previews come in a fixed order: at the keyboard, away, overnight. The indexes below
    // depend on it.
    EXPECT_EQ(p[0]["intent"], "while_using");
    EXPECT_EQ(p[0]["mode"], "low power");
    EXPECT_EQ(p[0]["worker_ceiling"], 6);  // {30, 25, 0}
    EXPECT_EQ(p[0]["reserved_cores"], 2);
    // 15 % of 10 GB is 1.5 GB, against 3 GB from the 30 % limit; the smaller share is used.
    EXPECT_EQ(p[0]["ram_budget_bytes"], 1'500'000'000u);  // lowpower's 0.15 beats 30 %
    // What a job would run: Low power's quarter of the cores under the ceiling of 6, and no more
    // RAW decodes than those workers, whatever the memory would allow.
    EXPECT_EQ(p[0]["workers"], 2);
    // The memory alone would allow 5 (1.5 GB at 288 MB each), so the 2 shows that the processor
    // count is the tighter bound.
    EXPECT_EQ(p[0]["full_copy_workers"], 2);
    EXPECT_EQ(p[0]["gpu_queue_label"], "None");
    EXPECT_EQ(p[1]["active"], true);
    EXPECT_EQ(p[1]["gpu_queue_label"], "3 at a time");
    // Here the limit is the smaller one: 10 % of 10 GB against Balanced's own 35 %.
    EXPECT_EQ(p[1]["ram_budget_bytes"], 1'000'000'000u);
    EXPECT_EQ(p[2]["gpu_queue_label"], "2 at a time");
    EXPECT_EQ(p[2]["ram_budget_bytes"], 6'000'000'000u);  // maximum's 0.60 beats 75 %
    // 6 GB would allow 20 decodes. Maximum's 8 cpu workers, held at the overnight ceiling of 7,
    // are the bound, so this can be larger than the 6 workers below.
    EXPECT_EQ(p[2]["full_copy_workers"], 7);             // bounded by the ceiling, not the memory
    EXPECT_EQ(p[2]["workers"], 6);                       // Full power: every core but two
    // Balanced alone would run 7 on 8 cores; the 50 % reserve brings that down to 4.
    EXPECT_EQ(p[1]["workers"], 4);                       // Balanced, held at the ceiling of 4

    in.governor.disk_floor_pct = 40;  // at most 25 %
    // The floor is now 25 % of 500 GB, or 125 GB, so 100 GB free falls short of it.
    in.disk->free_bytes = 100'000'000'000;
    auto v2 = governor::hardware_report_json(in)["governor"];
    EXPECT_EQ(v2["disk_floor_bytes"], 125'000'000'000u);
    EXPECT_EQ(v2["disk_floor_ok"], false);
    // The shortage is the same as before, but a floor that is not enforced is reported as met.
    in.governor.disk_floor_enforced = false;
    EXPECT_EQ(governor::hardware_report_json(in)["governor"]["disk_floor_ok"], true);

    // On one core a 10 % reserve rounds up to the whole machine. The last worker is kept instead,
    // so the ceiling is 1 and nothing is reserved.
    settings::Governor one;
    one.when_away_limits = settings::IntentLimits{50, 10, 1};
    auto single = inputs(Intent::WhenAway, 500, one);
    single.logical_cores = 1;
    const auto s = governor::hardware_report_json(single)["governor"];
    EXPECT_EQ(s["worker_ceiling"], 1);
    EXPECT_EQ(s["reserved_cores"], 0);
    EXPECT_EQ(s["previews"][1]["gpu_queue_label"], "1 at a time");
}

TEST(HardwareReport, ThePlanIgnoresThePin) {
    // The report plans for the current intent; a pinned run would plan at maximum.
    auto b = governor::report_budget(Intent::WhileUsing, settings::Governor{}, 8);
    ASSERT_TRUE(b);
    // The budget depends on the intent, the settings and the core count passed in; there is no
    // argument through which a pin could change it.
    EXPECT_EQ(b->mode, PerfMode::LowPower);
    EXPECT_EQ(b->worker_ceiling, 6u);
    // Manual gives no budget at all, which leaves the mode chosen in the settings to decide the
    // plan.
    EXPECT_FALSE(governor::report_budget(Intent::Manual, settings::Governor{}, 8));
}

TEST(HardwareReport, AdaptersAndDeviceStatusJson) {
    auto in = inputs(Intent::Manual, std::nullopt);
    // Both memory sizes are unknown and have to come out as null, not as 0. The two ids at the end
    // are used to describe the adapter but do not appear in the JSON.
    in.gpus = {platform::GpuAdapter{"NVIDIA GeForce RTX 3070", std::nullopt, std::nullopt, 0x10de, 0x2484}};
    const auto j = governor::hardware_report_json(in);
    // The whole array is compared, so an extra field on the adapter would fail as well as a
    // missing one.
    EXPECT_EQ(j["gpus"], core::Json::array({core::Json({{"name", "NVIDIA GeForce RTX 3070"},
                                                      {"vram_bytes", nullptr},
                                                      {"shared_memory_bytes", nullptr}})}));
    // The struct converts to JSON by itself; the loop below checks that its keys keep their order.
    core::Json d = governor::DeviceStatus{"gpu", "cpu", false, "why", {"NVIDIA GeForce RTX 3070"}};
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"requested", "effective", "gpu_selectable", "reason", "nvidia_adapters"}));
    EXPECT_EQ(d["nvidia_adapters"][0], "NVIDIA GeForce RTX 3070");
}

// ---------------------------------------------------------------- live_probe

TEST(LiveProbe, FirstCallHasNoLoadSecondHasIt) {
    testing_support::FakeSystem sys;
    sys.write("proc/stat",
              "cpu  100 0 100 800 0 0 0 0\ncpu0 50 0 50 400 0 0 0 0\ncpu1 50 0 50 400 0 0 0 0\n");
    // The same object is used for all three calls because it remembers the previous counters. Load
    // is the difference between two readings, so the first call has none to give.
    governor::LiveProbe probe(sys.roots());
    auto first = probe.probe();
    EXPECT_TRUE(first["cpu"]["overall"].is_null());
    EXPECT_TRUE(first["cpu"]["cores"].empty());
    // Each stage is a pair of label and count, in a fixed order, and all ten are listed even when
    // nothing is running.
    ASSERT_EQ(first["stages"].size(), 10u);
    EXPECT_EQ(first["stages"][0][0], "looking through the folder");
    EXPECT_EQ(first["stages"][9][0], "copying the archive to this computer first");

    // cpu0 busy for 30 of 40 ticks; cpu1 did not advance and is left out.
    sys.write("proc/stat",
              "cpu  120 0 110 810 0 0 0 0\ncpu0 70 0 60 410 0 0 0 0\ncpu1 50 0 50 400 0 0 0 0\n");
    // A process-wide counter: index 2 has to show up in the third stage row.
    governor::IMPORT_STAGE_IN_FLIGHT[2] = 3;
    auto second = probe.probe();
    // Set back before any assertion, because a failed ASSERT leaves the test at once and the 3
    // would stay for the tests that follow.
    governor::IMPORT_STAGE_IN_FLIGHT[2] = 0;
    // The total grew from 1000 to 1040 ticks and the idle part from 800 to 810, so 30 of 40 were
    // busy.
    EXPECT_DOUBLE_EQ(second["cpu"]["overall"].get<double>(), 75.0);
    // cpu1 has an interval of 0 ticks, which would mean dividing by zero, so it has no entry
    // rather than a made-up one.
    ASSERT_EQ(second["cpu"]["cores"].size(), 1u);
    EXPECT_DOUBLE_EQ(second["cpu"]["cores"][0].get<double>(), 75.0);
    EXPECT_EQ(second["stages"][2], core::Json::array({"copying + hashing", 3}));

    // A processor came online: no per-core figures this time, the overall one stays.
    sys.write("proc/stat", "cpu  140 0 120 820 0 0 0 0\ncpu0 80 0 65 415 0 0 0 0\ncpu1 55 0 50 402 0 0 0 0\n"
                           "cpu2 5 0 5 3 0 0 0 0\n");
    // There were two cores in the last reading and three in this one, so the lists cannot be
    // paired. The overall line does not depend on the number of cores.
    auto third = probe.probe();
    EXPECT_FALSE(third["cpu"]["overall"].is_null());
    EXPECT_TRUE(third["cpu"]["cores"].empty());
}

// ---------------------------------------------------------------- through the dispatcher

struct App {
    // The call context refers to the state, the notice and the host, so these are declared before
    // it and outlive it.
    app::AppState state;
    command::MigrationNotice notice;
    command::NullHost host;
    command::CallContext ctx{state, notice, host};
    command::CommandTable table;
    // Held by pointer so that it can be built in the constructor body, after the commands have
    // been registered in the table.
    std::unique_ptr<app::Dispatcher> dispatcher;
    App() {
        app::register_all_commands(table);
        dispatcher = std::make_unique<app::Dispatcher>(table, ctx);
    }
    // Turns the dispatcher's callback into a plain blocking call: the callback fulfils the promise
    // and get() waits for it, on whatever thread the command ran.
    command::Answer call(std::string name, core::Json args = core::Json::object()) {
        std::promise<command::Answer> p;
        auto f = p.get_future();
        // A refused dispatch returns before the wait, since waiting for an answer to a command
        // that was not accepted could hang the test.
        if (!dispatcher->dispatch(command::Invocation{std::move(name), std::move(args)},
                                  [&](command::Answer a) { p.set_value(std::move(a)); }))
            return std::unexpected(std::string("not found"));
        return f.get();
    }
};

// Reads the figure directly from the kernel, so the report is checked against something other than
// its own code. The file gives kB, hence the factor of 1024; without a MemTotal line the result is
// 0.
uint64_t meminfo_total_bytes() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kb = 0;
    while (in >> key)
        if (key == "MemTotal:") {
            in >> kb;
            break;
        }
    return kb * 1024;
}

TEST(GovernorCommands, HardwareReportOnThisMachine) {
    // An existing directory as library root gives the report a real volume to measure.
    testing_support::TempDir library;
    App app;
    auto s = app.state.settings_copy();
    s.library_root = library.path().string();
    app.state.replace_settings(s);
    auto r = app.call("hardware_report");
    ASSERT_TRUE(r) << r.error();
    const auto& j = *r;
    // The processors Orrerium may run on (all of them unless it was started pinned).
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Process id 0 means the calling thread. Its affinity mask can be smaller than the number of
    // processors online, for example in a container with a fixed CPU set.
    ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    EXPECT_EQ(j["logical_cores"], static_cast<uint64_t>(CPU_COUNT(&allowed)));
    EXPECT_EQ(j["total_ram_bytes"], meminfo_total_bytes());
    // Available memory changes from moment to moment, so it can be checked only for being present;
    // the total above is exact.
    EXPECT_GT(j["available_ram_bytes"].get<uint64_t>(), 0u);
    EXPECT_GE(j["physical_cores"].get<uint64_t>(), 1u);
    const auto space = platform::space_of(library.path());
    ASSERT_TRUE(space);
    EXPECT_EQ(j["governor"]["disk_total_bytes"], space->total_bytes);
    // Free space may change between the report and the reading above, so its value is not
    // compared, unlike the total.
    EXPECT_FALSE(j["governor"]["disk_free_bytes"].is_null());
    // The list may well be empty: a machine without a graphics adapter has to pass too.
    EXPECT_TRUE(j["gpus"].is_array());
}

TEST(GovernorCommands, SettingsPinAndProbe) {
    App app;
    auto g = app.call("governor_settings");
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(g->size(), 17u);
    EXPECT_EQ(g->begin().key(), "enabled");
    // The same defaults of 30, 25 and 0 that the report's first preview is worked out from.
    EXPECT_EQ((*g)["while_using_limits"], core::Json({{"ram_available_pct", 30}, {"cpu_reserve_pct", 25}, {"gpu_queue", 0}}));

    auto on = app.call("set_full_power", {{"on", true}});
    ASSERT_TRUE(on) << on.error();
    // No job holds the gate, so the pin is accepted but waits.
    EXPECT_EQ(*on, core::Json({{"on", true}, {"attached", false}}));
    auto status = app.call("power_status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["sentence"], "Pinned. The next job you start from this screen gets the whole computer.");
    // The pin lives in the process-wide governor, not in this App, so it is switched off again
    // before other tests run.
    auto off = app.call("set_full_power", {{"on", false}});
    EXPECT_EQ(*off, core::Json({{"on", false}, {"attached", false}}));
    // A string is not taken for a boolean, and the missing argument below has no default; both
    // have to come back as errors.
    EXPECT_FALSE(app.call("set_full_power", {{"on", "yes"}}));
    EXPECT_FALSE(app.call("set_full_power"));

    // Two calls, because the first one may have no earlier reading to compare with.
    auto first = app.call("live_probe");
    auto second = app.call("live_probe");
    ASSERT_TRUE(first && second);
    const auto& overall = (*second)["cpu"]["overall"];
    // Calls this close together can fall within one kernel tick. There is then no interval and no
    // load, so the range is checked only when a figure exists.
    if (!overall.is_null()) {
        EXPECT_GE(overall.get<double>(), 0.0);
        EXPECT_LE(overall.get<double>(), 100.0);
    }
}

}  // namespace

namespace governor_reports_test {

using testing_support::ScopedEnv;

TEST(GovernorCommands, ASettingsChangeReachesTheGovernorAtOnce) {
    testing_support::TempDir dir;
    // These three are set before App is built, so settings written by the command go to the
    // temporary directory and not to the home of whoever runs the tests.
    ScopedEnv home{"HOME", (dir / "home").string()};
    ScopedEnv config{"XDG_CONFIG_HOME", (dir / "home/.config").string()};
    ScopedEnv data{"XDG_DATA_HOME", (dir / "home/.local/share").string()};
    App app;
    settings::Settings s;
    s.perf_mode = PerfMode::Maximum;
    // With the governor off, perf_mode alone decides the mode, so the result does not depend on
    // how long this machine has been idle.
    s.governor.enabled = false;
    auto r = app.call("set_settings", core::Json{{"newSettings", settings::write_value(s)}});
    ASSERT_TRUE(r) << r.error();
    // Read straight after the command, with no sample in between: the command itself has to pass
    // the new settings on.
    EXPECT_EQ(governor::mode_in_force(), PerfMode::Maximum);
    EXPECT_EQ(governor::current_intent(), Intent::Manual);
    auto status = app.call("power_status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["pill"], "Manual: Full power");
    EXPECT_EQ((*status)["governor_on"], false);

    // A second change shows that the first result was not just a starting value, and that the
    // report follows the same mode as the governor.
    s.perf_mode = PerfMode::LowPower;
    ASSERT_TRUE(app.call("set_settings", core::Json{{"newSettings", settings::write_value(s)}}));
    EXPECT_EQ(governor::mode_in_force(), PerfMode::LowPower);
    EXPECT_EQ((*app.call("hardware_report"))["governor"]["effective_mode"], "low power");
}

}  // namespace

namespace governor_reports_test {

TEST(GovernorCommands, ThePinBelongsToOneRun) {
    App app;
    // The governor is shared by the whole process, so this also replaces settings that another
    // test may have left, such as a governor switched off.
    governor::update_state(PerfMode::Balanced, settings::Governor{});  // as the settings load does
    // Pinned before the job: pending, then the job takes it and uses it up.
    ASSERT_EQ(*app.call("set_full_power", {{"on", true}}), core::Json({{"on", true}, {"attached", false}}));
    {
        // The guard stands for the run. Taking the gate attaches the waiting pin, and the end of
        // this block gives the gate back.
        auto guard = jobs::enter_work_gate(app.state, jobs::GateHolder{"import_archive", "Importing trip.zip", "Import"});
        ASSERT_TRUE(guard) << guard.error();
        auto s = *app.call("power_status");
        EXPECT_EQ(s["pin_attached"], true);
        EXPECT_EQ(s["sentence"], "Pinned for this run. Orrerium is using everything it can until this job finishes.");
        EXPECT_EQ(s["job_what"], "Importing trip.zip");
        // Set for the holder's kind "import_archive"; the text in job_what is the holder's second
        // field, passed on as it is.
        EXPECT_EQ(s["archive_job"], true);
        EXPECT_EQ(governor::mode_in_force(), PerfMode::Maximum);
    }
    // The guard has just been destroyed, which ends the run and uses up the pin without any call
    // to set_full_power.
    auto after = *app.call("power_status");
    EXPECT_EQ(after["pinned"], false);
    EXPECT_EQ(after["pin_attached"], false);
    EXPECT_TRUE(after["job_what"].is_null());

    // Pinned while a job runs: attached at once.
    auto guard = jobs::enter_work_gate(app.state, jobs::GateHolder{"import_plan", "Importing", "Import"});
    // A new run after the pin was used up starts unpinned, so the attachment below comes from the
    // command and not from the gate.
    ASSERT_TRUE(guard);
    EXPECT_EQ(*app.call("set_full_power", {{"on", true}}), core::Json({{"on", true}, {"attached", true}}));
    // Releasing by hand has to use up the pin just as the end of the scope did above, while the
    // guard object still exists.
    guard->release();
    EXPECT_EQ((*app.call("power_status"))["pinned"], false);
}

}  // namespace
