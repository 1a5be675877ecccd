#include "importplan/archive_stage.h"

#include <fmt/format.h>

#include "jobs/executor.h"

namespace importplan {

namespace fs = std::filesystem;

fs::path staging_folder_for_plan(const fs::path& staging, int64_t plan_id) {
    return staging / fmt::format("plan-{}", plan_id);
}

StageOutcome stage_archive_for_go(catalog::Connection&, int64_t, const fs::path&, const fs::path&, int64_t,
                                  const app::SharedFlag&, const app::SharedFlag&, const StageReport&) {
    // Archive entries cannot be taken out by this build yet; the scan of an archive plan
    // answers the same way, so no archive plan reaches Go.
    return StageOutcome{std::nullopt, jobs::JobOutcome::failed(jobs::kNotAvailable)};
}

}  // namespace importplan
