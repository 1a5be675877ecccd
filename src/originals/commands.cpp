/*
 * Answers the protected copy's commands, mostly by gathering what they need and handing it to the
 * modules that do the work. Status and analysis each open their own library context, so both fail
 * without a configured library. Starting a run copies no files itself: it checks that a copy
 * folder is set, queues a job and returns its id. The two folder commands open no library and work
 * from their arguments.
 */
#include "originals/commands.h"

#include <cmath>

#include "catalog/catalog.h"
#include "library/folders.h"
#include "jobs/runner.h"
#include "originals/folder_check.h"
#include "originals/relocate.h"
#include "settings/settings.h"
#include "vaults/places.h"

namespace originals {

namespace fs = std::filesystem;

Result<LibraryContext> library_context(const command::State& state) {
    settings::Settings s = state.settings_copy();
    if (!s.library_root) return fail(jobs::kNoLibraryConfigured);
    fs::path root = *s.library_root;
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(conn.error());
    return LibraryContext{std::move(root), std::move(*conn), std::move(s)};
}

// The held counts come from the catalog and the reachability and free space from the drive, so the
// counts still show while the drive is away. Without a copy folder the call succeeds, with
// configured false.
Result<core::Json> vault_status(command::CallContext& ctx) {
    auto context = library_context(ctx.state);
    if (!context) return fail(context.error());
    auto& conn = context->conn;
    // A query that fails (a catalog without the table) counts as nothing held.
    const auto numbers = [&](const char* sql) -> std::pair<uint64_t, uint64_t> {
        auto st = conn.prepare(sql);
        if (!st) return {0, 0};
        auto row = st->step();
        if (!row || !*row) return {0, 0};
        const auto positive = [](int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : uint64_t{0}; };
        // A one-column query yields 0 as its second number. Negative values are clamped, since
        // casting -1 to unsigned would report an enormous count.
        return {positive(st->column_int(0)), st->column_count() > 1 ? positive(st->column_int(1)) : 0};
    };
    const uint64_t photos_total = numbers("SELECT COUNT(*) FROM photos").first;
    const auto [photos_held, bytes_held] = numbers("SELECT COUNT(*), COALESCE(SUM(bytes),0) FROM originals_files");

    core::Json j = core::Json::object();
    const auto root = protected_copy_root(context->settings);
    const bool reachable = root && root_reachable(*root);
    j["configured"] = root.has_value();
    j["vault_path"] = root ? root->string() : std::string();
    // The setting as stored, beside the root derived from it in vault_path. The dereference relies
    // on protected_copy_root giving a root only when originals_vault_dir is set.
    j["root_path"] = root ? *context->settings.originals_vault_dir : std::string();
    j["reachable"] = reachable;
    j["free_bytes"] = reachable ? library::free_space_at(*root).value_or(0) : 0;
    j["photos_held"] = photos_held;
    j["bytes_held"] = bytes_held;
    j["photos_total"] = photos_total;
    return j;
}

Result<core::Json> originals_analyze(command::CallContext& ctx) {
    auto context = library_context(ctx.state);
    if (!context) return fail(context.error());
    auto analysis = analyze_protected_copy(context->conn, context->root, context->settings);
    if (!analysis) return fail(analysis.error());
    return core::Json(*analysis);
}

Result<core::Json> vault_relocate_start(command::CallContext& ctx, std::optional<core::Json> speed_limit_mbps) {
    const double limit = speed_limit_mbps && speed_limit_mbps->is_number() ? speed_limit_mbps->get<double>() : 0.0;
    const settings::Settings s = ctx.state.settings_copy();
    if (!protected_copy_root(s))
        return fail("Choose a drive for your protected copy first. You do that on the Protected copy page.");
    core::Json params = core::Json::object();
    // A missing or non-numeric limit has become 0 by now. JSON has no infinity or NaN, so such a
    // value is passed as null.
    params["speed_limit_mbps"] = std::isfinite(limit) ? core::Json(limit) : core::Json(nullptr);
    auto id = jobs::start_job(ctx.state, "relocate", std::move(params));
    if (!id) return fail(id.error());
    return core::Json(*id);
}

Result<core::Json> originals_default_choice(command::CallContext&, std::optional<std::string> vault_drive,
                                           std::string vault_name) {
    return core::Json(propose_default_choice(vault_drive, vault_name));
}

Result<core::Json> originals_folder_check(command::CallContext&, std::string path, std::optional<std::string> library_dir) {
    return core::Json(check_folder_choice(path, library_dir, vaults::data_home()));
}

void register_commands(command::CommandTable& table) {
    // The job body goes in before the commands are bound, so vault_relocate_start cannot be called
    // through the table ahead of it.
    install_relocate_body();
    table.bind<&vault_status>("vault_status");
    table.bind<&originals_analyze>("originals_analyze");
    table.bind<&vault_relocate_start>("vault_relocate_start");
    table.bind<&originals_default_choice>("originals_default_choice");
    table.bind<&originals_folder_check>("originals_folder_check");
}

}  // namespace originals
