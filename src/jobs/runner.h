// Starting, running and resuming persisted jobs. A start takes the work gate, writes the
// `jobs` row and hands the gate to a thread of the job's own; that thread runs the body,
// records how it ended, tells the page and gives the gate back, on every path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "jobs/clock.h"
#include "jobs/executor.h"
#include "jobs/gate.h"
#include "jobs/watchdog.h"

namespace jobs {

// What job threads are run with. The program uses its own bodies, the real clock and the
// fixed watchdog limits; tests install bodies of their own and a quicker watchdog.
struct JobEnvironment {
    std::shared_ptr<const KindTable> kinds;
    Clock* clock = nullptr;
    WatchdogLimits watchdog;
};
void install_job_environment(JobEnvironment environment);
JobEnvironment job_environment();

inline constexpr const char* kNoLibraryConfigured = "no library configured";

// Runs `body` on a background thread with a 2 MiB stack, as every job thread and watchdog
// is run; the program waits for it before it ends. False, with the system's reason in
// `error`, when no thread could be made.
bool start_job_thread(std::function<void()> body, std::string& error);

// Runs on each job's thread once the job has ended (app/ installs the library's settling of what
// an act left for its end, such as a removal the system refused). Replaces the one before.
void on_every_job_end(std::function<void()> hook);
// Runs that hook on the calling thread: every kind of job calls it once it has ended, while it
// still holds the work gate, the runs outside the runner too.
void run_job_end_hook();
// Starts a persisted job and returns its id once its thread runs.
Result<int64_t> start_job(const command::State& state, const std::string& kind, core::Json params);

// Starts a paused or failed job again from its row and checkpoint; may wait up to 90 s for
// work that is still winding down after a Pause.
Result<int64_t> resume_job(const command::State& state, int64_t job_id);

// Hands the gate to a new job thread for the row `job_id`.
void spawn_job_thread(const command::State& state, WorkGateGuard guard, int64_t job_id, std::string kind,
                      core::Json params);

// Starts the thumbnail rebuild with its two switches (absent = false).
Result<int64_t> start_thumb_regen(const command::State& state, std::optional<bool> only_ghosts,
                                  std::optional<bool> only_missing);

}  // namespace jobs
