// The `steward_share` job: its body, installed in the executor's table so that a job of this
// kind, were one ever started, ends failed with the reason sharing is held instead of as work
// that is not available. It seals nothing, writes no outbox row and contacts nothing.
#include "stewreview/share_job.h"

#include <string>

#include "jobs/executor.h"
#include "jobs/outcome.h"
#include "jobs/progress.h"
#include "settings/settings.h"
#include "steward/steward_lesson.h"

namespace stewreview {

jobs::JobOutcome run_share_job(jobs::JobInputs& in) {
    const bool sharing_on = settings::steward_sharing_in_use(in.settings);
    return jobs::JobOutcome::failed(steward_lesson::run_steward_share(
        sharing_on, [&](const std::string& phase) { in.progress.phase_started(phase); }));
}

void install_share_body() { jobs::install_program_body("steward_share", &run_share_job); }

}  // namespace stewreview
