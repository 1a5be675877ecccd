// A verified file becoming a library photo: the folder it is filed in, the move that never
// replaces anything, the `photos` row with its metadata rows, quality tier, lifetime counter,
// activity event and the `artifacts` row of its thumbnail in one per-file write unit, then the
// `artifacts` row of the library copy. Beside it, two read-only tests the import decision uses.
//
// Runs on the caller's thread with the caller's connection, which may or may not have a
// transaction open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "imaging/pictures.h"
#include "library/file_guard.h"
#include "library/held_folder.h"
#include "library/own_file.h"
#include "library/thumbnails.h"
#include "metadata/file_meta.h"
#include "settings/settings.h"
#include "umbra/phash.h"

namespace importer {

struct InsertPhoto {
    std::filesystem::path library_root;
    settings::Settings settings;
    std::filesystem::path file;  // the verified copy to move into the library
    std::string hash;
    std::optional<int64_t> phash;
    uint64_t size = 0;
    std::string original_name;
    std::string source_path;
    bool is_video = false;
    std::optional<int64_t> batch_id;
    std::optional<int64_t> folder_id;
    metadata::FileMeta meta;
    // The caller's own catalog writes for the new photo (the archive row a restored file
    // leaves, say), made in the transaction that writes the photo's row and ends the
    // placement's record: a kill never leaves one without the other. A failure undoes both.
    std::function<Status(catalog::Connection&, int64_t photo_id)> with_row;
    // When the file was proven by the guard to be the one its record means (a held file, say):
    // checked to be still that very file right before it moves, and refused otherwise.
    const file_guard::Proven* proven = nullptr;
    // The thumbnail made ahead (at Go). Without one, and with `thumbnail_from_file`, it is made
    // now from the placed file the way Go makes one (a held file kept, a declined file imported
    // after all, a duplicate restored); otherwise the photo has none until the rebuild makes it.
    std::shared_ptr<imaging::ThumbnailDraft> thumbnail;
    bool thumbnail_from_file = false;
    std::optional<umbra::OrientationHashes> phash_orientations;  // kept beside the hash
};

// The thumbnail of a photo about to get its row: the one a row records at its name for the same
// content (shared), else `draft`, or without one (with `from_file`) a draft made now from
// `placed` as Go makes one, placed by library::place_thumbnail under its name or a name of its
// own; none when none could be made or placed. The caller writes its artifacts row and ends its
// record in the transaction of the photo's row, or withdraws it when that fails.
std::optional<library::PlacedThumb> place_photo_thumbnail(catalog::Connection& conn,
                                                          const std::filesystem::path& library_root,
                                                          const settings::Settings& s,
                                                          const std::filesystem::path& thumbs_folder,
                                                          std::string_view hash, std::string_view original_name,
                                                          const metadata::FileMeta& meta,
                                                          std::shared_ptr<imaging::ThumbnailDraft> draft,
                                                          bool from_file, const std::filesystem::path& placed);
// Its artifacts row (its place, length and hash) and the end of its record, in the caller's
// transaction.
Status record_photo_thumbnail(catalog::Connection& conn, int64_t photo_id, const library::PlacedThumb& thumb);

// The dated folder a new photo is filed in under `filing_root`: inside the RAW vault or the
// video folder directly, in the library inside the "others" category's "Originals" folder
// ("Photographs/Originals" when that category names no folder). A catalog that cannot say
// where that category's files go is an error.
Result<std::filesystem::path> dated_filing_folder(catalog::Connection& conn, const std::filesystem::path& library_root,
                                                  const settings::Settings& settings, const metadata::FileMeta& meta,
                                                  const std::filesystem::path& filing_root);

// Makes `folder` and its missing parents for a file about to be placed, but never the library
// folder itself: a library whose folder is gone (deleted, its drive pulled) is not made again,
// empty, where it was, nor a folder the settings name outside the library that is missing (the
// RAW vault or video folder on a drive not connected; library::settings_folder_there). The error
// is a sentence.
Status make_placing_folder(const std::filesystem::path& library_root, const settings::Settings& s,
                           const std::filesystem::path& folder);

// Told once the folder a new photo (a RAW copied in, a file held for review) goes into is made
// and held, before the file is placed in it: the moment a test swaps a link in at the folder's
// name. Process-wide; none is set in the program.
void observe_placing_folder(std::function<void(const std::filesystem::path& folder)> observer);
// Tells that observer, when one is set.
void reached_placing_folder(const std::filesystem::path& folder);
// A file placed at `destination` through the held `into` (`folder` as its path names it), whose
// row is to name it by that path: none while the path still leads to that very folder; else the
// folder was renamed away or replaced meanwhile, and the file is taken back to `from` through the
// folder held (library::take_back_placed). When it cannot be taken back and still stands at its
// name in the folder held (the folder it came from went along, the whole library moved aside with
// it), that folder is where the photo is: none, and its row names it by that path as the placing
// meant, which leads to it again once its folder is back. Otherwise (taken back, or another file
// now at its name) the sentence says what happened; `taken_back` says whether the placement's
// record may end: when the file was not taken back it stays recorded for the next launch to settle.
// `placed` is the identity the placement recorded for its file: only that very file is taken back
// (another file put at its name meanwhile stays where it stands); none when nothing was recorded,
// and then what stands at the name just after the placing is taken for it.
struct FolderMoved {
    std::string sentence;
    bool taken_back = false;
};
std::optional<FolderMoved> placed_folder_moved(const std::filesystem::path& library_root, const settings::Settings& s,
                                               const std::filesystem::path& folder, const library::HeldFolder& into,
                                               const std::filesystem::path& destination,
                                               const std::filesystem::path& from,
                                               const std::optional<own_file::Identity>& placed);

// The new photo's id; the file has then been moved. Errors: "create <YYYY>/<MM>: <error>"
// (nothing moved), "place failed: <error>" (the file stays where it was), "catalog insert
// failed: <error>" (the placed file is moved back where it came from, so no file is left in
// the library that the catalog does not name).
Result<int64_t> insert_photo(catalog::Connection& conn, const InsertPhoto& request);

// The oldest photo holding the hash whose file is proven to hold its bytes (of the 64
// oldest): a file of the same length with other bytes at its place is no copy of them.
struct PresentCopy {
    int64_t id = 0;
};
struct NoPresentCopy {
    bool rows = false;  // catalog rows hold the hash, but none of their files holds it
};
struct LookupFailed {
    std::string error;
};
using HashHolder = std::variant<PresentCopy, NoPresentCopy, LookupFailed>;
HashHolder photos_with_hash(catalog::Connection& conn, const file_guard::Roots& roots, std::string_view hash);

// Whether the library photo is the RAW or JPEG partner of a newcomer from the same shot (its
// capture time must come from EXIF); any catalog error counts as no.
bool is_pair_partner(catalog::Connection& conn, int64_t photo_id, std::string_view newcomer_name,
                     const metadata::FileMeta& newcomer, bool newcomer_is_raw);

}  // namespace importer
