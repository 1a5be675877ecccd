// Carrying out an approved straighten plan: the run mode of job kind `archive_straighten`.
//
// The run works through the plan's outstanding moves (pending, moving, verified) in batches
// of 300 in id order, each with its companions. A batch is claimed before any of its files
// is touched: in one transaction written with synchronous=FULL every move becomes `moving`,
// a first attempt gets a destination name that is free at that moment, and every move gets
// its undo item ("archive_file_relocated") in the run's undo entry. A move whose claim or
// undo item cannot be written is not moved, and the run then ends paused rather than done.
// A move that ends failed or lost moved nothing of the run's, and its undo item goes with
// that outcome, so the undo never takes a file the run did not put there.
// A bucket folder that is not there yet is recorded in the same transaction and made only
// after it commits (the bucket itself, never a missing root above it); once the run's undo
// has put every file back, the folders it made and left empty are removed again.
//
// One move is a rename that never replaces a file; where the bucket folder lies on another
// file system (a bucket that is a link to another drive) it is a copy made the own-file way:
// under the staging name of a token the claim recorded, forced to disk, read back and proven
// by its BLAKE3 digest, given the source's modification time, its identity and digest
// recorded, renamed into place without replacing, and only then is the source removed. The
// claim also records the identity of the source it is about to rename. A move that an
// earlier, interrupted run may have started is first re-examined on disk: a file at its
// destination is adopted only when it is the run's own (the recorded identity, or the same
// bytes as the source still there); anything else is left alone and the move fails. The
// run's own staging file of a copy cut short is removed before the copy is made again.
//
// File-system errors: busy files are retried after a growing wait; a drive that went away, a
// full disk or a read-only file system pauses the run; eight read errors (EIO) in one run
// pause it; anything else fails that one move with a sentence. Pause and stop are honoured
// between moves and while waiting before a retry, never inside a rename or a copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "core/threads.h"
#include "jobs/executor.h"
#include "library/own_file.h"
#include "straighten/straighten.h"

namespace straighten {

inline constexpr int64_t kBatchMoves = 300;

// One outstanding move as a batch holds it.
struct Move {
    int64_t id = 0;
    std::filesystem::path source;
    std::filesystem::path dest_folder;
    std::string dest_name;
    Category category = Category::others;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    std::optional<std::string> hash;
    int64_t attempts = 0;  // as read before the claim
    std::string state;     // as read before the claim
    // What the claim recorded for this move (straighten_move_owns): the token of the copy's
    // staging name, the identity, size and time of the source renamed, the identity and digest
    // of the copy.
    std::string token;
    std::optional<own_file::Identity> source_identity;
    int64_t source_size = 0;
    int64_t source_mtime_ns = 0;
    std::optional<own_file::Identity> copy_identity;
    std::string copy_hash;
    std::filesystem::path destination() const { return dest_folder / dest_name; }
    bool first_attempt() const { return state == "pending" && attempts == 0; }
};

struct MoveFinish {
    int64_t id = 0;
    std::string state;  // done, verified, failed, lost
    std::optional<std::string> hash;
    std::optional<std::string> error;
};

// The verdict on a file-system error.
struct ErrorVerdict {
    enum class Kind { Retry, Failed, Pause } kind = Kind::Failed;
    std::string message;
};

struct MoveResult {
    enum class Kind { Moved, Adopted, Verified, Failed, Lost, Pause } kind = Kind::Failed;
    std::optional<std::string> hash;
    std::string message;  // Failed, Lost: the error; Pause: the reason
};

// What tests put in place of the file system and the clock.
struct RunHooks {
    // The rename that never replaces: 0 or the errno.
    std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename;
    // The wait before a retry (slept in slices that look at the flags).
    std::function<void(std::chrono::milliseconds)> sleep;
    // Called once a batch is claimed, before any of its files is touched; true ends the run
    // there and then, leaving the catalog exactly as a killed program would.
    std::function<bool(const std::vector<Move>&)> after_claim;
    // Called during a copy across file systems: "recorded" once the proven copy's identity is
    // on disk under its staging name, "placed" once it has its name and the source is not yet
    // removed.
    std::function<void(const Move&, std::string_view step)> copy_step;
};

// Records, before a copy across file systems takes its name, the proven copy's identity and
// digest for its move (on `conn`), so that a run cut short after it arrived knows it for its own.
using CopyRecorder = std::function<Status(const Move&, const own_file::Identity&, const std::string& hash)>;
CopyRecorder copy_recorder(catalog::Connection& conn);

// ---- the move step

std::pair<int64_t, int64_t> plan_totals(catalog::Connection& conn, int64_t plan_id);
Result<std::vector<Move>> next_batch(catalog::Connection& conn, int64_t plan_id, const std::string& root);
// Claims the batch; the ids of the moves whose claim or undo item could not be written (they
// must not be touched). A failed COMMIT is an error and nothing of the batch is claimed. A move's
// first claim gives it the first name in its folder that nothing stands at and no row of the
// library at `library_root` holds (library::free_library_name).
Result<std::vector<int64_t>> claim_batch(catalog::Connection& conn, int64_t plan_id, std::optional<int64_t> undo_entry,
                                         std::vector<Move>& batch, const std::filesystem::path& library_root);
bool finish_batch(catalog::Connection& conn, const std::vector<MoveFinish>& finishes);
int64_t remaining_moves(catalog::Connection& conn, int64_t plan_id);
bool root_present(const std::string& root);

// The verdict on errno `code` (message: the system's words) met while moving `source`;
// counts the retries in `counter` and read errors in the progress record.
ErrorVerdict classify_move_error(int code, const std::string& message, const std::filesystem::path& source,
                                 const std::string& root, uint32_t& counter, Progress& progress);

// The wait before retry n (n ≥ 1), from the sub-second part of the clock.
std::chrono::milliseconds retry_wait(uint32_t n, uint64_t subsecond_ns);

// ---- the bucket folders a run makes

// The table of the bucket folders runs made (`straighten_made_dirs`): each is recorded, with
// the run's undo entry, before it is made, and marked made with the identity it was made
// with; a folder that was already there is never recorded as made.
Status ensure_made_folder_table(catalog::Connection& conn);
// The table of what each claim records for its move (`straighten_move_owns`, see `Move`).
Status ensure_move_owns_table(catalog::Connection& conn);
// For a plan given up: removes every staging file its copies left under the names their claims
// recorded (nothing else), and forgets those records.
void remove_own_staging(catalog::Connection& conn, int64_t plan_id);
// Removes every staging file a copy cut short left under the name its claim recorded (of one
// plan, or of every plan), and forgets the copy that file held; the claims stay, for the plan's
// next run. A placed copy, and any file whose name the claims did not record, stays. One line
// for each file removed or that could not be.
std::vector<std::string> settle_interrupted_copies(catalog::Connection& conn,
                                                   std::optional<int64_t> plan_id = std::nullopt);

// The record, in the one store of acts of two steps (`move_intent`), that a plan has moves
// claimed whose outcome is not written yet: begun in the step of the first claim, ended in the
// step that writes the last outcome. The launch's one pass settles what a kill left under it
// (`register_settler`, from the launch), by what stands on disk; moves it cannot tell (a file
// both where it was and in its bucket, or in neither) wait for the plan's next run, and the
// record stays until that run writes their outcome, the number waiting under `kWaitingForRun`
// in its payload (a vault is not moved while it does).
inline constexpr const char* kPlanActKind = "straighten_run";
inline constexpr const char* kWaitingForRun = "waiting_for_run";
void register_settler();
// Records, then makes `folder` (never its parents); true when a folder stands there after.
bool make_bucket_folder(catalog::Connection& conn, int64_t plan_id, std::optional<int64_t> entry,
                        const std::filesystem::path& folder);
// After the undo of entry `journal_id`: removes each folder that entry's run made and that is
// still the same folder and empty. Nothing else is removed, and a folder holding anything stays.
void remove_made_folders(catalog::Connection& conn, int64_t journal_id);

// ---- the move decision

// Makes a missing bucket folder for a move; true when it stands there afterwards.
using FolderMaker = std::function<bool(const std::filesystem::path&)>;

// `make_folder` empty: a bucket folder that went missing is not made again and the move fails.
// `record` empty: no copy across file systems is made (one its run could not know again).
MoveResult execute_move(const Move& move, int64_t plan_id, const std::string& root, Progress& progress,
                        const core::SharedFlag& stop, const core::SharedFlag& pause, const RunHooks& hooks = {},
                        const FolderMaker& make_folder = {}, const CopyRecorder& record = {});

// ---- the job

jobs::JobOutcome run_straighten(jobs::JobInputs& in, const RunHooks& hooks = {});

// Called each time a move's file has reached its bucket (renamed, or its proven copy placed),
// before the batch's outcome is written: the step a kill can cut between a file and its record.
void observe_moved(std::function<void()> observer);
// Called as a run that finished ends, between its undo entry's close and its plan's "done".
void observe_finishing(std::function<void()> observer);

}  // namespace straighten
