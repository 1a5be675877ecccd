// The metadata merge: when the library gives up one copy of a photograph for another, the
// descriptive fields only the condemned copy carries are copied into the catalog row of the
// photo that is kept. Only blanks of the kept photo are filled, never a value it has; each
// filled field gets a `meta_provenance` row saying where it came from, and with an undo
// journal entry the kept photo's former values are recorded so the merge can be put back.
//
// The condemned copy is described as a `MergeDonor` (a library photo, an archived duplicate,
// a file read by the import reader, a held review item or a Lightroom catalog's facts).
//
// Everything runs on the caller's thread and connection and opens no transaction of its own:
// each statement commits with the caller's transaction, or alone when it holds none. No file
// is read or written here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/result.h"
#include "metadata/file_meta.h"
#include "jobs/executor.h"

namespace metamerge {

// The donor record: `values` pair by position with `kMergeColumns`; `taken_at_is_capture`
// says whether the donor's capture date may be merged at all (only a file's own EXIF capture
// time is trusted).
using MergeDonor = metadata::CarriedMeta;

// The columns of `photos` filled one by one, in the order they are filled, written,
// recorded and reported.
inline constexpr const auto& kMergeColumns = metadata::kCarriedColumns;

// The longest `meta_json` a merge writes, in bytes.
inline constexpr std::size_t kMaxMetaJsonBytes = 4096;

// Fills the kept photo's blanks from the donor and answers the names of the filled fields in
// fill order (the merge columns, then "meta_json", "taken_at", "year", "month", "rating").
// Empty when nothing was filled, when the kept photo does not exist, and for a library photo
// given as its own donor. With a journal entry, one "meta_merge" undo item records the former
// values. Fails with the catalog's message when the kept photo cannot be read, and with
// "metadata merge failed: <error>" when the update fails.
Result<std::vector<std::string>> merge_fields(catalog::Connection& conn, int64_t kept_photo_id, const MergeDonor& donor,
                                              std::optional<int64_t> journal_entry);

// One column of a stepped row with the storage type the catalog gave it.
metadata::SqlValue read_value(const catalog::Statement& st, int col);

// A library photo as a donor of kind "photo"; its capture date is never trusted, so a date
// never passes from one library photo to another. None when the row is missing or unreadable.
std::optional<MergeDonor> read_target_fields(catalog::Connection& conn, int64_t photo_id);

// Fills each of two kept photos from the other (B into A, then A as it now stands into B) and
// adds the number of filled fields to `fields_merged`. A direction that cannot be read or
// whose merge fails is skipped.
void merge_into_kept(catalog::Connection& conn, int64_t photo_a, int64_t photo_b, std::optional<int64_t> journal_entry,
                     uint64_t& fields_merged);

// The text a filled value is recorded under in `meta_provenance.value_text`: an integer in
// decimal digits, a real as the shortest decimal that reads back the same (no exponent, a
// whole number without fraction), text unchanged; none for NULL, a blob or a real that is not
// finite.
std::optional<std::string> provenance_text(const metadata::SqlValue& value);

// Every metadata field known for one library photo, one archived duplicate or one file named
// by its path, grouped for reading; the first argument given decides. A photo's stored rows
// are preferred; a file is read only when it is an ordinary file that opens now. Fails only
// with "no library configured" or the catalog's message on the photo and duplicate roads.
Result<core::Json> photo_all_metadata(command::CallContext& ctx, std::optional<int64_t> photo_id,
                                      std::optional<int64_t> duplicate_id, std::optional<std::string> path);


// Binds `photo_all_metadata` and installs the job body.
void register_commands(command::CommandTable& table);

}  // namespace metamerge
