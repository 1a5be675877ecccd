// The governor's commands: governor_settings, power_status, set_full_power,
// hardware_report and live_probe.
#pragma once

#include "command/call_context.h"

namespace governor {

// Binds the commands and takes the settings' hand-over of the mode and governor settings.
void register_commands(command::CommandTable& table);

// Launch, once the settings are loaded: starts the sampler thread (publishing the settings
// in force first if the load did not); the matching stop runs before the process exits.
void start(const command::State& state);
void stop();

}  // namespace governor
