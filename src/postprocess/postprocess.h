// Processing Accepted Images: the extra work a user may ask for once Go has brought an
// import in (reading the text in each photo and turning it upright, suggesting tags, making
// working copies, putting back Lightroom details). None of it is needed for a photo to be
// safe; every photo already is.
//
// The work is a post-import plan: a `dup_plans` row of kind postprocess whose `source_json`
// names the import plan, with one `dup_plan_files` row per photo and step. Each run plans the
// options now chosen (the pairs still missing are added, the waiting rows of options no
// longer ticked are dropped) in one transaction, then the `postprocess` job carries out the
// rows still planned. A step that cannot run at all (no text recogniser, AI off, no model) is
// named once with a sentence instead of failing its rows, which stay planned for a later run.
//
// Everything runs on the caller's connection; the commands run on the command thread, the job
// on its own thread with its own connection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "command/args.h"
#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "core/strict_json.h"
#include "jobs/executor.h"

namespace postprocess {

// ---- the options

struct Options {
    bool ocr = false;
    bool tags = false;
    bool working_copies = false;
    bool gps = false;
    std::optional<bool> lightroom;  // absent or null: the question was not asked
};
// The strict record: an object (other keys ignored) or an array of four or five values in
// the order ocr, tags, working_copies, gps, lightroom; a missing, repeated or mistyped member
// or an array of another length is refused with the reader's sentence.
Result<Options> read_options(const strict_json::Cursor& c);
// {gps, lightroom (true, false or null), ocr, tags, working_copies}.
core::Json options_json(const Options& o);

// The steps an option plans, in order: "ocr" → ocr, rotate; "tags"; "lightroom";
// "working_copy"; any other name (in any other case too) → none.
std::vector<std::string_view> steps_for_option(std::string_view option);
// " AND action NOT IN ('a','b')" for the steps given (only ever the fixed step names), "" for none.
std::string action_not_in_clause(std::span<const std::string_view> steps);

// The sentences of the steps.
inline constexpr std::string_view kHonesty =
    "Extra work only. Nothing here is needed for a photo to be safe in your library; every photo already is.";
inline constexpr std::string_view kAiOff =
    "Orrerium's AI features are switched off. Nothing is downloaded, nothing is loaded, and nothing runs. Turn them "
    "on in Settings when you want them \u2014 every other part of the app is unaffected either way.";
inline constexpr std::string_view kNothingTicked = "Tick at least one option to start.";
inline constexpr std::string_view kNoPlanId = "postprocess: no plan id was given to run";
inline constexpr std::string_view kOrientationNote = "Orrerium could not write this photo's orientation note.";
inline constexpr std::string_view kUnknownImport =
    "Orrerium could not tell which import these Lightroom details belong to.";

// ---- the plan

struct PlanRef {
    int64_t id = 0;
    std::string phase;
    std::optional<int64_t> job_id;
};
// The newest post-import plan whose source names the import plan.
Result<std::optional<PlanRef>> find_plan(catalog::Connection& conn, int64_t import_plan_id);

struct OptionCounts {
    int64_t ocr = 0, tags = 0, working_copy = 0, lightroom = 0;
};
OptionCounts option_counts(catalog::Connection& conn, int64_t plan_id);

// Brings the plan's rows in line with the options, in one transaction: a row for every
// (accepted photo, step) pair the options want and the plan lacks, and the rows still waiting
// of steps no longer chosen removed. Rows already worked keep their state. A failure rolls
// the whole change back.
Result<OptionCounts> plan_rows(catalog::Connection& conn, int64_t plan_id, int64_t import_plan_id, const Options& o);

// ---- skipped steps and the report

struct SkippedStep {
    std::string step, kind, detail;
    bool operator==(const SkippedStep&) const = default;
};
void to_json(core::Json& j, const SkippedStep& s);
// The stored list; empty when there is none or it is not a list of such records.
std::vector<SkippedStep> stored_skipped(catalog::Connection& conn, int64_t plan_id);
// The actions a step covers: "ocr" → ocr, rotate; tags, lightroom, working_copy → itself.
std::vector<std::string_view> actions_of_step(std::string_view step);

int64_t count_planned(catalog::Connection& conn, int64_t plan_id, std::string_view action);

struct FailureGroup {
    std::string step, reason;
    int64_t count = 0;
    std::string example;
};
// The sentence a failed row is shown under: by the system error number kept with the
// failure when there is one, else by the wording of the error (the row's name prefix dropped).
std::string failure_reason(std::string_view name, std::string_view error, std::optional<int> os_errno);
// The failed rows grouped by step and sentence, largest first, at most 8.
std::vector<FailureGroup> failure_groups(catalog::Connection& conn, int64_t plan_id);

// ---- the job

// The body of job kind postprocess (parameters plan_id, options, store_dir).
jobs::JobOutcome run_postprocess(jobs::JobInputs& in);

// ---- commands

Result<core::Json> postprocess_open(command::CallContext& ctx, int64_t plan_id);
Result<int64_t> postprocess_run(command::CallContext& ctx, int64_t plan_id, Options options);
Result<core::Json> postprocess_status(command::CallContext& ctx, int64_t plan_id);

void register_commands(command::CommandTable& table);

}  // namespace postprocess

namespace command {
template <>
struct ArgCodec<postprocess::Options> {
    static Result<postprocess::Options> read(const core::Json& v) {
        return postprocess::read_options(strict_json::Cursor(v));
    }
};
}  // namespace command
