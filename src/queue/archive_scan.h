// Counting a queued ZIP or RAR archive from its directory alone: the entries are counted
// and summed by kind and the totals stored on the `archive_queue` row. An archive holding a
// Lightroom catalog and no answer yet raises a notice; one holding any encrypted entry is
// refused as password-protected; one that cannot be reached is marked failed.
//
// Whoever runs a scan holds the work gate for its whole length.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "queue/archive_list.h"
#include "queue/archive_walk.h"
#include "lightroom/catalog_notices.h"
#include "queue/progress.h"
#include "queue/folder_scan.h"
#include "settings/settings.h"

namespace queue {

inline constexpr const char* kArchiveUnreachable = "archive file is not reachable \u2014 reconnect the drive and try again";
inline constexpr const char* kPasswordProtected = "password-protected files aren't accepted";

// An entry, or the rest of an archive, that was not counted because it cannot be imported.
struct EntryProblem {
    std::string path;  // "<archive>::<entry>", or the archive's own path
    std::string sentence;
};
inline constexpr std::size_t kProblemsKept = 50;

struct ArchiveCounts {
    uint64_t total = 0, total_bytes = 0;
    std::array<uint64_t, 5> count{}, bytes{};
    bool password = false;
    bool stopped = false;
    // The first `kProblemsKept` problems, and how many there were in all.
    std::vector<EntryProblem> problems;
    uint64_t problem_count = 0;
};

// Counts the entries the decision admits (pictures, RAW files, and videos when wanted).
// Links, names no file can hold, entries over the size limit, entries behind damage and
// what the entry limit leaves out are not counted but told as problems.
Result<ArchiveCounts> count_archive_entries(const std::filesystem::path& path, ArchiveFormat format,
                                            bool include_videos, const lightroom::CatalogDecision& decision,
                                            const core::SharedFlag& stop, uint64_t limit = kArchiveEntryLimit);

// An archive whose list of contents does not read is marked failed with the sentence; the
// problems of one that counts are kept as the row's errors.
Status scan_queued_archive(const settings::Settings& s, int64_t id, const core::SharedFlag& stop,
                           const ProgressSink& progress, const lightroom::NoticeSink& notice,
                           uint64_t limit = kArchiveEntryLimit);

// Sets the row back to queued; failures are ignored.
void requeue_archive(catalog::Connection& conn, int64_t id);

// The single-row twin of the folder runner, for an archive row.
void run_archive_queue(SingleRowScan captured);

}  // namespace queue
