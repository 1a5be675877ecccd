// Moving an archived vault's folder aside before it is deleted: renamed within its parent
// to "<name> (pending delete <date>)", the registry updated to the new place, the folder
// put back when the registry cannot be saved.
#pragma once

#include <string>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"

namespace vaults {

Result<core::Json> vault_rename_aside(command::CallContext& ctx, std::string path, std::string confirm);

}  // namespace vaults
