// Metadata that copies about to go still carry. For a cleanup plan: the metadata check
// (phase 2), which decides per copy whether it holds something the kept photo lacks by
// running the real merge inside a savepoint and rolling it back, and the metadata merge
// (phase 3), which borrows those fields for the kept photos and then has the write-back put
// what the catalog owes into the photos' own files. For the duplicates archive: the census
// of archived copies whose file is on disk and whose library photo can be found, the match
// of one archived copy to its photo, the progress record of the job that merges them, and
// the two commands of that sweep.
//
// The phases run on their job's thread with the job's connection; the readers run on the
// caller's thread and connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "cleanup/limits.h"
#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "importplan/planexec.h"
#include "jobs/executor.h"
#include "metamerge/metamerge.h"
#include "origmeta/owed_fields.h"

namespace cleanup {

// Rows of `duplicates` read at a time, in ascending id.
inline constexpr int64_t kArchivePage = 256;

struct MergeSweepAnalysis {
    int64_t donors_available = 0;        // file on disk, library photo found
    int64_t donors_missing_file = 0;     // the archived path is no ordinary file
    int64_t donors_without_steward = 0;  // file on disk, no library photo
    int64_t duplicates_scanned = 0;      // rows with an archived path: the sum of the three
};
void to_json(core::Json& j, const MergeSweepAnalysis& a);

// Walks the whole archive in pages and counts. A page that cannot be queried fails with the
// catalog's message; one whose rows cannot be read with "Orrerium could not read this page
// of archived duplicates: <error>".
Result<MergeSweepAnalysis> page_archived_duplicates(catalog::Connection& conn);

// The library photo an archived copy belongs to: its recorded match while that photo
// exists, else the first photo with the same content hash. None when there is neither or
// the row cannot be read.
std::optional<int64_t> match_duplicate_photo(catalog::Connection& conn, int64_t duplicate_id);

// How far the job merging archived copies' metadata has come.
struct MergeSweepProgress {
    std::string phase = "preparing";  // preparing, merging, done; paused or cancelled when stopped
    std::string current;              // the `original_name` merged last
    int64_t donors_total = 0;
    int64_t donors_done = 0;
    int64_t photos_enriched = 0;
    int64_t fields_merged = 0;
    int64_t skipped = 0;
    int64_t error_count = 0;
    std::vector<std::string> errors;
    bool stopped_early = false;
};
void to_json(core::Json& j, const MergeSweepProgress& p);


// ---- the cleanup plan's phases 2 and 3

// Rows read at a time (notes kept and progress told as every cleanup step does).
inline constexpr int64_t kPlanPage = 300;
// Photos one write-back run takes.
inline constexpr int64_t kWriteBackBatch = 25;

// Up to `limit` live rows of the plan above `cursor`, in ascending id; the catalog's
// message when they cannot be read.
Result<std::vector<planexec::PlanFileRow>> record_plan_sidecars(catalog::Connection& conn, int64_t plan_id,
                                                                int64_t cursor, int64_t limit);

// What one run of the metadata check did.
struct MetaCheckTally {
    int64_t duplicates_checked = 0;
    int64_t verdicts_written = 0;
    int64_t carries_yes = 0;
    int64_t carries_no = 0;
    int64_t already_decided = 0;
    int64_t donor_unreadable = 0;
    int64_t trial_failed = 0;  // the trial merge failed: no verdict, checked again next run
    int64_t no_scan_queued = 0;
    int64_t reach_a_file = 0;
    int64_t catalog_only = 0;
    int64_t crowns_unreadable = 0;
    std::vector<std::string> notes;
    void note(std::string text);
};
core::Json meta_check_summary(const MetaCheckTally& t);
core::Json meta_check_progress(int64_t plan_id, int64_t checked, int64_t duplicates_total, const MetaCheckTally& t);

// The trial merge: the fields `metamerge::merge_fields` would fill in the kept photo, found
// by merging inside the savepoint "dupmeta_probe" and rolling it back. `merge_error` is set
// when the merge itself failed, so nothing is known about what the copy carries. Fails only
// when the savepoint cannot be opened or undone.
struct ProbeResult {
    std::vector<std::string> fields;
    std::optional<std::string> merge_error;
};
Result<ProbeResult> probe_scratch_write(catalog::Connection& conn, int64_t kept_photo_id,
                                        const metamerge::MergeDonor& donor);

// Phase 2, the body "dup_plan:meta_check": a verdict for every copy still undecided; the
// plan moves from "scoring" to "merging" once every row was read.
jobs::JobOutcome run_meta_check_phase(jobs::JobInputs& in);

// What one run of the metadata merge did.
struct MetaMergeTally {
    int64_t rows_merged = 0;
    int64_t photos_enriched = 0;
    int64_t fields_merged = 0;
    int64_t donor_unreadable = 0;
    int64_t merge_failed = 0;  // the merge failed: not stamped, tried again next run
    int64_t photos_written = 0;
    int64_t into_original = 0;
    int64_t sidecar_only = 0;
    int64_t working_copy = 0;
    int64_t refusals = 0;
    int64_t already_there = 0;
    int64_t missing = 0;
    int64_t failed = 0;
    int64_t first_run_id = 0;
    int64_t last_run_id = 0;
    std::vector<std::string> notes;
    void note(std::string text);
};
core::Json meta_merge_summary(const MetaMergeTally& t);
core::Json meta_merge_progress(int64_t plan_id, std::string_view half, int64_t catalog_done, int64_t catalog_total,
                               int64_t files_done, int64_t files_total, const MetaMergeTally& t);

// One owed row of the catalog half: a copy whose scan says it carries something and that
// has not been merged yet.
struct OwedMergeRow {
    int64_t scan_id = 0;
    int64_t member_id = 0;
    int64_t steward_photo_id = 0;
    std::optional<int64_t> photo_id;
    std::optional<int64_t> dup_id;
};
// Up to `limit` owed rows of the plan with a scan-row id above `cursor`, in ascending id.
Result<std::vector<OwedMergeRow>> read_owed_merge_row(catalog::Connection& conn, int64_t plan_id, int64_t cursor,
                                                      int64_t limit);

// Phase 3, the body "dup_plan:meta_merge": the catalog half, then the write-back half; the
// plan moves from "merging" to "planning" once both are through.
jobs::JobOutcome run_meta_merge_phase(jobs::JobInputs& in);

// ---- commands

// Binds `merge_sweep_analyze` and `merge_sweep_start` and puts the two phase bodies into the
// program's job table.
void register_meta_commands(command::CommandTable& table);

// The body of the job "merge_dup_meta": every archived duplicate's file read afresh and
// merged into the library photo it belongs to, under one undo journal entry.
jobs::JobOutcome run_merge_dup_meta(jobs::JobInputs& in);

}  // namespace cleanup
