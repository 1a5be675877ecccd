// The sidecar commands the page calls: scan, analysis, embed, undo, discard and the viewer.
#pragma once

#include "command/call_context.h"

namespace sidecars {

void register_commands(command::CommandTable& table);

}  // namespace sidecars
