// The import folder's small commands: emptying the staging folder of the copies the program
// itself left there. The queue's commands are in importer/queue.h.
#pragma once

#include <cstdint>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"

namespace importer {

// Removes the staging copies Go runs whose writer has ended left in their own recorded
// folders (staging_copies.h), and nothing else; the count removed.
Result<int64_t> clean_staging(command::CallContext& ctx);

void register_commands(command::CommandTable& table);

}  // namespace importer
