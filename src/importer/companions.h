// The small files that travel with a photo: its XMP sidecar, the JSON of a Google Takeout
// export, a camera's THM thumbnail, an AAE edit file or an edited copy. When a photo is
// imported its companions are put beside its library file under the photo's own name and
// recorded in `photo_companions`; one that cannot be carried never stops the import, it only
// adds a sentence to the file's outcome.
//
// Paths are compared exactly (two names differing only in case are two files). The user's
// own companion files are only read; staged ones are moved. Synchronous, on the caller's
// thread and connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "importer/go_run.h"
#include "sorting/companions.h"

namespace importer {

// Places the companions of the new photo beside it: the staged ones of an archive entry
// (a source key with "::"), else those beside the source file. Returns `outcome` with one
// sentence added per companion that could not be carried.
//
// A copy of the user's own companion is recorded before it is made (a move intent of its own
// kind), made under its recorded staging name, proven and placed without replacing anything;
// its row and the end of the record land together. A kill in between leaves only that copy,
// which the next launch removes (`register_companion_recovery`).
std::string carry_companions(GoRun& run, catalog::Connection& conn, int64_t photo_id, std::string_view source_key,
                             std::string outcome);

// Registers the launch repair of the companion copies a kill cut off from their rows;
// idempotent, called from start-up registration.
void register_companion_recovery();

}  // namespace importer
