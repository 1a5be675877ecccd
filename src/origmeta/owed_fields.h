// What the catalog owes the photos' own files: the fields it holds by merge (from a copy
// given up, a sidecar, an export) and has not yet written into the photo's file. The
// metadata write-back works through this list; the cleanup plan's adjudication reads it too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalog/sqlite.h"

namespace origmeta {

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

}  // namespace origmeta
