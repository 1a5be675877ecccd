/*
 * Assembles the status in a fixed order: the plan row gives the phase and job id, the job id leads
 * to the job's facts, the phase picks how rows are counted, and the work count then gates the
 * estimate. Only a failure to read the plan or its counts is returned as an error; job facts,
 * companion counts, copies and Lightroom figures fall back to defaults, so those gaps do not cost
 * the caller the whole status.
 */
#include "importwizard/status.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "queue/entry_plans.h"
#include "jobs/params.h"
#include "jobs/store.h"

namespace importwizard {

namespace {

// A failed query and a true count of zero look the same to the caller, so this suits only figures
// that may be missing without harm.
int64_t count_or_zero(catalog::Connection& conn, const char* sql, int64_t plan_id) {
    auto st = conn.prepare(sql);
    if (!st) return 0;
    st->bind(1, plan_id);
    auto row = st->step();
    return row && *row ? st->column_int(0) : 0;
}

// The columns are selected in the order of the members of `CompanionCounts`, which is filled by
// position; changing one order means changing the other.
CompanionCounts stored_companions(catalog::Connection& conn, int64_t plan_id) {
    auto st = conn.prepare(
        "SELECT companions_carried, companions_staged, companion_refusals FROM dup_plans WHERE id=?1");
    if (!st) return {};
    st->bind(1, plan_id);
    auto row = st->step();
    if (!row || !*row) return {};
    return CompanionCounts{st->column_int(0), st->column_int(1), st->column_int(2)};
}

}  // namespace

// Facts are filled as they are read, so an early return keeps what is known: a job with unreadable
// progress still reports its state and error.
JobFacts job_facts(catalog::Connection& conn, std::optional<int64_t> job_id) {
    JobFacts facts;
    if (!job_id) return facts;
    auto st = conn.prepare("SELECT state, error, COALESCE(progress_json,'') FROM jobs WHERE id=?1");
    if (!st) return facts;
    st->bind(1, *job_id);
    auto row = st->step();
    if (!row || !*row) return facts;
    facts.job_state = st->column_text(0);
    facts.last_refusal = st->column_opt_text(1);
    const auto progress = core::Json::parse(st->column_text(2), nullptr, false);
    if (!progress.is_object()) return facts;
    facts.substage = jobs::param_text(progress, "substage");
    const auto carried = int_member(progress, "companions");
    const auto staged = int_member(progress, "companions_staged");
    const auto refused = int_member(progress, "companion_refusals");
    // Taken only as a complete set. If one number is absent, all three come from the plan row in
    // `plan_status`, so figures from two sources are not mixed.
    if (carried && staged && refused) facts.companions = CompanionCounts{*carried, *staged, *refused};
    return facts;
}

void to_json(core::Json& j, const PlanStatus& s) {
    j = core::Json::object();
    j["stage"] = s.stage;
    j["job_state"] = s.job_state;
    j["axes"] = core::Json{{"work", {{"done", s.axes.work.done}, {"total", s.axes.work.total}}},
                           {"catalog", {{"done", s.axes.catalog.done}, {"total", s.axes.catalog.total}}}};
    j["eta"] = eta_view(s.eta);
    j["last_refusal"] = core::or_null(s.last_refusal);
    j["substage"] = core::or_null(s.substage);
    j["companions"] = s.companions.companions;
    j["companions_staged"] = s.companions.staged;
    j["companion_refusals"] = s.companions.refusals;
    j["copies_not_imported"] = s.copies_not_imported;
}

// Besides assembling the parts, this counts the 'gone' rows of an import whose action would have
// brought them in. Those are the rows `plan_row_counts` leaves out of the import's catalog total,
// so they reappear here as copies.
Result<PlanStatus> plan_status(catalog::Connection& conn, int64_t plan_id, std::string_view kind) {
    const std::string context = fmt::format("{} plan {}", kind, plan_id);
    std::string phase;
    std::optional<int64_t> job_id;
    {
        // Matching on kind as well as id makes a plan of the other kind come back as no row. The
        // values are copied out so that the statement ends with this block, before the later
        // queries run.
        auto st = conn.prepare("SELECT phase, job_id FROM dup_plans WHERE id=?1 AND kind=?2");
        if (!st) return fail(jobs::plan_query_error(context, st.error()));
        st->bind(1, plan_id).bind(2, kind);
        auto row = st->step();
        if (!row) return fail(jobs::plan_query_error(context, row.error()));
        // No such plan of this kind: the database's own words for a missing row.
        if (!*row) return fail(jobs::plan_query_error(context, sqlite3_errstr(SQLITE_DONE)));
        phase = st->column_text(0);
        job_id = st->column_opt_int(1);
    }
    PlanStatus status;
    const JobFacts facts = job_facts(conn, job_id);
    // During an import's survey, rows are still being added and decided, so they are measured
    // against the files announced. In any other case the row states are counted.
    auto axes = (kind == "import" && phase == "survey") ? scan_axes(conn, plan_id)
                                                         : plan_row_counts(conn, plan_id, kind);
    if (!axes) return fail(std::move(axes.error()));
    status.axes = *axes;
    // The unit follows the axis just counted: decided rows during a survey, photos for post-import
    // work, otherwise finished rows. The threshold for showing seconds applies to that unit.
    status.eta = read_eta(conn, plan_id, status.axes.work.done);
    // The job's own progress wins; the totals stored on the plan are read only when it has no full
    // set.
    status.companions = facts.companions ? *facts.companions : stored_companions(conn, plan_id);
    status.stage = std::string(queue::stage_word(phase));
    status.job_state = facts.job_state;
    status.last_refusal = facts.last_refusal;
    status.substage = facts.substage;
    // A row Go meant to bring in and then declined is a copy of something already placed.
    if (kind == "import")
        status.copies_not_imported = count_or_zero(
            conn,
            "SELECT COUNT(*) FROM dup_plan_files WHERE plan_id=?1 AND state='gone' "
            "AND action IN ('import_new','import_replace','hold_review')",
            plan_id);
    return status;
}

void to_json(core::Json& j, const LightroomSummary& s) {
    j = core::Json::object();
    j["catalogs"] = s.catalogs;
    j["images"] = s.images;
    j["matched"] = s.matched;
    j["notes"] = s.notes;
}

LightroomSummary lightroom_notes(catalog::Connection& conn, int64_t plan_id) {
    LightroomSummary out;
    // The limit bounds the notes alone; the counts below cover all catalogs. If the table is
    // absent the prepare fails and the notes stay empty.
    if (auto st = conn.prepare("SELECT note FROM lr_catalogs WHERE plan_id=?1 AND note <> '' ORDER BY id LIMIT 20")) {
        st->bind(1, plan_id);
        // An error part way ends the loop like the last row does, keeping the notes already read.
        for (auto row = st->step(); row && *row; row = st->step())
            if (!st->is_null(0)) out.notes.push_back(st->column_text(0));
    }
    out.catalogs = count_or_zero(conn, "SELECT COUNT(*) FROM lr_catalogs WHERE plan_id=?1", plan_id);
    out.images = count_or_zero(conn, "SELECT COUNT(*) FROM lr_harvest WHERE plan_id=?1", plan_id);
    out.matched =
        count_or_zero(conn, "SELECT COUNT(*) FROM lr_harvest WHERE plan_id=?1 AND plan_file_id IS NOT NULL", plan_id);
    return out;
}

}  // namespace importwizard
