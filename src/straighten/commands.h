// The five straighten commands the "Straighten a folder" section calls: the preflight of a
// chosen folder, the start of a planning job, the plan card, the typed approval that starts
// the run, and forgetting a plan. Synchronous; each opens its own catalog connection. The
// starts look at the work gate first and leave taking it to the job start; forgetting a plan
// is refused while a job of that plan runs.
#pragma once

#include "command/call_context.h"

namespace straighten {

// Binds the five commands and installs the planning and run bodies of `archive_straighten`.
void register_commands(command::CommandTable& table);

}  // namespace straighten
