// The three commands of Processing Accepted Images on the import card: start a run, what the
// plan holds and what its last run did, and its progress. All take the import plan's id.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "ai/aicatalog.h"
#include "catalog/sqlite.h"
#include "command/call_context.h"
#include "core/json.h"
#include "importplan/plan_model.h"
#include "importwizard/status.h"
#include "importwizard/wizard_catalog.h"
#include "jobs/executor.h"
#include "jobs/params.h"
#include "jobs/runner.h"
#include "jobs/store.h"
#include "postprocess/postprocess.h"
#include "queue/entry_plans.h"

namespace postprocess {

namespace {

// Answers "none" for a plan without a job, for a job row that is gone and for a query that fails,
// so the card can show a state in each case.
std::string job_state(catalog::Connection& conn, std::optional<int64_t> job_id) {
    if (!job_id) return "none";
    auto st = conn.prepare("SELECT state FROM jobs WHERE id=?1");
    if (!st) return "none";
    st->bind(1, *job_id);
    auto row = st->step();
    if (!row || !*row) return "none";
    return st->column_text(0);
}

}  // namespace

// Checks that the import is finished, finds or makes its postprocess plan, stores the options,
// plans the rows, and only then starts the job and ties it to the plan. The first connection lives
// in the inner block and is closed before the job starts. The id returned is the job's, not the
// plan's.
Result<int64_t> postprocess_run(command::CallContext& ctx, int64_t plan_id, Options options) {
    int64_t pp_id = 0;
    // Put back if the job does not start; this value stands when the phase cannot be read below.
    std::string was = "survey";
    {
        auto conn = importwizard::open_library_catalog(ctx.state);
        if (!conn) return fail(std::move(conn.error()));
        const std::string context = fmt::format("import plan {}", plan_id);
        auto phase = conn->prepare("SELECT phase FROM dup_plans WHERE id=?1 AND kind='import'");
        if (!phase) return fail(jobs::plan_query_error(context, phase.error()));
        phase->bind(1, plan_id);
        auto row = phase->step();
        if (!row) return fail(jobs::plan_query_error(context, row.error()));
        // No row means that no import plan has this id. SQLite raises no error for that, so the
        // text of its end-of-rows code is used as the reason.
        if (!*row) return fail(jobs::plan_query_error(context, sqlite3_errstr(SQLITE_DONE)));
        const std::string import_phase = phase->column_text(0);
        if (import_phase != "done")
            return fail(fmt::format(
                "this import is at stage \"{}\" \u2014 it must finish (Go) before Processing Accepted Images can start",
                queue::stage_word(import_phase)));
        // Lightroom details alone start a run only when the catalogs matched a file of this
        // import: otherwise the run would have nothing to do.
        if (!options.ocr && !options.tags && !options.working_copies &&
            (options.lightroom == false || importwizard::lightroom_notes(*conn, plan_id).matched <= 0))
            return fail(std::string(kNothingTicked));

        // An import that already has a postprocess plan gets it back, so running again adds to the
        // same plan instead of opening a second one.
        auto found = find_plan(*conn, plan_id);
        if (!found) return fail(std::move(found.error()));
        if (*found) {
            pp_id = (*found)->id;
        } else {
            auto made = importwizard::create_plan(*conn, "postprocess", "postprocess");
            if (!made) return fail(jobs::plan_query_error("opening the postprocess plan", made.error()));
            pp_id = *made;
            // The job reads the import's id back from this record to find the Lightroom harvest;
            // without it the job's lightroom rows fail.
            auto st = conn->prepare("UPDATE dup_plans SET source_json=?2 WHERE id=?1");
            if (!st) return fail(jobs::plan_query_error("recording the postprocess plan's source", st.error()));
            st->bind(1, pp_id).bind(2, jobs::stored_json(core::Json{{"import_plan_id", plan_id}}));
            if (auto done = st->run(); !done)
                return fail(jobs::plan_query_error("recording the postprocess plan's source", done.error()));
        }
        // The options stay with the plan, where `postprocess_open` reads them to show what was
        // ticked.
        if (auto done = importplan::merge_preflight_section(*conn, pp_id, "options", options_json(options)); !done)
            return fail(jobs::plan_query_error("recording the postprocess options", done.error()));
        if (auto done = importplan::merge_preflight_section(*conn, pp_id, "honesty", std::string(kHonesty)); !done)
            return fail(jobs::plan_query_error("recording the postprocess options", done.error()));
        // Rows have to be planned before the job starts, because the job makes none itself and
        // works only on those it finds in state "planned".
        if (auto planned = plan_rows(*conn, pp_id, plan_id, options); !planned)
            return fail(jobs::plan_query_error("planning the enrichment rows", planned.error()));

        // Read before the next step overwrites it, so that a failed start can restore the phase
        // the plan really had.
        if (auto p = conn->query_text("SELECT phase FROM dup_plans WHERE id=" + std::to_string(pp_id)); p && *p)
            was = **p;
        if (auto done = jobs::set_plan_phase(*conn, pp_id, "executing"); !done) return fail(std::move(done.error()));
    }
    const std::string store = aicatalog::models_dir_or_dot().string();
    // `run_postprocess` takes `plan_id` and `store_dir` from these parameters and cannot work
    // without the first.
    auto job = jobs::start_job(ctx.state, "postprocess",
                               core::Json{{"options", options_json(options)}, {"plan_id", pp_id}, {"store_dir", store}});
    // Opened before the job's result is looked at, since both outcomes write to the plan: a failed
    // start restores its phase, a successful one records the job's id.
    auto conn = importwizard::open_library_catalog(ctx.state);
    if (!job) {
        // The run did not start: the plan is left as it was, its rows and options kept.
        if (conn) (void)jobs::set_plan_phase(*conn, pp_id, was);
        return fail(std::move(job.error()));
    }
    if (!conn) return fail(std::move(conn.error()));
    if (auto attached = importwizard::attach_job(*conn, pp_id, *job); !attached)
        return fail(jobs::plan_query_error("attaching the postprocess job", attached.error()));
    return *job;
}

// Gives JSON null when no run was ever started for this import, so the card can tell that from an
// error; `postprocess_status` fails in the same case. Otherwise it gathers the stored options, the
// last run's count, the skipped steps and the grouped failures into one view.
Result<core::Json> postprocess_open(command::CallContext& ctx, int64_t plan_id) {
    auto conn = importwizard::open_library_catalog(ctx.state);
    if (!conn) return fail(std::move(conn.error()));
    auto found = find_plan(*conn, plan_id);
    if (!found) return fail(std::move(found.error()));
    if (!*found) return core::Json(nullptr);
    const PlanRef& plan = **found;

    // The text itself is not used here. The query makes a failed read come back as an error, where
    // it could otherwise pass for a plan without options.
    auto pre = conn->query_text("SELECT preflight_json FROM dup_plans WHERE id=" + std::to_string(plan.id));
    if (!pre) return fail(jobs::plan_query_error("reading postprocess options", pre.error()));
    core::Json stored_options = nullptr;
    core::Json worked = nullptr;
    // The options go through `read_options` and back, so the card sees the form `options_json`
    // writes, and null when what is stored cannot be read. "worked" likewise stays null until a
    // run has reached its end.
    if (const auto preflight = importplan::plan_preflight(*conn, plan.id)) {
        if (auto it = preflight->find("options"); it != preflight->end())
            if (auto read = read_options(strict_json::Cursor(*it))) stored_options = options_json(*read);
        if (auto it = preflight->find("last_run"); it != preflight->end())
            if (auto n = jobs::param_int(*it, "worked")) worked = *n;
    }
    // Counts photos, not rows: a photo with a text, a rotation and a tags row counts once. A
    // failed count shows as 0.
    const int64_t photos = [&] {
        auto n = conn->query_int("SELECT COUNT(DISTINCT photo_id) FROM dup_plan_files WHERE plan_id=?1", plan.id);
        return n && *n ? std::max<int64_t>(**n, 0) : int64_t{0};
    }();

    core::Json skipped = core::Json::array();
    // A skipped step is listed only while rows still wait for it. The count adds up the step's
    // actions: with 12 planned rows for one and 3 for another, the card shows 15, and with none
    // left the entry is dropped.
    for (const SkippedStep& s : stored_skipped(*conn, plan.id)) {
        int64_t waiting = 0;
        for (std::string_view a : actions_of_step(s.step)) waiting += count_planned(*conn, plan.id, a);
        if (waiting <= 0) continue;
        core::Json j = core::Json::object();
        j["step"] = s.step;
        j["kind"] = s.kind;
        j["detail"] = s.detail;
        j["waiting"] = waiting;
        skipped.push_back(std::move(j));
    }
    core::Json failures = core::Json::array();
    for (const FailureGroup& g : failure_groups(*conn, plan.id))
        failures.push_back(core::Json{{"step", g.step}, {"reason", g.reason}, {"count", g.count}, {"example", g.example}});

    // Members in the order the card reads them.
    core::Json report = core::Json::object();
    report["photos"] = photos;
    report["worked"] = worked;
    report["skipped"] = std::move(skipped);
    report["failures"] = std::move(failures);
    core::Json view = core::Json::object();
    view["plan_id"] = plan.id;
    view["import_plan_id"] = plan_id;
    // A paused or stopped job leaves the plan's phase at "executing", so it also reads as
    // "running" here; `job_state` tells the two apart.
    view["stage"] = plan.phase == "done" ? "done" : "running";
    view["job_state"] = job_state(*conn, plan.job_id);
    view["options"] = std::move(stored_options);
    view["gps_provider_available"] = false;
    view["photo_count"] = photos;
    view["report"] = std::move(report);
    return view;
}

Result<core::Json> postprocess_status(command::CallContext& ctx, int64_t plan_id) {
    auto conn = importwizard::open_library_catalog(ctx.state);
    if (!conn) return fail(std::move(conn.error()));
    auto found = find_plan(*conn, plan_id);
    if (!found) return fail(std::move(found.error()));
    if (!*found) return fail(fmt::format("no Processing Accepted Images run has started for import plan {}", plan_id));
    // Asked with the postprocess plan's own id; the id the caller gave is the import's.
    auto status = importwizard::plan_status(*conn, (*found)->id, "postprocess");
    if (!status) return fail(std::move(status.error()));
    return core::Json(*status);
}

// The job body must be installed under the same name that `postprocess_run` gives to `start_job`,
// or the started job would not find its work.
void register_commands(command::CommandTable& table) {
    jobs::install_program_body("postprocess", &run_postprocess);
    table.bind<&postprocess_open>("postprocess_open");
    table.bind<&postprocess_run>("postprocess_run");
    table.bind<&postprocess_status>("postprocess_status");
}

}  // namespace postprocess
