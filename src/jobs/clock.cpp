#include "jobs/clock.h"

#include "core/threads.h"

namespace jobs {

namespace {
class SteadyClock final : public Clock {
  public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    // Cut short when the program closes down, so a watchdog never holds up its end.
    void sleep_for(std::chrono::milliseconds d) override { (void)core::sleep_unless_closing(d); }
};
}  // namespace

Clock& system_clock() {
    // Never destroyed; it holds nothing to release.
    static SteadyClock* clock = new SteadyClock;
    return *clock;
}

}  // namespace jobs
