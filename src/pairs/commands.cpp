/*
 * Connects the pair logic to the command table, the job runner and launch recovery. The analysis
 * runs inside its own call on a catalog connection opened for it, while resolving goes to the job
 * runner under the name its body is installed with. Registration also installs the handlers that
 * settle acts a killed run left recorded.
 */
#include "pairs/commands.h"

#include "library/file_guard.h"

#include "catalog/catalog.h"
#include "jobs/runner.h"
#include "pairs/pairs.h"
#include "pairs/resolve.h"
#include "pairs/scan.h"
#include "settings/folders.h"

namespace pairs {

Result<LibraryContext> library_context(const command::State& state) {
    settings::Settings s = state.settings_copy();
    if (settings::is_blank(s.library_root)) return fail(jobs::kNoLibraryConfigured);
    std::filesystem::path root = *s.library_root;
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(conn.error());
    // The root was copied out of the settings, so the settings moved here still carry their
    // library_root.
    return LibraryContext{std::move(root), std::move(*conn), std::move(s)};
}

namespace {

Result<core::Json> pairs_analyze(command::CallContext& ctx) {
    auto context = library_context(ctx.state);
    if (!context) return fail(context.error());
    const auto roots = file_guard::Roots::of(context->root, context->settings);
    // Both callbacks hold this connection by reference, so the context must outlive them.
    auto analysis = scan_pairs(context->conn, context->root, library_sensor(context->conn, roots),
                               library_sidecar(context->conn, roots), nullptr, nullptr);
    if (!analysis) return fail(analysis.error());
    return to_json(*analysis);
}

// A run that meets a busy gate answers the gate's own sentence, which names what holds it.
Result<int64_t> pairs_resolve_start(command::CallContext& ctx) {
    return jobs::start_job(ctx.state, "resolve_pairs", core::Json::object());
}

}  // namespace

void register_commands(command::CommandTable& table, TrashSender send) {
    table.bind<&pairs_analyze>("pairs_analyze");
    table.bind<&pairs_resolve_start>("pairs_resolve_start");
    // The body captures a copy of the sender, since the last registration moves it away;
    // retire_derived_copies sends nothing when given an empty one.
    jobs::install_program_body("resolve_pairs",
                               [send](jobs::JobInputs& in) { return run_resolve_pairs(in, send); });
    register_superseded_copy_recovery();
    register_archive_recovery();
    register_retire_recovery(std::move(send));
}

}  // namespace pairs
