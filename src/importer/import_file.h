// One plan row at Go: the order of its steps and who decides what, the import of one
// prepared file (a RAW file read where it lies, or any other file placed from its staging
// copy), the second look at bytes the catalog may have learned since the scan (re-walks,
// twins, restores of a vanished library copy), holding, replacing and declining, and the
// outcome sentence with its tally that goes back onto the plan row.
//
// Every decision that writes into the library is tested again here against the catalog as it
// is now. Runs on the Go run's executing thread with the run's one connection, one row after
// another; only the run's look-alike index is shared, under its lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "importer/go_run.h"
#include "importer/prepare.h"

namespace importer {

// What one plan row came to: the sentence stored on the row, and the file's size when done.
struct RowOutcome {
    enum class Code { Done = 0, Declined = 1, Refused = 2, Failed = 3 };
    Code code = Code::Done;
    std::string text;
    uint64_t bytes = 0;

    static RowOutcome done(std::string t, uint64_t b) { return {Code::Done, std::move(t), b}; }
    static RowOutcome declined(std::string t) { return {Code::Declined, std::move(t), 0}; }
    static RowOutcome refused(std::string t) { return {Code::Refused, std::move(t), 0}; }
    static RowOutcome failed(std::string t) { return {Code::Failed, std::move(t), 0}; }
};

// The plan row as Go reads it.
struct GoPlanRow {
    int64_t id = 0;
    std::string action;
    std::string refusal;  // the scan's decision sentence, the reason of a decline
    std::optional<std::string> hash;
    std::optional<int64_t> steward_photo_id;
    std::optional<std::string> meta_plan_json;
    std::string name;
    std::optional<std::filesystem::path> source_path;  // folder sources
    int64_t bytes = 0;                                 // the length the scan read the hash from
};

inline constexpr const char kImportedText[] =
    "Imported: copied, every byte verified against the source file, and placed in the library.";
inline constexpr const char kImportedRawText[] =
    "Imported as a RAW: Orrerium copied this RAW into the library beside your other\n"
    "     photos. It checked the copy against your file, byte for byte. Your own file has\n"
    "     not been moved, changed, or written over. It is still in the folder you put it in.";
inline constexpr const char kJoinedPairText[] =
    "Imported as one photograph with two files: this file and a copy Orrerium already holds are a RAW and the "
    "camera's own JPEG of the same shutter press, so the two were joined rather than catalogued as two photographs. "
    "Nothing was declined \u2014 whichever half is the lesser is either kept as the photograph's Quick-View Copy or "
    "moved to the Duplicates Archive, where it can be restored, and a RAW is never the retired side.";
inline constexpr const char kHeldText[] =
    "Held for review: imported into the review area and waiting for a person, exactly as the plan said it would be.";
inline constexpr const char kUndecidedRefusal[] =
    "Refused: the scan never finished deciding this file, so there is no decision to act on. Scan again.";
inline constexpr const char kUnreadableHarvestRefusal[] =
    "Refused: this photograph was to be declined in favour of the copy already in the library, but only after the "
    "details it carries had been taken into that copy \u2014 and its contents could not be read, so there was nothing "
    "to take. Nothing was declined and nothing was lost. Scan again to decide it afresh.";

// Runs the row: finds its file, prepares it (or takes `prepared` from the prepare-ahead
// pool), looks at its bytes again, then imports, holds, replaces or declines it as its action
// says. Raises the run's tallies; never writes the plan row's state.
RowOutcome go_row(GoRun& run, catalog::Connection& conn, const GoPlanRow& row,
                  std::optional<PrepareOutcome> prepared = std::nullopt);

// The second look at the file's bytes: an outcome that ends the row, or none to go on.
std::optional<RowOutcome> resolve_known_bytes(GoRun& run, catalog::Connection& conn, int64_t row_id,
                                              const StagedFile& file);

// Imports the prepared file as a photo (the RAW road when it was read where it lies).
RowOutcome import_file(GoRun& run, catalog::Connection& conn, int64_t row_id, const StagedFile& file,
                       std::string_view done_text);

// The own import of a staged file: placed, analysed and put into the run's look-alike index.
Result<int64_t> import_staged_as_photo(GoRun& run, catalog::Connection& conn, const StagedFile& file);

// Small catalog steps of a done row; each drops its error.
void link_plan_row_to_photo(catalog::Connection& conn, int64_t row_id, int64_t photo_id);
void carry_embedded_original(catalog::Connection& conn, int64_t row_id, int64_t photo_id);
std::optional<int64_t> latest_photo_for_source(catalog::Connection& conn, std::string_view source_path);
std::optional<int64_t> held_review_id_for_hash(catalog::Connection& conn, std::string_view hash);

}  // namespace importer
