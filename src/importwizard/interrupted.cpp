#include "importwizard/interrupted.h"

#include <algorithm>

#include "catalog/catalog.h"
#include "catalog/session.h"
#include "importwizard/progress.h"
#include "jobs/params.h"
#include "jobs/store.h"
#include "platform/data_home.h"
#include "undng/commands.h"
#include "vaults/move.h"
#include "vaults/move_switch.h"

namespace importwizard {

namespace {

// Whether another running job of the same kind already works on this plan again.
bool plan_taken_up_again(catalog::Connection& conn, const std::string& kind, int64_t job_id, int64_t plan_id) {
    auto st = conn.prepare("SELECT params_json FROM jobs WHERE kind=?1 AND state='running' AND id<>?2");
    if (!st) return false;
    st->bind(1, kind).bind(2, job_id);
    for (;;) {
        auto row = st->step();
        if (!row || !*row) return false;
        const auto params = core::Json::parse(st->column_text(0), nullptr, false);
        if (jobs::param_int(params, "plan_id") == plan_id) return true;
    }
}

std::optional<InterruptedEntry> interrupted_entry(catalog::Connection& conn, int64_t job_id) {
    auto st = conn.prepare("SELECT kind, state, params_json FROM jobs WHERE id=?1");
    if (!st) return std::nullopt;
    st->bind(1, job_id);
    auto row = st->step();
    if (!row || !*row || st->is_null(0) || st->is_null(1) || st->is_null(2)) return std::nullopt;
    const std::string kind = st->column_text(0);
    if (st->column_text(1) != "paused") return std::nullopt;
    const auto params = core::Json::parse(st->column_text(2), nullptr, false);
    if (kind == "import_plan") {
        if (jobs::param_mode(params) != "go") return std::nullopt;
    } else if (kind != "postprocess") {
        return std::nullopt;
    }
    const auto plan = jobs::param_int(params, "plan_id");
    if (!plan) return std::nullopt;
    if (plan_taken_up_again(conn, kind, job_id, *plan)) return std::nullopt;
    // The same work axis the plan's status shows, so the two never tell different stories.
    const auto axes = importwizard::plan_row_counts(conn, *plan, kind == "postprocess" ? "postprocess" : "import");
    if (!axes) return std::nullopt;
    const auto [done, total] = axes->work;
    if (total <= 0 || done >= total) return std::nullopt;
    return InterruptedEntry{job_id, kind == "import_plan" ? "import" : "process", total - done, total};
}

}  // namespace

void to_json(core::Json& j, const InterruptedEntry& e) {
    j = core::Json{{"job_id", e.job_id}, {"kind", e.kind}, {"left", e.left}, {"total", e.total}};
    if (e.error) j["error"] = *e.error;
    if (e.kind != "vault_move") return;
    j["name"] = e.name;
    j["source"] = e.source;
    j["destination"] = e.destination;
    j["drive"] = core::or_null(e.drive);
    j["switched"] = e.switched;
}

void to_json(core::Json& j, const InterruptedWork& w) {
    j = core::Json::object();
    j["work"] = w.work;
    j["catalog_check"] = w.catalog_check;
    j["check_detail"] = core::or_null(w.check_detail);
}

namespace {

// Vault moves not finished, each under an id of its own below every run's (runs count up
// from 1, unpacking runs are listed negated): none while a move is running.
constexpr int64_t kFirstVaultMoveId = -(int64_t{1} << 40);

void add_unfinished_vault_moves(InterruptedWork& out) {
    if (vaults::move_status().active) return;
    auto home = platform::data_home_dir();
    if (!home) return;
    int64_t id = kFirstVaultMoveId;
    for (auto& m : vaults::unfinished_moves(*home)) {
        InterruptedEntry e;
        e.job_id = id--;
        e.kind = "vault_move";
        e.left = static_cast<int64_t>(m.files_left);
        e.total = static_cast<int64_t>(m.files_total);
        e.name = std::move(m.name);
        e.source = std::move(m.source);
        e.destination = std::move(m.destination);
        e.drive = std::move(m.drive);
        e.switched = m.switched;
        out.work.push_back(std::move(e));
    }
}

// Jobs that ended in this session while the catalog would not take their record, each with
// the sentence saying why; none already listed.
void add_unrecorded_ends(InterruptedWork& out, const std::filesystem::path& root) {
    for (const auto& end : jobs::unrecorded_ends(root)) {
        if (std::any_of(out.work.begin(), out.work.end(), [&](const auto& e) { return e.job_id == end.row.id; }))
            continue;
        const auto params = core::Json::parse(end.row.params_json, nullptr, false);
        const std::string kind = end.row.kind == "import_plan" && jobs::param_mode(params) == "go" ? "import"
                                 : end.row.kind == "postprocess"                                  ? "process"
                                                                                                  : "job";
        InterruptedEntry e;
        e.job_id = end.row.id;
        e.kind = kind;
        e.total = static_cast<int64_t>(end.total);
        e.left = static_cast<int64_t>(end.total > end.done ? end.total - end.done : 0);
        e.error = end.row.error;
        out.work.push_back(std::move(e));
    }
}

}  // namespace

Result<InterruptedWork> interrupted_work(command::CallContext& ctx) {
    InterruptedWork out;
    add_unfinished_vault_moves(out);
    const auto settings = ctx.state.settings_copy();
    if (!settings.library_root) return out;
    const std::filesystem::path root = *settings.library_root;
    auto conn = catalog::open_catalog(root);
    if (!conn) {
        if (jobs::unrecorded_ends(root).empty()) return fail(conn.error());
        add_unrecorded_ends(out, root);
        return out;
    }
    jobs::record_unrecorded_ends(*conn, root);

    // One id that is not a whole number makes the list unreadable as a whole.
    for (int64_t job_id : catalog::interrupted_job_ids(catalog::get_schema_meta(*conn, "interrupted_jobs")))
        if (auto entry = interrupted_entry(*conn, job_id)) out.work.push_back(std::move(*entry));
    // An unpacking run keeps its own journal, not a job row: one that did not come to an end
    // (and is not running now) is listed under its run id, negated.
    if (!ctx.state.work_gate->load())
        if (auto unpack = undng::interrupted_unpack(*conn, settings))
            out.work.push_back(InterruptedEntry{-unpack->run_id, "unpack", unpack->left, unpack->total});
    add_unrecorded_ends(out, root);
    const auto check = catalog::get_schema_meta(*conn, "unclean_check");
    if (!check) out.catalog_check = "not_run";
    else if (*check == "ok" || *check == "pending") out.catalog_check = *check;
    else {
        out.catalog_check = "failed";
        out.check_detail = check->starts_with("failed: ") ? check->substr(8) : *check;
    }
    return out;
}

}  // namespace importwizard
