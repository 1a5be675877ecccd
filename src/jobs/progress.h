// A running job tells the page how far it has come: the `job_progress` event, the reporter
// every job body is handed, and the heartbeat its watchdog reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "jobs/clock.h"
#include "jobs/eta.h"

namespace jobs {

struct JobProgress {
    int64_t job_id = 0;
    std::string kind;
    std::string state;
    uint64_t done = 0;
    uint64_t total = 0;
    core::Json detail;
    std::optional<double> rate;
    std::optional<uint64_t> eta_secs;
};
void to_json(core::Json& j, const JobProgress& p);

// Sends the event to the page; a failure to send is dropped.
void emit_job_progress(const JobProgress& progress);

// A JSON value with every object's keys in ascending order, as stored and sent for values
// built generically (parameters, progress records).
core::Json sorted_keys(const core::Json& value);

using Heartbeat = std::shared_ptr<std::atomic<uint64_t>>;

class ProgressReporter {
  public:
    ProgressReporter(std::string kind, int64_t job_id, Heartbeat heartbeat, Instant start, const Clock& clock)
        : kind_(std::move(kind)), job_id_(job_id), heartbeat_(std::move(heartbeat)), start_(start), clock_(clock),
          eta_(clock) {}

    // One `job_progress` event per call; refreshes the heartbeat.
    void report(uint64_t done, uint64_t total, core::Json detail);
    // done 0, total 0 and {"phase": name, "started": true}; the rate is not disturbed.
    void phase_started(const std::string& phase);

    const std::string& kind() const { return kind_; }
    int64_t job_id() const { return job_id_; }
    // The last count reported with a total (a phase's start reports none): how far the job came.
    uint64_t last_done() const { return last_done_; }
    uint64_t last_total() const { return last_total_; }

  private:
    std::string kind_;
    int64_t job_id_;
    Heartbeat heartbeat_;
    Instant start_;
    const Clock& clock_;
    EtaState eta_;
    uint64_t last_done_ = 0;
    uint64_t last_total_ = 0;
};

}  // namespace jobs
