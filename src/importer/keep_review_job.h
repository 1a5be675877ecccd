// The job that applies one keep rule to every file held in the review queue: for each held
// file, in queue order, a decision by the rule lets it take its library photo's place, refuses
// and archives it, or leaves it. All changes of one run share one undo entry. A failing file
// is counted and described and never stops the run; only an unreadable queue fails the job.
//
// The decision for one held file is handed in; it runs on the job's thread with the job's
// connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "imaging/lookalike_index.h"
#include "jobs/executor.h"
#include "settings/settings.h"

namespace importer {

// What the decision did with one held file.
enum class KeepAnswer { Swapped, Refused, Skipped, NothingToCount };

struct KeepItem {
    catalog::Connection& conn;
    const std::filesystem::path& root;
    const settings::Settings& settings;
    lookalike_index::LockedIndex& index;
    const std::string& rule;
    int64_t review_id = 0;
    std::optional<int64_t> journal;
    // Where the decision adds the sentence of a file it left where it was rather than remove it
    // (a replaced photo's full-quality copy that is not the copy its row records).
    std::vector<std::string>* left_in_place = nullptr;
};
// The decision for one held file, or why it could not be made.
using KeepDecision = std::function<Result<KeepAnswer>(const KeepItem&)>;

struct KeepReviewProgress {
    uint64_t swapped = 0, refused = 0, skipped = 0, error_count = 0;
    std::vector<std::string> errors;  // "item <review id>: <reason>", every failure
    std::vector<std::string> left_in_place;  // the sentence of every file left where it was
};
// {"swapped", "refused", "skipped", "error_count", "errors", "left_in_place"} in that order.
core::Json keep_review_record(const KeepReviewProgress& p);

// The body of the apply_keep_review job with the given decision.
jobs::JobOutcome run_keep_review(jobs::JobInputs& in, const KeepDecision& decide);

}  // namespace importer
