// A copy of the open library's catalog, written with VACUUM INTO as
// <library>/.orrerium/backups/catalog-<local time>.db; a file already there is never replaced.
#pragma once

#include <string>

#include "command/call_context.h"
#include "core/result.h"

namespace catalog {

Result<std::string> backup_catalog(command::CallContext& ctx);

}  // namespace catalog
