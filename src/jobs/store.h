// The jobs module's statements on the catalog: job rows, the undo entries a new job makes
// unsafe to restore, and the names a job is announced under.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "jobs/gate.h"
#include "jobs/outcome.h"
#include "settings/settings.h"

namespace jobs {

// Which open and restorable undo entries a job start supersedes. `AllAndStopped` retires an
// undo stopped partway too (left on offer by any other start, so that the user may finish it):
// for work that moves the library's photos, after which what is left of that undo would look for
// them where they no longer stand.
struct UndoSupersedeMode {
    enum class Kind { None, All, AllButPlan, AllAndStopped } kind = Kind::All;
    int64_t plan_id = 0;
};
UndoSupersedeMode undo_supersede_mode(const std::string& kind, const core::Json& params);

// A failure of the statement is ignored: the start goes on. On resume the job's own entries,
// open or already closed, are kept (`keep_open_of`).
void supersede_undo(catalog::Connection& conn, const UndoSupersedeMode& mode, std::optional<int64_t> keep_open_of);

// The holder naming a new or resumed job; `conn` lets an import plan be named after its source.
GateHolder job_title(catalog::Connection* conn, const std::string& kind, const core::Json& params);

// JSON text as stored in the catalog: compact, object keys in ascending order.
std::string stored_json(const core::Json& value);

Result<int64_t> insert_running_job(catalog::Connection& conn, const std::string& kind, const core::Json& params);
Status write_final_state(catalog::Connection& conn, int64_t job_id, const FinalState& final);

// The newest running job: since the gate admits one job at a time, the job of the caller.
Result<std::optional<int64_t>> running_job_id(catalog::Connection& conn);
// The checkpoint on the row of `job_id`: 0 for no job, no row, none stored or an unreadable one.
int64_t stored_checkpoint(catalog::Connection& conn, std::optional<int64_t> job_id);

// The watchdog's give-up: the row becomes failed only while it is still running.
void mark_running_job_failed(const std::filesystem::path& root, int64_t job_id, const std::string& message);

// One row of `jobs` as the page lists it.
struct JobRow {
    int64_t id = 0;
    std::string kind, state, params_json, progress_json;
    std::optional<std::string> error;
    std::string added_at;
    std::optional<std::string> started_at, finished_at;
};
void to_json(core::Json& j, const JobRow& r);
Result<std::vector<JobRow>> recent_jobs(catalog::Connection& conn, int64_t limit);

// How a job ended when its library's catalog would not take the record (the folder deleted or
// unplugged, turned read-only, its drive full): kept for the rest of the session, so the job
// list and the interrupted work say at once that it stopped and why, instead of a row left
// "running" after its gate was given back. It is written to the row as soon as the same catalog
// takes it; one of a catalog that is no longer the library's is forgotten.
struct UnrecordedEnd {
    std::filesystem::path root;
    // The catalog file the job's row is in, by identity.
    uint64_t catalog_device = 0;
    uint64_t catalog_inode = 0;
    JobRow row;  // as the job list shows it: failed, with the sentence
    FinalState final;
    uint64_t done = 0;
    uint64_t total = 0;
};
// The end as it is kept: a failure whose sentence also says why the catalog would not take it
// (`why`, in plain words), whatever the body's own outcome was.
FinalState unrecorded_final(FinalState final, const std::string& why);
void keep_unrecorded_end(UnrecordedEnd end);
// The ends kept for the library at `root`, newest first.
std::vector<UnrecordedEnd> unrecorded_ends(const std::filesystem::path& root);
// With `conn` open on the catalog at `root`: writes each kept end whose row is in this catalog
// and forgets it, and forgets those of a catalog that is no longer there. What stays kept could
// not be written this time either.
void record_unrecorded_ends(catalog::Connection& conn, const std::filesystem::path& root);
// `rows` (newest first, from the catalog at `root`) with each kept end in place of its row.
std::vector<JobRow> with_unrecorded_ends(std::vector<JobRow> rows, const std::filesystem::path& root);

// Paused jobs turned cancelled by a Stop while nothing runs, with their undo entries settled:
// each entry a job left open is closed, after the mend its action registered (below) ran.
struct CancelledJob {
    int64_t id;
    std::string kind;
};
std::vector<CancelledJob> cancel_paused_jobs(catalog::Connection& conn);

// Work whose killed run can leave done work out of its open undo entry, and whose resumed run
// journals that work first, registers the same step for its entries' action: a Stop of the
// paused job runs it on each such entry (with the job's id) before the entry is closed.
// Installed while commands are registered, before any job starts; a failure inside it is its
// own to handle.
using StoppedEntryMend = std::function<void(catalog::Connection& conn, int64_t job_id, int64_t entry)>;
void mend_stopped_entries_of(const std::string& action, StoppedEntryMend mend);

// The message of a failed plan query, pointing at an old catalog when the schema is behind.
std::string plan_query_error(const std::string& context, const std::string& error);

// Moves a plan to one of the phases the plans table admits (done and abandoned stamp the
// finish time); refuses any other text and a plan that does not exist.
Status set_plan_phase(catalog::Connection& conn, int64_t plan_id, const std::string& phase);

// Whether two paths name the same folder. Linux file names keep their case, so this is an
// exact comparison of the texts without trailing "/", then of their comparable forms.
bool paths_equal_ignore_case(const std::string& a, const std::string& b);

}  // namespace jobs
