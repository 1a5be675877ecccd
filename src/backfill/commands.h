// The two commands that start reprocessing: the duplicate rescan (which first fills what
// older imports left empty) and the plain reprocessing run. Both answer the new job's id or
// the refusal of the job start.
#pragma once

#include <cstdint>

#include "command/call_context.h"

namespace backfill {

// The likeness threshold a rescan may use: below 96 counts as 95, above 100 as 100.
uint8_t clamp_rescan_threshold(uint8_t threshold);

Result<int64_t> rescan_start(command::CallContext& ctx, uint8_t threshold);
Result<int64_t> backfill_start(command::CallContext& ctx);

void register_commands(command::CommandTable& table);

}  // namespace backfill
