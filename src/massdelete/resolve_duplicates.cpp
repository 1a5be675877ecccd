/*
 * Picks the duplicate groups a deletion covers and hands their ids to resolve_keep_rule, which
 * receives the sink. The sweep path takes the unresolved ids outright when permanent; otherwise it
 * cuts the open groups into Trash-sized slices and uses one of them. The pattern path pages
 * through the open groups and keeps those whose key, worked out from the members as they are now,
 * equals the wanted one. In both, the id list is finished before the keep rule is called, so a
 * refusal made here comes before the sink has seen an item.
 */
#include "massdelete/resolve_duplicates.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "duplicates/conflicts.h"
#include "duplicates/groups.h"
#include "duplicates/triage.h"
#include "massdelete/triage_apply.h"
#include "massdelete/group_totals.h"
#include "massdelete/keep_rule.h"

namespace massdelete {

namespace fs = std::filesystem;

Status resolve_sweep(catalog::Connection& conn, const fs::path& library_root, const SweepDuplicates& sweep,
                     const trashroom::BinProbe& probe, const jobs::PrepareContext& context, recycle::MassOutcome& outcome,
                     const recycle::ItemSink& sink, const file_guard::Roots* roots) {
    // A permanent sweep fills no Trash, so neither the probe nor slice_index is consulted and one
    // run covers all the ids returned.
    if (sweep.permanent) {
        auto ids = groups::unresolved_group_ids(conn, std::nullopt);
        if (!ids) return fail(std::move(ids.error()));
        return resolve_keep_rule(conn, library_root, sweep.rule, *ids, KeepMode::Sweep, context, sink, outcome, false, roots);
    }
    auto totals = open_group_totals(conn);
    if (!totals) return fail(std::move(totals.error()));
    // Settled before the probe, so a missing Trash or an estimated quota does not refuse a sweep
    // that has nothing to do.
    if (totals->empty())
        return resolve_keep_rule(conn, library_root, sweep.rule, {}, KeepMode::Sweep, context, sink, outcome, false, roots);
    auto quota = trashroom::bin_fit_for_path(probe, library_root);
    if (!quota) return fail(std::move(quota.error()));
    if (quota->no_bin)
        return fail(fmt::format(
            "Refusing: there is no Trash on {} \u2014 anything sent there would be gone for good. Nothing was touched.",
            quota->root));
    if (quota->estimated)
        return fail(fmt::format("Refusing: the Trash quota for {} is not on record, so the only figure available is "
                                "an estimate. A guess is not a quota. Nothing was touched.",
                                quota->root));
    // Both results are unsigned, so each comparison comes before its subtraction; a bare
    // difference below zero would become an enormous budget. With a quota of 100 and 120 used,
    // room is 0 and so is the budget.
    const uint64_t room = quota->quota_bytes > quota->used_bytes ? quota->quota_bytes - quota->used_bytes : 0;
    const uint64_t budget = room > trashroom::kSafetyMargin ? room - trashroom::kSafetyMargin : 0;
    const auto slices = slice_groups_for_bin(std::move(*totals), budget);
    // The slices are cut anew from the groups open now, so an index that existed earlier may be
    // gone. It counts from zero: with 3 slices, 2 passes and 3 is refused.
    if (sweep.slice_index >= slices.size())
        return fail(fmt::format("slice {} does not exist \u2014 this sweep only needs {} slice(s) right now",
                                sweep.slice_index, slices.size()));
    const auto ids = slice_group_ids(slices[sweep.slice_index]);
    return resolve_keep_rule(conn, library_root, sweep.rule, ids, KeepMode::Sweep, context, sink, outcome, false, roots);
}

Status resolve_triage_pattern(catalog::Connection& conn, const fs::path& library_root, const TriagePattern& pattern,
                              const jobs::PrepareContext& context, recycle::MassOutcome& outcome, const recycle::ItemSink& sink,
                              const file_guard::Roots* roots) {
    if (auto refused = triage_apply::check_scan_current(conn)) return fail(std::move(*refused));
    const auto key = triage::parse_pattern_key(pattern.pattern_key);
    if (!key) return fail(triage_apply::kNotAPattern);
    const auto board = triage::pattern_totals(conn, *key);
    if (!board) return fail(triage_apply::kNotOnBoard);

    // This count feeds only the progress report, so a failed count becomes 0 and the matching goes
    // on.
    auto counted = conn.query_int("SELECT COUNT(*) FROM dup_groups WHERE resolved_at IS NULL AND note=''");
    const uint64_t total = counted && *counted && **counted > 0 ? static_cast<uint64_t>(**counted) : 0;

    std::vector<int64_t> matched;
    uint64_t examined = 0;
    int64_t bound = 0;
    for (;;) {
        std::vector<std::pair<int64_t, std::string>> page;
        {
            // Pages continue after the last id read, not at an offset, so a group resolved between
            // two pages cannot shift later ones out of sight. With 1000 open groups the pages hold
            // 512, 488 and 0 rows, and the empty one ends the loop. The block closes the statement
            // before members are loaded on the same connection.
            auto st = conn.prepare(
                "SELECT id, kind FROM dup_groups WHERE resolved_at IS NULL AND note='' AND id > ?1 ORDER BY id "
                "LIMIT 512");
            if (!st) return fail(st.error());
            st->bind(1, bound);
            for (;;) {
                auto row = st->step();
                if (!row) return fail(fmt::format("Orrerium could not read the open duplicate groups: {}", row.error()));
                if (!*row) break;
                page.emplace_back(st->column_int(0), st->column_text(1));
            }
        }
        if (page.empty()) break;
        bound = page.back().first;
        for (const auto& [id, kind] : page) {
            if (auto stop = jobs::materialize_progress(context, "matching", examined, total)) return fail(*stop);
            ++examined;
            auto members = groups::load_group_members(conn, id);
            if (!members) return fail(std::move(members.error()));
            // A group can lose its members after its page was read; with none left there is
            // nothing to compare.
            if (members->empty()) continue;
            const bool unnamed = std::any_of(members->begin(), members->end(), [](const auto& m) {
                return core::trim_white_space(m.original_name).empty();
            });
            if (unnamed || conflicts::is_raw_jpeg_pair(*members)) continue;
            if (triage::pattern_key_of_group(kind, *members) == *key) matched.push_back(id);
        }
    }
    outcome.pattern_groups_matched = static_cast<int64_t>(matched.size());
    // The board was read before the matching and may count fewer groups than matched now, hence
    // the floor at 0. A board count of 10 with 7 matches gives 3 skipped; 7 with 9 gives 0.
    outcome.pattern_groups_skipped = std::max<int64_t>(0, board->group_count - outcome.pattern_groups_matched);
    // The user approved this pattern with its examples in front of them: its groups are chosen.
    return resolve_keep_rule(conn, library_root, "smart", matched, KeepMode::Apply, context, sink, outcome, true, roots);
}

}  // namespace massdelete
