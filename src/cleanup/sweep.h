// The last two steps of a duplicate cleanup plan and what they share. The sweep sends after
// the condemned copies what they leave behind (derived files, sidecars, companion files) when
// nothing that survives needs it; the check (verify) proves the finished plan against the
// disk and the catalog and closes its groups. Both journal into the plan's one undo entry and
// run on the job's thread with the job's connection, polling stop and pause between rows.
//
// Also here: the companion files a photo carries (its XMP side file, exports, thumbnails and
// edits kept beside it), as `photo_companions` records them once they are placed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <optional>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "imaging/lookalike_index.h"
#include "jobs/executor.h"
#include "library/file_guard.h"
#include "trashroom/trash_fit.h"

namespace cleanup {

struct CompanionFile {
    std::string kind;  // "xside", "export", "thumb" or "edit"
    std::filesystem::path path;
    int64_t id = 0;     // its row
    int64_t bytes = 0;  // the length and whole-file hash its row records (an older row: none)
    std::string hash;
};

// The photo's placed companions in id order; rows of another kind or that cannot be read are
// left out, and a catalog that cannot be asked gives an empty list.
std::vector<CompanionFile> list_companions(catalog::Connection& conn, int64_t photo_id);

// Where a photo the plan sent to the Trash stands again, in words ("it is in the library again
// at <path>"), or none while the file its own row names is gone. A copy taken back from the
// Trash and filed elsewhere since is a library photo at its new place, and one whose place its
// row names now cannot be told empty is given the benefit of the doubt: neither its rows nor
// the files it carries are the plan's to retire or send.
std::optional<std::string> recycled_photo_back(catalog::Connection& conn, const file_guard::Roots& roots,
                                               int64_t photo_id);

// Closes the plan's undo entry with its summary unless the run only paused (a paused run
// keeps journalling into it when resumed); hands the outcome back unchanged.
jobs::JobOutcome finish_with_journal(catalog::Connection& conn, std::optional<int64_t> entry, jobs::JobOutcome outcome);

// ---- the sweep

struct SweepCounts {
    uint64_t visited = 0, already_decided = 0, kept_shared = 0, recycled = 0, bytes_recycled = 0, already_gone = 0,
             refused = 0;
    std::vector<std::string> notes;  // at most 50
    std::optional<std::string> kept_shared_example, recycled_example, already_gone_example;
};
core::Json sweep_counts_json(const SweepCounts& c);
core::Json sweep_detail_json(int64_t plan_id, const SweepCounts& c);

// The plan's original or duplicate row of a group member: its action, state and content hash,
// and the photo or archived duplicate it stands for.
struct OwnerRow {
    std::string action;
    std::string state;
    std::optional<std::string> hash;
    std::optional<int64_t> photo_id;
    std::optional<int64_t> dup_id;
};
std::optional<OwnerRow> owner_row(catalog::Connection& conn, int64_t plan_id, int64_t member_id);

// A plan row's side file (a sidecar or a derived copy) as the plan recorded it, proven for `act`:
// a sidecar by the catalog's row that records it, else by the length and content the survey
// recorded on the plan row (`bytes`, `hash`); a derived copy by its photo's artifacts row of
// the row's tier naming `path`, else by what the survey recorded. `stored` is the plan's
// path text of the file (its folder as the plan keeps it, "/", its name). The file proven;
// none when nothing records what it held (a row written before the survey recorded it); or
// the refusal (another file stands there, a link, a folder, nothing).
file_guard::Guarded<std::optional<file_guard::Proven>> prove_plan_side_file(
    catalog::Connection& conn, const file_guard::Roots& roots, const std::filesystem::path& path,
    const std::string& stored, const std::string& role, std::optional<int64_t> photo_id, int64_t bytes,
    const std::string& hash, file_guard::Act act);

// Forgets every companion row of exactly `path` (a name that differs only in case is another
// file); errors are ignored.
void forget_companion_path(catalog::Connection& conn, const std::filesystem::path& path);

// The body of `dup_plan` with mode "plan_sweep".
jobs::JobOutcome run_sweep_phase(jobs::JobInputs& in, const trashroom::BinProbe& probe);

// The two steps of one file's removal by the sweep that a kill can cut apart from what follows:
// its undo item written with the file not yet sent, and the file in the Trash with its plan
// row not yet saying so. The crash points and the kill tests watch them; one observer at a time.
enum class SweepStep { Journalled, Sent };
void observe_sweep_step(std::function<void(SweepStep)> observer);

// ---- the check

struct VerifySummary {
    uint64_t rows_checked = 0, retired = 0, already_retired = 0, groups_resolved = 0, disagreements = 0;
    std::vector<std::string> notes;  // at most 50
};
core::Json verify_summary_json(const VerifySummary& s);

// The body of `dup_plan` with mode "plan_verify"; `index` is the look-alike index retired
// photos leave.
jobs::JobOutcome run_verify_phase(jobs::JobInputs& in, lookalike_index::LockedIndex& index);

// Puts the execute, sweep and check bodies (and adjudication's) into the program's job table.
void install_phase_bodies();

}  // namespace cleanup
