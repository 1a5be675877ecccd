// The commands of the protected copy: what the copy holds now (`vault_status`), what a run
// would copy (`originals_analyze`), starting a run (`vault_relocate_start`), and checking or
// suggesting the copy's folder (`originals_folder_check`, `originals_default_choice`).
// The status and analysis take no work gate and may run while a run copies.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "settings/settings.h"

namespace originals {

// The open library, its catalog and a copy of the settings (taken under the settings lock,
// released before the catalog opens); "no library configured" without a library folder.
struct LibraryContext {
    std::filesystem::path root;
    catalog::Connection conn;
    settings::Settings settings;
};
Result<LibraryContext> library_context(const command::State& state);

Result<core::Json> vault_status(command::CallContext& ctx);
Result<core::Json> originals_analyze(command::CallContext& ctx);
Result<core::Json> vault_relocate_start(command::CallContext& ctx, std::optional<core::Json> speed_limit_mbps);
Result<core::Json> originals_default_choice(command::CallContext& ctx, std::optional<std::string> vault_drive,
                                           std::string vault_name);
Result<core::Json> originals_folder_check(command::CallContext& ctx, std::string path,
                                         std::optional<std::string> library_dir);

void register_commands(command::CommandTable& table);

}  // namespace originals
