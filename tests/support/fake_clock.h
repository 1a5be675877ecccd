// A clock that moves only when told to, or when someone sleeps on it; a hook runs after each
// sleep so a test can script what the job does meanwhile.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "jobs/clock.h"

namespace testing_support {

class FakeClock final : public jobs::Clock {
  public:
    jobs::Instant now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void sleep_for(std::chrono::milliseconds d) override {
        advance(d);
        if (after_sleep) after_sleep();
    }
    void advance(std::chrono::nanoseconds d) {
        std::lock_guard lock(mutex_);
        now_ += d;
    }
    std::chrono::milliseconds since(jobs::Instant start) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now() - start);
    }
    std::function<void()> after_sleep;

  private:
    mutable std::mutex mutex_;
    jobs::Instant now_{std::chrono::hours(1000)};
};

}  // namespace testing_support
