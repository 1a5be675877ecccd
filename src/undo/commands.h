// The undo journal's commands and job body, as the program registers them.
#pragma once

#include "app/call_context.h"

namespace undo {

void register_commands(app::CommandTable& table);

}  // namespace undo
