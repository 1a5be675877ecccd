// The export commands of the Photos and Albums pages, and the job bodies they start.
#pragma once

#include "command/call_context.h"

namespace export_commands {

void register_commands(command::CommandTable& table);

}  // namespace export_commands
