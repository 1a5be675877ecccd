// The commands with which the page watches and steers background work.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command/call_context.h"
#include "jobs/gate.h"
#include "jobs/store.h"

namespace jobs {

struct InterruptedEntry {
    int64_t job_id = 0;
    std::string kind;  // "import" or "process"
    int64_t left = 0;
    int64_t total = 0;
};
struct InterruptedWork {
    std::vector<InterruptedEntry> work;
    std::string catalog_check = "not_run";
    std::optional<std::string> check_detail;
};
void to_json(core::Json& j, const InterruptedEntry& e);
void to_json(core::Json& j, const InterruptedWork& w);

Result<std::vector<JobRow>> jobs_recent(command::CallContext& ctx, int64_t limit);
Result<void> job_pause(command::CallContext& ctx);
Result<void> job_cancel(command::CallContext& ctx);
Result<int64_t> job_resume(command::CallContext& ctx, int64_t id);
Result<InterruptedWork> interrupted_work(command::CallContext& ctx);
Result<GateStatus> gate_status_command(command::CallContext& ctx);

void register_commands(command::CommandTable& table);

}  // namespace jobs
