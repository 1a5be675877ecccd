// The read-ahead workers of one Go run. The job's thread hands them plan rows as the run
// goes on; copy workers ("orr-gocopy-N", as many as the grant's copies) copy and verify each
// row's file in the order the rows were handed over and pass it on, and picture workers
// ("orr-goread-N", as many as the grant's workers) decode, fingerprint and make the thumbnail
// of it, while the job's thread places and commits the rows before them, one at a time in
// the plan's order. A copy waiting on a slow disk so never keeps the processors idle. The
// workers stay for the whole run, so none waits for the slowest row of a batch, and their
// numbers follow the governor's grant as it changes (a Full power pin made while Go runs
// reaches the run at once).
//
// The workers never touch the catalog or the run's bookkeeping: each row's source is
// resolved on the job's thread before it is handed over, and each outcome waits, keyed by
// row id, until the job's thread takes it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/result.h"
#include "importer/go_run.h"
#include "importer/prepare.h"

namespace importplan {

// One row as the job's thread hands it over, its source already resolved.
struct AheadRow {
    int64_t id = 0;
    std::optional<std::string> recorded_hash;
    std::string source;
    std::string name;
    std::optional<std::filesystem::path> file;
};

class ReadAhead {
  public:
    explicit ReadAhead(const importer::GoRun& run);
    // Waits for the workers to end; what they prepared and nobody took is the caller's to
    // have collected with `close` first.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Queues the rows and brings the picture workers to `workers` and the copy workers to
    // `copies` (fewer end after their row in hand; more are started). The system's reason
    // when either kind has no worker running at all.
    Status hand_over(std::vector<AheadRow> rows, uint64_t workers, uint64_t copies);
    // The row's outcome: waits while the row is copied, waits for a picture worker or is
    // decoded (when the run is stopped or paused, a copied row no worker will take up any
    // more is finished on the caller's thread); none when it was never
    // handed over or no worker began it (it is taken back and the caller prepares it).
    std::optional<importer::PrepareOutcome> take(int64_t row_id);
    // No further row is begun; waits for the rows in hand and gives every outcome not taken.
    // A row copied but not decoded comes back not prepared and carrying its copy, for the
    // caller to remove with the others.
    std::map<int64_t, importer::PrepareOutcome> close();

    // Picture workers running now.
    std::size_t running() const;

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace importplan
