// Deciding about a file held for review: keeping it files it into the library as a new
// photo; refusing it confirms it duplicates the photo it was matched with, so it is archived
// as a duplicate of that photo and leaves the review queue. Each decision about a matched file
// is also remembered in `dup_corrections` with the features of the pair, so that the way
// people judge look-alikes can be studied later.
//
// A refused file moves only once the guard proved it is the file its review row means, and
// its move is recorded before it; its duplicates row, the end of that record and the removal
// of its review row are one step (a savepoint, inside the caller's transaction when there is
// one), so a kill leaves the file under exactly one of the two rows. Synchronous, on the
// caller's connection, under the work gate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/result.h"
#include "imaging/lookalike_index.h"
#include "settings/settings.h"

namespace importer {

inline constexpr const char kHeldFileGone[] = "The held file is no longer on disk.";
inline constexpr const char kNoArchive[] = "no archive configured";

// Archives the held file as a duplicate of its matched photo and removes it from the queue.
// `source` is "single", "bulk" or "auto-import". With an undo entry, the merge into the
// matched photo and the refusal itself are recorded in it.
Status refuse_held_file(catalog::Connection& conn, const std::filesystem::path& library_root,
                        const settings::Settings& s, int64_t review_id, std::optional<std::string> origin,
                        std::string_view source, std::optional<int64_t> undo_entry = std::nullopt);

// Files the held file as a new photo (a held RAW by a verified copy from where it lies) and
// removes it from the queue; the new photo's id. `resolution` is "keep" or "swap". With an
// undo entry, a held file in the review area is recorded in it as kept, in the step that
// writes the photo's row: its undo puts the file back on hold. A held RAW is never filed so.
// What the decision example of the pair records of the matched photo.
struct MatchFacts {
    std::string name;
    bool raw = false;
    std::optional<int64_t> width, height;
};
// Read from the photo's row; empty when it cannot be read.
MatchFacts read_match(catalog::Connection& conn, int64_t photo_id);

// `match` stands for the matched photo's row when that photo has already left (a swap removes
// it before the held file takes its place).
Result<int64_t> keep_held_file(catalog::Connection& conn, const std::filesystem::path& library_root,
                               const settings::Settings& s, lookalike_index::LockedIndex& index, int64_t review_id,
                               std::string_view resolution, std::string_view source,
                               std::optional<int64_t> undo_entry = std::nullopt,
                               std::optional<MatchFacts> match = std::nullopt);

// The facts of a decided pair as `dup_corrections` keeps them.
struct PairFacts {
    std::string held_hash;
    std::string held_name;
    std::optional<int64_t> match_photo_id;
    std::string match_name;
    std::optional<int64_t> held_width, held_height, match_width, match_height;
    bool held_raw = false;
    bool match_raw = false;
    std::optional<int64_t> likeness;
};
// One example row; a failure is ignored, the decision stands.
void record_dup_correction(catalog::Connection& conn, std::string_view resolution, std::string_view source,
                           const PairFacts& facts);

// The name key of a file name: its stem's ASCII letters (lower-cased) and digits.
std::string name_key(std::string_view name);
// Both keys at least 3 characters and one a prefix of the other.
bool filenames_related(std::string_view held_name, std::string_view match_name);
// The extension after the last ".", lower-cased; empty without one or after a final ".".
std::string name_format(std::string_view name);
// "<stem>_<first 8 of hash>.<ext>", or "<name>_<first 8 of hash>" for a name without a ".".
std::string archive_file_name(std::string_view original_name, std::string_view hash);

// The review commands: `review_keep` answers the new photo's id.
Result<int64_t> review_keep(command::CallContext& ctx, int64_t id);
Result<void> review_refuse(command::CallContext& ctx, int64_t id);
void register_review_commands(command::CommandTable& table);

}  // namespace importer
