// The governor's commands: governor_settings, power_status, set_full_power,
// hardware_report and live_probe.
#pragma once

#include "app/dispatcher.h"

namespace governor {

void register_commands(lib::CommandTable& table);

// Launch: publishes the settings in force to the governor and starts the sampler thread;
// the matching stop runs before the process exits.
void start(const lib::AppState& state);
void stop();

}  // namespace governor
