/*
 * Watches a running job from beside it and reacts to silence in two steps: a notice that it may
 * still be working, then giving up. watch_job only measures the silence and calls the two
 * reactions it is handed; report_job_quiet and give_up_on_job do the telling and the marking. The
 * loop ends when `running` is lowered or the program is closing down.
 */
#include "jobs/watchdog.h"

#include <fmt/format.h>

#include "core/threads.h"
#include "jobs/store.h"


namespace jobs {

void watch_job(const core::SharedFlag& running, const Heartbeat& heartbeat, Instant start, const WatchdogLimits& limits,
               Clock& clock, const Reaction& on_quiet, const Reaction& on_give_up) {
    bool noticed = false;
    bool given_up = false;
    while (running->load()) {
        clock.sleep_for(limits.wake);
        // On the way out the job is being paused: there is nothing left to watch for.
        if (!running->load() || core::closing_down()) return;
        // The heartbeat is read as milliseconds since `start`, so both figures share one origin. A
        // beat newer than the `elapsed` just taken counts as zero silence; a negative value would
        // become a huge number in the unsigned seconds.
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
        const auto beat = std::chrono::milliseconds(heartbeat->load());
        const auto silence = elapsed > beat ? elapsed - beat : std::chrono::milliseconds(0);
        const auto seconds = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(silence).count());
        if (silence < limits.give_up) {
            // A beat that brings the silence back under the limit re-arms the notice, so each
            // quiet spell is told once, not at every wake.
            if (silence < limits.notice) noticed = false;
            else if (!noticed) {
                on_quiet(seconds);
                noticed = true;
            }
        } else if (!given_up) {
            on_give_up(seconds);
            given_up = true;
        }
    }
}

void report_job_quiet(const WatchedJob& job, uint64_t silent_seconds) {
    emit_job_progress(JobProgress{job.job_id,
                                  job.kind,
                                  "running",
                                  0,
                                  0,
                                  core::Json{{"note", kStillWorking},
                                            {"phase", "stalled?"},
                                            {"silent_for_s", silent_seconds},
                                            {"stalled", true}},
                                  std::nullopt,
                                  std::nullopt});
}

std::string give_up_message(uint64_t silent_seconds) {
    return fmt::format(
        "Orrerium stopped hearing from this job {} hours ago and has stopped waiting. Nothing was lost \u2014 press "
        "Resume to pick up where it left off. If the banner does not clear, restart Orrerium.",
        silent_seconds / 3600);
}

void give_up_on_job(const WatchedJob& job, uint64_t silent_seconds) {
    // The stop is requested first; the row and the event then carry the same message.
    job.stop_requested->store(true);
    const auto message = give_up_message(silent_seconds);
    mark_running_job_failed(job.library_root, job.job_id, message);
    emit_job_progress(JobProgress{job.job_id, job.kind, "failed", 0, 0,
                                  core::Json{{"error", message}, {"stalled", true}}, std::nullopt, std::nullopt});
}

}  // namespace jobs
