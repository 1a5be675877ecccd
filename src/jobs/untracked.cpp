#include "jobs/untracked.h"

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "catalog/catalog.h"
#include "jobs/gate.h"
#include "jobs/labels.h"
#include "jobs/runner.h"
#include "jobs/watchdog.h"

namespace jobs {

namespace {

std::mutex lowering_mutex;
ThreadLowering thread_lowering;

std::shared_ptr<void> lower_this_thread() {
    ThreadLowering lowering;
    {
        std::lock_guard lock(lowering_mutex);
        lowering = thread_lowering;
    }
    return lowering ? lowering() : nullptr;
}


// Each kind of run counts its own ids; the kinds that are two halves of one feature (a move
// and its undo, a scan and the run it prepares) count together. Each start takes the next
// value of its count and negates it, so ids never meet `jobs` rows.
struct IdCount {
    std::string_view family;
    int64_t first;
};
IdCount id_count_of(std::string_view kind) {
    if (kind == "source_move" || kind == "source_move_undo") return {"source_move", 1};
    if (kind == "sidecar_scan" || kind == "sidecar_embed") return {"sidecar", 910000};
    if (kind == "undng_scan" || kind == "undng_recover") return {"undng", 1};
    if (kind == "restructure_stage" || kind == "restructure_undo") return {"restructure", 1};
    return {kind, 1};
}

int64_t next_untracked_id(std::string_view kind) {
    static std::mutex mutex;
    static std::map<std::string, int64_t, std::less<>> next;
    const IdCount count = id_count_of(kind);
    std::lock_guard lock(mutex);
    auto it = next.find(count.family);
    if (it == next.end()) it = next.emplace(std::string(count.family), count.first).first;
    return -(it->second++);
}

struct UntrackedThread {
    UntrackedStart start;
    WorkGateGuard guard;
    int64_t id;
    JobEnvironment environment;
};

std::string run_crash_text(const char* what) {
    if (what == nullptr || *what == '\0') return "the run crashed: unexpected crash";
    return std::string("the run crashed: ") + what;
}

void start_untracked_watchdog(const UntrackedThread& job, const core::SharedFlag& running, const Heartbeat& heartbeat,
                              Instant started) {
    Clock* clock = job.environment.clock;
    const WatchdogLimits limits = job.environment.watchdog;
    const int64_t id = job.id;
    const std::string kind = job.start.kind;
    const std::string note = job.start.stall_note;
    const core::SharedFlag stop = job.guard.flags().stop_requested;
    std::string error;
    const bool ok = start_job_thread(
        [=] {
            watch_job(
                running, heartbeat, started, limits, *clock,
                [&](uint64_t silent) {
                    emit_job_progress(JobProgress{id, kind, "running", 0, 0,
                                                  core::Json{{"note", note},
                                                            {"phase", "stalled?"},
                                                            {"silent_for_s", silent},
                                                            {"stalled", true}},
                                                  std::nullopt, std::nullopt});
                },
                // The feature's journal decides what a stopped run left; there is no row to fail.
                [&](uint64_t) { stop->store(true); });
        },
        error);
    if (!ok)
        std::fprintf(stderr, "Orrerium could not start the watchdog of job %lld: %s\n", static_cast<long long>(id),
                     error.c_str());
}

void run_untracked_job(UntrackedThread& job) {
    {
        std::shared_ptr<void> lowered;
        if (job.start.yield) lowered = lower_this_thread();

        Clock& clock = *job.environment.clock;
        const Instant started = clock.now();
        auto heartbeat = std::make_shared<std::atomic<uint64_t>>(0);
        auto running = core::make_flag(true);
        ProgressReporter progress(job.start.kind, job.id, heartbeat, started, clock);
        start_untracked_watchdog(job, running, heartbeat, started);

        UntrackedOutcome outcome;
        std::optional<std::string> runner_failure;
        try {
            auto conn = catalog::open_catalog(job.start.library_root);
            if (!conn) {
                runner_failure = conn.error();
            } else {
                const auto& flags = job.guard.flags();
                outcome = job.start.body(*conn, flags.stop_requested, flags.pause_requested, progress);
            }
        } catch (const std::exception& e) {
            runner_failure = run_crash_text(e.what());
        } catch (...) {
            runner_failure = run_crash_text(nullptr);
        }
        running->store(false);
        if (runner_failure) outcome = UntrackedOutcome{"failed", core::Json{{"error", *runner_failure}, {"phase", "failed"}}};
        if (outcome.state == "paused") detach_run_pin();

        emit_job_progress(JobProgress{job.id, job.start.kind, outcome.state, 0, 0, sorted_keys(outcome.detail),
                                      std::nullopt, std::nullopt});
    }  // the thread's priority comes back before the gate is given back
    // What the run left for the end of its act is tried again while it still holds the gate, as
    // the runner does for its jobs.
    run_job_end_hook();
    job.guard.release();
}

}  // namespace

void install_thread_lowering(ThreadLowering lowering) {
    std::lock_guard lock(lowering_mutex);
    thread_lowering = std::move(lowering);
}

Result<int64_t> start_untracked_job(const command::State& state, UntrackedStart start) {
    auto guard = wait_for_work_gate(state, new_gate_holder(start.kind, start.what, start.page));
    if (!guard) return fail(guard.error());
    state.stop_requested->store(false);
    state.pause_requested->store(false);
    emit_gate_status(state);

    const int64_t id = next_untracked_id(start.kind);
    auto job = std::make_shared<UntrackedThread>(
        UntrackedThread{std::move(start), std::move(*guard), id, job_environment()});
    std::string error;
    if (start_job_thread([job] { run_untracked_job(*job); }, error)) return id;

    // No thread: the work cannot run; it ends failed at once and the gate is given back.
    const std::string text = "Orrerium could not start this job: " + error;
    emit_job_progress(JobProgress{id, job->start.kind, "failed", 0, 0, core::Json{{"error", text}, {"phase", "failed"}},
                                  std::nullopt, std::nullopt});
    job->guard.release();
    return fail(text);
}

}  // namespace jobs
