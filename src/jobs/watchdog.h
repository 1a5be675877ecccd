// The watchdog beside every job: tells the page a silent job is still working, and after
// hours of silence gives up on it so the gate is not held forever.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "command/call_context.h"
#include "jobs/clock.h"
#include "jobs/progress.h"
#include "settings/settings.h"

namespace jobs {

struct WatchdogLimits {
    std::chrono::milliseconds wake{5000};
    std::chrono::seconds notice{90};
    std::chrono::seconds give_up{21600};
};

using Reaction = std::function<void(uint64_t silent_seconds)>;

// Runs until `running` is lowered, waking every `limits.wake`.
void watch_job(const core::SharedFlag& running, const Heartbeat& heartbeat, Instant start, const WatchdogLimits& limits,
               Clock& clock, const Reaction& on_quiet, const Reaction& on_give_up);

struct WatchedJob {
    int64_t job_id = 0;
    std::string kind;
    std::filesystem::path library_root;
    core::SharedFlag stop_requested;
};

inline constexpr const char* kStillWorking =
    "Still working \u2014 Orrerium has not heard from this step recently. A very large file can legitimately take "
    "this long.";

void report_job_quiet(const WatchedJob& job, uint64_t silent_seconds);
void give_up_on_job(const WatchedJob& job, uint64_t silent_seconds);
std::string give_up_message(uint64_t silent_seconds);

}  // namespace jobs
