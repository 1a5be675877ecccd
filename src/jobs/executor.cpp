/*
 * Maps a job's kind and parameters to the name of a body, then looks that name up and runs what it
 * finds. Choosing needs no catalog or table, so an unknown kind or a missing parameter fails the
 * job before any body starts. The program's own table is shared behind a mutex and handed out as a
 * copy, while execution works on whichever table the caller passes.
 */
#include "jobs/executor.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "jobs/params.h"
#include "settings/settings.h"

namespace jobs {

namespace {

bool known_kind(const std::string& kind) {
    return std::find(kJobKinds.begin(), kJobKinds.end(), kind) != kJobKinds.end();
}

// Only an exact match with a listed mode is used; a missing or unlisted one takes the fallback.
// For dup_plan, "meta_check" gives "dup_plan:meta_check" and "other" gives "dup_plan:survey".
std::string by_mode(const std::string& kind, const core::Json& params,
                    std::initializer_list<std::string_view> modes, std::string_view fallback) {
    const auto mode = param_mode(params);
    if (mode && std::find(modes.begin(), modes.end(), *mode) != modes.end()) return kind + ":" + *mode;
    return kind + ":" + std::string(fallback);
}

}  // namespace

Result<BodyChoice> choose_body(const std::string& kind, const core::Json& params) {
    if (!known_kind(kind)) return fail(fmt::format("unknown job kind: {}", kind));
    BodyChoice c;
    c.body = kind;
    if (kind == "rescan") {
        const auto t = param_int(params, "threshold");
        // Absent or negative means 98; other values are pulled into 95 to 100, so 0 becomes 95 and
        // 120 becomes 100.
        c.threshold = (!t || *t < 0) ? 98 : std::clamp<int64_t>(*t, 95, 100);
    } else if (kind == "undo_restore") {
        c.journal_id = param_int(params, "journal_id");
        if (!c.journal_id) return fail("missing journal_id");
        c.job_id = param_int(params, "job_id");
    } else if (kind == "apply_keep_review") {
        c.rule = param_text(params, "rule").value_or("smart");
    } else if (kind == "correct_rotation") {
        c.job_id = param_int(params, "job_id");
    } else if (kind == "meme_rescan") {
        c.body = by_mode(kind, params, {"scope_refile", "autotrust"}, "rescan");
    } else if (kind == "catalog_export") {
        c.body = by_mode(kind, params, {"immich_compare"}, "export");
    } else if (kind == "library_restructure") {
        c.body = by_mode(kind, params, {"conform"}, "target");
    } else if (kind == "dup_plan") {
        c.body = by_mode(kind, params,
                         {"meta_check", "meta_merge", "plan_adjudicate", "plan_sweep", "plan_verify", "plan_execute"},
                         "survey");
    } else if (kind == "import_plan") {
        // An unknown mode still has a body: the refusal that quotes the mode.
        c.body = by_mode(kind, params, {"go", "scan"}, "refuse");
    } else if (kind == "archive_straighten") {
        std::string mode = param_int(params, "plan_id") ? "move" : "plan";
        // A given mode outweighs the guess from plan_id. Only the exact word "plan" leads to the
        // plan body; "move" and every other mode end in the run body.
        if (auto given = param_mode(params)) mode = given->size() == 4 ? *given : "run";
        c.body = mode == "plan" ? "archive_straighten:plan" : "archive_straighten:run";
    }
    // A kind without a branch above keeps its plain name as the body name.
    return c;
}

// The stop texts must match exactly: with anything added to them the job counts as failed, and the
// progress record is dropped.
JobOutcome outcome_of_step_error(const std::string& error, core::Json progress) {
    if (error == kStepPaused) return JobOutcome::paused(std::move(progress));
    if (error == kStepCancelled || error == kPairScanCancelled) return JobOutcome::cancelled(std::move(progress));
    return JobOutcome::failed(error);
}

namespace {
std::mutex program_bodies_mutex;
KindTable& program_bodies() {
    static KindTable table;
    return table;
}
}  // namespace

KindTable program_kind_table() {
    // Bodies join this table as the features that own them are built; until then a job of
    // their kind fails with a sentence saying the work is not available.
    std::lock_guard lock(program_bodies_mutex);
    // The copy is made while the lock is held, so a later install does not change a table already
    // handed out.
    return program_bodies();
}

void install_program_body(std::string body, JobBody run) {
    std::lock_guard lock(program_bodies_mutex);
    program_bodies().set(std::move(body), std::move(run));
}

JobOutcome execute_with(const KindTable& table, catalog::Connection& conn, const std::string& kind,
                        const std::filesystem::path& root, const settings::Settings& settings, const core::Json& params,
                        const core::SharedFlag& stop, const core::SharedFlag& pause, ProgressReporter& progress,
                        const core::SharedFlag& work_gate) {
    auto choice = choose_body(kind, params);
    if (!choice) return JobOutcome::failed(choice.error());
    const JobBody* body = table.find(choice->body);
    if (!body || !*body) return JobOutcome::failed(kNotAvailable);
    // The inputs hold references to the choice and to the caller's arguments, so a body must not
    // keep them after it returns.
    JobInputs inputs{conn, kind, root, settings, params, *choice, stop, pause, progress, work_gate};
    return (*body)(inputs);
}

}  // namespace jobs
