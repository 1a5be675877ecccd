#include "jobs/runner.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "catalog/plain_words.h"
#include "core/dates.h"
#include "core/threads.h"
#include "jobs/params.h"
#include "jobs/store.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace jobs {

namespace {

std::mutex environment_mutex;
std::optional<JobEnvironment> installed_environment;

bool needs_disk_floor(const std::string& kind) {
    return kind == "thumb_regen" || kind == "meme_rescan" || kind == "video_folder_move" || kind == "raw_vault_move";
}

// What runs on a job's thread once the job has ended (on_every_job_end).
std::mutex job_end_mutex;
std::function<void()> job_end_hook;

// Starts `body` on a background thread of its own with a 2 MiB stack, which the program
// waits for before it ends. False, with the system's reason, when the system refuses.
bool start_job_thread_named(const char* name, std::function<void()> body, std::string& error) {
    auto started = core::start_background_thread(name, 2u << 20, std::move(body));
    if (!started) error = started.error();
    return started.has_value();
}

struct JobThread {
    settings::Settings settings;
    std::string kind;
    core::Json params;
    WorkGateGuard guard;
    int64_t job_id;
    JobEnvironment environment;
};

void start_watchdog(const JobThread& job, const core::SharedFlag& running, const Heartbeat& heartbeat, Instant start) {
    WatchedJob watched{job.job_id, job.kind, *job.settings.library_root, job.guard.flags().stop_requested};
    Clock* clock = job.environment.clock;
    const WatchdogLimits limits = job.environment.watchdog;
    std::string error;
    const bool started = start_job_thread_named(
        "orr-watchdog",
        [=] {
            watch_job(running, heartbeat, start, limits, *clock, [&](uint64_t s) { report_job_quiet(watched, s); },
                      [&](uint64_t s) { give_up_on_job(watched, s); });
        },
        error);
    // The job runs on without a watchdog: it only loses the stall notice.
    if (!started) std::fprintf(stderr, "Orrerium could not start the watchdog of job %lld: %s\n",
                               static_cast<long long>(job.job_id), error.c_str());
}

JobOutcome execute_job(const JobThread& job, const core::Json& params, ProgressReporter& progress) {
    const std::filesystem::path root = *job.settings.library_root;
    auto conn = catalog::open_catalog(root);
    if (!conn) return JobOutcome::failed(conn.error());
    const auto& flags = job.guard.flags();
    return execute_with(*job.environment.kinds, *conn, job.kind, root, job.settings, params, flags.stop_requested,
                        flags.pause_requested, progress, flags.work_gate);
}

// The job's row as it stood when its thread began, and the catalog it is in.
struct StartRow {
    std::optional<catalog::CatalogPlace> place;
    std::string added_at;
    std::optional<std::string> started_at;
};

StartRow start_row_of(const std::filesystem::path& root, int64_t job_id) {
    StartRow out;
    auto conn = catalog::open_catalog(root);
    if (!conn) return out;
    out.place = catalog::catalog_place(*conn);
    if (auto st = conn->prepare("SELECT added_at, started_at FROM jobs WHERE id=?1")) {
        st->bind(1, job_id);
        if (auto row = st->step(); row && *row) {
            out.added_at = st->column_text(0);
            out.started_at = st->column_opt_text(1);
        }
    }
    return out;
}

// Writes how the job ended to its row. A catalog that will not take it (gone, read-only,
// full) must not leave the row "running" once the gate is free: the end is kept for the
// session, as a failure saying why, and `final` becomes what the page is told.
void record_end(const JobThread& job, const StartRow& start, FinalState& final, uint64_t done, uint64_t total) {
    const std::filesystem::path root = *job.settings.library_root;
    Status written = fail(std::string());
    if (auto conn = catalog::open_catalog(root))
        written = write_final_state(*conn, job.job_id, final);
    else
        written = fail(conn.error());
    if (written) return;
    final = unrecorded_final(std::move(final), catalog::in_plain_words(written.error(), root));
    UnrecordedEnd end;
    end.root = root;
    if (start.place) {
        end.catalog_device = start.place->device;
        end.catalog_inode = start.place->inode;
    }
    end.row = JobRow{job.job_id, job.kind,  final.state,      stored_json(job.params), stored_json(final.progress),
                     final.error, start.added_at, start.started_at, core::now_local_text()};
    end.final = final;
    end.done = done;
    end.total = total;
    keep_unrecorded_end(std::move(end));
}

void run_job(JobThread& job) {
    if (!job.settings.library_root) return;  // the guard's release frees the gate
    const StartRow start_row = start_row_of(*job.settings.library_root, job.job_id);
    Clock& clock = *job.environment.clock;
    const Instant start = clock.now();
    auto heartbeat = std::make_shared<std::atomic<uint64_t>>(0);
    auto running = core::make_flag(true);
    ProgressReporter progress(job.kind, job.job_id, heartbeat, start, clock);
    start_watchdog(job, running, heartbeat, start);

    core::Json params = job.params;
    if (params.is_object()) params["job_id"] = job.job_id;

    JobOutcome outcome;
    try {
        outcome = execute_job(job, params, progress);
    } catch (const std::exception& e) {
        outcome = JobOutcome::failed(crash_text(e.what()));
    } catch (...) {
        outcome = JobOutcome::failed(crash_text(nullptr));
    }
    FinalState final = final_state(std::move(outcome));
    if (final.state == "paused") detach_run_pin();
    // The failure as the page shows it (and the jobs row keeps it): SQLite's words put in the program's.
    if (final.error) {
        final.error = catalog::in_plain_words(*final.error, std::filesystem::path(*job.settings.library_root));
        if (final.progress.is_object() && final.progress.contains("error") && final.progress["error"].is_string())
            final.progress["error"] = *final.error;
    }

    record_end(job, start_row, final, progress.last_done(), progress.last_total());
    mark_work_gate_ending();

    emit_job_progress(JobProgress{job.job_id, job.kind, final.state, 0, 0, sorted_keys(final.progress), std::nullopt,
                                  std::nullopt});
    running->store(false);
    // What the job left for the end of its act is tried again while it still holds the gate.
    run_job_end_hook();
    job.guard.release();
}

}  // namespace

bool start_job_thread(std::function<void()> body, std::string& error) {
    return start_job_thread_named("orr-job", std::move(body), error);
}

void on_every_job_end(std::function<void()> hook) {
    std::lock_guard lock(job_end_mutex);
    job_end_hook = std::move(hook);
}

void run_job_end_hook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(job_end_mutex);
        hook = job_end_hook;
    }
    if (hook) hook();
}

void install_job_environment(JobEnvironment environment) {
    std::lock_guard lock(environment_mutex);
    installed_environment = std::move(environment);
}

JobEnvironment job_environment() {
    std::lock_guard lock(environment_mutex);
    if (!installed_environment)
        installed_environment =
            JobEnvironment{std::make_shared<const KindTable>(program_kind_table()), &system_clock(), WatchdogLimits{}};
    JobEnvironment env = *installed_environment;
    if (!env.kinds) env.kinds = std::make_shared<const KindTable>(program_kind_table());
    if (!env.clock) env.clock = &system_clock();
    return env;
}

void spawn_job_thread(const command::State& state, WorkGateGuard guard, int64_t job_id, std::string kind,
                      core::Json params) {
    auto job = std::make_shared<JobThread>(
        JobThread{state.settings_copy(), std::move(kind), std::move(params), std::move(guard), job_id, job_environment()});
    std::string error;
    if (start_job_thread_named("orr-job", [job] { run_job(*job); }, error)) return;
    // No thread for the job: it cannot run, so it ends failed and gives the gate back now.
    const FinalState final{"failed", core::Json{{"error", "Orrerium could not start this job: " + error}},
                           "Orrerium could not start this job: " + error};
    FinalState told = final;
    if (job->settings.library_root)
        record_end(*job, start_row_of(*job->settings.library_root, job_id), told, 0, 0);
    emit_job_progress(JobProgress{job_id, job->kind, told.state, 0, 0, told.progress, std::nullopt, std::nullopt});
    job->guard.release();
}

Result<int64_t> start_job(const command::State& state, const std::string& kind, core::Json params) {
    const auto settings = state.settings_copy();
    // A folder of only blanks is no library: opening it would make a catalog in whatever
    // folder the program was started from.
    if (settings::is_blank(settings.library_root)) return fail(kNoLibraryConfigured);
    const std::filesystem::path root = *settings.library_root;
    if (needs_disk_floor(kind))
        if (auto floor = check_disk_floor(settings.governor, root); !floor) return fail(floor.error());

    GateHolder holder;
    if (kind == "import_plan") {
        auto named_from = catalog::open_catalog(root);
        holder = job_title(named_from ? &*named_from : nullptr, kind, params);
    } else {
        holder = job_title(nullptr, kind, params);
    }

    auto guard = enter_work_gate(state, std::move(holder));
    if (!guard) return fail(guard.error());
    state.stop_requested->store(false);
    state.pause_requested->store(false);
    emit_gate_status(state);

    Result<int64_t> id = fail(std::string());
    {
        auto conn = catalog::open_catalog(root);
        if (!conn) return fail(conn.error());  // the guard's release frees the gate
        // The entries the work makes unsafe to undo are superseded in the step that records the
        // job: a start the catalog refuses, or a kill between the two, leaves them on offer.
        auto tx = catalog::Transaction::begin(*conn);
        if (!tx) return fail(tx.error());
        supersede_undo(*conn, undo_supersede_mode(kind, params), std::nullopt);
        id = insert_running_job(*conn, kind, params);
        if (!id) return fail(id.error());  // the transaction's end takes the superseding back
        if (auto committed = tx->commit(); !committed) return fail(committed.error());
    }
    spawn_job_thread(state, std::move(*guard), *id, kind, std::move(params));
    return *id;
}

Result<int64_t> resume_job(const command::State& state, int64_t job_id) {
    const auto settings = state.settings_copy();
    // A folder of only blanks is no library: opening it would make a catalog in whatever
    // folder the program was started from.
    if (settings::is_blank(settings.library_root)) return fail(kNoLibraryConfigured);
    const std::filesystem::path root = *settings.library_root;

    std::string kind;
    core::Json params;
    std::optional<WorkGateGuard> guard;
    {
        auto conn = catalog::open_catalog(root);
        if (!conn) return fail(conn.error());
        std::string row_state, params_text;
        {
            auto st = conn->prepare("SELECT kind, state, params_json FROM jobs WHERE id=?1");
            if (!st) return fail(fmt::format("job {} not found: {}", job_id, st.error()));
            st->bind(1, job_id);
            auto row = st->step();
            if (!row) return fail(fmt::format("job {} not found: {}", job_id, row.error()));
            // A missing row answers in the database's own words for "no row".
            if (!*row) return fail(fmt::format("job {} not found: {}", job_id, sqlite3_errstr(SQLITE_DONE)));
            kind = st->column_text(0);
            row_state = st->column_text(1);
            params_text = st->column_text(2);
        }
        if (row_state != "paused" && row_state != "failed")
            return fail(fmt::format("job {} is {}, not resumable", job_id, row_state));

        // Text that is not JSON resumes with null parameters.
        params = core::Json::parse(params_text, nullptr, false);
        if (params.is_discarded()) params = core::Json();
        if (needs_disk_floor(kind) || (kind == "import_plan" && param_mode(params) == "go"))
            if (auto floor = check_disk_floor(settings.governor, root); !floor) return fail(floor.error());

        auto taken = wait_for_work_gate(state, job_title(&*conn, kind, params));
        if (!taken) return fail(taken.error());
        guard.emplace(std::move(*taken));
        state.stop_requested->store(false);
        state.pause_requested->store(false);
        emit_gate_status(state);

        // As at a start, the entries the work makes unsafe to undo are superseded in the step
        // that marks the job running again: a resume the catalog refuses, or a kill between the
        // two, leaves them on offer (the guard's release frees the gate).
        auto tx = catalog::Transaction::begin(*conn);
        if (!tx) return fail(tx.error());
        supersede_undo(*conn, undo_supersede_mode(kind, params), job_id);
        {
            // The row was read before the gate was taken: a Stop that cancelled it meanwhile
            // (nothing held the gate then) has the last word, and nothing of it runs.
            auto st = conn->prepare(
                "UPDATE jobs SET state='running', error=NULL WHERE id=?1 AND state IN ('paused','failed')");
            if (!st) return fail(st.error());
            st->bind(1, job_id);
            if (auto ran = st->run(); !ran) return fail(ran.error());
        }
        if (conn->changes() == 0) {
            std::string now = "gone";
            if (auto st = conn->prepare("SELECT state FROM jobs WHERE id=?1")) {
                st->bind(1, job_id);
                if (auto row = st->step(); row && *row) now = st->column_text(0);
            }
            return fail(fmt::format("job {} is {}, not resumable", job_id, now));
        }
        if (auto committed = tx->commit(); !committed) return fail(committed.error());
    }
    spawn_job_thread(state, std::move(*guard), job_id, kind, std::move(params));
    return job_id;
}

Result<int64_t> start_thumb_regen(const command::State& state, std::optional<bool> only_ghosts,
                                  std::optional<bool> only_missing) {
    return start_job(state, "thumb_regen",
                     core::Json{{"only_ghosts", only_ghosts.value_or(false)},
                               {"only_missing", only_missing.value_or(false)}});
}

}  // namespace jobs
