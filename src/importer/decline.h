// Declining a file at Go without throwing it away silently: the descriptive details it
// carries go into the copy that is kept, and the decline is recorded in `import_declined` with
// its reason, once per file and run, so that the declined-files view can list it and a move
// run can dispose of the source afterwards. The file itself is never touched here.
//
// Nothing here fails its caller; every failure only leaves less recorded. Runs on the Go
// run's executing thread with the run's connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "library/file_guard.h"
#include "metadata/file_meta.h"
#include "importer/go_run.h"

namespace decline {

// Catalogs made before declines carried a reason code gain the column, and their older rows
// get the code their sentence implies. Failures are dropped.
void ensure_reason_code_column(catalog::Connection& conn);

}  // namespace decline

namespace importer {

enum class DeclineReason { ExactDuplicate = 0, LowerQuality = 1, NotOpened = 2 };

// What the scan says of a file that is a library photo's own file reached by another name (a
// hard link, a second mount, a folder the library files into): no copy of anything, so no
// reason of a decline holds for it. Go leaves it where it is and records no decline.
inline constexpr std::string_view kOwnFileLeftInPlace =
    "Left where it is: this is the library's own file of one of its photos, reached here by another name, not a "
    "copy of it. Orrerium does not import it again and never sends it away.";

// "exact_duplicate", "lower_quality", "not_opened".
std::string_view reason_code(DeclineReason reason);
// The sentence used when the caller gives none.
std::string_view default_reason_text(DeclineReason reason);

// What the declined file held when it was judged: its length and content hash (empty when it
// was never read). Recorded with the decline, so that the file is sent to the Trash or imported
// after all only while it still holds these bytes.
struct DeclinedBytes {
    std::string hash;
    uint64_t bytes = 0;
};

// Records the decline of the file at `source_path`, merging its details into the kept photo
// or, when the kept copy is a held review file, into that file's empty descriptive fields.
// Raises the run's declined tally in every case.
void decline_with_merge(GoRun& run, catalog::Connection& conn, std::string_view source_path, std::string_view name,
                        std::optional<int64_t> kept_photo, std::optional<int64_t> kept_review, const metadata::FileMeta& meta,
                        DeclineReason reason, std::string_view reason_text, const DeclinedBytes& judged = {});

// Why a declined file was left where it is, when it cannot be proven to hold the bytes it was
// declined for: nothing was recorded (a file declined by an older version), or it changed since.
inline constexpr const char kDeclinedBytesUnrecorded[] =
    "This file was left where it is: Orrerium did not record what it held when it was declined, so it cannot prove "
    "it is still that file.";
inline constexpr const char kDeclinedFileChanged[] =  // {what differs}
    "This file was left where it is: it is not the file Orrerium declined any more ({}), so it may hold something "
    "the library does not have.";

// A file of the user's outside the library (an import's source, a declined file, a side file
// beside a source), proven by the guard to hold the bytes recorded for it: opened from its own
// folder without following a link at its name, an ordinary file of `bytes` bytes whose content
// hash is `hash`. For an act that sends it to the Trash (or imports it) on the strength of
// those bytes; the guard's refusal when it does not hold them.
file_guard::Guarded<file_guard::Proven> prove_source_file(const std::filesystem::path& file, uint64_t bytes,
                                                          std::string_view hash, file_guard::Act act);

// Whether the file name at the end of the path has a RAW extension.
bool path_is_raw(std::string_view path);

}  // namespace importer
