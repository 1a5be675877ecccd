// The duplicates archive as a source of metadata: the census of archived copies whose file
// is on disk and whose library photo can be found, the match of one archived copy to its
// library photo, and the progress record of the job that merges their metadata.
//
// All of it reads only, on the caller's thread and connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"

namespace dupmeta {

// Rows of `duplicates` read at a time, in ascending id.
inline constexpr int64_t kArchivePage = 256;

struct MergeSweepAnalysis {
    int64_t donors_available = 0;        // file on disk, library photo found
    int64_t donors_missing_file = 0;     // the archived path is no ordinary file
    int64_t donors_without_steward = 0;  // file on disk, no library photo
    int64_t duplicates_scanned = 0;      // rows with an archived path: the sum of the three
};
void to_json(core::Json& j, const MergeSweepAnalysis& a);

// Walks the whole archive in pages and counts. A page that cannot be queried fails with the
// catalog's message; one whose rows cannot be read with "Orrerium could not read this page
// of archived duplicates: <error>".
Result<MergeSweepAnalysis> page_archived_duplicates(catalog::Connection& conn);

// The library photo an archived copy belongs to: its recorded match while that photo
// exists, else the first photo with the same content hash. None when there is neither or
// the row cannot be read.
std::optional<int64_t> match_duplicate_photo(catalog::Connection& conn, int64_t duplicate_id);

// How far the job merging archived copies' metadata has come.
struct MergeSweepProgress {
    std::string phase = "preparing";  // preparing, merging, done; paused or cancelled when stopped
    std::string current;              // the `original_name` merged last
    int64_t donors_total = 0;
    int64_t donors_done = 0;
    int64_t photos_enriched = 0;
    int64_t fields_merged = 0;
    int64_t skipped = 0;
    int64_t error_count = 0;
    std::vector<std::string> errors;
    bool stopped_early = false;
};
void to_json(core::Json& j, const MergeSweepProgress& p);

}  // namespace dupmeta
