// The first step of a duplicate cleanup: the survey. It creates the cleanup plan (or takes
// up the plan of the same job after a pause or a restart), surveys the open duplicate groups
// the plan covers one at a time in ascending id, and leaves the plan in phase "scoring".
//
// Surveying one group chooses the copy to keep (its crown) and lists, as plan rows, every
// file that belongs to each member: its own file, its XMP sidecar, a linked RAW file and its
// derived copies. It records the sidecars it meets and queues a metadata check for every
// member that is not kept. It moves, changes and deletes no file. Surveying a group again
// replaces what an earlier attempt listed for it, so an interrupted survey goes on from the
// last group that has rows.
//
// Runs on the job's thread with the job's connection; the stop and pause flags are looked at
// between groups only, so a group is always surveyed to its end once begun.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "cleanup/limits.h"
#include "core/json.h"
#include "core/result.h"
#include "jobs/executor.h"
#include "library/file_guard.h"
#include "settings/settings.h"

namespace cleanup {

// Group ids read at a time (notes kept and progress told as every cleanup step does).
inline constexpr int64_t kGroupPage = 300;

// What one run of the survey did; it starts empty whenever the job body starts.
struct SurveyStats {
    int64_t groups_surveyed = 0;
    int64_t last_group_id = 0;
    int64_t groups_without_a_crown = 0;
    int64_t files_surveyed = 0;
    int64_t rows_committed = 0;
    // How the catalog's derived-copy rows and the files on disk agreed.
    int64_t agree = 0;
    int64_t row_without_file = 0;
    int64_t file_without_row = 0;
    int64_t row_only_tier = 0;
    std::vector<std::string> notes;

    // Keeps the note while fewer than `kMaxNotes` are kept; later ones are dropped.
    void note(std::string text);
};

// The "survey" section of the plan's notes.
core::Json survey_summary_json(const SurveyStats& stats);
// The progress record: `groups_done` counts the groups of earlier runs of the same plan too.
core::Json survey_progress_json(int64_t plan_id, int64_t groups_done, int64_t open_groups, const SurveyStats& stats);

// The folders in which hash-named derived copies may lie: the library's `.orrerium`, the RAW
// vault's when the RAW vault is on, the video folder's; a folder listed once only.
std::vector<std::filesystem::path> working_folders(const std::filesystem::path& library_root,
                                                   const settings::Settings& s);

struct GroupTally {
    int64_t rows = 0;   // plan rows stored
    int64_t files = 0;  // files looked at
};
// Surveys one group into the plan under the keep `rule`. A group without members or without
// a copy that could be kept (one whose file is not the one its row means among them) is
// counted and noted, and writes nothing. Its members' files are read as their rows prove them,
// under `roots` (file_guard::Roots::of the library and its settings). Fails with the catalog's
// error text; what was written before the failure stays.
Result<GroupTally> survey_group(catalog::Connection& conn, const file_guard::Roots& roots,
                                const std::filesystem::path& library_root,
                                const std::vector<std::filesystem::path>& working, int64_t plan_id, int64_t group_id,
                                std::string_view rule, SurveyStats& stats);

// Queues the metadata check of one member against the photo kept for its group.
Result<int64_t> insert_meta_scan_row(catalog::Connection& conn, int64_t plan_id, int64_t member_id,
                                     int64_t kept_photo_id);

// The survey job body: done, paused or cancelled with the progress record, or failed.
jobs::JobOutcome run_survey_phase(jobs::JobInputs& in);

// Puts the survey into the program's job table as the body "dup_plan:survey".
void install_survey_body();

}  // namespace cleanup
