#include "sidecars/commands.h"

#include "library/own_file.h"
#include "sidecars/sidecar_analysis.h"
#include "sidecars/sidecar_embed.h"
#include "sidecars/sidecar_record.h"
#include "sidecars/sidecar_scan.h"
#include "sidecars/sidecar_tables.h"
#include "sidecars/sidecar_undo.h"
#include "sidecars/sidecarview.h"

namespace sidecars {

namespace {

Result<int64_t> sidecar_scan_start(command::CallContext& ctx) { return start_scan(ctx.state); }

Result<int64_t> sidecar_embed_start(command::CallContext& ctx) { return start_embed(ctx.state); }

Result<SidecarAnalysis> sidecar_analyze(command::CallContext& ctx) {
    auto lib = open_sidecar_library(ctx.state);
    if (!lib) return fail(lib.error());
    return analyze_scan(lib->conn, lib->root);
}

}  // namespace

void register_commands(command::CommandTable& table) {
    // An embed's temporary a kill left beside a photo goes at the next launch.
    own_file::register_temporary_recovery();
    register_landed_embeds();
    register_landed_undos();
    // A side file made from nothing beside a photo that landed before a kill: its companion row
    // follows at that launch.
    sidecar_record::register_landed_new_side_files();
    table.bind<&sidecar_scan_start>("sidecar_scan_start");
    table.bind<&sidecar_embed_start>("sidecar_embed_start");
    table.bind<&sidecar_analyze>("sidecar_analyze");
    table.bind<&sidecar_undo_last>("sidecar_undo_last");
    table.bind<&sidecar_discard_backups>("sidecar_discard_backups");
    table.bind<&sidecarview::sidecar_view_for_photo>("sidecar_view_for_photo");
}

}  // namespace sidecars
