// What an import batch ended with: its state and the figures the import history shows. They
// are read from what the catalog holds for the batch at the end of each Go run, so a Go that
// is resumed after a pause, a stop or a failure rewrites them with the whole import's figures.
#pragma once

#include <cstdint>

#include "catalog/sqlite.h"
#include "jobs/outcome.h"

namespace importplan {

// The history's figures of one batch.
struct BatchFigures {
    int64_t new_photos = 0;       // photos of the batch in the library
    int64_t size_bytes = 0;       // their bytes
    int64_t exact_copies = 0;     // files declined as byte-for-byte copies
    int64_t declined = 0;         // every file declined
    int64_t errors = 0;           // plan rows that failed or were refused at Go
};
BatchFigures read_batch_figures(catalog::Connection& conn, int64_t batch_id, int64_t plan_id);

// Writes the batch's status ("done", "paused", "cancelled" or "failed" by the outcome), its
// figures, its errors grouped by cause, and, unless it only paused, when it finished. Nothing
// here fails the Go: a write that fails leaves the row as it was.
void record_batch_end(catalog::Connection& conn, int64_t batch_id, int64_t plan_id, const jobs::JobOutcome& outcome);

}  // namespace importplan
