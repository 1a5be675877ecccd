// The `library_restructure` job: every photo of the library moved into the dated folders of
// another layout (the target run, params {"target": <layout>}), or every photo that is not in
// its home folder moved into it (the conform run, params {"mode": "conform"}). Both analyse
// the library again first and refuse to move anything when the drive lacks room, then walk
// the catalog and move one photo at a time with the movers, under one undo entry.
//
// Pause and stop are honoured between two photos, never inside one move. A resumed run
// starts over from the catalog and the disk: what moved is already filed, and a file that
// moved while the catalog change did not happen (a crash between the two) is found in its
// new folder and adopted. The job never changes the layout setting; it says whether the
// change has become possible.
//
// Runs on the job's thread with the job's connection, the thread in background mode.
#pragma once

#include <optional>
#include <string>

#include "catalog/sqlite.h"
#include "jobs/executor.h"
#include "restructure/restructure.h"

namespace restructure {

jobs::JobOutcome run_library_restructure(jobs::JobInputs& in, const MoveHooks& hooks = {});

// Paused (the undo entry stays open for the resumed run) or cancelled (the entry is closed
// with what was moved), with the progress record.
jobs::JobOutcome stopped_outcome(catalog::Connection& conn, std::optional<int64_t> undo_entry,
                                 RestructureProgress& progress, const std::string& state);

// Adds the bodies of both runs to the program's job table.
void install_job_bodies();

}  // namespace restructure
