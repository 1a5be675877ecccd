// The import folder's small commands: the import queue as the page lists it, and emptying
// the staging folder of the files the program itself left there.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/call_context.h"
#include "core/json.h"
#include "core/result.h"

namespace importer {

// True for a name the program gives its own temporary and staging files: the `qz_` and
// `.qz-` prefixes and the `.qz_` / `.qz-` markers inside a name.
bool is_program_staging_name(std::string_view name);

Result<core::Json> queue_list(app::CallContext& ctx);
Result<int64_t> clean_staging(app::CallContext& ctx);

void register_commands(app::CommandTable& table);

}  // namespace importer
