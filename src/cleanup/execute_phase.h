// The execute phase of a duplicate cleanup plan: the cleanup executor under the plan
// execution engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "importplan/planexec.h"
#include "jobs/executor.h"
#include "jobs/outcome.h"
#include "trashroom/trash_fit.h"

namespace cleanup {

// Sends the copies adjudication condemned to the Trash, one at a time, each only after its
// guards agree again at that moment (its file is there, the kept copy is there, its
// information has landed, the same photograph survives elsewhere, the Trash of its volume has
// room), journalling each into the plan's one undo entry before it goes. Derived files and
// sidecars are left `kept` for the sweep.

// What is at a path: a plain file, nothing at all, something that is no plain file (a folder,
// a link), or an answer that could not be had (permissions, an I/O error).
enum class FilePresence { Present, Absent, NotPlain, Unreadable };
FilePresence file_presence(const std::filesystem::path& path);

// The file of the copy a plan row's group keeps: the kept photo's library file when the
// catalog names one, else the file of the plan's "original" row of the same group; none
// when neither is known (or the catalog cannot be read).
std::optional<std::filesystem::path> member_file_path(catalog::Connection& conn,
                                                      const std::filesystem::path& library_root, int64_t plan_id,
                                                      std::optional<int64_t> group_id,
                                                      std::optional<int64_t> steward_photo_id);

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

}  // namespace cleanup
