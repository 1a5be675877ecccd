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
    static SteadyClock clock;
    return clock;
}

}  // namespace jobs
