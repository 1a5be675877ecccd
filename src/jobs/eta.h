// The time-left estimate shown beside a job's progress: a smoothed rate of items per second
// and the whole seconds left, nothing during the first 30 seconds of the job.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "jobs/clock.h"

namespace jobs {

class EtaState {
  public:
    explicit EtaState(const Clock& clock) : clock_(clock), created_(clock.now()) {}

    struct Estimate {
        std::optional<double> rate;
        std::optional<uint64_t> eta_secs;
    };
    // One call per progress report, from any thread of the job.
    Estimate estimate(uint64_t done, uint64_t total);

  private:
    struct Sample {
        Instant at;
        uint64_t done;
    };
    const Clock& clock_;
    // Always taken in this order, both for the whole call.
    std::mutex sample_mutex_;
    std::optional<Sample> last_;
    std::mutex rate_mutex_;
    std::optional<double> rate_;
    Instant created_;
};

}  // namespace jobs
