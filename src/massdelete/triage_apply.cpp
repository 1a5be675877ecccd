/*
 * Turns the approval of one pattern into a `mass_recycle` job, or into the first refusal that
 * applies. The checks that need no catalog come first: work gate, pattern key, library folder. A
 * catalog connection then tells whether the scan is current and the pattern still has groups. Only
 * the key's text goes on to the job, not a list of groups.
 */
#include "massdelete/triage_apply.h"

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "duplicates/triage.h"
#include "jobs/runner.h"
#include "massdelete/mass_job.h"
#include "settings/folders.h"
#include "settings/settings.h"
#include "recycle/refusals.h"

namespace triage_apply {

std::optional<std::string> check_scan_current(catalog::Connection& conn) {
    constexpr const char* kNoBoard = "There is no pattern board yet. Press \u201cFind patterns\u201d first.";
    auto st = conn.prepare("SELECT state, groups_total FROM triage_scan_meta WHERE id=1");
    // A failed query and a missing row end in the same answer as a board that was never built.
    if (!st) return kNoBoard;
    auto row = st->step();
    if (!row || !*row) return kNoBoard;
    const std::string state = st->column_text(0);
    const int64_t then = st->column_int(1);
    if (state != "complete")
        return fmt::format("That scan is {}, not finished \u2014 a part-way count is not a total, so nothing can be "
                           "approved from it. Find patterns again and let it finish.",
                           state);
    auto now = conn.query_int("SELECT COUNT(*) FROM dup_groups WHERE resolved_at IS NULL");
    const int64_t open_now = now && *now ? **now : 0;
    // Only growth refuses: with 120 groups at the scan, 123 open now is refused, while 110 passes,
    // so resolving groups does not by itself outdate the board.
    if (then < open_now)
        return fmt::format("Your library has gained duplicates since this scan ({} groups now, {} when it ran), so "
                           "this card no longer shows what would happen. Find patterns again first.",
                           open_now, then);
    return std::nullopt;
}

Result<int64_t> triage_apply_start(command::CallContext& ctx, std::string pattern_key) {
    if (ctx.state.work_gate->load()) return fail(recycle::kImportRunning);
    auto key = triage::parse_pattern_key(pattern_key);
    if (!key) return fail(kNotAPattern);
    const settings::Settings s = ctx.state.settings_copy();
    if (settings::is_blank(s.library_root)) return fail(jobs::kNoLibraryConfigured);
    {
        // The block ends the connection's life before the job is started.
        auto conn = catalog::open_catalog(*s.library_root);
        if (!conn) return fail(std::move(conn.error()));
        if (auto refused = check_scan_current(*conn)) return fail(std::move(*refused));
        auto totals = triage::pattern_totals(*conn, *key);
        if (!totals) return fail(kNotOnBoard);
        // Distinct from the refusal above: the pattern has totals, but they count no groups.
        if (totals->group_count <= 0) return fail("That pattern has no groups left in it.");
    }
    return massdelete::start_mass_recycle(ctx, massdelete::TriagePattern{triage::key_text(*key)});
}

void register_commands(command::CommandTable& table) { table.bind<&triage_apply_start>("triage_apply_start"); }

}  // namespace triage_apply
