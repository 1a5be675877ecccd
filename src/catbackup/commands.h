// The six commands of the decisions backup: the section preview, writing a backup, showing
// what a backup file holds, restoring chosen sections, and the parked decisions with their
// reattach. All run synchronously on the command's own catalog connection (inspection opens
// none), take no work gate and start no job. No page calls them yet; they answer through the
// command bridge.
#pragma once

#include <string>
#include <vector>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"

namespace catbackup {

Result<core::Json> catalog_backup_preview(command::CallContext& ctx);
Result<std::string> catalog_backup_export(command::CallContext& ctx, std::string path,
                                          std::vector<std::string> sections);
Result<core::Json> catalog_backup_inspect(command::CallContext& ctx, std::string path);
Result<core::Json> catalog_backup_restore(command::CallContext& ctx, std::string path,
                                          std::vector<std::string> sections);
Result<core::Json> catalog_restore_pending(command::CallContext& ctx);
Result<core::Json> catalog_restore_reattach(command::CallContext& ctx);

void register_commands(command::CommandTable& table);

}  // namespace catbackup
