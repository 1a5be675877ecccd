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

// The nine fields a metadata write-back carries into the photo files, in this order;
// "gps_lat" stands for the coordinate pair.
inline constexpr const char* kWriteBackFields[] = {"description", "title", "keywords", "rating", "label",
                                                   "artist",      "copyright", "taken_at", "gps_lat"};

// One field the catalog holds by merge and has not yet written to the photo's file, with
// where its value came from (the first provenance row of that field).
struct OwedField {
    std::string field;  // one of kWriteBackFields
    std::string from_kind;
    std::string from_name;
    std::string from_path;
    bool operator==(const OwedField&) const = default;
};

struct OwedFields {
    int64_t photo_id = 0;
    std::vector<OwedField> fields;  // in provenance order, each field once
};

// The photos that still owe merged fields to their files, in ascending photo id: a
// `meta_provenance` row of one of the nine fields, the photo still in `photos`, and no
// `original_meta_writes` row for that photo and field. At most `photo_limit` photos (0 or
// less: all). Empty when nothing is owed or the catalog cannot be read; never fails.
std::vector<OwedFields> load_meta_fields(catalog::Connection& conn, int64_t photo_limit);

}  // namespace dupmeta
