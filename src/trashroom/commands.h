// The page's two steps before a vault's folder is deleted: see the plan (how long the
// cooling-off wait still runs, whether the folder fits the Trash, where it could be moved
// aside to), and ask for the deletion, which starts the wait.
#pragma once

#include <string>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"

namespace trashroom {

Result<core::Json> vault_delete_plan(command::CallContext& ctx, std::string path);
Result<core::Json> vault_delete_request(command::CallContext& ctx, std::string path);

void register_commands(command::CommandTable& table);

}  // namespace trashroom
