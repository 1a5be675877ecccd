/*
 * Carries a running job's counts to the page. Each report stamps the heartbeat, remembers the
 * counts, asks the estimator for a rate and remaining time, and sends the event with its detail in
 * sorted key order.
 */
#include "jobs/progress.h"

#include <cmath>

#include "command/call_context.h"

namespace jobs {

void to_json(core::Json& j, const JobProgress& p) {
    j = core::Json::object();
    j["job_id"] = p.job_id;
    j["kind"] = p.kind;
    j["state"] = p.state;
    j["done"] = p.done;
    j["total"] = p.total;
    j["detail"] = p.detail;
    j["rate"] = core::or_null(p.rate);
    j["eta_secs"] = core::or_null(p.eta_secs);
}

void emit_job_progress(const JobProgress& progress) {
    try {
        command::emit_to_page("job_progress", progress);
    } catch (...) {
        // The page misses one report; the next one or the final state catches it up.
    }
}

// Recurses through arrays and objects; array elements keep their order, since only object keys are
// sorted.
core::Json sorted_keys(const core::Json& value) {
    if (value.is_array()) {
        core::Json out = core::Json::array();
        for (const auto& v : value) out.push_back(sorted_keys(v));
        return out;
    }
    if (!value.is_object()) return value;
    std::vector<std::string> keys;
    for (const auto& [k, v] : value.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    core::Json out = core::Json::object();
    for (const auto& k : keys) out[k] = sorted_keys(value.at(k));
    return out;
}

void ProgressReporter::report(uint64_t done, uint64_t total, core::Json detail) {
    const Instant now = clock_.now();
    // The heartbeat holds milliseconds since the job's start, not a clock time. A clock at or
    // before the start gives 0, as a negative count would turn huge when made unsigned.
    const auto ms = now > start_ ? std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count() : 0;
    heartbeat_->store(static_cast<uint64_t>(ms));
    // A total of 0 means no known total, so after 40 of 100 a phase start leaves 40 and 100 in
    // place.
    if (total > 0) {
        last_done_ = done;
        last_total_ = total;
    }
    const auto estimate = eta_.estimate(done, total);
    emit_job_progress(JobProgress{job_id_, kind_, "running", done, total, sorted_keys(detail), estimate.rate,
                                  estimate.eta_secs});
}

void ProgressReporter::phase_started(const std::string& phase) {
    report(0, 0, core::Json{{"phase", phase}, {"started", true}});
}

}  // namespace jobs
