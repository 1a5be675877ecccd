// Moving one side of every unresolved duplicate group into one folder (by default the
// duplicates archive folder): each group's best copy, or all its other copies. A moved copy
// stays a library photo; only its file and the files that travel with it move, and every move
// is journalled in one undo entry so the whole run can be put back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalog/shared.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "jobs/executor.h"

namespace dupexec {

// Moves the photo's file into `destination_folder` and its companions after it: how many
// companions lie at their new place, or the sentence saying why the photo did not move.
Result<int64_t> move_companions_with_photo(catalog::Connection& conn, const std::filesystem::path& library_root,
                                           std::optional<int64_t> undo_entry, std::optional<int64_t> job_id,
                                           int64_t photo_id, const std::filesystem::path& destination_folder);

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

// Installs the job's body.
void install_body();

}  // namespace dupexec
