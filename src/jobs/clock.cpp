#include "jobs/clock.h"

#include <thread>

namespace jobs {

namespace {
class SteadyClock final : public Clock {
  public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};
}  // namespace

Clock& system_clock() {
    // Never destroyed: a detached watchdog may still read it while the process exits.
    static SteadyClock* clock = new SteadyClock;
    return *clock;
}

}  // namespace jobs
