#include "importer/commands.h"

#include <filesystem>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "importer/companions.h"
#include "importer/copy_in.h"
#include "importer/held_files.h"
#include "importer/staging_copies.h"
#include "jobs/gate.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace importer {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoLibrary = "no library configured";

}  // namespace

Result<int64_t> clean_staging(command::CallContext& ctx) {
    auto gate = jobs::begin_exclusive_change(ctx.state);
    if (!gate) return fail(gate.error());
    const settings::Settings s = ctx.state.settings_copy();
    if (settings::is_blank(s.library_root)) return fail(kNoLibrary);
    // The staging folder may be a folder of the user's choosing that holds their own files, and
    // a name that merely looks like the program's proves nothing: only the copies in a folder a
    // run recorded before making it are the program's, and only once that run's writer has
    // ended (a live run's copies are its own to finish).
    auto conn = catalog::open_catalog(fs::path(*s.library_root));
    if (!conn) return fail(std::move(conn.error()));
    return staging_copies::remove_left(*conn);
}

void register_commands(command::CommandTable& table) {
    register_copy_in_recovery();
    register_companion_recovery();
    table.bind<&clean_staging>("clean_staging");
    register_review_commands(table);
}

}  // namespace importer
