/*
 * Turns a plan's rows in `dup_plan_files` into done and total pairs by running aggregate queries
 * at each call, so no progress is cached here. Import work and both catalog axes go through
 * `two_counts`, which hands a query failure up as an error, while post-import work, the scan's
 * announced file count and the stored estimate fall back to zeros or nothing. The work axis has to
 * be counted before `read_eta`, because its done value decides whether the seconds are shown.
 */
#include "importwizard/progress.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "importplan/plan_model.h"
#include "jobs/params.h"
#include "jobs/store.h"

namespace importwizard {

namespace {

// What the two halves mean is set by the order of the SELECT's columns; every query here puts the
// done count first and the total second.
struct Pair {
    int64_t first = 0;
    int64_t second = 0;
};

// The SQL must take the plan id as ?1 and return two integer columns. No row at all reads as 0 and
// 0, while a failed prepare or step becomes the plan-query sentence for `context`.
Result<Pair> two_counts(catalog::Connection& conn, const char* sql, int64_t plan_id, const char* context) {
    auto st = conn.prepare(sql);
    if (!st) return fail(jobs::plan_query_error(context, st.error()));
    st->bind(1, plan_id);
    auto row = st->step();
    if (!row) return fail(jobs::plan_query_error(context, row.error()));
    if (!*row) return Pair{};
    return Pair{st->column_int(0), st->column_int(1)};
}

// The actions a step that post-import work put aside covers: the text reading also stands
// for its rotation check.
std::vector<std::string> skipped_actions(catalog::Connection& conn, int64_t plan_id) {
    std::vector<std::string> out;
    const auto preflight = importplan::plan_preflight(conn, plan_id);
    if (!preflight) return out;
    const auto skipped = preflight->find("skipped");
    if (skipped == preflight->end() || !skipped->is_array()) return out;
    for (const auto& step : *skipped) {
        // An entry without a step name, or with one not listed below, excludes nothing, so its
        // rows stay in the count.
        const auto name = jobs::param_text(step, "step");
        if (!name) continue;
        if (*name == "ocr") {
            out.push_back("ocr");
            out.push_back("rotate");
        } else if (*name == "tags" || *name == "lightroom" || *name == "working_copy") {
            out.push_back(*name);
        }
    }
    return out;
}

// Post-import work counts photos: the photos' share of the rows that are finished,
// leaving out the rows of steps put aside so that the bar can reach its end.
Axis postprocess_work(catalog::Connection& conn, int64_t plan_id) {
    // Only the three listed states are unfinished; a row in any other state, 'gone' as well as
    // 'kept', counts as dealt with. Rows without a photo id add to the row count but not to the
    // distinct photos.
    std::string sql =
        "SELECT COUNT(*), COUNT(*) FILTER (WHERE state NOT IN ('planned','condemned','staged')), "
        "COUNT(DISTINCT photo_id) FROM dup_plan_files WHERE plan_id=?1";
    const auto actions = skipped_actions(conn, plan_id);
    // ?1 is the plan id, so the actions start at ?2: two of them give " AND action NOT IN
    // (?2,?3)". The bind loop below must use the same i + 2 numbering.
    for (std::size_t i = 0; i < actions.size(); ++i) sql += (i == 0 ? " AND action NOT IN (" : ",") + ("?" + std::to_string(i + 2));
    if (!actions.empty()) sql += ")";
    int64_t rows = 0, finished = 0, photos = 0;
    // A query that cannot be prepared or stepped leaves all three at zero and the axis at 0 of 0,
    // with no error for the caller.
    if (auto st = conn.prepare(sql)) {
        st->bind(1, plan_id);
        for (std::size_t i = 0; i < actions.size(); ++i) st->bind(static_cast<int>(i + 2), actions[i]);
        if (auto row = st->step(); row && *row) {
            rows = std::max<int64_t>(st->column_int(0), 0);
            finished = std::max<int64_t>(st->column_int(1), 0);
            photos = std::max<int64_t>(st->column_int(2), 0);
        }
    }
    Axis work;
    work.total = photos;
    // Scales finished rows to photos, rounding to the nearest: 10 photos over 40 rows with 14
    // finished give (140 + 20) / 40 = 4. The minimum keeps done from passing the photo count, and
    // the test for rows avoids dividing by zero.
    if (rows > 0) work.done = (photos * std::min(rows, finished) + rows / 2) / rows;
    return work;
}

}  // namespace

std::optional<int64_t> int_member(const core::Json& object, std::string_view key) {
    return jobs::param_int(object, key);
}

Result<PlanAxes> plan_row_counts(catalog::Connection& conn, int64_t plan_id, std::string_view kind) {
    PlanAxes axes;
    if (kind == "postprocess") {
        axes.work = postprocess_work(conn, plan_id);
    } else {
        auto work = two_counts(conn,
                               "SELECT COUNT(*) FILTER (WHERE state NOT IN ('planned','condemned','staged')), "
                               "COUNT(*) FROM dup_plan_files WHERE plan_id=?1",
                               plan_id, "reading work progress");
        if (!work) return fail(std::move(work.error()));
        axes.work = Axis{work->first, work->second};
    }
    // For an import the total takes only rows meant to enter the library and drops those that
    // ended as 'gone'. Of ten 'import_new' rows with two gone and eight kept, the axis reads 8 of
    // 8 rather than stopping at 8 of 10.
    const char* catalog_sql =
        kind == "postprocess"
            ? "SELECT COUNT(*) FILTER (WHERE state='kept'), COUNT(*) FROM dup_plan_files WHERE plan_id=?1"
            : "SELECT COUNT(*) FILTER (WHERE state='kept'), COUNT(*) FILTER (WHERE action IN "
              "('import_new','import_replace','hold_review') AND state <> 'gone') FROM dup_plan_files WHERE plan_id=?1";
    auto cat = two_counts(conn, catalog_sql, plan_id, "reading catalog progress");
    if (!cat) return fail(std::move(cat.error()));
    axes.catalog = Axis{cat->first, cat->second};
    return axes;
}

Result<PlanAxes> scan_axes(catalog::Connection& conn, int64_t plan_id) {
    auto counts = two_counts(conn,
                             "SELECT COUNT(*) FILTER (WHERE action <> 'undecided'), COUNT(*) FROM dup_plan_files "
                             "WHERE plan_id=?1",
                             plan_id, "reading scan progress");
    if (!counts) return fail(std::move(counts.error()));
    const int64_t decided = counts->first;
    const int64_t recorded = counts->second;
    // Both axes share this total. With 90 rows decided, 120 recorded and 500 files announced they
    // read 90 of 500 and 120 of 500; without an announced number the total is the 120, and it
    // never falls below the rows recorded.
    int64_t total = recorded;
    if (const auto preflight = importplan::plan_preflight(conn, plan_id))
        if (auto scan = preflight->find("import_scan"); scan != preflight->end())
            if (auto files = int_member(*scan, "total_files")) total = std::max(total, *files);
    return PlanAxes{Axis{decided, total}, Axis{recorded, total}};
}

PlanEta read_eta(catalog::Connection& conn, int64_t plan_id, int64_t work_done) {
    PlanEta eta;
    auto st = conn.prepare("SELECT eta_json FROM dup_plans WHERE id=?1");
    if (!st) return eta;
    st->bind(1, plan_id);
    auto row = st->step();
    if (!row || !*row || st->is_null(0)) return eta;
    // Parsing without exceptions turns malformed text into a value that is not an object, which
    // the next test catches.
    const auto stored = core::Json::parse(st->column_text(0), nullptr, false);
    if (!stored.is_object()) return eta;
    if (auto s = int_member(stored, "seconds")) {
        // A minute or more is shown in whole minutes, rounded up; a value too large for that
        // keeps the largest whole number of minutes there is rather than wrapping round. Less
        // than a minute stays as it is: raised to a minute, the last seconds of a run read as
        // "about 1 min left".
        constexpr int64_t kMaxMinutes = std::numeric_limits<int64_t>::max() / 60;
        if (*s <= 0) eta.seconds = 0;
        else if (*s < 60) eta.seconds = *s;
        else eta.seconds = std::min(*s / 60 + (*s % 60 != 0 ? 1 : 0), kMaxMinutes) * 60;
    }
    eta.files_left = int_member(stored, "files_left").value_or(0);
    eta.bytes_left = int_member(stored, "bytes_left").value_or(0);
    // Only the seconds are withheld, so the files and bytes left are reported even at 49 units
    // done.
    if (work_done < 50) eta.seconds.reset();
    return eta;
}

core::Json eta_view(const PlanEta& eta) {
    core::Json out = core::Json::object();
    out["seconds"] = core::or_null(eta.seconds);
    out["files_left"] = eta.files_left;
    out["bytes_left"] = eta.bytes_left;
    return out;
}

}  // namespace importwizard
