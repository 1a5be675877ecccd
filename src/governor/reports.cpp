/*
 * Turns the governor's state, the pin, the gate holder, the settings and the machine readings into
 * the JSON and sentences shown to the user. The power and hardware reports work in two steps: a
 * gather function reads the engine, settings and platform into a plain struct, then a builder
 * formats that struct without reading the live system again, so its wording can be checked from
 * made-up inputs. The live probe instead keeps state, the previous processor reading, because load
 * exists only as a difference between two calls. Its stage counts come from shared atomics that
 * the import pipeline raises and lowers.
 */
#include "governor/reports.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/text.h"
#include "jobs/gate.h"
#include "settings/settings.h"

namespace governor {

namespace {

std::string mode_label(PerfMode m) { return std::string(settings::label(m)); }

// Zero gets a word of its own because "0 at a time" would read as a fault; 2 gives "2 at a time".
std::string gpu_queue_label(unsigned q) {
    if (q == 0) return "None";
    if (q == 1) return "1 at a time";
    return fmt::format("{} at a time", q);
}

// Sent in every power status, whatever job runs; `archive_job` in the same reply tells the page
// whether the sentence applies.
constexpr const char* kArchiveSentence =
    "This import is from an archive. An archive is read as one stream; the rest of the time is the app's own work "
    "— checking, placing and processing — which is where Full power helps.";

// The graphics note states a fact of the operating system; Linux gives a program no such
// cap either.
constexpr const char* kGpuNote =
    "Linux doesn't let a program cap its share of the graphics card — only an administrator can limit the card "
    "itself, and that would affect every program on the computer. What Orrerium CAN control is how much work it "
    "sends the card at once, and that is what this setting is: the number of background jobs allowed to use the "
    "graphics card at the same time. Honest footnote: today the standard pipeline sends the card nothing at all — "
    "the one graphics path that was measured ran 8% slower than the processor — so this limit is waiting for the AI "
    "features that will use it. Photos you edit yourself are never queued behind it.";

}  // namespace

// ---------------------------------------------------------------- power_status

core::Json power_status_json(const PowerInputs& in) {
    const auto& g = in.governor;
    // Takes the clamped value the governor itself obeys, not the stored one, so the sentences
    // quote the real threshold: a stored 0 reads as 1 minute and 300 as 240.
    const uint32_t n = away_minutes(g.away_after_minutes);
    std::string pill, sentence;
    // The pin is tested before the intent because it overrides it: while pinned, neither the pill
    // nor the sentence mentions the situation the governor has picked.
    if (in.pin.pinned) {
        pill = fmt::format("{} · pinned", "Full power");
        // Either a held gate or an attached pin means a run is already under way. Only a pin with
        // neither is still waiting for its job, and then the sentence speaks of the next one.
        sentence = in.holder || in.pin.attached
                       ? "Pinned for this run. Orrerium is using everything it can until this job finishes."
                       : "Pinned. The next job you start from this screen gets the whole computer.";
    } else {
        // There is no default case, and each case must fill both strings; an intent added without
        // a case here would send an empty pill and sentence.
        switch (in.intent) {
            case Intent::Manual:
                pill = fmt::format("Manual: {}", mode_label(in.perf_mode));
                sentence = in.perf_mode == PerfMode::Maximum
                               ? fmt::format("The 3-minute system is off. You set {} in Settings, so every run uses "
                                             "everything it can.",
                                             "Full power")
                               : fmt::format("The 3-minute system is off. You set {} in Settings.",
                                             mode_label(in.perf_mode));
                break;
            case Intent::WhileUsing:
                pill = mode_label(g.while_using_mode);
                // Without an idle time the step up never comes: the card says so rather than
                // promise it.
                sentence = in.idle_unknown
                               ? fmt::format("The desktop would not say how long you have been away, so Orrerium "
                                             "assumes you are here and stays at {}. It cannot step up to {} by itself; "
                                             "Full power gives one run the whole computer.",
                                             mode_label(g.while_using_mode), mode_label(g.when_away_mode))
                               : fmt::format("You are using the computer, so Orrerium stays out of your way. It steps "
                                             "up to {} after {} minutes with no mouse or keyboard.",
                                             mode_label(g.when_away_mode), n);
                break;
            case Intent::WhenAway:
                pill = mode_label(g.when_away_mode);
                sentence = fmt::format("You have been away for {} minutes, so Orrerium is working faster. Touch the "
                                       "mouse or keyboard and it drops back to {}.",
                                       n, mode_label(g.while_using_mode));
                break;
            case Intent::Overnight:
                pill = mode_label(g.overnight_mode);
                // Maximum gets its own phrase; other modes are quoted by their label, lowercased
                // because it stands in the middle of a sentence.
                sentence = fmt::format(
                    "It is your overnight window, so Orrerium is using {}.",
                    g.overnight_mode == PerfMode::Maximum
                        ? std::string("everything it can")
                        : fmt::format("the {} you chose for it", core::ascii_lower(mode_label(g.overnight_mode))));
                break;
        }
    }
    core::Json j = core::Json::object();
    j["pill"] = pill;
    j["sentence"] = sentence;
    j["pinned"] = in.pin.pinned;
    j["pin_attached"] = in.pin.attached;
    j["governor_on"] = g.enabled;
    // Uses the second reading of the pin, while `pinned` and the sentence use the first. Without a
    // pin it is the mode the settings give the current intent, which for manual is `perf_mode`.
    j["mode"] = in.pinned_for_mode ? std::string("Full power") : mode_label(mode_of(in.intent, g, in.perf_mode));
    j["job_what"] = in.holder ? core::Json(in.holder->what) : core::Json(nullptr);
    j["job_page"] = in.holder ? core::Json(in.holder->page) : core::Json(nullptr);
    // A substring search, so any kind that contains "archive" in lower case counts, with whatever
    // stands before or after it. False when no job holds the gate.
    j["archive_job"] = in.holder && in.holder->kind.find("archive") != std::string::npos;
    // Both advice keys are present in either branch: unpinned gives a null lead and an empty list,
    // so a reader of the reply need not test whether the keys exist.
    if (in.pin.pinned) {
        j["advice_lead"] = "To get full power, give Orrerium the computer:";
        j["advice"] = core::Json::array({"Close every other browser window and tab — keep only the one Orrerium is in.",
                                        "Close every program that is not 100% required.",
                                        "Do nothing else on this computer until it finishes.",
                                        "Stay nearby to guide it if it asks you something."});
    } else {
        j["advice_lead"] = nullptr;
        j["advice"] = core::Json::array();
    }
    j["archive_sentence"] = kArchiveSentence;
    j["cpu_pct"] = core::or_null(in.cpu_pct);
    j["working_set_bytes"] = core::or_null(in.working_set_bytes);
    return j;
}

// Copies the three texts out of the gate's record, so the result stays usable after the job has
// given the gate back.
std::optional<JobHolder> current_job_holder() {
    auto h = jobs::gate_holder();
    if (!h) return std::nullopt;
    return JobHolder{h->kind, h->what, h->page};
}

PowerInputs gather_power_inputs(const command::State& state, const Engine& e) {
    // One copy serves both the governor settings and the performance mode, so the two belong to
    // the same state of the settings even if the user saves new ones meanwhile.
    const auto s = state.settings_copy();
    PowerInputs in;
    in.governor = s.governor;
    in.perf_mode = s.perf_mode;
    in.intent = e.current_intent();
    in.pin = e.pin();
    in.holder = current_job_holder();
    std::tie(in.cpu_pct, in.working_set_bytes) = e.process_usage();
    in.pinned_for_mode = e.pin().pinned;
    // Before the governor has published a record the flag keeps its default, false. Unknown is
    // reported only when a record exists and holds no idle time.
    if (const auto published = e.published()) in.idle_unknown = !published->idle_seconds.has_value();
    return in;
}

// ---------------------------------------------------------------- hardware_report

std::optional<compute::JobBudget> report_budget(Intent intent, const settings::Governor& g, uint64_t n) {
    // No budget in manual mode: the plan then rests on the performance mode handed to
    // `plan_workers`, with no ceiling from an intent.
    if (intent == Intent::Manual) return std::nullopt;
    const auto limits = limits_of(intent, g);
    // The budget wants memory as a fraction, so a clamped 40 percent becomes 0.40. The Balanced
    // passed to `mode_of` has no effect, since that argument counts only for manual, which has
    // returned above.
    return compute::JobBudget{compute::worker_ceiling_for(n, limits.cpu_reserve_pct),
                              compute::clamp_ram_pct(limits.ram_available_pct) / 100.0, mode_of(intent, g, PerfMode::Balanced)};
}

// The hour part appears from 3600 seconds on, and only the leading part goes without a padding
// zero: 5 gives "0:05", 3599 gives "59:59" and 3600 gives "1:00:00".
std::string idle_duration(uint64_t s) {
    if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
    return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

// The order of the tests matters. Manual comes first because no reading plays a part in it;
// presence comes before the idle time because it keeps the user counted as here however long the
// idle time is; the missing idle time must be handled before the value is read below.
std::string why_sentence(const HardwareInputs& in) {
    if (in.intent == Intent::Manual)
        return "Orrerium is not managing this for you. The mode you picked stays picked, whatever the computer is doing.";
    if (in.fullscreen_presence) return "a full-screen app is running, so you count as here.";
    if (!in.idle_seconds)
        return "The desktop would not say how long you have been away, so Orrerium assumes you are here.";
    const uint64_t idle = *in.idle_seconds;
    const uint32_t minutes = away_minutes(in.governor.away_after_minutes);
    switch (in.intent) {
        case Intent::WhileUsing:
            // Under a minute the plain count of seconds reads better than "0:42". From 60 on the
            // duration form is used: 90 seconds with a threshold of 3 gives "no input for 1:30,
            // and the step up is at 3 minutes."
            if (idle < 60) return fmt::format("you used the keyboard or mouse {} seconds ago.", idle);
            return fmt::format("no input for {}, and the step up is at {} minutes.", idle_duration(idle), minutes);
        case Intent::WhenAway:
            return fmt::format("no input for {}, longer than the {} minutes you set.", idle_duration(idle), minutes);
        case Intent::Overnight: {
            // Keeps the clock within one day, so the hour stays 0 to 23: 90000 becomes 3600, shown
            // as 01:00.
            const uint32_t t = in.local_seconds % 86400;
            return fmt::format("no input for {}, and it is {:02}:{:02}, inside your overnight window ({}).",
                               idle_duration(idle), t / 3600, (t / 60) % 60,
                               overnight_window_text(in.governor).value_or("off"));
        }
        // Already answered at the top; the case is listed so that the switch names each intent.
        case Intent::Manual: break;
    }
    return {};
}

// The larger of a fixed amount and a share of the drive wins. With 50 GB and 10 percent on a drive
// of 1,000,000,000,000 bytes, the fixed part is 53,687,091,200 and the share 100,000,000,000, so
// the share is the floor.
uint64_t disk_floor_bytes(const settings::Governor& g, std::optional<uint64_t> total) {
    // The setting is held to 1 to 4096 before the shift, so the floor is at least 1 GiB and the
    // shift cannot overflow.
    const uint64_t gb = std::clamp<uint64_t>(g.disk_floor_gb, 1, 4096) << 30;
    // Dividing before multiplying keeps the product within 64 bits for any drive size, at the cost
    // of under 100 bytes lost before the multiplication. The share is capped at 25 percent, and an
    // unknown size leaves only the fixed part.
    const uint64_t pct = total ? (*total / 100) * std::min<uint64_t>(g.disk_floor_pct, 25) : 0;
    return std::max(gb, pct);
}

core::Json to_json_value(const platform::GpuAdapter& a) {
    core::Json j = core::Json::object();
    j["name"] = a.name;
    j["vram_bytes"] = core::or_null(a.vram_bytes);
    j["shared_memory_bytes"] = core::or_null(a.shared_memory_bytes);
    return j;
}

// Replaces whatever `j` held, so no earlier keys survive.
void to_json(core::Json& j, const DeviceStatus& d) {
    j = core::Json::object();
    j["requested"] = d.requested;
    j["effective"] = d.effective;
    j["gpu_selectable"] = d.gpu_selectable;
    j["reason"] = d.reason;
    j["nvidia_adapters"] = d.nvidia_adapters;
}

core::Json hardware_report_json(const HardwareInputs& in) {
    const auto& g = in.governor;
    // An unknown processor count is taken as 4, so the ceilings and previews below have a count to
    // work from.
    const uint64_t n = in.logical_cores == 0 ? 4 : in.logical_cores;
    const auto& plan = in.plan;

    core::Json gpus = core::Json::array();
    for (const auto& a : in.gpus) gpus.push_back(to_json_value(a));

    // The current intent's limits.
    const auto limits = limits_of(in.intent, g);
    // These starting values are the manual answer: all processors usable and none reserved. For
    // another intent, 8 processors with a ceiling of 6 report 2 reserved. A single processor is
    // never reserved, as one worker must remain.
    uint64_t ceiling = n, reserved = 0;
    if (in.intent != Intent::Manual) {
        ceiling = n == 1 ? 1 : compute::worker_ceiling_for(n, limits.cpu_reserve_pct);
        reserved = n - ceiling;
    }
    const unsigned ram_pct = compute::clamp_ram_pct(limits.ram_available_pct);
    const unsigned gpu_queue = in.intent == Intent::Manual ? 0 : limits.gpu_queue;

    std::optional<uint64_t> total;
    if (in.disk) total = in.disk->total_bytes;
    const uint64_t floor = disk_floor_bytes(g, total);
    // The condition is "drive known and floor enforced"; if either fails the answer is true, so an
    // unknown drive raises no alarm. Free space exactly at the floor is still enough.
    const bool floor_ok = in.disk && g.disk_floor_enforced ? in.disk->free_bytes >= floor : true;

    core::Json previews = core::Json::array();
    // The three automatic situations are previewed even while the governor is in manual; then none
    // of them is marked active. Each uses its own limits and mode, not those of the current
    // intent.
    for (Intent i : {Intent::WhileUsing, Intent::WhenAway, Intent::Overnight}) {
        const auto l = limits_of(i, g);
        const PerfMode mode = mode_of(i, g, in.perf_mode);
        const unsigned pct = compute::clamp_ram_pct(l.ram_available_pct);
        const uint64_t c = n == 1 ? 1 : compute::worker_ceiling_for(n, l.cpu_reserve_pct);
        // The tighter of the mode's own fraction and the situation's percentage decides. With 16
        // GiB available, a mode fraction of 0.5 and a limit of 25 percent, the budget is 4 GiB.
        const uint64_t budget = compute::saturating_bytes(
            static_cast<double>(in.available_ram_bytes) * std::min(compute::mode_ram_fraction(mode), pct / 100.0));
        // What a job would really run in this situation: the mode's own worker counts held under
        // the situation's ceiling, as the job budget plans them. The page's sentence quotes these,
        // so it can never promise more (or fewer) cores than the mode's label says.
        const auto real = compute::plan_for(mode, compute::DriveKind::Unknown, compute::JobBudget{c, pct / 100.0, mode},
                                            compute::Machine{n, in.available_ram_bytes, 64ull << 20});
        core::Json p = core::Json::object();
        p["intent"] = name(i);
        p["label"] = label(i);
        p["mode"] = compute::report_label(mode);
        p["active"] = i == in.intent;
        p["worker_ceiling"] = c;
        // The values are unsigned, so the comparison keeps a ceiling above the processor count
        // from wrapping round to a huge number.
        p["reserved_cores"] = n > c ? n - c : 0;
        p["ram_available_pct"] = pct;
        p["ram_budget_bytes"] = budget;
        p["workers"] = real.workers_now;
        p["full_copy_workers"] = real.full_copy_workers;
        p["gpu_queue"] = l.gpu_queue;
        p["gpu_queue_label"] = gpu_queue_label(l.gpu_queue);
        previews.push_back(std::move(p));
    }

    core::Json view = core::Json::object();
    view["enabled"] = g.enabled;
    view["intent"] = name(in.intent);
    view["intent_label"] = label(in.intent);
    view["effective_mode"] = compute::report_label(mode_of(in.intent, g, in.perf_mode));
    view["idle_seconds"] = core::or_null(in.idle_seconds);
    view["away_after_seconds"] = 60ull * away_minutes(g.away_after_minutes);
    view["overnight_window"] = core::or_null(overnight_window_text(g));
    view["background_priority_active"] = in.background_active;
    // What the settings ask for in this situation, worked out here; the key before it carries the
    // flag that starting job threads go by. The two are reported apart because they come from
    // different sources.
    view["background_priority_requested"] = in.intent == Intent::WhileUsing && g.background_priority;
    view["logical_cores"] = n;
    view["reserved_cores"] = reserved;
    view["worker_ceiling"] = ceiling;
    view["ram_available_pct"] = ram_pct;
    view["available_ram_bytes"] = in.available_ram_bytes;
    view["total_ram_bytes"] = in.total_ram_bytes;
    // This is the budget of the actual plan, whereas the previews compute theirs from the limits
    // of each situation.
    view["ram_budget_bytes"] = plan.full_copy_ram_budget_bytes;
    view["disk_floor_bytes"] = floor;
    view["disk_free_bytes"] = in.disk ? core::Json(in.disk->free_bytes) : core::Json(nullptr);
    view["disk_total_bytes"] = in.disk ? core::Json(in.disk->total_bytes) : core::Json(nullptr);
    view["disk_floor_ok"] = floor_ok;
    view["disk_floor_enforced"] = g.disk_floor_enforced;
    view["gpu_capped"] = false;
    view["gpu_note"] = kGpuNote;
    view["gpu_queue"] = gpu_queue;
    view["gpu_queue_in_flight"] = 0;
    view["why"] = why_sentence(in);
    view["fullscreen_presence"] = in.fullscreen_presence;
    view["process_working_set_bytes"] = core::or_null(in.process_working_set_bytes);
    view["process_cpu_pct"] = core::or_null(in.process_cpu_pct);
    view["previews"] = std::move(previews);

    // The outer object describes the plan and the hardware; the governor's view is nested under
    // `governor`, which is why keys such as `logical_cores` occur at both levels, here taken from
    // the plan.
    core::Json j = core::Json::object();
    j["mode"] = compute::report_label(plan.mode);
    j["logical_cores"] = plan.logical_cores;
    j["physical_cores"] = in.topology.physical_cores;
    j["performance_cores"] = in.topology.performance_cores;
    j["efficiency_cores"] = in.topology.efficiency_cores;
    j["total_ram_bytes"] = in.total_ram_bytes;
    j["available_ram_bytes"] = in.available_ram_bytes;
    j["gpus"] = std::move(gpus);
    j["workers_now"] = plan.workers_now;
    j["copy_buf_bytes"] = plan.copy_buf_bytes;
    j["ram_ceiling_bytes"] = plan.ram_ceiling_bytes;
    j["library_device"] = compute::label(plan.library_device);
    j["full_copy_workers"] = plan.full_copy_workers;
    j["full_copy_ram_budget_bytes"] = plan.full_copy_ram_budget_bytes;
    j["governor"] = std::move(view);
    return j;
}

HardwareInputs gather_hardware_inputs(const command::State& state, const Engine& e) {
    const auto s = state.settings_copy();
    HardwareInputs in;
    in.perf_mode = s.perf_mode;
    // The limits come from the engine's published record rather than from the settings copy, so
    // the report shows what the governor is working with.
    in.governor = e.current_state();
    in.intent = e.current_intent();
    if (auto published = e.published()) {
        in.idle_seconds = published->idle_seconds;
        in.fullscreen_presence = published->fullscreen_presence;
    }
    in.topology = platform::read_cpu_topology();
    const auto memory = platform::read_memory();
    // An unreadable memory figure becomes 0, not null, and the preview budgets computed from it
    // are then 0 as well.
    in.total_ram_bytes = memory.total_bytes.value_or(0);
    in.available_ram_bytes = memory.available_bytes.value_or(0);
    in.logical_cores = compute::logical_cores();
    std::vector<std::string> paths;
    if (s.library_root) paths.push_back(*s.library_root);
    // Planned for the library's path when one is set, otherwise for no path at all. The budget
    // leaves the pin out, so pinning does not change the figures of this report.
    in.plan = compute::plan_workers(s.perf_mode, paths, report_budget(in.intent, in.governor, in.logical_cores));
    std::tie(in.process_cpu_pct, in.process_working_set_bytes) = e.process_usage();
    in.local_seconds = local_seconds_of_day();
    // Free space is asked for only with a non-empty library root; otherwise `disk` stays empty,
    // the space figures are sent as null and the floor check passes.
    if (s.library_root && !s.library_root->empty()) in.disk = platform::space_of(*s.library_root);
    in.background_active = BACKGROUND_MODE_ACTIVE.load();
    in.gpus = compute::list_gpu_adapters();
    return in;
}

// ---------------------------------------------------------------- live_probe

const std::array<const char*, kImportStages> kImportStageLabels = {
    "looking through the folder", "reading the archive",        "copying + hashing",
    "verifying every byte",       "fingerprinting",             "making thumbnails",
    "checking against your library", "filing into the library", "writing the catalog",
    "copying the archive to this computer first",
};

namespace {

// The busy share between two readings of one processor; none when its times did not advance.
std::optional<double> busy_pct(const platform::CpuTimes& before, const platform::CpuTimes& after) {
    // A counter that went backwards counts as no progress instead of wrapping to a huge
    // difference. This can also happen when two callers store their readings out of order, as the
    // reading is taken before the lock.
    auto delta = [](uint64_t a, uint64_t b) { return b >= a ? b - a : 0; };
    const uint64_t dk = delta(before.kernel, after.kernel), du = delta(before.user, after.user);
    // Idle time is expected inside the kernel figure, so kernel plus user is the whole interval.
    // Kernel +80, user +20 and idle +60 give a total of 100, 40 of it busy, so 40 percent. The sum
    // stops at the maximum instead of overflowing.
    const uint64_t total = dk > UINT64_MAX - du ? UINT64_MAX : dk + du;
    if (total == 0) return std::nullopt;
    const uint64_t di = delta(before.idle, after.idle);
    // Idle can come out above the total when the counters disagree; that reads as 0 percent rather
    // than an unsigned wrap.
    const uint64_t busy = total > di ? total - di : 0;
    return std::min(100.0, static_cast<double>(busy) / static_cast<double>(total) * 100.0);
}

}  // namespace

core::Json LiveProbe::probe() {
    // Read before the lock is taken, so a slow reading does not hold up another caller.
    std::optional<platform::SystemTimes> now = platform::read_system_times(roots_);
    core::Json overall = nullptr;
    core::Json cores = core::Json::array();
    {
        std::lock_guard lock(mutex_);
        std::optional<platform::SystemTimes> before = std::move(previous_);
        // Stored even when the reading failed: the next call then has nothing to compare with and
        // reports no load either, rather than an average over a longer gap.
        previous_ = now;
        if (before && now) {
            if (auto v = busy_pct(before->total, now->total)) overall = core::or_null(v);
            // If the number of processors changed between the readings, entries can no longer be
            // paired by position, so the per-processor list stays empty while the overall figure
            // is still given.
            if (before->per_cpu.size() == now->per_cpu.size()) {
                // A processor whose times did not advance adds no entry, so the list may be
                // shorter than the number of processors.
                for (std::size_t i = 0; i < now->per_cpu.size(); ++i)
                    if (auto v = busy_pct(before->per_cpu[i], now->per_cpu[i])) cores.push_back(core::or_null(v));
            }
        }
    }
    core::Json stages = core::Json::array();
    // Labels and counters are paired by index, so a stage must hold the same place in both arrays.
    // Each count is loaded on its own; together they are not one snapshot.
    for (std::size_t i = 0; i < kImportStages; ++i)
        stages.push_back(core::Json::array({kImportStageLabels[i], IMPORT_STAGE_IN_FLIGHT[i].load()}));
    core::Json cpu = core::Json::object();
    cpu["overall"] = std::move(overall);
    cpu["cores"] = std::move(cores);
    core::Json j = core::Json::object();
    j["cpu"] = std::move(cpu);
    j["stages"] = std::move(stages);
    return j;
}

// One probe for the whole process, built on first use. Callers share its previous reading, so each
// call measures the time since the last call by anyone.
LiveProbe& live_prober() {
    static LiveProbe probe;
    return probe;
}

}  // namespace governor
