// The plan model every long piece of file work is written down in before it is carried out:
// one `dup_plans` row per plan, one `dup_plan_files` row per file or work item, and the
// folders those rows live in (`dup_plan_dirs`). These are the operations on it that the
// scan, Go, the post-import work and the wizard's commands share. All run on the caller's
// connection; every failure is SQLite's message, which the caller puts in its own words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"

namespace importplan {

// The phases of a plan in the order plans move through them; "abandoned" and "stale" are
// side states outside the order.
inline constexpr std::string_view kPhaseOrder[] = {"survey",    "scoring",   "merging", "planning", "ready",
                                                   "executing", "sweeping", "verifying", "done"};

// Inserts a plan row; every column not named takes its default (phase survey, `preflight_json`
// "{}", no job, source or estimate). Returns the new id.
Result<int64_t> insert_plan(catalog::Connection& conn, std::string_view kind, std::string_view rule,
                            int64_t permanent, std::string_view library_fp);

// Moves the plan forward: a phase earlier in the order than the current one is ignored (a
// resumed scan never pulls a plan back out of Go); any other phase is set as
// `jobs::set_plan_phase` sets it.
Status advance_plan_phase(catalog::Connection& conn, int64_t plan_id, const std::string& phase);

// Replaces one top-level section of the plan's `preflight_json`, keeping the others; the
// object is written back with its keys in ascending order. Stored text that is not a JSON
// object is replaced by an object holding only this section.
Status merge_preflight_section(catalog::Connection& conn, int64_t plan_id, const std::string& key,
                               const core::Json& value);

// The plan's `preflight_json` when it reads as a JSON object; nothing when the row is
// missing, the catalog cannot be read or the stored text is anything else.
std::optional<core::Json> plan_preflight(catalog::Connection& conn, int64_t plan_id);

// The id of the plan's folder row for `rel_dir`, made when missing.
Result<int64_t> intern_plan_dir(catalog::Connection& conn, int64_t plan_id, std::string_view rel_dir);

// A new plan row as the scan or the post-import planning writes it.
struct NewPlanRow {
    std::optional<int64_t> group_id;
    std::optional<int64_t> member_id;  // cleanup plans: the group member the file belongs to
    std::optional<int64_t> photo_id;
    std::optional<int64_t> dup_id;     // cleanup plans: the member's archived duplicate record
    std::optional<int64_t> steward_photo_id;
    std::string role = "original";
    int64_t dir_id = 0;
    std::string name;
    int64_t bytes = 0;
    std::optional<std::string> hash;
    std::string action = "undecided";
    std::string refusal;
    std::optional<std::string> fingerprint;
    std::optional<std::string> meta_plan_json;
    bool has_embedded_original = false;
};
// Writes the rows in order through a `CommitBatch` of at most `batch` rows: a row the table
// refuses, or a COMMIT the catalog refuses, rolls the unfinished batch back and ends the call
// (earlier batches stay). Row ids ascend in the order given.
Status insert_plan_rows(catalog::Connection& conn, int64_t plan_id, const std::vector<NewPlanRow>& rows,
                        std::size_t batch = 32);

// The scan's decision about the row with ordinal `group_id`.
struct RowDecision {
    int64_t group_id = 0;
    std::string action;
    std::string refusal;
    std::optional<std::string> fingerprint;
    std::optional<std::string> meta_plan_json;
    bool has_embedded_original = false;
};
// Records the decisions in one "BEGIN IMMEDIATE" transaction, one UPDATE per row.
Status record_row_decisions(catalog::Connection& conn, int64_t plan_id, const std::vector<RowDecision>& decisions);

// Sets a row's state. `error` absent clears the row's error and its system error number;
// `os_errno` is the number of the system error behind `error`, when one was behind it.
// `add_attempts` (0 or 1) is added to `attempts`. The final states stamp `acted_at`; planned
// and staged leave it alone. Any other state word, "condemned" included, is refused before the
// catalog is touched; a row id the table does not hold fails with "does not exist". This is
// the one writer of a plan row's state.
Status set_plan_row_state(catalog::Connection& conn, int64_t row_id, const std::string& state,
                          const std::optional<std::string>& error, int64_t add_attempts,
                          std::optional<int> os_errno = std::nullopt);

// The first transfer mode frozen onto a plan sticks; a later one changes nothing.
Status freeze_transfer_mode(catalog::Connection& conn, int64_t plan_id, std::string_view mode);

// The stored time-left estimate: `seconds` absent is written as null.
struct EtaRecord {
    std::optional<int64_t> seconds;
    int64_t files_left = 0;
    int64_t bytes_left = 0;
};
Status write_plan_eta(catalog::Connection& conn, int64_t plan_id, const EtaRecord& eta);
Status clear_plan_eta(catalog::Connection& conn, int64_t plan_id);

}  // namespace importplan
