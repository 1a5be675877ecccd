// The commands of the protected copy: what the copy holds now (`vault_status`), what a run
// would copy (`originals_analyze`), starting a run (`vault_relocate_start`), and checking or
// suggesting the copy's folder (`originals_folder_check`, `originals_default_choice`).
// The status and analysis take no work gate and may run while a run copies.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/dispatcher.h"
#include "app/json.h"
#include "app/result.h"
#include "catalog/sqlite.h"
#include "settings/settings.h"

namespace originals {

// The open library, its catalog and a copy of the settings (taken under the settings lock,
// released before the catalog opens); "no library configured" without a library folder.
struct LibraryContext {
    std::filesystem::path root;
    db::Connection conn;
    settings::Settings settings;
};
Result<LibraryContext> library_context(const lib::AppState& state);

Result<lib::Json> vault_status(lib::CallContext& ctx);
Result<lib::Json> originals_analyze(lib::CallContext& ctx);
Result<lib::Json> vault_relocate_start(lib::CallContext& ctx, std::optional<lib::Json> speed_limit_mbps);
Result<lib::Json> originals_default_choice(lib::CallContext& ctx, std::optional<std::string> vault_drive,
                                           std::string vault_name);
Result<lib::Json> originals_folder_check(lib::CallContext& ctx, std::string path,
                                         std::optional<std::string> library_dir);

void register_commands(lib::CommandTable& table);

}  // namespace originals
