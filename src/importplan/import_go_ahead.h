// The read-ahead workers of one Go run. The job's thread hands them plan rows as the run
// goes on; they copy, verify, decode, fingerprint and make the thumbnail of each row's file
// while the job's thread places and commits the rows before them, one at a time in the
// plan's order. The workers stay for the whole run, so none waits for the slowest row of a
// batch, and their number follows the governor's grant as it changes (a Full power pin made
// while Go runs reaches the run at once).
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

    // Queues the rows and brings the workers to `workers` (fewer end after their row in
    // hand; more are started). The system's reason when no worker runs at all.
    Status hand_over(std::vector<AheadRow> rows, uint64_t workers);
    // The row's outcome: waits while a worker has the row in hand; none when it was never
    // handed over or no worker began it (it is taken back and the caller prepares it).
    std::optional<importer::PrepareOutcome> take(int64_t row_id);
    // No further row is begun; waits for the rows in hand and gives every outcome not taken.
    std::map<int64_t, importer::PrepareOutcome> close();

    // Workers running now.
    std::size_t running() const;

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace importplan
