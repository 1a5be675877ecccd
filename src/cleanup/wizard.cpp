/*
 * Lets the user drive a duplicate clean-up step by step: it reports on the open plan, starts or
 * resumes the job of a step, and records which look-alikes should go. The state lives in the
 * catalog's dup_plans, dup_plan_files and jobs rows, and the functions that take the application
 * state open a connection of their own, so nothing is cached here between calls. open_cleanup_plan
 * picks the plan that status, review, run_phase and choose_lookalikes work on. A plan begins with
 * step 1, the survey; steps 2 to 7 need an open plan whose phase admits them. Look-alike choices
 * are accepted only while the plan is at "ready", before the copies are sent.
 */
#include "cleanup/wizard.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "cleanup/move_aside.h"
#include "cleanup/survey_phase.h"
#include "duplicates/groups.h"
#include "importplan/planexec.h"
#include "jobs/gate.h"
#include "cleanup/sweep.h"
#include "importwizard/progress.h"
#include "jobs/params.h"
#include "jobs/runner.h"
#include "jobs/shared.h"
#include "jobs/store.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace cleanup {

namespace fs = std::filesystem;

namespace {

// The job mode of steps 2 to 7, by step.
constexpr std::array<std::string_view, 8> kStepModes{
    "", "", "meta_check", "meta_merge", "plan_adjudicate", "plan_execute", "plan_sweep", "plan_verify"};

// Shared by run_phase for steps 2 to 7 and by choose_lookalikes, so both refuse in the same words
// when no plan is open.
constexpr const char* kNoPlanYet = "there is no duplicate-cleanup plan open yet — run \"Find every copy\" first";

// Parses without exceptions: malformed text yields a discarded value, which is not an object, so
// it comes back as {} just as an array, a number or null does. Callers can therefore look up keys
// without checking first.
core::Json object_or_empty(std::string_view text) {
    auto parsed = core::Json::parse(text, nullptr, false);
    return parsed.is_object() ? parsed : core::Json::object();
}

// How many of the first three steps lie behind a plan at `phase`.
int64_t phases_done(std::string_view phase) {
    // "scoring" means the survey is behind the plan and "merging" means two steps are; from
    // "planning" on the answer stays at 3, so "ready" and "done" give the same number. "survey",
    // "abandoned" and any unknown phase fall through to 0.
    if (phase == "scoring") return 1;
    if (phase == "merging") return 2;
    for (std::string_view later : {"planning", "ready", "executing", "sweeping", "verifying", "done"})
        if (phase == later) return 3;
    return 0;
}

// Holds every key of the status view with its idle value. plan_status returns it unchanged when
// there is no library or no open plan, and otherwise overwrites it, so the reader finds the same
// keys in either case.
core::Json empty_status() {
    core::Json out = core::Json::object();
    out["plan_id"] = nullptr;
    out["job_id"] = nullptr;
    out["phase"] = "";
    out["phases_done"] = 0;
    out["job_state"] = "none";
    out["last_progress"] = core::Json::object();
    out["last_refusal"] = nullptr;
    out["notes"] = core::Json::object();
    out["eta"] = importwizard::eta_view(importwizard::PlanEta{});
    return out;
}

// The state of a job row; none when the row is gone.
Result<std::optional<std::string>> job_state(catalog::Connection& conn, int64_t job_id) {
    // Keeps two outcomes apart: a failed query is an error, while a missing row is a success
    // holding no value. run_phase depends on this, since a missing row makes it begin a new survey
    // and an error must not.
    auto st = conn.prepare("SELECT state FROM jobs WHERE id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return std::optional<std::string>();
    return std::optional<std::string>(st->column_text(0));
}

}  // namespace

// Opens a new connection on each call, from a copy of the settings taken at that moment. A blank
// library root is refused here, so the dereference below it always has a value.
Result<catalog::Connection> open_catalog(const command::State& state) {
    const settings::Settings s = state.settings_copy();
    if (settings::is_blank(s.library_root)) return fail(jobs::kNoLibraryConfigured);
    return catalog::open_catalog(*s.library_root);
}

// Open means any phase other than "done" or "abandoned". If several such plans exist, the one with
// the highest id wins and the older ones stay out of sight. Having no open plan is a success with
// an empty optional, not an error.
Result<std::optional<CleanupPlanRow>> open_cleanup_plan(catalog::Connection& conn) {
    auto st = conn.prepare(
        "SELECT id, job_id, phase, preflight_json FROM dup_plans WHERE kind='cleanup' AND phase NOT IN "
        "('done','abandoned') ORDER BY id DESC LIMIT 1");
    if (!st) return fail(std::move(st.error()));
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return std::optional<CleanupPlanRow>();
    // job_id is read as an optional because a plan can exist without a job; plan_status and
    // run_phase both test for that.
    return std::optional<CleanupPlanRow>(
        CleanupPlanRow{st->column_int(0), st->column_opt_int(1), st->column_text(2), st->column_text(3)});
}

// Looks for the newest open plan of the given kind that belongs to the job. A failed query and a
// missing row both come back as none, so a caller cannot tell them apart.
std::optional<int64_t> find_plan_for_job(catalog::Connection& conn, int64_t job_id, std::string_view kind) {
    auto st = conn.prepare(
        "SELECT id FROM dup_plans WHERE job_id=?1 AND kind=?2 AND phase NOT IN ('done','abandoned') "
        "ORDER BY id DESC LIMIT 1");
    if (!st) return std::nullopt;
    st->bind(1, job_id).bind(2, kind);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_int(0);
}

// An explicit plan_id wins and is returned without looking in the catalog, so it may name a plan
// that is closed or gone. With job_id alone the plan is looked up and has to be an open clean-up
// plan.
std::optional<int64_t> plan_job_params(catalog::Connection& conn, const core::Json& params) {
    if (auto plan = jobs::param_int(params, "plan_id")) return plan;
    if (auto job = jobs::param_int(params, "job_id")) return find_plan_for_job(conn, *job, "cleanup");
    return std::nullopt;
}

// Values outside the range are moved to its nearest end, not refused: 80 becomes 95, 97 stays, 255
// becomes 100.
int64_t clamp_likeness(int64_t value) { return std::clamp<int64_t>(value, 95, 100); }

// Reads scope.min_likeness from the plan's preflight notes. A failed query, a missing row, a NULL
// column, malformed JSON, a missing key or a value that is not a whole number all give none,
// leaving the caller to decide what applies then.
std::optional<int64_t> plan_min_likeness(catalog::Connection& conn, int64_t plan_id) {
    auto st = conn.prepare("SELECT preflight_json FROM dup_plans WHERE id=?1");
    if (!st) return std::nullopt;
    st->bind(1, plan_id);
    auto row = st->step();
    // The order of these tests matters: the column may be looked at only once a row is known to be
    // there.
    if (!row || !*row || st->is_null(0)) return std::nullopt;
    const auto notes = core::Json::parse(st->column_text(0), nullptr, false);
    if (!notes.is_object()) return std::nullopt;
    const auto scope = notes.find("scope");
    if (scope == notes.end() || !scope->is_object()) return std::nullopt;
    const auto floor = scope->find("min_likeness");
    if (floor == scope->end()) return std::nullopt;
    // The unsigned test has to come first, because the JSON library also counts unsigned numbers
    // as integers, and a very large one read as int64_t could turn negative. Capping at 255 before
    // the conversion keeps it in range: 18446744073709551615 becomes 255 and then 100.
    if (floor->is_number_unsigned()) return clamp_likeness(std::min<uint64_t>(floor->get<uint64_t>(), 255));
    if (floor->is_number_integer()) {
        const auto v = floor->get<int64_t>();
        // A negative number counts as no setting, whereas a small one such as 10 is raised to 95.
        if (v < 0) return std::nullopt;
        return clamp_likeness(std::min<int64_t>(v, 255));
    }
    return std::nullopt;
}

// An empty folder means the library root itself, and an absolute folder stands on its own. With
// root /lib and name a.jpg, "" gives /lib/a.jpg, "2020" gives /lib/2020/a.jpg and "/other" gives
// /other/a.jpg.
fs::path plan_file_path(const fs::path& library_root, std::string_view rel_dir, std::string_view name) {
    if (rel_dir.empty()) return library_root / std::string(name);
    const fs::path dir{std::string(rel_dir)};
    if (dir.is_absolute()) return dir / std::string(name);
    return library_root / dir / std::string(name);
}

// NULL bin columns are read as an empty verdict and "{}", so the fields always hold text. Here a
// missing row is an error, because the caller already holds a plan id and expects the plan to
// exist.
Result<PlanBin> plan_bin(catalog::Connection& conn, int64_t plan_id) {
    auto st = conn.prepare(
        "SELECT phase, COALESCE(bin_verdict,''), COALESCE(bin_json,'{}') FROM dup_plans WHERE id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, plan_id);
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail(std::string("the plan is no longer in the catalog"));
    return PlanBin{st->column_text(0), st->column_text(1), st->column_text(2)};
}

// A blank library root is answered with the idle status before open_catalog is called, since that
// function would turn the same situation into an error.
Result<core::Json> plan_status(const command::State& state) {
    if (settings::is_blank(state.settings_copy().library_root)) return empty_status();
    auto conn = open_catalog(state);
    if (!conn) return fail(std::move(conn.error()));
    auto plan = open_cleanup_plan(*conn);
    if (!plan) return fail(std::move(plan.error()));
    if (!*plan) return empty_status();
    // Refers into the plan object above, which has to outlive every use of p.
    const CleanupPlanRow& p = **plan;

    core::Json out = empty_status();
    out["plan_id"] = p.id;
    out["job_id"] = core::or_null(p.job_id);
    out["phase"] = p.phase;
    out["phases_done"] = phases_done(p.phase);
    // A plan without a job, or one whose job row is gone, keeps the idle values: job_state "none",
    // empty progress and no refusal.
    if (p.job_id) {
        auto st = conn->prepare("SELECT state, progress_json, error FROM jobs WHERE id=?1");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, *p.job_id);
        auto row = st->step();
        if (!row) return fail(std::move(row.error()));
        if (*row) {
            out["job_state"] = st->column_text(0);
            out["last_progress"] = object_or_empty(st->column_text(1));
            out["last_refusal"] = core::or_null(st->column_opt_text(2));
        }
    }

    // Counts the files whose state has moved past the waiting ones, as input for the time
    // estimate. Of 10 files with 4 planned, 1 staged and the rest in other states, 5 count as
    // settled.
    auto st = conn->prepare(
        "SELECT COUNT(*) FILTER (WHERE state NOT IN ('planned','condemned','staged')) FROM dup_plan_files "
        "WHERE plan_id=?1");
    if (!st) return fail(fmt::format("reading this plan's progress: {}", st.error()));
    st->bind(1, p.id);
    auto row = st->step();
    if (!row) return fail(fmt::format("reading this plan's progress: {}", row.error()));
    const int64_t settled = *row ? st->column_int(0) : 0;

    out["notes"] = object_or_empty(p.preflight_json);
    out["eta"] = importwizard::eta_view(importwizard::read_eta(*conn, p.id, settled));
    return out;
}

// Gathers everything the user looks at before sending copies away, and changes nothing. Without a
// library or an open plan the answer is a single null plan_id, so the other keys are present only
// when plan_id is set.
Result<core::Json> plan_review(const command::State& state) {
    const core::Json none = core::Json{{"plan_id", nullptr}};
    if (settings::is_blank(state.settings_copy().library_root)) return none;
    auto conn = open_catalog(state);
    if (!conn) return fail(std::move(conn.error()));
    auto plan = open_cleanup_plan(*conn);
    if (!plan) return fail(std::move(plan.error()));
    if (!*plan) return none;
    const int64_t plan_id = (*plan)->id;

    // Runs one of the review's queries over this plan's rows; the first failure is the answer.
    auto each_row = [&](const char* sql, const auto& on_row) -> std::optional<std::string> {
        // The SQL passed in must use ?1 for the plan id and no other parameter, because that is
        // the one value bound here.
        auto st = conn->prepare(sql);
        if (!st) return std::move(st.error());
        st->bind(1, plan_id);
        for (;;) {
            auto row = st->step();
            if (!row) return std::move(row.error());
            if (!*row) return std::nullopt;
            // The callback gets the statement itself and has to read its columns before returning,
            // as the next step moves on to another row.
            on_row(*st);
        }
    };

    core::Json actions = core::Json::object();
    if (auto err = each_row(
            "SELECT action, COUNT(*), COALESCE(SUM(bytes),0) FROM dup_plan_files WHERE plan_id=?1 GROUP BY action "
            "ORDER BY action",
            [&](auto& st) {
                actions[st.column_text(0)] = core::Json{{"files", st.column_int(1)}, {"bytes", st.column_int(2)}};
            }))
        return fail(std::move(*err));
    // Groups the kept files by the reason they were kept, most frequent first, with the reason's
    // text breaking ties so that the order is stable. MIN(name) supplies one example file for each
    // reason.
    core::Json refusals = core::Json::array();
    if (auto err = each_row(
            "SELECT refusal, COUNT(*), MIN(name) FROM dup_plan_files WHERE plan_id=?1 AND refusal <> '' AND "
            "action='keep' GROUP BY refusal ORDER BY COUNT(*) DESC, refusal ASC",
            [&](auto& st) {
                refusals.push_back(
                    core::Json{{"why", st.column_text(0)}, {"files", st.column_int(1)}, {"example", st.column_text(2)}});
            }))
        return fail(std::move(*err));
    // The copies going to the Trash, by folder and name, so that the review names what goes
    // before anything is sent; the rest only by count.
    core::Json going = core::Json::array();
    // Counts the rows beyond the listing limit, so the full number going is the length of the list
    // plus this. With a limit of N and N + 3 rows, the list holds N and this ends at 3.
    int64_t going_more = 0;
    if (auto err = each_row(
            "SELECT COALESCE(d.rel_dir,''), f.name, COALESCE(f.bytes,0) FROM dup_plan_files f LEFT JOIN dup_plan_dirs d "
            "ON d.id = f.dir_id WHERE f.plan_id=?1 AND f.action='recycle' ORDER BY d.rel_dir, f.name, f.id",
            [&](auto& st) {
                if (std::ssize(going) >= kReviewGoingListed) {
                    ++going_more;
                    return;
                }
                going.push_back(
                    core::Json{{"name", st.column_text(1)}, {"folder", st.column_text(0)}, {"bytes", st.column_int(2)}});
            }))
        return fail(std::move(*err));
    // The look-alikes kept only for being other files than the copy kept, and those the user
    // ticked to go: each with both pictures, so that the user chooses by looking.
    core::Json lookalikes = core::Json::array();
    const auto thumbs = groups::thumbnail_dirs(fs::path(*state.settings_copy().library_root), state.settings_copy());
    const auto thumb_of = [&](const std::string& hash) -> core::Json {
        auto t = groups::thumbnail_for_hash(*conn, thumbs, hash);
        return t ? core::Json(t->string()) : core::Json(nullptr);
    };
    // Here p is the photo of the file in question and k the one the plan's row names as its
    // steward. The inner joins drop rows for which either photo is missing, and differing hashes
    // are what separate a look-alike from an exact copy.
    if (auto err = each_row(
            "SELECT f.id, f.name, COALESCE(d.rel_dir,''), COALESCE(f.bytes,0), f.action, f.refusal, p.hash, k.hash, "
            "k.original_name FROM dup_plan_files f LEFT JOIN dup_plan_dirs d ON d.id = f.dir_id JOIN photos p ON p.id "
            "= f.photo_id JOIN photos k ON k.id = f.steward_photo_id WHERE f.plan_id=?1 AND f.role='duplicate' AND "
            "f.action IN ('keep','recycle') AND p.hash <> k.hash ORDER BY f.id",
            [&](auto& st) {
                const std::string name = st.column_text(1), action = st.column_text(4), refusal = st.column_text(5);
                const bool chosen = action == "recycle" && refusal == kChosenLookalike;
                // The refusal text serves as the row's state, compared with the exact sentence
                // built from the file's name. Files kept for any other reason are skipped.
                // Changing the wording of either sentence would stop rows already stored from
                // being recognised, here and in choose_lookalikes.
                if (!chosen && !(action == "keep" && refusal == lookalike_not_a_copy(name))) return;
                // The limit is tested after the filter above, so files kept for other reasons do
                // not use up places in the list.
                if (std::ssize(lookalikes) >= kReviewGoingListed) return;
                lookalikes.push_back(core::Json{{"row_id", st.column_int(0)},
                                                {"name", name},
                                                {"folder", st.column_text(2)},
                                                {"bytes", st.column_int(3)},
                                                {"chosen", chosen},
                                                {"thumb", thumb_of(st.column_text(6))},
                                                {"kept_name", st.column_text(8)},
                                                {"kept_thumb", thumb_of(st.column_text(7))}});
            }))
        return fail(std::move(*err));
    auto bin = plan_bin(*conn, plan_id);
    if (!bin) return fail(fmt::format("dup_plans row {}: {}", plan_id, bin.error()));

    core::Json out = core::Json::object();
    out["plan_id"] = plan_id;
    out["phase"] = bin->phase;
    out["actions"] = std::move(actions);
    out["refusals"] = std::move(refusals);
    out["going"] = std::move(going);
    out["going_more"] = going_more;
    out["lookalikes"] = std::move(lookalikes);
    out["bin_verdict"] = bin->bin_verdict;
    auto parsed = core::Json::parse(bin->bin_json, nullptr, false);
    out["bin"] = parsed.is_discarded() ? core::Json::object() : parsed;
    return out;
}

// Starts one step and returns what start_job or resume_job answers. Step 1 may start, resume or
// replace a survey, depending on the open plan and its job; steps 2 to 7 start a job on the open
// plan if its phase allows it.
Result<int64_t> run_phase(const command::State& state, uint8_t phase, std::optional<uint8_t> min_likeness) {
    if (phase == 0 || phase > 7)
        return fail(fmt::format("dup_plan_run_phase: {} is not a phase this build starts (1-7)", phase));
    // These parameters are used only where step 1 starts a new survey. min_likeness is left out
    // when the caller gave none, and is clamped to 95-100 otherwise.
    core::Json survey{{"rule", "smart"}, {"permanent", false}};
    if (min_likeness) survey["min_likeness"] = clamp_likeness(*min_likeness);

    std::optional<CleanupPlanRow> plan;
    // The state of the open plan's survey job for step 1; none when its row is gone.
    std::optional<std::string> survey_job_state;
    {
        // The connection lives only inside this block and is closed before any job is started or
        // resumed below; what is needed later is moved out into plan and survey_job_state.
        auto conn = open_catalog(state);
        if (!conn) return fail(std::move(conn.error()));
        auto open = open_cleanup_plan(*conn);
        if (!open) return fail(std::move(open.error()));
        plan = std::move(*open);
        // The job's state matters only for a step 1 request on a plan still in its survey, so it
        // is not read in other cases. It stays empty when the job row is gone, which is treated
        // below like a cancelled survey.
        if (phase == 1 && plan && plan->phase == "survey" && plan->job_id) {
            auto s = job_state(*conn, *plan->job_id);
            if (!s) return fail(std::move(s.error()));
            survey_job_state = std::move(*s);
        }
    }

    if (phase == 1) {
        if (!plan) return jobs::start_job(state, "dup_plan", std::move(survey));
        if (plan->phase != "survey")
            return fail(fmt::format("\"Find every copy\" already finished for this plan (now at phase \"{}\") — running "
                                    "it again would start a second, separate plan instead of continuing this one",
                                    plan->phase));
        // A plan still in its survey but with no job attached leaves nothing to resume, so a new
        // survey is started.
        if (!plan->job_id) return jobs::start_job(state, "dup_plan", std::move(survey));
        // A survey that was stopped (or whose job row is gone) can never be taken up again:
        // nothing was acted on, so its plan is closed and a fresh survey begins.
        // The old plan is closed before the new survey starts: the survey's own thread looks
        // for the open plan as it begins, and must not find this one still open.
        if (!survey_job_state || *survey_job_state == "cancelled") {
            if (auto conn = open_catalog(state)) (void)jobs::set_plan_phase(*conn, plan->id, "abandoned");
            return jobs::start_job(state, "dup_plan", std::move(survey));
        }
        // Resuming passes the job id alone, so a min_likeness given with this call has no effect
        // on a survey that is taken up again.
        return jobs::resume_job(state, *plan->job_id);
    }

    if (!plan) return fail(kNoPlanYet);
    // The same pair of phase number and plan phase decides both the permission and the wording of
    // the refusal, so a step asked for too early or too late is turned away before a job exists.
    if (!jobs::plan_phase_ready(phase, plan->phase)) return fail(jobs::plan_phase_refusal(phase, plan->phase));
    // phase is 2 to 7 here, as 0, 1 and larger numbers have returned above, so the lookup stays
    // within kStepModes and never meets its two empty entries. Step 4, for example, starts mode
    // "plan_adjudicate".
    return jobs::start_job(state, "dup_plan", core::Json{{"mode", std::string(kStepModes[phase])}, {"plan_id", plan->id}});
}

// Ticks or unticks look-alikes and returns how many rows really changed. The gate is taken first
// and held until the function returns, so the phase check and the writes happen under the same
// exclusive hold. Ids that do not qualify are passed over without an error.
Result<int64_t> choose_lookalikes(const command::State& state, const std::vector<int64_t>& row_ids, bool chosen) {
    auto gate = jobs::begin_exclusive_change(state);
    if (!gate) return fail(std::move(gate.error()));
    const settings::Settings s = state.settings_copy();
    if (settings::is_blank(s.library_root)) return fail("no library configured");
    const fs::path root(*s.library_root);
    auto conn = open_catalog(state);
    if (!conn) return fail(std::move(conn.error()));
    auto plan = open_cleanup_plan(*conn);
    if (!plan) return fail(std::move(plan.error()));
    if (!*plan) return fail(kNoPlanYet);
    if ((*plan)->phase != "ready")
        return fail(fmt::format("Look-alikes are chosen before the extra copies are sent; this clean-up is past that "
                                "(now at phase \"{}\"). Nothing was changed.",
                                (*plan)->phase));
    // All rows are written in one transaction and every error path returns before the commit, so a
    // request is not committed half done.
    auto tx = catalog::Transaction::begin(*conn);
    if (!tx) return fail(std::move(tx.error()));
    int64_t changed = 0;
    for (const int64_t id : row_ids) {
        // Tying the id to the open plan, the duplicate role and differing hashes means that an id
        // from another plan, or one naming an exact copy, finds no row.
        auto st = conn->prepare(
            "SELECT f.name, COALESCE(d.rel_dir,''), f.action, f.refusal FROM dup_plan_files f LEFT JOIN dup_plan_dirs d "
            "ON d.id = f.dir_id JOIN photos p ON p.id = f.photo_id JOIN photos k ON k.id = f.steward_photo_id WHERE "
            "f.id=?1 AND f.plan_id=?2 AND f.role='duplicate' AND p.hash <> k.hash");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, id).bind(2, (*plan)->id);
        auto row = st->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) continue;  // not a look-alike row of this plan
        const std::string name = st->column_text(0), rel_dir = st->column_text(1), action = st->column_text(2),
                          refusal = st->column_text(3);
        // The columns were copied into strings first, because they can no longer be read after the
        // reset. Resetting ends the read before the same row is updated.
        st->reset();
        const std::string waiting = lookalike_not_a_copy(name);
        const auto write = [&](const char* action_now, const std::string& why, const std::string& fingerprint) -> Status {
            auto put = conn->prepare("UPDATE dup_plan_files SET action=?2, refusal=?3, fingerprint=?4 WHERE id=?1");
            if (!put) return fail(std::move(put.error()));
            put->bind(1, id).bind(2, std::string(action_now)).bind(3, why).bind(4, fingerprint);
            return put->run();
        };
        Status written;
        // Ticking requires the waiting state and unticking the chosen state, so asking for what is
        // already so changes nothing. An id listed twice counts once: the first pass turns keep
        // into recycle, and the second finds recycle and skips it.
        if (chosen && action == "keep" && refusal == waiting) {
            // What the file is now is what the step that sends it compares against.
            written = write("recycle", kChosenLookalike, planexec::file_fingerprint(plan_file_path(root, rel_dir, name)));
        } else if (!chosen && action == "recycle" && refusal == kChosenLookalike) {
            // Puts back the exact sentence that plan_review and a later tick look for, and clears
            // the fingerprint, which has a use only while the file is due to be sent.
            written = write("keep", waiting, "");
        } else {
            continue;
        }
        if (!written) return fail(std::move(written.error()));
        ++changed;
    }
    if (auto done = tx->commit(); !done) return fail(std::move(done.error()));
    return changed;
}

namespace {

// The functions in this block adapt the command table's calling form to the functions above,
// handing over the state from the context and adding no checks of their own.
Result<int64_t> dup_plan_choose_lookalikes(command::CallContext& ctx, std::vector<int64_t> row_ids, bool chosen) {
    return choose_lookalikes(ctx.state, row_ids, chosen);
}

Result<core::Json> dup_plan_status(command::CallContext& ctx) { return plan_status(ctx.state); }
Result<core::Json> dup_plan_review(command::CallContext& ctx) { return plan_review(ctx.state); }
Result<int64_t> dup_plan_run_phase(command::CallContext& ctx, uint8_t phase, std::optional<uint8_t> min_likeness) {
    return run_phase(ctx.state, phase, min_likeness);
}

}  // namespace

// Installs the survey and phase bodies for the plan's jobs before binding the commands, one of
// which, dup_plan_run_phase, starts such jobs. The strings are the names by which the commands are
// called, so renaming one means changing its callers too.
void register_wizard_commands(command::CommandTable& table) {
    cleanup::install_survey_body();
    cleanup::install_phase_bodies();
    table.bind<&dup_plan_status>("dup_plan_status");
    table.bind<&dup_plan_run_phase>("dup_plan_run_phase");
    table.bind<&dup_plan_review>("dup_plan_review");
    table.bind<&dup_plan_choose_lookalikes>("dup_plan_choose_lookalikes");
}

}  // namespace cleanup
