// The two steps around a held file taking a library photo's place: proving the photo is
// still the one the held file was matched with, and tidying the replaced photo's
// full-quality copy once the held file stands in its place.
//
// Synchronous, on the caller's connection; each statement stands on its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/result.h"
#include "imaging/lookalike_index.h"
#include "importer/keep_review_job.h"
#include "settings/settings.h"

namespace review {

// The photo's content hash, or the catalog's error (a photo no longer in the catalog is one).
Result<std::string> check_photo_unchanged(catalog::Connection& conn, int64_t photo_id);

// When `now_in_library` differs from `replaced`, sends the replaced photo's full-quality copy
// to the Trash (a plain file only) and forgets it and its working-copy decision; then, in
// every case, decides the full copy of the photo now in the library again. Failures ignored.
// A file at the copy's place that is not the copy its row records stays: the answer is the
// guard's sentence saying so (none when nothing was left).
std::optional<std::string> remove_replaced_full_copy(catalog::Connection& conn,
                                                     const std::filesystem::path& library_root,
                                                     const settings::Settings& s, int64_t now_in_library,
                                                     int64_t replaced);

// Decides one held file by the keep rule against the library photo it matched: the held file
// takes that photo's place (swapped: filed as a new photo, the photo's blanks merged into it,
// the old photo journalled and sent to the Trash), is refused and archived as its duplicate
// (refused), or keeps waiting when the rule cannot judge, the match is gone or the held file
// is a RAW (skipped). A review row no longer there counts nowhere. `label` says who asked:
// "bulk" for the keep-review job, "auto-import" for the import. A replaced photo's full-quality
// copy left where it was (not the copy its row records) adds its sentence to `left_in_place`.
Result<importer::KeepAnswer> swap_held_into_library(catalog::Connection& conn, const std::filesystem::path& library_root,
                                                    const settings::Settings& s, lookalike_index::LockedIndex& index,
                                                    std::string_view rule, int64_t review_id,
                                                    std::optional<int64_t> journal, std::string_view label,
                                                    std::vector<std::string>* left_in_place = nullptr);

// A swap is one recorded act of two steps (the old photo's removal, then the held file's
// filing): its record is written before the photo goes and ends once the held file is filed.
// A filing refused after the removal takes the removal back in the same run (the photo out of
// the Trash, proven by its bytes, with every row), and the answer says so. At launch, a swap a
// kill cut between its steps is taken back the same way; the held file waits on hold again.
// Registered by the launch before the library's recorded work is settled, with the settings
// that name the folders the photo's files may stand in.
void register_swap_settler(const settings::Settings& s);

// The point a kill test stops a swap at: the old photo removed, the held file not yet filed.
// Process-wide, on the swapping thread; none is set in the program.
void observe_swap_removed(std::function<void()> observer);

// The apply_keep_review job with the real decision.
jobs::JobOutcome run_keep_review_job(jobs::JobInputs& in);

// `apply_keep_review_start` {rule}: the new job's id.
Result<int64_t> apply_keep_review_start(command::CallContext& ctx, std::optional<core::Json> rule);

// Binds the command and installs the job's body.
void register_commands(command::CommandTable& table);

}  // namespace review
