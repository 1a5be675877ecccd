// The duplicate cleanup plan as the cleanup wizard drives it: one `dup_plans` row of kind
// "cleanup" moving through the plan model's phases, one background job of kind `dup_plan`
// per step. Here are the step machine (which step may start from which phase, what
// `dup_plan_run_phase` refuses), the services every phase body shares (finding its plan, the
// plan's likeness floor, a row's file), and the two read-only views of the open plan,
// `dup_plan_status` and `dup_plan_review`.
//
// A phase body publishes its summary into the plan's notes with
// `importplan::merge_preflight_section` and moves the plan on with
// `importplan::advance_plan_phase` (never backwards); the plan model owns both.
//
// The commands run on the command thread with a catalog connection of their own; the work
// gate of the jobs module keeps two phases of a plan from ever running together. A refused
// command changes nothing: no job row, no plan change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"

namespace cleanup {

// The catalog of the configured library; "no library configured" without one, else the
// open error's text.
Result<catalog::Connection> open_catalog(const command::State& state);

// The open cleanup plan: the newest plan of kind "cleanup" neither done nor abandoned.
struct CleanupPlanRow {
    int64_t id = 0;
    std::optional<int64_t> job_id;
    std::string phase;
    std::string preflight_json;
};
// None when there is no open plan; the catalog's error text when it cannot be read.
Result<std::optional<CleanupPlanRow>> open_cleanup_plan(catalog::Connection& conn);

// The plan a phase job works on: its `plan_id` parameter, else the open cleanup plan its
// `job_id` created; none for anything else (an id given as text included).
std::optional<int64_t> plan_job_params(catalog::Connection& conn, const core::Json& params);
// The newest unfinished plan of `kind` ("cleanup" or "import") that job `job_id` created;
// none when there is none or the catalog cannot be read.
std::optional<int64_t> find_plan_for_job(catalog::Connection& conn, int64_t job_id, std::string_view kind);

// A likeness floor as plans keep it: 95..100.
int64_t clamp_likeness(int64_t value);
// The floor the plan was surveyed at (`scope`.`min_likeness` of its notes, clamped into
// 95..100, a value above 255 counting as 255); none when the plan has none, or holds a
// negative or fractional number.
std::optional<int64_t> plan_min_likeness(catalog::Connection& conn, int64_t plan_id);

// The file of a plan row: its folder is empty (the library root), absolute (outside the
// library) or relative to the library root.
std::filesystem::path plan_file_path(const std::filesystem::path& library_root, std::string_view rel_dir,
                                     std::string_view name);

// The plan's phase and the Trash fit its adjudication measured (NULL columns read as "" and
// "{}"); the catalog's error text when the plan cannot be read.
struct PlanBin {
    std::string phase;
    std::string bin_verdict;
    std::string bin_json;
};
Result<PlanBin> plan_bin(catalog::Connection& conn, int64_t plan_id);

// `dup_plan_status`: where the open plan stands, its notes, its survey job and time left.
Result<core::Json> plan_status(const command::State& state);
// The most copies going to the Trash that the review names one by one; the rest are counted
// in `going_more`.
inline constexpr int64_t kReviewGoingListed = 200;

// `dup_plan_review`: files and bytes per action, why copies are kept, the copies going to the
// Trash by folder and name, the look-alikes waiting for the user's tick, the Trash verdict.
Result<core::Json> plan_review(const command::State& state);
// `dup_plan_choose_lookalikes`: while the plan waits to send its extra copies, ticks (or
// unticks) look-alikes that are other files than the copy kept, so that they go (or stay).
// Rows that are no such look-alike of the open plan are passed over; answers how many rows
// changed. Refused while a job runs, without a plan, or once sending began.
Result<int64_t> choose_lookalikes(const command::State& state, const std::vector<int64_t>& row_ids, bool chosen);
// `dup_plan_run_phase`: starts (or, for an interrupted survey, resumes) step `phase` 1..7 and
// answers the job's id.
Result<int64_t> run_phase(const command::State& state, uint8_t phase, std::optional<uint8_t> min_likeness);

// Binds the four commands and puts the survey body into the program's job table.
void register_wizard_commands(command::CommandTable& table);

// The sentence of a copy that was already in the Trash when a step came to it.
std::string already_gone_sentence(std::string_view name);

}  // namespace cleanup
