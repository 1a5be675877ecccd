// The governor as the program has it once it has started, for benchmarks that measure what a
// user gets: the settings load hands the mode and the governor's settings over (what the
// settings publisher does), then the launch starts the governor (`governor::start`, which
// samples this machine at once and every two seconds after). With a new user's settings and
// somebody at the computer (a machine that reports no idle time counts as that) this is the
// Low power of "While you're using the computer": 2 workers on 8 cores, 3 on 13.
//
// Jobs then ask the governor for their workers as they always do; a benchmark asks the same
// function the job asks to run its peer with as many processes. `pin_full_power` pins Full
// power as the power card's button does, for a labelled figure after the first. When it goes,
// the governor is stopped and left with no governor deciding, as the other benchmarks expect.
#pragma once

#include <string>

#include <fmt/format.h>

#include "app/app_state.h"
#include "governor/commands.h"
#include "governor/compute.h"
#include "governor/governor.h"
#include "settings/published.h"
#include "settings/settings.h"

namespace bench_grant {

class AsTheProgramStarts {
  public:
    explicit AsTheProgramStarts(settings::Settings s = {}) {
        app_.replace_settings(s);
        settings::store_mode_in_force(s.perf_mode);
        governor::update_state(s.perf_mode, s.governor);
        governor::start(app_);
    }
    ~AsTheProgramStarts() {
        (void)governor::engine().set_full_power(false, false);
        governor::stop();
        settings::Governor off;
        off.enabled = false;
        const settings::Settings plain;
        governor::update_state(plain.perf_mode, off);
    }
    AsTheProgramStarts(const AsTheProgramStarts&) = delete;
    AsTheProgramStarts& operator=(const AsTheProgramStarts&) = delete;

    void pin_full_power() { (void)governor::engine().set_full_power(true, false); }
    void unpin() { (void)governor::engine().set_full_power(false, false); }

    // "Low power, While you're using the computer", or "Full power pinned".
    static std::string label() {
        if (governor::engine().pin().pinned) return "Full power pinned";
        const auto published = governor::engine().published();
        if (!published) return "no governor";
        return fmt::format("{}, {}", compute::report_label(settings::mode_in_force()), governor::label(published->intent));
    }

  private:
    app::AppState app_;
};

}  // namespace bench_grant
