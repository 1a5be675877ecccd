/*
 * Maps the way a job body ended to the state text, progress record and error that are stored for
 * it. A body that counts its items gets its outcome from the counts, and one that threw gets its
 * error text here.
 */
#include "jobs/outcome.h"

#include <cstring>

#include <fmt/format.h>

namespace jobs {

FinalState final_state(JobOutcome o) {
    using K = JobOutcome::Kind;
    switch (o.kind) {
        case K::Done: return {"done", std::move(o.progress), std::nullopt};
        case K::Paused: return {"paused", std::move(o.progress), std::nullopt};
        case K::Cancelled: return {"cancelled", std::move(o.progress), std::nullopt};
        case K::Failed: return {"failed", core::Json{{"error", o.error}}, o.error};
        case K::FailedWithProgress:
            // Keys can only be added to an object, so any other record, null included, is replaced
            // by one holding just the error.
            if (!o.progress.is_object()) return {"failed", core::Json{{"error", o.error}}, o.error};
            o.progress["error"] = o.error;
            // Overwrites the phase the body last reported; its other keys stay.
            o.progress["phase"] = "failed";
            return {"failed", std::move(o.progress), o.error};
    }
    return {"failed", core::Json{{"error", o.error}}, o.error};
}

JobOutcome done_outcome(const std::string& noun, uint64_t successes, uint64_t failures, core::Json progress) {
    // Partial success still counts as done: 1 success with 9 failures is done, and so is 0 with 0.
    if (successes == 0 && failures > 0)
        return JobOutcome::failed_with_progress(
            fmt::format("Nothing could be done: all {} {} failed. Nothing was lost \u2014 see the details below for "
                        "why, fix it, and press Resume.",
                        failures, noun),
            std::move(progress));
    return JobOutcome::done(std::move(progress));
}

std::string crash_text(const char* what) {
    if (what == nullptr || std::strlen(what) == 0) return "the job crashed: unexpected crash";
    return fmt::format("the job crashed: {}", what);
}

}  // namespace jobs
