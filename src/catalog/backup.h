// A copy of the open library's catalog, written with VACUUM INTO as
// <library>/.orrerium/backups/catalog-<local time>.db (catalog-<local time>-<n>.db when that
// name is taken). The copy is written into a temporary created new in the backups folder,
// through no link (a link in place of the folder is refused), and then given its name without
// replacing anything: a file or a link already at a name stays as it is.
#pragma once

#include <string>

#include "command/call_context.h"
#include "core/result.h"

namespace catalog {

Result<std::string> backup_catalog(command::CallContext& ctx);

}  // namespace catalog
