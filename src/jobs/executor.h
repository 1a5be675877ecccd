// Where a job's kind turns into work: the body chosen by kind (and mode), the parameters the
// executor reads for it, and the table of bodies the program links in.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "jobs/outcome.h"
#include "jobs/progress.h"
#include "settings/settings.h"

namespace catalog {
class Connection;
}

namespace jobs {

// The persisted job kinds, in the order the catalog's list names them.
inline constexpr std::array<std::string_view, 30> kJobKinds{
    "backfill",       "rescan",         "meme_scan",         "mass_recycle",     "apply_keep_review",
    "undo_restore",   "export",         "raw_vault_move",    "resolve_pairs",    "merge_dup_meta",
    "thumb_regen",    "triage_scan",    "meme_rescan",       "ocr_scan",         "video_folder_move",
    "catalog_export", "relocate",       "library_restructure", "duplicate_move", "archive_straighten",
    "semantic_index", "enhance",        "pass_scan",         "auto_tag",         "steward_share",
    "dup_plan",       "import_plan",    "postprocess",       "correct_rotation", "export_convert"};

// Which body runs, with the values the executor read for it.
struct BodyChoice {
    std::string body;                 // "rescan", "dup_plan:survey", "import_plan:go", ...
    std::optional<int64_t> threshold;  // rescan
    std::optional<int64_t> journal_id;  // undo_restore
    std::optional<int64_t> job_id;      // undo_restore, correct_rotation
    std::string rule;                   // apply_keep_review
};
// The body for a kind and its params, or the failure of the job ("unknown job kind: x").
Result<BodyChoice> choose_body(const std::string& kind, const core::Json& params);

// Everything a body is lent for the length of its run.
struct JobInputs {
    catalog::Connection& conn;
    const std::string& kind;
    const std::filesystem::path& root;
    const settings::Settings& settings;
    const core::Json& params;
    const BodyChoice& choice;
    core::SharedFlag stop;
    core::SharedFlag pause;
    ProgressReporter& progress;
    // The gate the job holds (absent where a body runs without one, as in tests).
    core::SharedFlag work_gate = nullptr;
};
using JobBody = std::function<JobOutcome(JobInputs&)>;

// What the executor hands long preparation steps that report progress and stop on request.
struct JobControl {
    core::SharedFlag stop;
    core::SharedFlag pause;
    ProgressReporter& progress;
};

// The texts a preparation step returns instead of a result when it saw a flag raised.
inline constexpr const char* kStepPaused = "__materialize_paused__";
inline constexpr const char* kStepCancelled = "__materialize_cancelled__";
inline constexpr const char* kPairScanCancelled = "__pair_scan_cancelled__";

// A preparation step's error as the job's outcome: a stop text ends the job paused or
// cancelled with its progress record; any other text is a real failure.
JobOutcome outcome_of_step_error(const std::string& error, core::Json progress);

inline constexpr const char* kNotAvailable = "This kind of work is not available in this version of Orrerium.";

// Bodies by body name. A body missing from the table fails its job with `kNotAvailable`.
class KindTable {
  public:
    void set(std::string body, JobBody run) { bodies_[std::move(body)] = std::move(run); }
    const JobBody* find(const std::string& body) const {
        auto it = bodies_.find(body);
        return it == bodies_.end() ? nullptr : &it->second;
    }

  private:
    std::map<std::string, JobBody> bodies_;
};

// The bodies this build of the program carries: those the feature modules installed when
// they registered their commands.
KindTable program_kind_table();
// Adds (or replaces) one body of the program's table; called while commands are registered,
// before any job starts.
void install_program_body(std::string body, JobBody run);

// Runs the chosen body on an open catalog; never throws out (a throwing body is the
// runner's crash, caught there).
JobOutcome execute_with(const KindTable& table, catalog::Connection& conn, const std::string& kind,
                        const std::filesystem::path& root, const settings::Settings& settings, const core::Json& params,
                        const core::SharedFlag& stop, const core::SharedFlag& pause, ProgressReporter& progress,
                        const core::SharedFlag& work_gate = nullptr);

}  // namespace jobs
