// The body of the lesson-sharing job, which always ends refused with the reason sharing is held.
#pragma once

#include "jobs/executor.h"
#include "jobs/outcome.h"

namespace stewreview {

jobs::JobOutcome run_share_job(jobs::JobInputs& in);
// Puts the body into the program's table; called while the commands are registered.
void install_share_body();

}  // namespace stewreview
