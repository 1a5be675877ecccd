// What a removal did, in the one record every removal fills: a single photo's deletion, a
// duplicate group resolved, a mass deletion. The page builds its summary sentences from it
// (what went to the Trash, what stayed where it was and why, whether a safety check stopped
// the run), so each field means the same whichever operation filled it; an operation leaves
// the fields that do not concern it at their starting values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"

namespace recycle {

inline constexpr std::size_t kMaxOutcomeErrors = 50;

struct MassOutcome {
    int64_t photos_removed = 0;
    int64_t files_recycled = 0;
    int64_t bytes_freed = 0;
    int64_t skipped_missing = 0;
    int64_t linked_originals_untouched = 0;
    int64_t archived_last_copies_kept = 0;  // also counted in error_count, with its sentence
    std::vector<std::string> errors;        // at most 50 sentences
    int64_t error_count = 0;                // every failure, not capped
    int64_t pattern_groups_matched = 0;
    int64_t pattern_groups_skipped = 0;
    bool halted = false;
    std::string halt_reason;
    std::string originals_vault_left;
    int64_t excluded_by_law = 0;
    int64_t left_by_disposition = 0;
    int64_t lookalikes_left = 0;  // look-alikes, not the same file as the copy kept, left for the user

    // One more failure; its sentence is kept while fewer than 50 are.
    void record_failure(std::string sentence);
    // One more file in the Trash, of `bytes` bytes.
    void record_recycled(int64_t bytes);
    // Adds a sub-operation's counts and failures (its sentences while fewer than 50 are kept).
    void accumulate(const MassOutcome& part);
    // The record as the JSON object a command answers and a job reports (see `to_json`).
    core::Json to_value() const;

    bool operator==(const MassOutcome&) const = default;
};

// All sixteen keys, always, in the record's order.
void to_json(core::Json& j, const MassOutcome& o);

}  // namespace recycle
