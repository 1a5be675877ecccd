// The three tables that remember, per import batch, whether moving its source files away was
// offered (`source_move_offers`), every move made or started (`source_move_runs`) and every
// file of a move (`source_move_items`), with the small reads and writes the analysis, the
// move, its undo and the page's lists make of them.
//
// The tables belong to this module rather than to the catalog's schema steps: every writer
// and listing runs `ensure_tables` first, so a catalog of any age gets them on first use.
// Nothing here opens a transaction; each statement commits by itself. The bookkeeping
// writes made while files move (`update_item`, `end_run`, `finish_run`) drop their failures,
// so a full or locked catalog never stops a move half-way through a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "library/own_file.h"
#include "sourcemove/records.h"

namespace sourcemove {

// Creates the tables and their indexes when missing; the SQLite error's own text otherwise.
Status ensure_tables(catalog::Connection& conn);

// Sets the batch's offer to `state` ("offered", "dismissed", "moved"), creating the row
// when missing; `offered_at` is never changed.
Status set_offer_state(catalog::Connection& conn, int64_t batch_id, std::string_view state);

// The offer an import earns when it finishes: added as "offered" unless the batch already
// has one (a dismissed offer stays dismissed). Failures are ignored.
void offer_after_import(catalog::Connection& conn, int64_t batch_id);

// The item's state and note, stamped now. A failure is ignored.
void update_item(catalog::Connection& conn, int64_t item_id, std::string_view state, std::string_view note);

// How a move that did not reach the end stopped.
enum class RunEnd { Done, Paused, Cancelled, Failed };
std::string_view end_word(RunEnd end);  // "done", "paused", "cancelled", "failed"

// Ends the move's record as `end` (phase set, `current` emptied, `stopped_early` set) and adds
// its counts to the run row: a paused run stays open for the next start to resume; a
// cancelled or failed one gets its state and `finished_at`. A failure of the update is ignored.
void end_run(catalog::Connection& conn, SourceMoveProgress& progress, RunEnd end);
// The run row set done, the record's counts added to it, `finished_at` now.
void finish_run(catalog::Connection& conn, const SourceMoveProgress& progress);

// The newest item in state `moved` whose `from_norm` is `norm`: its (`to_path`, `at`).
std::optional<std::pair<std::string, std::string>> moved_to(catalog::Connection& conn, const std::string& norm);

// One recorded source file of an import batch.
struct RecordedSource {
    std::string src;
    std::string hash;  // the smallest of its rows' hashes ('' when any row has none)
    bool linked = false;
};
inline constexpr int kSourcePage = 256;
// The batch's recorded source paths greater than `after`, in byte order, at most 256.
Result<std::vector<RecordedSource>> batch_sources(catalog::Connection& conn, int64_t batch_id, const std::string& after);
// The hashes of what the batch took in from `source`: what its import read there (the
// imported photo's event keeps that hash even after the library's copy was rewritten, a
// date or place embedded), the rows' hashes as they stand, and a declined duplicate's hash.
// A source holding none of these is not the file the library has.
Result<std::vector<std::string>> imported_hashes(catalog::Connection& conn, int64_t batch_id, const std::string& source);
// The same for one photograph: what its import read at `source` and its row's hash as it stands.
Result<std::vector<std::string>> photo_imported_hashes(catalog::Connection& conn, int64_t photo_id,
                                                      const std::string& source);

// The offers, newest batch first, at most 200.
Result<std::vector<SourceMoveOffer>> list_offers(catalog::Connection& conn);
// The runs of one batch, newest first, at most 50.
Result<std::vector<SourceMoveRun>> list_runs(catalog::Connection& conn, int64_t batch_id);
// Where one photo's source file came from and, when Orrerium moved it, went.
Result<SourceOrigin> photo_source_origin(catalog::Connection& conn, int64_t photo_id);

// The batch of a run, or the database error.
Result<int64_t> run_id_batch(catalog::Connection& conn, int64_t run_id);
// Items of the run in state `moved`.
Result<int64_t> count_moved(catalog::Connection& conn, int64_t run_id);

// Items left `planned` by a move that was killed between writing the item and recording how
// its file fared. Each is looked at again from what the move recorded (its token and the
// identity of the file that was to stand at the target): the move's own file at the target
// makes the item `moved` (a copy whose source is still there is completed, or withdrawn when
// the source cannot be removed); its staging copy is removed (or placed, when whole and the
// source is gone); anything else at the target is never touched, and the item is `failed`
// with a note, so the next start moves the file again.
// `run_id` limits the look to one run; without it, every run of `batch_id`.
void settle_planned(catalog::Connection& conn, std::optional<int64_t> run_id, std::optional<int64_t> batch_id);

// Records where the undo is putting an item's file, with its token and (for a rename) the
// identity of the file that is to stand there; empty texts clear it.
void record_put_back(catalog::Connection& conn, int64_t item_id, const std::string& back_path, const std::string& token,
                     const std::string& identity);
// Stores the identity of the file placed for an item (`back`: the undo's) before it is placed.
Status note_identity(catalog::Connection& conn, int64_t item_id, bool back, const own_file::Identity& identity);
// Put-backs a killed undo of `run_id` left half done: the undo's own file at the recorded
// place makes the item `undone` (the moved copy removed when it is still the move's own);
// its staging copy is removed and the put-back is cleared, so the undo tries it again.
void settle_put_backs(catalog::Connection& conn, int64_t run_id);

}  // namespace sourcemove
