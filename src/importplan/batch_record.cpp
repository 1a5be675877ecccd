/*
 * Gathers an import batch's closing figures from the catalog and writes them to its history row.
 * The counts come from the photos, declined files and plan rows stored for the batch, while a
 * second pass over the failed plan rows groups them by sentence into JSON. Both are read afresh on
 * each call and overwrite the row's earlier values, so nothing is added up between runs. A
 * statement that cannot be prepared yields zeros or empty lists instead of an error.
 */
#include "importplan/batch_record.h"

#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "importer/decline.h"
#include "ledger/reasons.h"

namespace importplan {

namespace {

constexpr std::size_t kErrorGroupsKept = 20;
constexpr std::size_t kSamplesPerGroup = 8;

int64_t batch_count(catalog::Connection& conn, const char* sql, int64_t id, const char* text = nullptr) {
    auto st = conn.prepare(sql);
    if (!st) return 0;
    st->bind(1, id);
    if (text) st->bind(2, text);
    auto row = st->step();
    return row && *row ? st->column_int(0) : 0;
}

// Kinds without a case of their own, such as FailedWithProgress, read as "failed".
const char* status_word(jobs::JobOutcome::Kind kind) {
    switch (kind) {
        case jobs::JobOutcome::Kind::Done: return "done";
        case jobs::JobOutcome::Kind::Paused: return "paused";
        case jobs::JobOutcome::Kind::Cancelled: return "cancelled";
        default: return "failed";
    }
}

// The rows Go could not bring in, one record per sentence with a few of their paths, in the
// shape the history's errors dialog reads: {code, human, count, samples: [{path, error}]}.
struct GroupedErrors {
    core::Json summary = core::Json::array();
    core::Json flat = core::Json::array();
};

GroupedErrors grouped_errors(catalog::Connection& conn, int64_t plan_id) {
    GroupedErrors out;
    auto st = conn.prepare(
        "SELECT f.name, COALESCE(d.rel_dir,''), COALESCE(f.error,'') FROM dup_plan_files f "
        "LEFT JOIN dup_plan_dirs d ON d.id=f.dir_id "
        "WHERE f.plan_id=?1 AND f.state IN ('failed','vanished') ORDER BY f.id");
    if (!st) return out;
    st->bind(1, plan_id);
    std::vector<std::string> order;
    std::map<std::string, core::Json> groups;
    for (auto row = st->step(); row && *row; row = st->step()) {
        const std::string rel = st->column_text(1);
        const std::string path = rel.empty() ? st->column_text(0) : rel + "/" + st->column_text(0);
        std::string why = st->column_text(2);
        if (why.empty()) why = "Orrerium could not bring this file in.";
        // The flat list holds at most eight rows for the whole plan, those with the lowest ids,
        // whatever their sentence.
        if (out.flat.size() < kSamplesPerGroup) out.flat.push_back(core::Json{{"path", path}, {"error", why}});
        auto it = groups.find(why);
        if (it == groups.end()) {
            // Once twenty sentences are known, a row with a new one is left out of the summary,
            // while rows of known sentences still count. With 25 failed rows that all differ, the
            // summary has 20 groups of count 1, yet the batch's error count is 25.
            if (groups.size() >= kErrorGroupsKept) continue;
            order.push_back(why);
            it = groups.emplace(why, core::Json{{"code", "import_failed"}, {"human", why}, {"count", 0},
                                                {"samples", core::Json::array()}})
                     .first;
        }
        it->second["count"] = it->second["count"].get<int64_t>() + 1;
        if (it->second["samples"].size() < kSamplesPerGroup)
            it->second["samples"].push_back(core::Json{{"path", path}, {"error", why}});
    }
    // The map sorts by text, so `order` restores the order in which sentences first appeared. It
    // holds exactly the map's keys, so the lookup never inserts an empty group.
    for (const std::string& why : order) out.summary.push_back(std::move(groups[why]));
    return out;
}

}  // namespace

BatchFigures read_batch_figures(catalog::Connection& conn, int64_t batch_id, int64_t plan_id) {
    // Must come before the exact-copies count, whose query reads reason_code: if it could not be
    // prepared, the figure would be 0.
    decline::ensure_reason_code_column(conn);
    BatchFigures f;
    f.new_photos = batch_count(conn, "SELECT COUNT(*) FROM photos WHERE batch_id=?1", batch_id);
    f.size_bytes = batch_count(conn, "SELECT COALESCE(SUM(size),0) FROM photos WHERE batch_id=?1", batch_id);
    f.declined = batch_count(conn, "SELECT COUNT(*) FROM import_declined WHERE run_id=?1", batch_id);
    // A subset of `declined`, so the two must not be summed.
    f.exact_copies = batch_count(conn, "SELECT COUNT(*) FROM import_declined WHERE run_id=?1 AND reason_code=?2",
                                 batch_id, ledger::reasons::kDeclineCodeExactDuplicate);
    f.errors = batch_count(conn,
                           "SELECT COUNT(*) FROM dup_plan_files WHERE plan_id=?1 AND state IN ('failed','vanished')",
                           plan_id);
    return f;
}

void record_batch_end(catalog::Connection& conn, int64_t batch_id, int64_t plan_id, const jobs::JobOutcome& outcome) {
    const BatchFigures f = read_batch_figures(conn, batch_id, plan_id);
    const GroupedErrors errors = grouped_errors(conn, plan_id);
    const bool paused = outcome.kind == jobs::JobOutcome::Kind::Paused;
    auto st = conn.prepare(
        "UPDATE batches SET status=?2, new_count=?3, size_bytes=?4, dup_count=?5, declined_count=?6, error_count=?7, "
        "errors_json=?8, error_summary_json=?9, "
        "finished_at=CASE WHEN ?10 THEN NULL ELSE datetime('now','localtime') END WHERE id=?1");
    if (!st) return;
    st->bind(1, batch_id).bind(2, status_word(outcome.kind)).bind(3, f.new_photos).bind(4, f.size_bytes);
    st->bind(5, f.exact_copies).bind(6, f.declined).bind(7, f.errors).bind(8, errors.flat.dump());
    // Binding 1 clears finished_at, so a batch that pauses again carries no end time from an
    // earlier run.
    st->bind(9, errors.summary.dump()).bind(10, int64_t{paused ? 1 : 0});
    (void)st->run();
}

}  // namespace importplan
