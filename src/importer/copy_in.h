// Filing a file into the library by a verified copy (the user's own RAW file read where it
// lies, a held RAW kept from its source): the copy is proven twice against the content hash
// before a row names it, and the source is only ever read. Beside it, the tests the per-file
// import makes around a file before filing it: whether the library still holds these bytes
// from this very source, and which library photos look like it.
//
// Synchronous, on the caller's thread and connection; the look-alike index is locked for
// each single call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "imaging/pictures.h"
#include "imaging/lookalike_index.h"
#include "metadata/file_meta.h"
#include "importer/go_run.h"
#include "importer/prepare.h"
#include "library/file_guard.h"
#include "settings/settings.h"

namespace importer {

// A new photo filed by copy. The destination and a token are recorded (a "raw_copy_in" file
// intent, committed: call it outside any transaction) before the copy is made under its
// staging name, proven and placed without replacing anything; the row and the intent's end
// are one transaction. A name someone else holds is never touched: the next free one is
// taken. The id, or the message: "create <YYYY>/<MM>: <error>", "could not copy the RAW into
// the library: <error>" (a failed or unproven copy, re-reading it included), "the copy of this
// RAW did not match the source file byte for byte — nothing was catalogued and your file at
// <from> was not touched" or "catalog insert failed: <error>" (the copy removed in every case;
// one that cannot be removed yet is left to the next launch by its intent).
struct CopyIn {
    std::filesystem::path from;
    std::string hash;
    std::optional<uint64_t> phash;
    uint64_t size = 0;
    std::string original_name;
    std::optional<int64_t> folder_id;
    std::optional<int64_t> batch_id;
    const metadata::FileMeta* meta = nullptr;
    // The caller's own catalog writes for the new photo, in the transaction of its row (a
    // failure undoes both and the copy goes).
    std::function<Status(catalog::Connection&, int64_t photo_id)> with_row;
    // The thumbnail made ahead (at Go); without one, with `thumbnail_from_file`, it is made from
    // the copy the way Go makes one.
    std::shared_ptr<imaging::ThumbnailDraft> thumbnail;
    bool thumbnail_from_file = false;
    std::optional<umbra::OrientationHashes> phash_orientations;  // kept beside the hash
};
Result<int64_t> copy_in_as_photo(catalog::Connection& conn, const std::filesystem::path& library_root,
                                 const settings::Settings& s, const CopyIn& request);

// At launch, a copy in whose row never committed is undone (`move_intent::recover`): the
// run's own copy, staged or placed, is removed, so the resumed import copies the file again
// under the same name. Registered once at start-up.
void register_copy_in_recovery();

// The points of `copy_in_as_photo` a crash test stops the program at: the proven staging copy
// recorded (not yet renamed to its name), the copy at its name (no row yet). Process-wide, on
// the copying thread; none is set in the program.
enum class CopyInStep { Staged, Placed };
void observe_copy_in_steps(std::function<void(CopyInStep)> observer);

// The prepared file filed by copy as a photo of its own, analysed, and put into the run's
// look-alike index so that later files of the run find it.
Result<int64_t> import_as_own_photo(GoRun& run, catalog::Connection& conn, const StagedFile& file);

// Whether the library holds a copy of these bytes from this very source, proven by its
// content: a file of the same length with other bytes at a photo's place is not one, and the
// source, then the only good copy, is taken in again.
struct SourceCopyState {
    enum class Kind { Present, Missing, None };
    Kind kind = Kind::None;
    std::optional<int64_t> missing_photo;  // Missing: the oldest photo from this source with these bytes
};
SourceCopyState source_copy_state(catalog::Connection& conn, const file_guard::Roots& roots, std::string_view hash,
                                  std::string_view source_path);

// The first look-alike at or above `min_likeness` that is not the file's own RAW or JPEG
// partner; only the first 32 are tested, a 33rd is taken untested.
std::optional<lookalike_index::LookAlike> lookalike_candidates(catalog::Connection& conn, lookalike_index::LockedIndex& index,
                                                         uint8_t min_likeness, const StagedFile& file, bool is_raw);

// The same walk giving up to `most` look-alikes in order (best likeness first), the tested
// partners left out, for a caller that looks closer at each.
std::vector<lookalike_index::LookAlike> lookalike_candidate_list(catalog::Connection& conn,
                                                                lookalike_index::LockedIndex& index,
                                                                uint8_t min_likeness, const StagedFile& file,
                                                                bool is_raw, std::size_t most);

// The first library photo, among the file's look-alikes at 90 or more (the first 32 tested),
// that is its RAW or camera-JPEG partner.
std::optional<int64_t> pair_sibling_candidate(catalog::Connection& conn, lookalike_index::LockedIndex& index,
                                              const StagedFile& file, bool is_raw);

}  // namespace importer
