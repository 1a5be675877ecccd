// What the last session left unfinished: the imports and post-import work paused by an
// unclean close and an unpacking run that did not come to an end, each with how much is left, and the state of the catalog check that runs
// after such a close.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"

namespace importwizard {

struct InterruptedEntry {
    int64_t job_id = 0;
    std::string kind;  // "import", "process", or "unpack" (an unpacking run, under its run id negated)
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

Result<InterruptedWork> interrupted_work(command::CallContext& ctx);

}  // namespace importwizard
