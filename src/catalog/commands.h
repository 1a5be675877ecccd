// The catalog's commands: the catalog backup.
#pragma once

#include "command/call_context.h"

namespace catalog {

void register_commands(command::CommandTable& table);

}  // namespace catalog
