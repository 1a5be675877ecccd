// Untracked jobs: long file-moving work that keeps a journal of its own instead of a `jobs`
// row. It still runs behind the work gate, reports `job_progress` under a negative id, is
// watched for silence and ends with one final event.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "jobs/progress.h"
#include "settings/settings.h"

namespace jobs {

// How a job thread steps aside while the user is at the computer. The governor installs it
// when the program starts; the holder it returns keeps the thread lowered until dropped.
// Without one, job threads run as they are.
using ThreadLowering = std::function<std::shared_ptr<void>()>;
void install_thread_lowering(ThreadLowering lowering);

// How the feature's own outcome reads for the page: "done", "paused", "cancelled" or
// "failed", and the detail of the final event.
struct UntrackedOutcome {
    std::string state;
    core::Json detail;
};

// The feature's work, with its own arguments captured: called on the job thread with the
// open catalog, the stop and pause flags and the reporter.
using UntrackedBody = std::function<UntrackedOutcome(catalog::Connection& conn, const core::SharedFlag& stop_requested,
                                                     const core::SharedFlag& pause_requested,
                                                     ProgressReporter& progress)>;

struct UntrackedStart {
    std::string kind;        // "source_move", "video_moveout", "sidecar_scan", …
    std::string what;        // the gate holder's sentence
    std::string page;        // the page the gate holder points at
    std::string stall_note;  // what the watchdog's stall notice says for this work
    bool yield = false;      // lower the thread while the user is at the computer
    settings::Settings settings;
    std::filesystem::path library_root;
    UntrackedBody body;
};

// Takes the gate (waiting while earlier work winds down), then starts the job thread and
// answers its id. Each kind of run counts its own: -1 for the first of the process, -2 for the
// next, and so on; a source move and its undo count together, as do the DNG scan and
// unpacking run and the two halves of a staged restructure, and the sidecar scan and embed
// count together from -910000. A refusal at the gate takes no id.
Result<int64_t> start_untracked_job(const command::State& state, UntrackedStart start);

}  // namespace jobs
