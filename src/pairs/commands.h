// The pair commands: the read-only report of what resolving the library's RAW+JPEG pairs
// would do (`pairs_analyze`, beside any job: it writes only its own temporary table), and the
// start of the `resolve_pairs` job that does it (`pairs_resolve_start`).
#pragma once

#include <filesystem>

#include "catalog/sqlite.h"
#include "command/call_context.h"
#include "core/result.h"
#include "pairs/pairs.h"
#include "settings/settings.h"

namespace pairs {

// The library folder, a connection of the caller's own to its catalog and a copy of the
// settings (taken under the settings lock and released at once); "no library configured"
// without a library folder, else the catalog's own failure.
struct LibraryContext {
    std::filesystem::path root;
    catalog::Connection conn;
    settings::Settings settings;
};
Result<LibraryContext> library_context(const command::State& state);

// Binds the two commands and installs the job body, which sends what an adoption leaves
// without a photo to the Trash through `send`.
void register_commands(command::CommandTable& table, TrashSender send);

}  // namespace pairs
