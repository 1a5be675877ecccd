// Moving one side of every unresolved duplicate group into one folder (by default the
// duplicates archive folder): each group's best copy, or all its other copies. A moved copy
// stays a library photo; only its file and the files that travel with it move, and every move
// is journalled in one undo entry so the whole run can be put back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/shared.h"
#include "catalog/sqlite.h"
#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "importplan/planexec.h"
#include "jobs/executor.h"
#include "library/file_guard.h"
#include "library/held_folder.h"
#include "trashroom/trash_fit.h"

namespace cleanup {

// Moves the photo's file into `destination_folder` and its companions after it: how many
// companions lie at their new place, or the sentence saying why the photo did not move. The
// file is proven to be the photo's right before it moves (restructure::relocate_photo_file);
// `roots` are the folders its place and the destination may lie under (the library alone
// with a library folder given). A side file that stays behind (edited since the program last
// wrote it, or one no row names) leaves its sentence in `notes` when given. `into`, when given,
// is the destination folder as the caller held it, which the file goes in through.
Result<int64_t> move_companions_with_photo(catalog::Connection& conn, const file_guard::Roots& roots,
                                           std::optional<int64_t> undo_entry, std::optional<int64_t> job_id,
                                           int64_t photo_id, const std::filesystem::path& destination_folder,
                                           std::vector<std::string>* notes = nullptr,
                                           const library::HeldFolder* into = nullptr);
Result<int64_t> move_companions_with_photo(catalog::Connection& conn, const std::filesystem::path& library_root,
                                           std::optional<int64_t> undo_entry, std::optional<int64_t> job_id,
                                           int64_t photo_id, const std::filesystem::path& destination_folder,
                                           std::vector<std::string>* notes = nullptr);

// None when the member's copy may be moved, else the sentence of the guard that keeps it.
std::optional<std::string> duplicate_move_refusal(catalog::Connection& conn, const std::filesystem::path& library_root,
                                                  const catalog::GroupMemberRow& member);

struct DuplicateMoveSummary {
    std::string phase = "preparing";
    std::string target;
    std::string dest;
    std::string current;
    uint64_t groups_total = 0, groups_done = 0, groups = 0, files = 0, bytes = 0, moved = 0, already_there = 0,
             left_by_law = 0;
    // reason -> (count, first example)
    std::map<std::string, std::pair<uint64_t, std::string>> tally;
    core::Json exclusions = core::Json::array();
    uint64_t error_count = 0;
    std::vector<std::string> errors;  // the first 50
    bool stopped_early = false;
};
core::Json exclusions_json(const std::map<std::string, std::pair<uint64_t, std::string>>& tally);
core::Json duplicate_move_summary_json(const DuplicateMoveSummary& s);

jobs::JobOutcome run_duplicate_move_job(jobs::JobInputs& in);

// ---- Trash room of one run
//
// A run that sends files to the Trash one at a time reserves room for each on its volume
// first, so that it never fills a volume's Trash past its room less the safety margin. The
// ledger lives for one run; nothing of it is stored, and reservations are never given back
// within the run, not even when the later send fails.
struct BinRoomLedger {
    std::map<std::string, trashroom::VolumeQuota> fits;  // by mount point, read once per run
    std::map<std::string, uint64_t> reserved;            // by mount point
    uint64_t margin_bytes = trashroom::kSafetyMargin;
    bool allow_guessed_size = false;
};
// Why no room was reserved: the volume's mount point (or the path, when no volume holds it)
// and the reason, which callers word into their own sentence.
struct BinRoomRefusal {
    std::string subject;
    std::string reason;
};
// None when `bytes` (a negative count reserves nothing but is still checked against the
// margin) were reserved on the volume of `path`.
std::optional<BinRoomRefusal> reserve_bin_room(BinRoomLedger& ledger, const trashroom::BinProbe& probe,
                                               const std::filesystem::path& path, int64_t bytes);

// ---- what a cleanup copy owes before it may go

// Kept photos holding merged information (one of the nine fields the write-back writes) that
// is not written into their own file yet; empty when it cannot be read.
std::set<int64_t> photos_with_unwritten_information(catalog::Connection& conn);

// Why a copy must stay for the sake of information, or none: the photo kept for its group
// still owes information to its own file, or the metadata check of this member has no answer
// yet (not run, or it failed), or found information that was not merged yet.
std::optional<std::string> information_refusal(catalog::Connection& conn, const planexec::PlanFileRow& row,
                                               const std::set<int64_t>& unwritten);

// The survival proof: none when the same photograph demonstrably survives elsewhere (another
// copy of these very bytes is proven by them under `roots`), else the sentence that keeps the
// copy. A look-alike of the kept photo (other bytes) is not such a copy: it is kept with
// `lookalike_not_a_copy`, unless the user ticked it (its row carries `kChosenLookalike`) and,
// with the plan's likeness floor, the kept photo is proven by its bytes and at least that alike.
inline constexpr const char* kChosenLookalike = "You ticked this look-alike to go to the Trash.";
// Why a look-alike of the kept photo stays until the user ticks it.
std::string lookalike_not_a_copy(std::string_view name);

std::optional<std::string> check_member_survives(catalog::Connection& conn, const file_guard::Roots& roots,
                                                 const planexec::PlanFileRow& row, const std::filesystem::path& file,
                                                 std::optional<int64_t> min_likeness);

// ---- adjudication: every undecided row of the plan gets its fate

struct AdjudicateTally {
    uint64_t decided = 0, already_decided = 0, condemned = 0, kept = 0, skipped_derived = 0, refused_by_law = 0;
    uint64_t bytes_condemned = 0;
    std::vector<std::string> notes;  // the first 50 refusals
};
core::Json adjudicate_tally_json(const AdjudicateTally& t);
core::Json adjudicate_checkpoint_json(int64_t plan_id, uint64_t rows_done, uint64_t rows_total,
                                      const AdjudicateTally& t);

// The Trash fit of the plan's condemned bytes on the library's volume, as stored on the plan:
// the verdict ("" when it could not be measured) and its record.
struct PlanBinVerdict {
    std::string verdict;
    core::Json record;
};
PlanBinVerdict measure_plan_bin(const trashroom::BinProbe& probe, const std::filesystem::path& library_root,
                                uint64_t payload_bytes, uint64_t payload_files);

// The body of `dup_plan` with mode "plan_adjudicate"; `probe` reads the Trash facts.
jobs::JobOutcome run_adjudicate_phase(jobs::JobInputs& in, const trashroom::BinProbe& probe);

// The command `duplicate_move_start` (`target`, `dest`) and the job body it starts.
void register_move_commands(command::CommandTable& table);

}  // namespace cleanup
