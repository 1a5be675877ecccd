/*
 * Decides which performance mode is in force and what background jobs may use, from the user's
 * settings, their activity, the time of day and a full-power pin. The sampler thread, a settings
 * change and a pin change all go through sample_and_apply, which takes readings, chooses an
 * intent, records it and stores the resulting mode and background flag in two atomics. job_budget
 * turns the recorded intent and the pin into limits for compute::plan_workers. The published state
 * and the pin have a mutex each; where both are held, the state's is taken first. Nothing is
 * sampled until update_state has published settings.
 */
#include "governor/governor.h"
#include "settings/settings.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace governor {

std::string_view name(Intent i) {
    switch (i) {
        case Intent::WhileUsing: return "while_using";
        case Intent::WhenAway: return "when_away";
        case Intent::Overnight: return "overnight";
        case Intent::Manual: break;
    }
    return "manual";
}

std::string_view label(Intent i) {
    switch (i) {
        case Intent::WhileUsing: return "While you're using the computer";
        case Intent::WhenAway: return "While you're away";
        case Intent::Overnight: return "Overnight";
        case Intent::Manual: break;
    }
    return "Manual — you choose the mode";
}

// Keeps the away threshold at one minute or more, so a stored 0 cannot make a user count as away
// at zero idle seconds.
uint32_t away_minutes(uint32_t stored) { return std::clamp<uint32_t>(stored, 1, 240); }

bool in_overnight_window(uint32_t start, uint32_t end, uint32_t m) {
    const uint32_t s = start % 1440, e = end % 1440;
    m %= 1440;
    // Equal ends mean an empty window, not a whole day; 0 and 1440 are equal after the reduction
    // too.
    if (s == e) return false;
    if (s < e) return s <= m && m < e;
    // The window crosses midnight: from 1320 (22:00) to 420 (07:00), minutes 1380 and 419 are
    // inside and 420 is outside, since the end is exclusive.
    return m >= s || m < e;
}

// The order of the tests sets the priority: a disabled governor beats everything, and presence
// beats any idle time. With away_after_minutes at 10, 599 idle seconds still mean WhileUsing; at
// 600 the overnight window decides between Overnight and WhenAway.
Intent choose_intent(const settings::Governor& g, std::optional<uint64_t> idle, bool presence, uint32_t minute) {
    if (!g.enabled) return Intent::Manual;
    if (presence) return Intent::WhileUsing;
    const uint64_t threshold = 60ull * away_minutes(g.away_after_minutes);
    // An unknown idle time counts as zero, so the user is taken to be at the computer.
    if (idle.value_or(0) < threshold) return Intent::WhileUsing;
    if (g.overnight_enabled && in_overnight_window(g.overnight_start_minute, g.overnight_end_minute, minute))
        return Intent::Overnight;
    return Intent::WhenAway;
}

PerfMode mode_of(Intent i, const settings::Governor& g, PerfMode perf_mode) {
    switch (i) {
        case Intent::WhileUsing: return g.while_using_mode;
        case Intent::WhenAway: return g.when_away_mode;
        case Intent::Overnight: return g.overnight_mode;
        case Intent::Manual: break;
    }
    return perf_mode;
}

// An intent's own limits replace the general ones as a whole and are not merged field by field.
// The percentages are passed on as stored; job_budget bounds them where it uses them.
settings::IntentLimits limits_of(Intent i, const settings::Governor& g) {
    const std::optional<settings::IntentLimits>* own = nullptr;
    std::uint8_t default_queue = 0;
    switch (i) {
        case Intent::WhileUsing: own = &g.while_using_limits; break;
        case Intent::WhenAway: own = &g.when_away_limits; default_queue = 1; break;
        case Intent::Overnight: own = &g.overnight_limits; default_queue = 2; break;
        case Intent::Manual: break;
    }
    if (own && *own) {
        auto l = **own;
        l.gpu_queue = std::min<std::uint8_t>(l.gpu_queue, 4);
        return l;
    }
    return settings::IntentLimits{g.ram_available_pct, g.cpu_reserve_pct, default_queue};
}

std::optional<std::string> overnight_window_text(const settings::Governor& g) {
    if (!g.overnight_enabled) return std::nullopt;
    const uint32_t s = g.overnight_start_minute % 1440, e = g.overnight_end_minute % 1440;
    return fmt::format("{:02}:{:02}\u2013{:02}:{:02}", s / 60, s % 60, e / 60, e % 60);
}

uint32_t local_seconds_of_day() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // If the local time cannot be worked out, the second of the UTC day stands in.
    if (!localtime_r(&now, &local)) return static_cast<uint32_t>(now % 86400);
    // A leap second is held at 59. Otherwise 23:59:60 would give 86400, one past the last second
    // of the day, and a minute of 1440.
    return static_cast<uint32_t>(local.tm_hour * 3600 + local.tm_min * 60 + std::min(local.tm_sec, 59));
}

Probes Probes::system() {
    // One reader of the desktop session for the process; its bus connections are kept.
    static platform::SessionActivity session;
    Probes p;
    p.activity = [] { return session.read(); };
    p.local_minute = [] { return local_seconds_of_day() / 60; };
    // A steady clock, so that setting the system time cannot distort the elapsed time behind the
    // CPU percentage.
    p.monotonic_seconds = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    p.process_cpu_seconds = [] { return platform::read_process_cpu_seconds(); };
    p.working_set_bytes = [] { return platform::read_process_resident_bytes(); };
    p.logical_processors = [] { return platform::logical_processors(); };
    return p;
}

// The two atomics are borrowed and written without a null check, so both must be valid and outlive
// the engine.
Engine::Engine(Probes probes, std::atomic<std::uint8_t>* mode, std::atomic<bool>* background)
    : probes_(std::move(probes)), mode_(mode), background_(background) {}

// The sampler thread uses the other members, so it has to be joined before they are destroyed.
Engine::~Engine() { stop_sampler(); }

void Engine::update_state(PerfMode perf_mode, const settings::Governor& g) {
    {
        std::lock_guard lock(state_mutex_);
        // An existing state is kept, so the CPU baseline from the last sample survives a settings
        // change.
        if (!state_) state_.emplace();  // usage figures start absent
        state_->idle_seconds.reset();
        state_->governor = g;
        state_->fullscreen_presence = false;
        state_->perf_mode = perf_mode;
        state_->intent = Intent::Manual;
    }
    // Called after the lock is released because it takes the same non-recursive mutex. Until it
    // finishes, readers see the Manual intent set above.
    sample_and_apply();
}

// Works in three steps: copy the settings under the lock, take the readings without it, then lock
// again to record the results. The mode is chosen from the copied settings, so a change that lands
// in between takes effect with the sample that update_state runs itself.
void Engine::sample_and_apply() {
    settings::Governor g;
    PerfMode perf_mode;
    {
        std::lock_guard lock(state_mutex_);
        if (!state_) return;
        g = state_->governor;
        perf_mode = state_->perf_mode;
    }
    // The readings run without any lock held.
    const platform::UserActivity activity = probes_.activity ? probes_.activity() : platform::UserActivity{};
    const uint32_t minute = probes_.local_minute ? probes_.local_minute() % 1440 : 0;
    const Intent intent = choose_intent(g, activity.idle_seconds, activity.presence, minute);
    uint64_t processors = probes_.logical_processors ? probes_.logical_processors() : 0;
    if (processors == 0) processors = 4;
    const double now = probes_.monotonic_seconds ? probes_.monotonic_seconds() : 0;
    std::optional<double> cpu_seconds;
    if (probes_.process_cpu_seconds) cpu_seconds = probes_.process_cpu_seconds();
    std::optional<uint64_t> working_set;
    if (probes_.working_set_bytes) working_set = probes_.working_set_bytes();

    {
        std::lock_guard lock(state_mutex_);
        if (state_) {
            GovernorState& s = *state_;
            s.intent = intent;
            s.idle_seconds = activity.idle_seconds;
            s.fullscreen_presence = activity.presence;
            s.cpu_pct.reset();
            // A percentage needs an earlier reading to compare with, so the first sample leaves it
            // absent.
            if (cpu_seconds && s.last_sample_at) {
                const double elapsed = now - *s.last_sample_at;
                if (elapsed > 0) {
                    const double used = std::max(*cpu_seconds - s.last_cpu_seconds, 0.0);
                    // The share is of all processors together: 4 CPU seconds used in 2 elapsed
                    // seconds on 8 processors give 25 per cent.
                    s.cpu_pct = std::min(100.0, used / elapsed / static_cast<double>(processors) * 100.0);
                }
            }
            if (cpu_seconds) {
                s.last_cpu_seconds = *cpu_seconds;
                s.last_sample_at = now;
            } else {
                // A failed reading drops the baseline, so the next good one starts afresh instead
                // of being measured across the gap.
                s.last_sample_at.reset();
            }
            s.working_set_bytes = working_set;
        }
    }

    bool pinned;
    {
        std::lock_guard lock(pin_mutex_);
        pinned = pin_.pinned;
    }
    // The pin overrides only the two atomics; the intent and usage figures recorded above stay
    // those of the real sample.
    if (pinned) {
        mode_->store(mode_byte(PerfMode::Maximum));
        background_->store(false);
        return;
    }
    mode_->store(mode_byte(mode_of(intent, g, perf_mode)));
    // No process-wide switch exists: the flag tells job threads that start from now on.
    background_->store(intent == Intent::WhileUsing && g.background_priority);
}

settings::Governor Engine::current_state() const {
    std::lock_guard lock(state_mutex_);
    return state_ ? state_->governor : settings::Governor{};
}

Intent Engine::current_intent() const {
    std::lock_guard lock(state_mutex_);
    return state_ ? state_->intent : Intent::Manual;
}

std::pair<std::optional<double>, std::optional<uint64_t>> Engine::process_usage() const {
    std::lock_guard lock(state_mutex_);
    if (!state_) return {};
    return {state_->cpu_pct, state_->working_set_bytes};
}

std::optional<GovernorState> Engine::published() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

FullPowerPin Engine::pin() const {
    std::lock_guard lock(pin_mutex_);
    return pin_;
}

bool Engine::set_full_power(bool on, bool job_running) {
    bool attached;
    {
        std::lock_guard lock(pin_mutex_);
        pin_.pinned = on;
        // With no job running the pin stays pending, and on_gate_enter attaches it to the next
        // job. Turning it off clears both flags.
        pin_.attached = on && job_running;
        attached = pin_.attached;
    }
    // The pin's lock must be free by now, as this call takes it again.
    sample_and_apply();
    return attached;
}

void Engine::on_gate_enter() {
    std::lock_guard lock(pin_mutex_);
    if (pin_.pinned) pin_.attached = true;
}

// Detaches the pin but leaves it set. The paused job can then leave the gate without using it up,
// and the next job to enter takes it on.
void Engine::on_job_paused() {
    std::lock_guard lock(pin_mutex_);
    pin_.attached = false;
}

void Engine::on_gate_leave() {
    bool used_up = false;
    {
        std::lock_guard lock(pin_mutex_);
        // A pin that is still pending, or was detached by a pause, survives this.
        if (pin_.attached) {
            pin_ = FullPowerPin{};
            used_up = true;
        }
    }
    // The mode in force goes back to the governor's choice at once, not at the next tick.
    if (used_up) sample_and_apply();
}

std::optional<compute::JobBudget> Engine::job_budget() const {
    uint64_t n = probes_.logical_processors ? probes_.logical_processors() : 0;
    if (n == 0) n = 4;
    settings::Governor g;
    Intent intent;
    bool pinned;
    {
        std::lock_guard lock(state_mutex_);
        // The pin's lock is taken here while the state's is held. Code that takes them in the
        // opposite order could deadlock with this.
        if (!state_) {
            // Nothing published yet: only a pin gives a budget, with the default overnight limits.
            std::lock_guard pin_lock(pin_mutex_);
            if (!pin_.pinned) return std::nullopt;
            return compute::JobBudget{compute::worker_ceiling_for(n, 10), 0.75, PerfMode::Maximum};
        }
        g = state_->governor;
        intent = state_->intent;
    }
    {
        std::lock_guard lock(pin_mutex_);
        pinned = pin_.pinned;
    }
    settings::IntentLimits limits;
    PerfMode mode;
    if (pinned) {
        limits = g.overnight_limits ? *g.overnight_limits : settings::IntentLimits{g.ram_available_pct, g.cpu_reserve_pct, 2};
        mode = PerfMode::Maximum;
    } else if (intent == Intent::Manual) {
        // No budget means an ungoverned plan, which follows the mode passed in by the caller.
        return std::nullopt;
    } else {
        limits = limits_of(intent, g);
        // The last argument is returned only for Manual, which the branch above has already
        // handled.
        mode = mode_of(intent, g, PerfMode::Balanced);
    }
    // The stored percentages are bounded here: a memory share of 95 becomes 0.90, and a reserve of
    // 10 per cent on 8 processors leaves 7 workers.
    return compute::JobBudget{compute::worker_ceiling_for(n, limits.cpu_reserve_pct),
                              compute::clamp_ram_pct(limits.ram_available_pct) / 100.0, mode};
}

bool Engine::wants_thread_background() const {
    {
        std::lock_guard lock(state_mutex_);
        if (!state_ || state_->intent != Intent::WhileUsing || !state_->governor.background_priority) return false;
    }
    // A pinned run gets the whole computer, so its threads stay at normal priority.
    std::lock_guard lock(pin_mutex_);
    return !pin_.pinned;
}

// Does nothing while a sampler is running, so a new period needs a stop first. Starting and
// stopping touch sampler_ without a lock and must not overlap.
void Engine::start_sampler(std::chrono::milliseconds period) {
    if (sampler_.joinable()) return;
    sampler_ = std::jthread([this, period](std::stop_token stop) {
        while (!stop.stop_requested()) {
            sample_and_apply();
            std::unique_lock lock(sampler_mutex_);
            // The predicate is never true, so the wait ends only when the period is over or a stop
            // is requested, and a stop need not sit out a long period. The first sample runs
            // before any wait.
            sampler_wake_.wait_for(lock, stop, period, [] { return false; });
        }
    });
}

// Waits for a sample in progress to finish, so it must not be called from the sampler thread
// itself. The sampler can be started again afterwards.
void Engine::stop_sampler() {
    if (!sampler_.joinable()) return;
    sampler_.request_stop();
    sampler_.join();
    sampler_ = std::jthread();
}

Engine& engine() {
    static Engine e(Probes::system());
    return e;
}

compute::ComputePlan budget_for_job(PerfMode fallback, std::span<const std::string> paths) {
    return compute::plan_workers(fallback, paths, engine().job_budget());
}

uint64_t job_workers_now(PerfMode fallback, const std::string& root) {
    const std::string paths[] = {root};
    return std::max<uint64_t>(1, budget_for_job(fallback, paths).workers_now);
}

JobThreadPriority::JobThreadPriority(const Engine& e, std::optional<PerfMode> plan_mode) {
    // A job planned at maximum keeps normal priority whatever the engine says; without a plan mode
    // the engine alone decides. The choice is made once, here.
    if (plan_mode == PerfMode::Maximum) return;
    if (e.wants_thread_background()) mode_.emplace();
}

}  // namespace governor
