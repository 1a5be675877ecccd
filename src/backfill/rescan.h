// The look-alike rescan: the reprocessing pass first, so that every photo has its perceptual
// hash, then the look-alike groups made afresh from those hashes.
#pragma once

#include "duplicates/groups.h"
#include "jobs/executor.h"

namespace rescan {

// Done with {"similar_groups": n, "threshold": t}; the reprocessing pass's pause, stop or
// failure unchanged; otherwise what rebuilding the groups answers.
jobs::JobOutcome run_rescan_job(groups::RescanInputs& in);

// Makes "rescan" a job the runner can start.
void install_rescan_body();

}  // namespace rescan
