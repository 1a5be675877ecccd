// The execute phase of a duplicate cleanup plan: the cleanup executor under the plan
// execution engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "importplan/planexec.h"
#include "jobs/executor.h"
#include "jobs/outcome.h"
#include "library/file_guard.h"
#include "library/kept_copy.h"
#include "trashroom/trash_fit.h"

namespace cleanup {

// Sends the copies adjudication condemned to the Trash, one at a time, each only after its
// guards agree again at that moment (its file is there, the kept copy is proven to hold its
// recorded bytes and still is, its information has landed, the same photograph survives
// elsewhere, the Trash of its volume has room), journalling each into the plan's one undo
// entry before it goes. Derived files and sidecars are left `kept` for the sweep.

// The copy a plan row's group keeps: the kept photo when the row names one, else the plan's
// "original" row of the group (its photo, its archived copy, or its file as the survey
// recorded it: place, length, content hash); none when neither is known (or the catalog
// cannot be read).
std::optional<kept_copy::KeptCopy> group_kept_copy(catalog::Connection& conn, int64_t plan_id,
                                                   std::optional<int64_t> group_id,
                                                   std::optional<int64_t> steward_photo_id);
// The proof that the copy a row's group keeps holds the bytes its row records (kept_copy.h),
// held open; the refusal (Missing when no copy is known) when it does not.
file_guard::Guarded<file_guard::Proven> prove_group_kept_copy(catalog::Connection& conn,
                                                              const file_guard::Roots& roots, int64_t plan_id,
                                                              std::optional<int64_t> group_id,
                                                              std::optional<int64_t> steward_photo_id);
// The sentence that keeps a copy whose group's kept copy is not proven: it cannot be found,
// or another file (other bytes, another length, a link) stands at its place.
std::string kept_copy_refusal_sentence(std::string_view name, const file_guard::Refusal& why);

// The sentences the execute phase leaves on rows it does not carry out, by outcome.
std::string generated_file_note(std::string_view name, std::string_view role);
// A copy whose file is not where the catalog says; adjudication gives the same answer.
std::string not_on_disk_sentence(std::string_view name);
// A copy kept because its set's kept copy cannot be found; adjudication gives the same answer.
std::string kept_copy_missing_sentence(std::string_view name);

// The body of `dup_plan` with mode "plan_execute". `probe` reads the Trash facts; `observe`
// lets tests cut a run short at a chosen row.
jobs::JobOutcome run_execute_phase(jobs::JobInputs& in, const trashroom::BinProbe& probe,
                                   const planexec::RunObserver& observe = {});
// Called the moment the Trash has taken a condemned copy, before its plan row, its event and
// the lifetime counters say so: where a kill leaves the copy in the Trash with only its undo
// item recorded (the kill tests and the program's crash points).
void observe_copy_sent(std::function<void()> observer);

}  // namespace cleanup
