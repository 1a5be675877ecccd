// Moving an archived vault's folder aside before it is deleted: renamed within its parent
// to "<name> (pending delete <date>)", the registry updated to the new place, the folder
// put back when the registry cannot be saved. The rename is recorded in the data home
// (vault-rename-aside.json: both names and the folder's identity) before the folder moves,
// and the record goes once the registry follows; a kill in between is settled at launch.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"

namespace vaults {

Result<core::Json> vault_rename_aside(command::CallContext& ctx, std::string path, std::string confirm);

// At launch, before the registry is read: every recorded rename aside is settled by where the
// vault's folder (told by its identity, never by a name alone) stands now. Renamed: the
// registry names the new place and the cooling-off record goes. Never renamed: the record
// goes. Neither name holds it (its drive unplugged): the record stays for a later launch. One
// line per rename settled or left, for the log.
std::vector<std::string> settle_renamed_aside(const std::filesystem::path& data_home);

// The point a crash test stops a rename aside at: the folder renamed, the registry not yet
// saved. Process-wide, on the command's thread; none is set in the program.
void observe_renamed_aside(std::function<void()> observer);

}  // namespace vaults
