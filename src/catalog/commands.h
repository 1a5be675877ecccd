// The catalog's commands: the cleanup's preview and run, and the catalog backup.
#pragma once

#include "app/call_context.h"

namespace catalog {

void register_commands(app::CommandTable& table);

}  // namespace catalog
