// The resource governor: every two seconds it looks at what the user is doing (keyboard and
// mouse idle time, a program keeping the desktop awake, the time of day), picks the situation
// (`Intent`), and publishes the performance mode and limits that background work obeys.
//
// Background mode on Linux is per thread: job threads lower themselves when they start
// (`JobThreadPriority`) while the user is at the computer; the server and command threads
// are never lowered.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "governor/compute.h"
#include "platform/idle.h"
#include "platform/sysinfo.h"
#include "settings/published.h"
#include "settings/settings.h"

namespace governor {

using settings::PerfMode;

enum class Intent : std::uint8_t { Manual, WhileUsing, WhenAway, Overnight };
// "manual", "while_using", "when_away", "overnight".
std::string_view name(Intent i);
// "Manual — you choose the mode", "While you're using the computer", "While you're away", "Overnight".
std::string_view label(Intent i);

// The effective performance mode is published with the settings' other process-wide
// values (settings/published.h); the governor writes it at every sample.
using settings::MODE_IN_FORCE;
using settings::mode_byte;
using settings::mode_from_byte;
using settings::mode_in_force;
using settings::store_mode_in_force;

// True while job threads that start lower their own priority (the user is at the computer
// and asked for it).
inline std::atomic<bool> BACKGROUND_MODE_ACTIVE{false};

// The published record.
struct GovernorState {
    std::optional<uint64_t> idle_seconds;
    std::optional<double> cpu_pct;
    std::optional<uint64_t> working_set_bytes;
    double last_cpu_seconds = 0;
    std::optional<double> last_sample_at;  // monotonic seconds
    settings::Governor governor;
    bool fullscreen_presence = false;
    PerfMode perf_mode = PerfMode::Balanced;
    Intent intent = Intent::Manual;
};

struct FullPowerPin {
    bool pinned = false;
    bool attached = false;
};

// `away_after_minutes` as the governor reads it: 0 as 1, above 240 as 240.
uint32_t away_minutes(uint32_t stored);
// S ≤ M < E, or across midnight M ≥ S or M < E; minutes taken modulo 1440; S = E is no window.
bool in_overnight_window(uint32_t start_minute, uint32_t end_minute, uint32_t minute_of_day);
// The situation for these readings. An unknown idle time counts as 0 (the user is here);
// a program keeping the desktop awake keeps `while_using` whatever the idle time.
Intent choose_intent(const settings::Governor& g, std::optional<uint64_t> idle_seconds, bool presence,
                     uint32_t minute_of_day);
// The mode the settings give an intent (`perf_mode` for manual).
PerfMode mode_of(Intent i, const settings::Governor& g, PerfMode perf_mode);
// The limits an intent uses: its own when set, else the governor-wide percentages (with
// the default gpu queue of the intent); `manual` uses the governor-wide ones.
settings::IntentLimits limits_of(Intent i, const settings::Governor& g);
// "01:00–07:00", or null when the overnight window is off.
std::optional<std::string> overnight_window_text(const settings::Governor& g);

// The local time of day, seconds since local midnight (daylight saving included).
uint32_t local_seconds_of_day();

// What one sample reads from the computer. Tests give their own.
struct Probes {
    std::function<platform::UserActivity()> activity;
    std::function<uint32_t()> local_minute;     // 0 … 1439
    std::function<double()> monotonic_seconds;
    std::function<std::optional<double>()> process_cpu_seconds;
    std::function<std::optional<uint64_t>()> working_set_bytes;
    std::function<uint64_t()> logical_processors;  // 0 when unknown
    static Probes system();
};

class Engine {
  public:
    explicit Engine(Probes probes, std::atomic<std::uint8_t>* mode = &MODE_IN_FORCE,
                    std::atomic<bool>* background = &BACKGROUND_MODE_ACTIVE);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // New settings: replaces them in the published record (creating it) and samples.
    void update_state(PerfMode perf_mode, const settings::Governor& g);
    // One sample and its effects; nothing before the first `update_state`.
    void sample_and_apply();

    settings::Governor current_state() const;  // record defaults before anything is published
    Intent current_intent() const;             // manual before anything is published
    std::pair<std::optional<double>, std::optional<uint64_t>> process_usage() const;
    std::optional<GovernorState> published() const;

    FullPowerPin pin() const;
    // `set_full_power`: pins or unpins, attached at once when a job runs; then samples.
    // Returns whether the pin was attached.
    bool set_full_power(bool on, bool job_running);
    // The pin's life with the work gate: a job taking the gate takes a pending pin, a job
    // ending paused leaves it pending, a job giving the gate back uses it up.
    void on_gate_enter();
    void on_job_paused();
    void on_gate_leave();

    // The governor's contribution to a job's plan (the pin included), none when not governed.
    std::optional<compute::JobBudget> job_budget() const;
    // Whether a job thread starting now should lower itself.
    bool wants_thread_background() const;

    // The sampler thread: a sample at once, then one every `period` after the end of the
    // previous one, until stopped. Starting twice does nothing.
    void start_sampler(std::chrono::milliseconds period = std::chrono::seconds(2));
    void stop_sampler();

  private:
    Probes probes_;
    std::atomic<std::uint8_t>* mode_;
    std::atomic<bool>* background_;
    mutable std::mutex state_mutex_;
    std::optional<GovernorState> state_;
    mutable std::mutex pin_mutex_;
    FullPowerPin pin_;
    std::mutex sampler_mutex_;
    std::condition_variable_any sampler_wake_;
    std::jthread sampler_;
};

// The process-wide governor on the real system.
Engine& engine();

// Free-function forms on the process-wide governor.
inline void update_state(PerfMode m, const settings::Governor& g) { engine().update_state(m, g); }
inline void sample_and_apply() { engine().sample_and_apply(); }
inline settings::Governor current_state() { return engine().current_state(); }
inline Intent current_intent() { return engine().current_intent(); }
inline std::pair<std::optional<double>, std::optional<uint64_t>> process_usage() { return engine().process_usage(); }

// The plan for a pooled job on `paths` (one or two; the library root for most jobs).
compute::ComputePlan budget_for_job(PerfMode fallback, std::span<const std::string> paths);
// The workers such a job on the library at `root` may run now; at least one.
uint64_t job_workers_now(PerfMode fallback, const std::string& root);

// Held for the life of a background job thread, from its start: lowers the thread
// (nice 10, idle I/O class) when the governor says the user is at the computer and asked
// for background priority. The choice is made once, when the thread starts. A pool whose
// plan runs at maximum (`plan_mode`) is never lowered.
class JobThreadPriority {
  public:
    explicit JobThreadPriority(const Engine& e = engine(), std::optional<PerfMode> plan_mode = std::nullopt);
    bool lowered() const { return mode_.has_value() && mode_->lowered(); }

  private:
    std::optional<platform::ThreadBackgroundMode> mode_;
};

}  // namespace governor
