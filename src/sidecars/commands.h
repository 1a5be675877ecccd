// The sidecar commands the page calls: scan, analysis, embed, undo, discard and the viewer.
#pragma once

#include "app/call_context.h"

namespace sidecars {

void register_commands(app::CommandTable& table);

}  // namespace sidecars
