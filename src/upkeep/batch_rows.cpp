// The import history's own rows: hiding an import from the list, and removing its row.
// Neither touches a photo.
#include "catalog/catalog.h"
#include "jobs/gate.h"
#include "upkeep/upkeep.h"
#include "stats/stats.h"

namespace upkeep {

namespace {

Status run_on_batch(command::CallContext& ctx, const char* sql, int64_t id, std::optional<int64_t> flag) {
    auto root = stats::library_root_or_err(ctx.state);
    if (!root) return fail(std::move(root.error()));
    auto conn = catalog::open_catalog(*root);
    if (!conn) return fail(std::move(conn.error()));
    auto st = conn->prepare(sql);
    if (!st) return fail(st.error());
    if (flag) st->bind(1, *flag).bind(2, id);
    else st->bind(1, id);
    return st->run();
}

}  // namespace

Result<void> archive_batch(command::CallContext& ctx, int64_t id, bool archived) {
    return run_on_batch(ctx, "UPDATE batches SET archived=?1 WHERE id=?2", id, archived ? 1 : 0);
}

Result<void> delete_batch_row(command::CallContext& ctx, int64_t id) {
    // An edit of the history that cannot be undone itself: it does not take away the undo
    // the user has for their last real change.
    auto gate = jobs::try_take_work_gate(ctx.state);
    if (!gate) return fail(jobs::kGateBusy);
    return run_on_batch(ctx, "DELETE FROM batches WHERE id=?1", id, std::nullopt);
}

}  // namespace upkeep
