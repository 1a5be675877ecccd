// Carrying merged metadata out of the catalog into the photo files. A write-back run takes
// the photos that still owe merged fields (origmeta::load_meta_fields) and, for each, adds
// the fields its best copy lacks to the XMP sidecar beside it and, for a JPEG, to the file
// itself (EXIF through exiv2, an XMP packet only when the file has none; the file's own
// packet is never replaced, the picture data never changes, a RAW is never rewritten).
// Every changed file is first backed up under <library>/.orrerium/origmeta-backups/<run id>/,
// verified by digest and recorded in `original_meta_backups`, so that the run can be undone;
// every field considered gets one `original_meta_writes` row with where it went and why.
//
// Runs on the caller's thread and catalog connection, one photo after another, and never
// fails: trouble ends in a row, a count or a note. Callers run one write-back at a time
// (behind the work gate or inside their job).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "library/file_guard.h"
#include "core/json.h"
#include "metadata/xmp_summary.h"
#include "origmeta/best_copy.h"

namespace origmeta {

// What one run did; the page reads it as JSON with these keys in this order.
struct WriteBackRun {
    int64_t run_id = 0;
    int64_t photos_examined = 0;  // owed photos handed to the per-photo decision
    int64_t fields_written = 0;   // fields of photos that tried to write, whatever their outcome
    int64_t into_original = 0;    // ... that went into the best copy itself (both or embedded)
    int64_t sidecar_only = 0;     // ... that went into the sidecar only
    int64_t already_there = 0;    // fields of photos that had nothing to write
    int64_t missing = 0;          // photos whose best copy could not be found or read
    int64_t failed = 0;           // fields refused while writing, plus photos refused outright
    int64_t photos_failed = 0;    // photos refused outright or whose every field was refused (not in the JSON)
    std::vector<std::string> notes;  // at most kMaxRunNotes, in photo order
};
void to_json(core::Json& j, const WriteBackRun& run);

inline constexpr std::size_t kMaxRunNotes = 50;

// One run over at most `limit` owed photos (0 or less: every owed photo). The run id is one
// more than the largest recorded one. Besides the best copy and its sidecar, a photo that
// took or already had its fields gets its working copy and its full sidecar refreshed.
WriteBackRun write_back_run(catalog::Connection& conn, const std::filesystem::path& library_root, int64_t limit);

// Registers the launch's step for a run killed once the details landed in a best copy and
// before their rows: the rows are written as the run would have written them, with the file's.
void register_landed_write_backs();

// Rows of the run with that `written_to` (both, embedded, sidecar, working_copy, refused);
// 0 when the count fails.
int64_t run_counts(catalog::Connection& conn, int64_t run_id, std::string_view written_to);

// Closes the duplicate cleanup's open undo entry, when one is given, with the summary
// "Merged duplicate metadata — {photos} photo(s) enriched, {fields} field(s) filled".
void journal_note(std::optional<int64_t> entry, catalog::Connection& conn, int64_t photos_enriched,
                  int64_t fields_merged);

// Which of the nine write-back fields a file already carries, in its EXIF block (read with exiv2
// from these bytes, never from a name) and, for a JPEG, in its own XMP packet: what is read is
// the bytes the photo's proof read (`prove_best_copy`), so a file put at the name after the
// proof says nothing of the photo. Bytes that cannot be read set nothing; flags are only ever set.
xmp::CarriedFields fields_already_in_file(std::span<const uint8_t> file_bytes);

// The photo's best copy (best_copy.h) proven for `act` against the row that records it: the
// library's own file by the photo's row, a protected-copy file by its own `originals_files` row.
// None when the photo has no such file on disk; the guard's refusal when what stands there is
// not the file its row means, or no row records it.
struct ProvenBestCopy {
    std::filesystem::path path;
    file_guard::Proven file;
    bool protected_copy = false;  // else the library's own file of the photo
};
std::optional<file_guard::Guarded<ProvenBestCopy>> prove_best_copy(catalog::Connection& conn,
                                                                  const std::filesystem::path& library_root,
                                                                  int64_t photo_id, file_guard::Act act);

// The photo's protected-copy file at `file`, proven to be the one its `originals_files` row
// means (its recorded length and the hash of what the program last wrote there) before it is
// written or put back; none when `file` is not the file that row records.
std::optional<file_guard::Guarded<file_guard::Proven>> prove_protected_copy_file(catalog::Connection& conn,
                                                                                const std::filesystem::path& library_root,
                                                                                int64_t photo_id,
                                                                                const std::filesystem::path& file,
                                                                                file_guard::Act act);

// The best copy of a photo is `target_files_for_photo` of best_copy.h.

}  // namespace origmeta
