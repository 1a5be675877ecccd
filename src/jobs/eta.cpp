/*
 * Turns progress counts into a smoothed rate and the seconds left. Samples are also taken during
 * the first 30 seconds, when nothing is returned, so a rate is usually ready once that time is
 * over.
 */
#include "jobs/eta.h"

#include <cmath>
#include <limits>

namespace jobs {

EtaState::Estimate EtaState::estimate(uint64_t done, uint64_t total) {
    if (total == 0) return {};
    const Instant now = clock_.now();
    std::scoped_lock lock(sample_mutex_, rate_mutex_);

    if (!last_ || done < last_->done) {
        // First report, or a new phase counting from zero: start sampling again, keep the rate.
        last_ = Sample{now, done};
    } else {
        const double dt = std::chrono::duration<double>(now - last_->at).count();
        if (dt >= 0.1) {
            const double sample = static_cast<double>(done - last_->done) / dt;
            // Each new sample moves the rate 30% of the way: from 10 items per second, a sample of
            // 20 gives 13. The first sample is taken whole.
            rate_ = rate_ ? *rate_ + 0.3 * (sample - *rate_) : sample;
            last_ = Sample{now, done};
        }
    }

    if (now - created_ < std::chrono::seconds(30) || !rate_) return {};
    const double rate = *rate_;
    if (rate <= 0.0001) return {std::max(rate, 0.0), std::nullopt};
    const uint64_t left = done > total ? 0 : total - done;
    const double secs = std::round(static_cast<double>(left) / rate);  // halves away from zero
    uint64_t eta = 0;
    if (!(secs > 0)) eta = 0;
    else if (secs >= 18446744073709551616.0) eta = std::numeric_limits<uint64_t>::max();
    else eta = static_cast<uint64_t>(secs);
    return {rate, eta};
}

}  // namespace jobs
