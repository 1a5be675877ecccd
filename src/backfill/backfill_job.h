// The reprocessing job (kind "backfill", also the first step of the duplicate rescan): fills
// in, pass by pass, what older imports, interrupted work or missing codecs left empty:
//   1. a photo's perceptual hash and size (its analysis), the hash also into the look-alike index;
//   2. a held file's size;
//   3. camera details of photos and held files (counted only where the file named some);
//   4. the descriptive sidecar texts of photos (merged with provenance) and held files;
//   5. a capture date or position from an export sidecar (or the catalog's position) written
//      into a JPEG or PNG photo's library copy.
// Every pass lists only what is still missing (pass 5 looks at every JPEG and PNG again), so
// the job keeps no checkpoint: a paused or stopped run starts over and skips what is done.
//
// Runs on the job's thread with the job's connection; each write is one statement that
// commits by itself and a failed write is passed over. The stop and pause flags are read
// before every item, the stop flag first. A list that cannot be read fails the run with
// "Orrerium could not read <what>: <cause>".
#pragma once

#include <filesystem>

#include "app/call_context.h"
#include "catalog/sqlite.h"
#include "duplicates/lookalike_index.h"
#include "jobs/executor.h"

namespace backfill {

struct BackfillInputs {
    catalog::Connection& conn;
    const std::filesystem::path& root;
    app::SharedFlag stop;
    app::SharedFlag pause;
    duplicates::LockedIndex& lookalikes;
    jobs::ProgressReporter& progress;
};

// Done with the run's summary (filled, failed, meta_filled, xmp_filled, embedded,
// date_mismatch, done, total); paused or cancelled with the counters of the passes reached;
// failed with the sentence of a list that could not be read.
jobs::JobOutcome run_backfill_job(BackfillInputs& in);

// Puts the "backfill" body into the program's job table (with the program's shared index).
void install_backfill_body();

}  // namespace backfill
