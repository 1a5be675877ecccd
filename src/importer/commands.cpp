#include "importer/commands.h"

#include "importer/companions.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "catalog/rows.h"
#include "importer/copy_in.h"
#include "importer/held_files.h"
#include "jobs/gate.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace importer {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoLibrary = "no library configured";

}  // namespace

bool is_program_staging_name(std::string_view name) {
    return name.starts_with("qz_") || name.starts_with(".qz-") || name.find(".qz_") != std::string_view::npos ||
           name.find(".qz-") != std::string_view::npos;
}

Result<int64_t> clean_staging(command::CallContext& ctx) {
    auto gate = jobs::begin_exclusive_change(ctx.state);
    if (!gate) return fail(gate.error());
    const auto folder = settings::staging_folder(ctx.state.settings_copy());
    if (!folder) return fail(kNoLibrary);
    // The staging folder may be a folder of the user's choosing that holds their own files:
    // only what the program itself leaves there is removed.
    int64_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(*folder, ec);
    if (ec) return removed;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code e;
        const auto st = it->symlink_status(e);
        if (e || !fs::is_regular_file(st)) continue;
        if (!is_program_staging_name(it->path().filename().string())) continue;
        if (fs::remove(it->path(), e) && !e) ++removed;
    }
    return removed;
}

void register_commands(command::CommandTable& table) {
    register_copy_in_recovery();
    register_companion_recovery();
    table.bind<&clean_staging>("clean_staging");
    register_review_commands(table);
}

}  // namespace importer
