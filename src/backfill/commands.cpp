/*
 * Starts the two reprocessing jobs by passing the job runner a kind name and a JSON object of
 * choices, and registers both commands along with the job bodies.
 */
#include "backfill/commands.h"
#include "backfill/rescan.h"

#include <algorithm>

#include "backfill/backfill_job.h"
#include "jobs/runner.h"

namespace backfill {

uint8_t clamp_rescan_threshold(uint8_t threshold) { return std::clamp<uint8_t>(threshold, 95, 100); }

Result<int64_t> rescan_start(command::CallContext& ctx, uint8_t threshold) {
    // Clamped before it enters the job's choices: a request for 80 starts with 95.
    return jobs::start_job(ctx.state, "rescan", core::Json{{"threshold", clamp_rescan_threshold(threshold)}});
}

Result<int64_t> backfill_start(command::CallContext& ctx) {
    return jobs::start_job(ctx.state, "backfill", core::Json::object());
}

void register_commands(command::CommandTable& table) {
    table.bind<&rescan_start>("rescan_start");
    table.bind<&backfill_start>("backfill_start");
    install_backfill_body();
    rescan::install_rescan_body();
}

}  // namespace backfill
