// The six commands of the decisions backup: the section preview, writing a backup, showing
// what a backup file holds, restoring chosen sections, and the parked decisions with their
// reattach. Each works on the command's own catalog connection (inspection opens none), takes
// no work gate and starts no job. Writing, inspecting and restoring a backup and the reattach
// read or write as much as a library holds, so they run on the asynchronous workers and the
// command thread goes on answering; a restore and a reattach never run at the same time. A
// restore reads its file twice from one open descriptor: once to check all of it, once to
// put the chosen sections back, and stops when the file changed between. No page calls them
// yet; they answer through the command bridge.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"

namespace catbackup {

Result<core::Json> catalog_backup_preview(command::CallContext& ctx);
// `replace`: the user confirmed replacing the file already at `path`; without it an
// existing file is refused.
Result<std::string> catalog_backup_export(command::CallContext& ctx, std::string path,
                                          std::vector<std::string> sections, std::optional<bool> replace);
Result<core::Json> catalog_backup_inspect(command::CallContext& ctx, std::string path);
Result<core::Json> catalog_backup_restore(command::CallContext& ctx, std::string path,
                                          std::vector<std::string> sections);
Result<core::Json> catalog_restore_pending(command::CallContext& ctx);
Result<core::Json> catalog_restore_reattach(command::CallContext& ctx);

void register_commands(command::CommandTable& table);

}  // namespace catbackup
