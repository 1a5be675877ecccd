// Declining a file at Go without throwing it away silently: the descriptive details it
// carries go into the copy that is kept, and the decline is recorded in `import_declined` with
// its reason, once per file and run, so that the declined-files view can list it and a move
// run can dispose of the source afterwards. The file itself is never touched here.
//
// Nothing here fails its caller; every failure only leaves less recorded. Runs on the Go
// run's executing thread with the run's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "catalog/sqlite.h"
#include "metadata/file_meta.h"
#include "importer/go_run.h"

namespace decline {

// Catalogs made before declines carried a reason code gain the column, and their older rows
// get the code their sentence implies. Failures are dropped.
void ensure_reason_code_column(catalog::Connection& conn);

}  // namespace decline

namespace importer {

enum class DeclineReason { ExactDuplicate = 0, LowerQuality = 1, NotOpened = 2 };

// "exact_duplicate", "lower_quality", "not_opened".
std::string_view reason_code(DeclineReason reason);
// The sentence used when the caller gives none.
std::string_view default_reason_text(DeclineReason reason);

// Records the decline of the file at `source_path`, merging its details into the kept photo
// or, when the kept copy is a held review file, into that file's empty descriptive fields.
// Raises the run's declined tally in every case.
void decline_with_merge(GoRun& run, catalog::Connection& conn, std::string_view source_path, std::string_view name,
                        std::optional<int64_t> kept_photo, std::optional<int64_t> kept_review, const metadata::FileMeta& meta,
                        DeclineReason reason, std::string_view reason_text);

// Whether the file name at the end of the path has a RAW extension.
bool path_is_raw(std::string_view path);

}  // namespace importer
