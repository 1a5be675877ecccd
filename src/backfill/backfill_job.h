// The reprocessing job (kind "backfill", also the first step of the duplicate rescan): fills
// in, pass by pass, what older imports, interrupted work or missing codecs left empty:
//   1. a photo's perceptual hash and size (its analysis), the hash also into the look-alike index;
//   2. a held file's size;
//   3. camera details of photos and held files (counted only where the file named some);
//   4. the descriptive sidecar texts of photos (merged with provenance) and held files;
//   5. a capture date or position from an export sidecar (or the catalog's position) written
//      into a JPEG or PNG photo's library copy;
//   6. the Quick-View Copy of a RAW that has none, made by the full-copy pool on its workers;
//   7. the catalog's values as XMP inside a JPEG Quick-View Copy whose packet is out of date.
// Every pass lists only what is still missing (pass 5 looks at every JPEG and PNG again, pass
// 7 compares fingerprints), so the job keeps no checkpoint: a paused or stopped run starts
// over and skips what is done.
//
// Runs on the job's thread with the job's connection; each write is one statement that
// commits by itself and a failed write is passed over. The stop and pause flags are read
// before every item, the stop flag first. A list that cannot be read fails the run with
// "Orrerium could not read <what>: <cause>".
#pragma once

#include <filesystem>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "imaging/lookalike_index.h"
#include "fullcopy/pool.h"
#include "jobs/executor.h"
#include "settings/settings.h"

namespace backfill {

struct BackfillInputs {
    catalog::Connection& conn;
    const std::filesystem::path& root;
    const settings::Settings& settings;  // for the Quick-View pool and the RAW-vault test
    core::SharedFlag stop;
    core::SharedFlag pause;
    lookalike_index::LockedIndex& lookalikes;
    jobs::ProgressReporter& progress;
};

// Done with the run's summary (filled, failed, meta_filled, xmp_filled, embedded,
// date_mismatch, the full_* tallies of the Quick-View pool, xmp_embedded, xmp_total, done,
// total); paused or cancelled in passes 1 to 5 with the counters of the passes reached, in
// passes 6 and 7 with the whole summary; failed with the sentence of a list that could not
// be read.
jobs::JobOutcome run_backfill_job(BackfillInputs& in);

// The pool's progress callback for the Quick-View pass: reports at every 20th item the pool
// has handled and at its last, counting on from `done_before` (the job's count when the pass
// began) within the job's `total`.
fullcopy::PoolProgress report_quick_view_progress(jobs::ProgressReporter& progress, uint64_t done_before,
                                                  uint64_t total);

// Puts the "backfill" body into the program's job table (with the program's shared index).
void install_backfill_body();

}  // namespace backfill
