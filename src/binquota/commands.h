// The page's two steps before a vault's folder is deleted: see the plan (how long the
// cooling-off wait still runs, whether the folder fits the Trash, where it could be moved
// aside to), and ask for the deletion, which starts the wait.
#pragma once

#include <string>

#include "app/dispatcher.h"
#include "app/json.h"
#include "app/result.h"

namespace binquota {

Result<lib::Json> vault_delete_plan(lib::CallContext& ctx, std::string path);
Result<lib::Json> vault_delete_request(lib::CallContext& ctx, std::string path);

void register_commands(lib::CommandTable& table);

}  // namespace binquota
