// The monotonic clock that jobs, their progress estimate and their watchdog read, behind an
// interface so that tests can run hours of a job's life in an instant.
#pragma once

#include <chrono>

namespace jobs {

using Instant = std::chrono::steady_clock::time_point;

class Clock {
  public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    virtual void sleep_for(std::chrono::milliseconds d) = 0;
};

// The real monotonic clock; one for the whole process.
Clock& system_clock();

}  // namespace jobs
