// The background job every mass deletion runs as (kind `mass_recycle`), and the commands that
// start one for an import folder's photos (`delete_folder`) or one import's (`delete_import`).
//
// The job reads the selector from its parameters, resolves it while the batches carry the
// items out, tidies up, finishes the folder or import it emptied, and closes the run's undo
// entry with a summary. Each progress report and the job's result carry the run's
// `MassOutcome`. A pause leaves the entry open and the resumed job writes on into it; a stop
// or a safety halt closes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "imaging/lookalike_index.h"
#include "jobs/executor.h"
#include "massdelete/selector.h"
#include "recycle/mass_outcome.h"
#include "recycle/mass_run.h"
#include "recycle/recycle.h"
#include "trashroom/trash_fit.h"

namespace massdelete {

// What the job body is lent besides the job's own inputs; null members take the program's
// own (the disposer chosen by the selector, this computer's Trash facts, the shared index).
struct MassJobTools {
    const recycle::Disposer* disposer = nullptr;
    const trashroom::BinProbe* probe = nullptr;
    lookalike_index::LockedIndex* lookalikes = nullptr;
    // The number of files past which the run stages them for one Trash trip.
    uint64_t stream_files = recycle::kStreamFiles;
};

jobs::JobOutcome run_mass_recycle_job(jobs::JobInputs& in, const MassJobTools& tools = {});

// The open undo entry of the running job `job_id`, or none.
std::optional<int64_t> find_run_journal_entry(catalog::Connection& conn, std::optional<int64_t> opened,
                                              std::optional<int64_t> job_id);

// Refuses while the work gate is held, else starts a `mass_recycle` job for the selector.
Result<int64_t> start_mass_recycle(command::CallContext& ctx, const MassSelector& selector);

Result<int64_t> delete_folder(command::CallContext& ctx, int64_t folder_id);
Result<int64_t> delete_import(command::CallContext& ctx, int64_t batch_id);
// Every orphan file of the library's caches, as one job without an undo entry.
Result<int64_t> recycle_orphans(command::CallContext& ctx);

void register_commands(command::CommandTable& table);

}  // namespace massdelete
