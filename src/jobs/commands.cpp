#include "jobs/commands.h"

#include <algorithm>

#include "catalog/catalog.h"
#include "jobs/params.h"
#include "jobs/progress.h"
#include "jobs/runner.h"
#include "jobs/store.h"
#include "settings/settings.h"

namespace jobs {

Result<std::vector<JobRow>> jobs_recent(command::CallContext& ctx, int64_t limit) {
    limit = std::clamp<int64_t>(limit, 1, 100);
    const auto settings = ctx.state.settings_copy();
    if (!settings.library_root) return std::vector<JobRow>{};
    const std::filesystem::path root = *settings.library_root;
    auto conn = catalog::open_catalog(root);
    if (!conn) {
        // A job that ended as its catalog went away is still told: how it ended, and why.
        auto kept = unrecorded_ends(root);
        if (kept.empty()) return fail(conn.error());
        std::vector<JobRow> rows;
        for (auto& e : kept)
            if (static_cast<int64_t>(rows.size()) < limit) rows.push_back(std::move(e.row));
        return rows;
    }
    record_unrecorded_ends(*conn, root);
    auto rows = recent_jobs(*conn, limit);
    if (!rows) return rows;
    return with_unrecorded_ends(std::move(*rows), root);
}

Result<void> job_pause(command::CallContext& ctx) {
    ctx.state.pause_requested->store(true);
    emit_gate_status(ctx.state);
    return {};
}

Result<void> job_cancel(command::CallContext& ctx) {
    ctx.state.stop_requested->store(true);
    emit_gate_status(ctx.state);
    if (ctx.state.work_gate->load()) return {};  // the running work stops and its runner records it

    // Nothing runs: the paused jobs are cancelled here, and the stop request does not linger.
    const auto settings = ctx.state.settings_copy();
    if (settings.library_root) {
        if (auto conn = catalog::open_catalog(*settings.library_root)) {
            for (const auto& job : cancel_paused_jobs(*conn))
                emit_job_progress(
                    JobProgress{job.id, job.kind, "cancelled", 0, 0, core::Json::object(), std::nullopt, std::nullopt});
        }
    }
    ctx.state.stop_requested->store(false);
    emit_gate_status(ctx.state);
    return {};
}

Result<int64_t> job_resume(command::CallContext& ctx, int64_t id) {
    try {
        return resume_job(ctx.state, id);
    } catch (const std::exception& e) {
        return fail(std::string("Orrerium could not start that: ") + e.what());
    } catch (...) {
        return fail("Orrerium could not start that: unexpected crash");
    }
}

namespace {

// A job's end kept because the catalog would not take it is written as soon as it can be:
// whoever asks whether work runs then finds the row saying it does not.
void record_kept_ends(const command::State& state) {
    const auto settings = state.settings_copy();
    if (!settings.library_root) return;
    const std::filesystem::path root = *settings.library_root;
    if (unrecorded_ends(root).empty()) return;
    if (auto conn = catalog::open_catalog(root)) record_unrecorded_ends(*conn, root);
}

}  // namespace

Result<GateStatus> gate_status_command(command::CallContext& ctx) {
    record_kept_ends(ctx.state);
    return gate_status(ctx.state);
}

void register_commands(command::CommandTable& table) {
    table.bind<&jobs_recent>("jobs_recent");
    table.bind<&job_pause>("job_pause");
    table.bind<&job_cancel>("job_cancel");
    table.bind<&job_resume>("job_resume");
    table.bind<&gate_status_command>("gate_status");
}

}  // namespace jobs
