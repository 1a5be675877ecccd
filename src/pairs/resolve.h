// The `resolve_pairs` job: every RAW+JPEG pair the scan finds is settled as its verdict says
// (a camera JPEG adopted as its RAW's full-quality copy, a smaller preview archived beside its
// RAW once the RAW has a fresh Quick-View Copy, an edit kept and grouped with its RAW for
// review, an unrankable pair left alone) under one undo entry. The job keeps no checkpoint: a
// resumed run scans again and meets only the pairs still there.
//
// Runs on the job's thread with the executor's connection; the flags are read between stems
// and between pairs, never in the middle of a pair.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "jobs/executor.h"
#include "pairs/pairs.h"

namespace pairs {

struct PairsProgress {
    std::string phase = "preparing";
    std::string current;
    uint64_t pairs_total = 0, pairs_done = 0, adopted = 0, replaced_renders = 0;
    int64_t bytes_adopted = 0;
    uint64_t archived = 0, kept_both = 0, skipped = 0;
    int64_t bytes_archived = 0;
    uint64_t fields_merged = 0, error_count = 0;
    std::vector<std::string> errors;  // the first 50
    bool stopped_early = false;

    core::Json serialize() const;
    void error(std::string text);
};

// The outcome of a run stopped by `word` ("paused" or "cancelled").
jobs::JobOutcome stopped_outcome(PairsProgress progress, const std::string& word);

// The resolution job; `send` takes an adopted JPEG's thumbnail and derived copies to the Trash.
jobs::JobOutcome run_resolve_pairs(jobs::JobInputs& in, const TrashSender& send);

}  // namespace pairs
