// The import folder's small commands: emptying the staging folder of the files the program
// itself left there. The queue's commands are in importer/queue.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"

namespace importer {

// The writing process's id when `name` is the import's own staging copy name
// ("qz_<pid>_<n>.tmp"); none for every other name, however close.
std::optional<long> staging_copy_pid(std::string_view name);

// Removes from the staging folder only the import's staging copies whose writer has ended; the
// count removed.

Result<int64_t> clean_staging(command::CallContext& ctx);

void register_commands(command::CommandTable& table);

}  // namespace importer
