/*
 * Finds plans in two stages: SQL keeps the import rows in the wanted phase, newest id first, and
 * the loop then matches each row's JSON source against the entry. Each call therefore parses the
 * source of every plan in that phase that has one.
 */
#include "importwizard/entry_plans.h"

#include "core/json.h"
#include "jobs/store.h"

namespace importwizard {

Result<std::vector<ImportPlanRow>> find_import_plan_for_entry(catalog::Connection& conn, std::string_view kind,
                                                              int64_t entry_id, const std::string& path,
                                                              bool finished) {
    // The column numbers in the loop follow this select list, from 0 for id to 4 for source_json.
    const std::string sql = std::string(
                                "SELECT id, job_id, phase, transfer_mode, source_json FROM dup_plans "
                                "WHERE kind='import' AND ") +
                            (finished ? "phase = 'done'" : "phase NOT IN ('done','abandoned')") + " ORDER BY id DESC";
    auto st = conn.prepare(sql);
    if (!st) return fail(jobs::plan_query_error("reading import plans", st.error()));
    std::vector<ImportPlanRow> out;
    for (;;) {
        auto more = st->step();
        if (!more) return fail(jobs::plan_query_error("reading import plans", more.error()));
        if (!*more) break;
        if (st->is_null(4)) continue;
        // With exceptions switched off, malformed JSON comes back as a discarded value, so one bad
        // row is skipped instead of ending the search.
        const auto source = core::Json::parse(st->column_text(4), nullptr, false);
        if (source.is_discarded() || !source.is_object()) continue;
        const auto k = source.find("entry_kind");
        const auto i = source.find("entry_id");
        const auto p = source.find("path");
        if (k == source.end() || i == source.end() || p == source.end()) continue;
        // The types are checked first because get would throw on a mismatch.
        if (!k->is_string() || !i->is_number_integer() || !p->is_string()) continue;
        if (k->get<std::string>() != kind || i->get<int64_t>() != entry_id) continue;
        if (!jobs::paths_equal_ignore_case(p->get<std::string>(), path)) continue;
        out.push_back(ImportPlanRow{st->column_int(0), st->column_opt_int(1), st->column_text(2),
                                    st->column_opt_text(3)});
    }
    return out;
}

}  // namespace importwizard
