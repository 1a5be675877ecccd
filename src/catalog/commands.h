// The catalog's commands: the catalog backup.
#pragma once

#include "app/call_context.h"

namespace catalog {

void register_commands(app::CommandTable& table);

}  // namespace catalog
