// The undo journal's commands and job body, as the program registers them.
#pragma once

#include "command/call_context.h"

namespace undo {

void register_commands(command::CommandTable& table);

}  // namespace undo
