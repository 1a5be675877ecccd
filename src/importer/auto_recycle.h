// Recycling on arrival: a photo just imported into a category whose owner asked for its
// photos to go straight to the Trash is sent there, behind the same guards as any other
// automatic removal, and with an undo entry for the whole import so it can be brought back.
// The file's import outcome is never changed by what happens here.
#pragma once

#include <cstdint>

#include "catalog/sqlite.h"
#include "importer/go_run.h"

namespace importer {

// Runs after a successful own import on the ordinary road. Quiet: problems are written to
// the standard error stream and leave the photo in the library.
void auto_recycle_on_arrival(GoRun& run, catalog::Connection& conn, int64_t photo_id);

}  // namespace importer
