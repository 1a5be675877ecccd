/*
 * Takes the page's calls for straightening a folder and turns them into catalog reads, small plan
 * updates or a background job. A plan passes through a planning job, a typed approval and a move
 * job; both jobs share the kind `archive_straighten`, and the `mode` parameter tells them apart.
 * The catalog row of the plan is the state the calls share: approval needs its finished walk, and
 * abandoning it clears its move and folder rows. Long work is left to the job bodies registered at
 * the end.
 */
#include "straighten/commands.h"

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/text.h"
#include "jobs/executor.h"
#include "jobs/gate.h"
#include "jobs/params.h"
#include "jobs/runner.h"
#include "settings/folders.h"
#include "straighten/plan.h"
#include "straighten/run.h"
#include "undo/restore_job.h"

namespace straighten {

namespace {

struct Opened {
    catalog::Connection conn;
    settings::Settings settings;
};

// Returns the settings copy together with the connection opened from it, so a caller judges paths
// by the same library root its catalog came from.
Result<Opened> open_catalog(command::CallContext& ctx) {
    settings::Settings s = ctx.state.settings_copy();
    if (settings::is_blank(s.library_root)) return fail(jobs::kNoLibraryConfigured);
    auto conn = catalog::open_catalog(std::filesystem::path(*s.library_root));
    if (!conn) return fail(conn.error());
    return Opened{std::move(*conn), std::move(s)};
}

// A refused folder is still a successful call: the reason travels in the card with `ok` false.
// Only a catalog that cannot be opened makes the call itself fail.
Result<core::Json> straighten_preflight(command::CallContext& ctx, std::string root) {
    auto c = open_catalog(ctx);
    if (!c) return fail(c.error());
    return preflight(c->settings, root, c->conn);
}

Result<int64_t> straighten_plan_start(command::CallContext& ctx, std::string root, std::optional<std::string> depth) {
    if (auto held = jobs::refuse_if_gate_held(ctx.state); !held) return fail(held.error());
    const settings::Settings s = ctx.state.settings_copy();
    // A missing or unopenable catalog does not stop the call here. `check_root` then gets null and
    // leaves out the category folders; the planning job repeats the check with its own connection.
    std::optional<catalog::Connection> conn;
    if (!settings::is_blank(s.library_root))
        if (auto opened = catalog::open_catalog(std::filesystem::path(*s.library_root))) conn = std::move(*opened);
    if (auto checked = check_root(s, root, conn ? &*conn : nullptr); !checked) return fail(checked.error());
    // The connection was needed only for the check and is closed before the job is started.
    conn.reset();
    // Any depth other than exactly "thorough", a missing one included, becomes "fast".
    const std::string d = depth && *depth == "thorough" ? "thorough" : "fast";
    return jobs::start_job(ctx.state, "archive_straighten", core::Json{{"mode", "plan"}, {"root", root}, {"depth", d}});
}

Result<core::Json> straighten_plan(command::CallContext& ctx, std::optional<int64_t> plan_id) {
    auto c = open_catalog(ctx);
    if (!c) return fail(c.error());
    std::optional<int64_t> id = plan_id ? plan_id : newest_open_plan(c->conn);
    // With no id given and no open plan the answer is JSON null, which is not an error. An id that
    // is given is shown whatever state its plan is in.
    if (!id) return core::Json(nullptr);
    return plan_card(c->conn, *id);
}

Result<int64_t> straighten_run_start(command::CallContext& ctx, int64_t plan_id, std::string confirm) {
    if (auto held = jobs::refuse_if_gate_held(ctx.state); !held) return fail(held.error());
    // Spaces around the phrase and ASCII letter case are forgiven, so " move " passes as "MOVE".
    if (core::ascii_upper(core::trim_white_space(confirm)) != kConfirmPhrase)
        return fail("Type MOVE to confirm. Nothing has been touched.");
    auto c = open_catalog(ctx);
    if (!c) return fail(c.error());
    auto done = c->conn.query_int("SELECT scan_done FROM straighten_plans WHERE id=?1", plan_id);
    if (!done || !*done) return fail(fmt::format("straightening plan {} is not on file", plan_id));
    if (**done == 0)
        return fail("that plan's walk never finished, so there is nothing to confirm yet. Nothing has been touched.");
    // COALESCE keeps the time of the first approval when the same plan is started again.
    auto up = c->conn.prepare(
        "UPDATE straighten_plans SET approved_at = COALESCE(approved_at, datetime('now','localtime')) WHERE id=?1");
    if (!up) return fail(up.error());
    up->bind(1, plan_id);
    if (auto r = up->run(); !r) return fail(r.error());
    c->conn = catalog::Connection();
    return jobs::start_job(ctx.state, "archive_straighten", core::Json{{"mode", "move"}, {"plan_id", plan_id}});
}

// Whether a job of this plan runs now: its run, or the walk that is still planning it.
bool plan_job_running(catalog::Connection& conn, int64_t plan_id) {
    std::string root, state;
    if (auto st = conn.prepare("SELECT root, state FROM straighten_plans WHERE id=?1")) {
        st->bind(1, plan_id);
        if (auto r = st->step(); r && *r) {
            root = st->column_text(0);
            state = st->column_text(1);
        }
    }
    auto st = conn.prepare("SELECT params_json FROM jobs WHERE state='running' AND kind='archive_straighten'");
    if (!st) return true;  // cannot tell: the safe answer
    while (true) {
        auto r = st->step();
        if (!r) return true;
        if (!*r) return false;
        const auto params = core::Json::parse(st->column_text(0), nullptr, false);
        if (params.is_discarded()) continue;
        const auto choice = jobs::choose_body("archive_straighten", params);
        if (!choice) continue;
        // A run names its plan by id. A walk is given only a root, so it is matched by folder, and
        // only while this plan is still in `planning`.
        if (choice->body == "archive_straighten:run") {
            if (jobs::param_int(params, "plan_id") == plan_id) return true;
        } else if (state == "planning") {
            const auto given = jobs::param_text(params, "root");
            if (given && catalog::norm_path(*given) == catalog::norm_path(root)) return true;
        }
    }
}

Result<void> straighten_abandon(command::CallContext& ctx, int64_t plan_id) {
    auto c = open_catalog(ctx);
    if (!c) return fail(c.error());
    // A held gate alone does not refuse: a plan can be given up while some unrelated job works.
    if (ctx.state.work_gate->load() && plan_job_running(c->conn, plan_id))
        if (auto held = jobs::refuse_if_gate_held(ctx.state); !held) return fail(held.error());
    auto up = c->conn.prepare("UPDATE straighten_plans SET state='abandoned' WHERE id=?1");
    if (!up) return fail(up.error());
    up->bind(1, plan_id);
    if (auto r = up->run(); !r) return fail(r.error());
    // A copy a run cut short leaves a staging file in the user's bucket; a plan given up is
    // never resumed to remove it, so it goes now, by its record, before the record does.
    remove_own_staging(c->conn, plan_id);
    // Moves go before the folder rows whose ids they carry. A failed delete is ignored, because
    // the plan is already marked abandoned and no longer counts as open.
    for (const char* sql : {"DELETE FROM straighten_moves WHERE plan_id=?1", "DELETE FROM straighten_dirs WHERE plan_id=?1"})
        if (auto del = c->conn.prepare(sql)) {
            del->bind(1, plan_id);
            (void)del->run();
        }
    return {};
}

}  // namespace

// The two bodies must be registered under the names `plan_job_running` compares with, or a running
// move job would not be recognised as belonging to its plan.
void register_commands(command::CommandTable& table) {
    table.bind<&straighten_preflight>("straighten_preflight");
    table.bind<&straighten_plan_start>("straighten_plan_start");
    table.bind<&straighten_plan>("straighten_plan");
    table.bind<&straighten_run_start>("straighten_run_start");
    table.bind<&straighten_abandon>("straighten_abandon");
    jobs::install_program_body("archive_straighten:plan", [](jobs::JobInputs& in) { return run_planning(in); });
    jobs::install_program_body("archive_straighten:run", [](jobs::JobInputs& in) { return run_straighten(in); });
    // The bucket folders a run made go again once its undo has emptied them.
    undo::on_restore_finished("straighten", [](catalog::Connection& conn, const std::string& action, int64_t journal) {
        if (action == "archive_straighten") remove_made_folders(conn, journal);
    });
}

}  // namespace straighten
