// The `semantic_index` job: every photo that has no picture embedding of the search model in
// force yet is read by the model and its embedding stored in `photo_embedding`.
//
// Photos are read in batches of 4 × the governor's worker count on worker threads that share
// the read-only encoders; each worker claims the next photo of the batch through an atomic
// counter and appends its outcome under a lock, and only the job thread writes the catalog,
// after all workers of the batch are done. The checkpoint (the last photo of the last whole
// batch) moves once per whole batch, so a paused, stopped or interrupted run carries on after
// it, and photos of a cut-short batch that were written are skipped by the work list's test.
// One photo's failure is counted and named, never the end of the run.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "core/threads.h"
#include "jobs/executor.h"
#include "library/proven_read.h"
#include "semsearch/encoders.h"

namespace semsearch {

// One photo to read, with the file chosen for decoding as its row proves it (the sentence
// when not even the photo's row could be read).
struct IndexItem {
    int64_t photo_id = 0;
    std::string original_name;
    Result<proven_read::Source> source;
};

// The result for one photo: the embedding, or "<original name>: <reason>".
struct EmbedOutcome {
    int64_t photo_id = 0;
    std::string original_name;
    std::optional<std::vector<float>> embedding;
    std::string error;
};

// The photos (not videos) after `checkpoint` without an embedding of this model id and
// revision, in id order; each one's file is the linked original for a RAW-linked photo, else
// its library file, or a working copy large enough for the model in its place.
Result<std::vector<IndexItem>> photos_to_index(catalog::Connection& conn, const file_guard::Roots& roots,
                                               int64_t checkpoint, const aicatalog::CatalogModel& model);
// Photos (not videos) whose id is at most `checkpoint`.
Result<int64_t> count_photos_up_to(catalog::Connection& conn, int64_t checkpoint);

// The photo's embedding from the file its row proves, read once; a file that is not the one
// its row means (a link at its place, another file or thumbnail swapped in, one changed) gives
// none, and the outcome says why.
EmbedOutcome embed_photo(const SearchEncoders& encoders, const IndexItem& item);

// What the workers of one batch share.
struct BatchOutcomes {
    std::mutex mutex;
    std::vector<EmbedOutcome> outcomes;  // in the order photos were finished
};
// Claims and reads photos of the batch until none is left or a flag is raised.
void index_worker(const core::SharedFlag& stop, const core::SharedFlag& pause, std::atomic<std::size_t>& next,
                  std::span<const IndexItem> batch, const SearchEncoders& encoders, BatchOutcomes& shared);

// The progress record of the job.
struct IndexCounts {
    uint64_t done = 0, total = 0, indexed = 0, unreadable = 0, workers = 1;
    std::string current;
    std::vector<std::string> errors;  // the first 50 failure sentences
};
core::Json index_progress_detail(const SearchEncoders& encoders, const IndexCounts& counts);

// The body of job kind `semantic_index`.
jobs::JobOutcome run_semantic_index(jobs::JobInputs& in);

}  // namespace semsearch
