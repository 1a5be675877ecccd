// The commands with which the page watches and steers background work.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command/call_context.h"
#include "jobs/gate.h"
#include "jobs/store.h"

namespace jobs {

Result<std::vector<JobRow>> jobs_recent(command::CallContext& ctx, int64_t limit);
Result<void> job_pause(command::CallContext& ctx);
Result<void> job_cancel(command::CallContext& ctx);
Result<int64_t> job_resume(command::CallContext& ctx, int64_t id);
Result<GateStatus> gate_status_command(command::CallContext& ctx);

void register_commands(command::CommandTable& table);

}  // namespace jobs
