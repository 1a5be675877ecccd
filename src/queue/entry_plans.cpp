/*
 * Ties import plans in `dup_plans` to queue entries through a small JSON record in `source_json`,
 * which `plan_source_json` writes and the lookups here parse again. The key names and value types
 * must therefore agree between the writer and `find_import_plan_for_entry`, or a plan no longer
 * matches its entry. The rest turns a plan's phase and file rows into wording and counts. Nothing
 * here writes to the database, and no state is kept between calls.
 */
#include "queue/entry_plans.h"

#include <fmt/format.h>

#include "core/json.h"
#include "jobs/params.h"
#include "jobs/store.h"

namespace queue {

Result<std::vector<ImportPlanRow>> find_import_plan_for_entry(catalog::Connection& conn, std::string_view kind,
                                                              int64_t entry_id, const std::string& path,
                                                              bool finished) {
    // SQL narrows only by kind and phase, using fixed text; entry kind, id and path sit inside the
    // JSON, so the loop below compares them row by row.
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
        // With exceptions off, malformed text gives a discarded value, so one bad record skips its
        // row instead of failing the whole lookup.
        const auto source = core::Json::parse(st->column_text(4), nullptr, false);
        if (source.is_discarded() || !source.is_object()) continue;
        const auto k = source.find("entry_kind");
        const auto i = source.find("entry_id");
        const auto p = source.find("path");
        if (k == source.end() || i == source.end() || p == source.end()) continue;
        // The types are checked before the `get` calls, which would throw on a mismatch: an
        // `entry_id` stored as "7" rather than 7 passes the row over.
        if (!k->is_string() || !i->is_number_integer() || !p->is_string()) continue;
        if (k->get<std::string>() != kind || i->get<int64_t>() != entry_id) continue;
        // Kind and id are not enough: a plan recorded under another path is left out, though a
        // difference in case alone still matches.
        if (!jobs::paths_equal_ignore_case(p->get<std::string>(), path)) continue;
        out.push_back(ImportPlanRow{st->column_int(0), st->column_opt_int(1), st->column_text(2),
                                    st->column_opt_text(3)});
    }
    return out;
}

std::string plan_source_json(std::string_view kind, int64_t entry_id, std::string_view path) {
    core::Json source = core::Json::object();
    source["entry_id"] = entry_id;
    source["entry_kind"] = std::string(kind);
    source["path"] = std::string(path);
    // Invalid UTF-8 in the path becomes the replacement character; the default handler would throw
    // here.
    return source.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

// A NULL source is read as empty text, which does not parse, so it ends at the same "folder"
// answer as a failed query or a missing row.
std::string plan_entry_kind(catalog::Connection& conn, int64_t plan_id) {
    auto st = conn.prepare("SELECT COALESCE(source_json,'') FROM dup_plans WHERE id=?1 AND kind='import'");
    if (!st) return "folder";
    st->bind(1, plan_id);
    auto row = st->step();
    if (!row || !*row) return "folder";
    const auto source = core::Json::parse(st->column_text(0), nullptr, false);
    return jobs::param_text(source, "entry_kind").value_or("folder");
}

// The last line also catches "abandoned", so callers that must tell it from a running survey need
// the phase itself.
std::string_view stage_word(std::string_view phase) {
    if (phase == "done") return "done";
    if (phase == "executing") return "go";
    if (phase == "scoring") return "review";
    return "scan";
}

std::string scan_finished_refusal(std::string_view phase) {
    return fmt::format(
        "this entry's scan already finished (now at stage \"{}\") \u2014 scanning again would start a second, "
        "separate plan instead of continuing this one",
        stage_word(phase));
}

std::string transfer_mode_switch_refusal(std::string_view frozen, std::string_view asked) {
    return fmt::format(
        "this import was already started as \"{0}\", so it cannot switch to \"{1}\" now \u2014 some of its files "
        "may already have been dealt with under the first choice. Press Go again to carry on as \"{0}\", or scan the "
        "folder again to plan it afresh.",
        frozen, asked);
}

// NULL fingerprints are not counted: rows holding NULL, '' and 'x' give 1.
Result<int64_t> count_blank_fingerprints(catalog::Connection& conn, int64_t plan_id) {
    auto st = conn.prepare(
        "SELECT COUNT(*) FROM dup_plan_files WHERE plan_id=?1 AND fingerprint IS NOT NULL AND fingerprint = ''");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, plan_id);
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    return *row ? st->column_int(0) : 0;
}

void to_json(core::Json& j, const PlanRefusalCount& r) {
    j = core::Json::object();
    j["reason"] = r.reason;
    j["count"] = r.count;
    j["example"] = core::or_null(r.example);
}

// Rows with an empty or NULL refusal drop out. Refusals A, B, A give A with 2, then B with 1; the
// order among equal counts is not fixed.
Result<std::vector<PlanRefusalCount>> plan_refusals(catalog::Connection& conn, int64_t plan_id) {
    auto st = conn.prepare(
        "SELECT refusal, COUNT(*), MIN(name) FROM dup_plan_files WHERE plan_id=?1 AND refusal != '' GROUP BY "
        "refusal ORDER BY COUNT(*) DESC");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, plan_id);
    std::vector<PlanRefusalCount> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        out.push_back(PlanRefusalCount{st->column_text(0), st->column_int(1), st->column_opt_text(2)});
    }
    return out;
}

}  // namespace queue
