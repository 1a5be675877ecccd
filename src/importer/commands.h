// The import folder's small commands: emptying the staging folder of the files the program
// itself left there. The queue's commands are in importer/queue.h.
#pragma once

#include <cstdint>
#include <string_view>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"

namespace importer {

// True for a name the program gives its own temporary and staging files: the `qz_` and
// `.qz-` prefixes and the `.qz_` / `.qz-` markers inside a name.
bool is_program_staging_name(std::string_view name);

Result<int64_t> clean_staging(command::CallContext& ctx);

void register_commands(command::CommandTable& table);

}  // namespace importer
