// The details an import's Go merged into photos already in the library, as the catalog
// recorded them: field by field, the value before and the value written
// (`import_merged_fields`). Undoing the import puts those fields back, so that the catalog
// again says what the photos' files say once their bytes are put back too.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"

namespace origmeta {

// The photo's values of every column a merge may write, as the catalog holds them now: null,
// a whole number, a real or a text (a blob is left out). Empty when the row cannot be read.
using FieldValues = std::map<std::string, core::Json>;
FieldValues merge_field_values(catalog::Connection& conn, int64_t photo_id);

// Records that the import `batch_id` wrote `fields` of the photo, from `before` to `after`.
// A field the same import wrote before keeps its first value before and takes the last
// value written.
Status note_import_merge(catalog::Connection& conn, int64_t batch_id, int64_t photo_id,
                         const std::vector<std::string>& fields, const FieldValues& before, const FieldValues& after);

// Puts every field the import wrote back to its value before, where the catalog still holds
// what the import wrote (a value changed since is the user's and stays), and takes away the
// provenance rows of what it merged. Photos in `files_kept` (their files still hold what was
// written into them) keep their details, so catalog and file keep agreeing. One unit; the
// number of photos put back.
Result<int64_t> undo_import_merges(catalog::Connection& conn, int64_t batch_id, const std::set<int64_t>& files_kept);

}  // namespace origmeta
