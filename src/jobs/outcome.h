// How a job body ends, which the runner turns into the job's final state.
#pragma once

#include <string>
#include <variant>

#include "core/json.h"

namespace jobs {

struct JobOutcome {
    enum class Kind { Done, Paused, Cancelled, Failed, FailedWithProgress };
    Kind kind = Kind::Done;
    core::Json progress;  // the body's last progress record (not for plain Failed)
    std::string error;   // for the two failed kinds

    static JobOutcome done(core::Json p) { return {Kind::Done, std::move(p), {}}; }
    static JobOutcome paused(core::Json p) { return {Kind::Paused, std::move(p), {}}; }
    static JobOutcome cancelled(core::Json p) { return {Kind::Cancelled, std::move(p), {}}; }
    static JobOutcome failed(std::string e) { return {Kind::Failed, core::Json(), std::move(e)}; }
    static JobOutcome failed_with_progress(std::string e, core::Json p) {
        return {Kind::FailedWithProgress, std::move(p), std::move(e)};
    }
};

// What the runner writes for an outcome: the row's state, progress record and error.
struct FinalState {
    std::string state;
    core::Json progress;
    std::optional<std::string> error;
};
FinalState final_state(JobOutcome outcome);

// Done, unless nothing succeeded and something failed: then a failure that says nothing was
// lost and keeps the per-item record for the page.
JobOutcome done_outcome(const std::string& noun, uint64_t successes, uint64_t failures, core::Json progress);

// The failure text of a body that threw.
std::string crash_text(const char* what);

}  // namespace jobs
