// A photo's thumbnail taking its place among the library's thumbnails the way only what a run
// recorded is its own. A thumbnail is made ahead of its row into a file of the maker's own
// (a draft); the writer of the row then places it here: under its name, bucketed_path(<thumbnail
// folder>, <content hash>), when nothing stands there, else under a name of its own beside it.
// The name is recorded (a file intent) before the file takes it, and the record ends in the
// transaction that writes the row naming the thumbnail, so a kill in between leaves nothing the
// next launch cannot tell as the placing's own (it removes it: the row never committed).
// Whatever already stands at a name (a file no row records, other bytes, a link) stays as it is
// and is never taken for the thumbnail; only two files there are the thumbnail itself: the one a
// row records, proven (photos of one content share it), and an ordinary file holding exactly the
// bytes made now (proven by them: a hold's thumbnail of the very file now kept, say).
//
// On the caller's thread and connection, which must have no transaction open while placing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "library/file_guard.h"

namespace library {

// The record kind of a thumbnail placed where none stood; registered for launch reversal by the
// thumbnail module (thumbs::install_thumb_regen_body).
inline constexpr std::string_view kNewThumbnailKind = "thumb_new";

struct PlacedThumb {
    std::filesystem::path path;  // where the thumbnail stands
    std::string rel_path;        // as a row stores it (below the library root, else whole)
    int64_t bytes = 0;
    std::string hash;            // of its bytes
    int64_t intent_id = 0;       // the record to end with the row; 0 when nothing was placed now
};

// Whether the thumbnail may take a name of its own when its name is held: a photo's row records
// any name; a file held for review has its thumbnail looked up under the name alone.
enum class OwnName { Allowed, Refused };

// Places the thumbnail made in `made` (a file of the caller's own in the same thumbnail folder or
// another one, `made_as` the identity its maker took through the descriptor it wrote it through;
// consumed: moved into place, or removed when not needed or on failure) as the thumbnail of
// content `key` in `thumbs_folder`. The draft is read, moved and removed only as that very file:
// without its identity, or with another file at its name, nothing is placed and that file stays.
// The folder is made by make_folder_in_library. The failure is a sentence; nothing stays placed then.
Result<PlacedThumb> place_thumbnail(catalog::Connection& conn, const file_guard::Roots& roots,
                                    const std::filesystem::path& library_root,
                                    const std::filesystem::path& thumbs_folder, std::string_view key,
                                    const std::filesystem::path& made, const std::optional<own_file::Identity>& made_as,
                                    OwnName own_name);

// Where a photo's thumbnail stands: the place its row records (`recorded_rel`, as the row stores
// it), when it took a name of its own beside another file at its content's name; else the name of
// content `key` in `thumbs_folder`. What makes the photo's thumbnail again (the rebuild, a turn)
// replaces the file there, proven, so that the one it had never stays behind with no row once the
// content's name is free again, nor is another's file at that name taken for it.
struct ThumbPlace {
    std::filesystem::path path;
    std::string rel_path;  // as a row stores it
};
ThumbPlace thumbnail_place(const file_guard::Roots& roots, const std::filesystem::path& library_root,
                           const std::filesystem::path& thumbs_folder, std::string_view key,
                           std::string_view recorded_rel);

// thumbnail_place of photo `photo_id`, with the place its thumbnail row records (none without one).
ThumbPlace photo_thumbnail_place(catalog::Connection& conn, const file_guard::Roots& roots,
                                 const std::filesystem::path& library_root, const std::filesystem::path& thumbs_folder,
                                 std::string_view key, int64_t photo_id);

// The thumbnail a row records at the name of content `key` in `thumbs_folder`, proven to hold
// what that row records (photos of one content share it); none otherwise. Nothing is placed.
std::optional<PlacedThumb> recorded_thumbnail(catalog::Connection& conn, const file_guard::Roots& roots,
                                              const std::filesystem::path& library_root,
                                              const std::filesystem::path& thumbs_folder, std::string_view key);

// The thumbnail a page may show as a photo's: the one its row records (under the content's name
// or a name of its own beside it), proven to hold the bytes that row records. None without such
// a row or when the file there is missing, changed or another's. Never the content's name looked
// up alone: another program's file may stand there, and the photo's own took a name of its own.
std::optional<std::filesystem::path> shown_thumbnail(catalog::Connection& conn, const file_guard::Roots& roots,
                                                     int64_t photo_id);

// The thumbnail a page may show for content `hash` (an event, a duplicate or a frame known by
// its content): shown_thumbnail of a photo of that content whose row records its thumbnail,
// proven. None when no photo of that content has one; never the content's name looked up alone.
std::optional<std::filesystem::path> shown_thumbnail_of_content(catalog::Connection& conn,
                                                                const file_guard::Roots& roots, std::string_view hash);

// The thumbnail shown for a photo known by its id, its content or both (an event of a photo
// since removed keeps its content): the photo's own, else one of its content; proven.
std::optional<std::filesystem::path> shown_thumbnail_for(catalog::Connection& conn, const file_guard::Roots& roots,
                                                         std::optional<int64_t> photo_id, std::string_view hash);

// The thumbnail shown for a file held for review of content `hash`: a photo's of that content,
// proven, else the one the hold placed under the content's name in `thumbs_folder` (a hold's
// thumbnail has no row and is looked up by that name alone): an ordinary file there, never a
// link, for a hash that names nothing outside the folder.
std::optional<std::filesystem::path> held_thumbnail(catalog::Connection& conn, const file_guard::Roots& roots,
                                                    const std::filesystem::path& thumbs_folder, std::string_view hash);

// The thumbnail file the page asked for by its whole path `requested` (as it was given it), to be
// served: the file a photo's thumbnail row records at exactly that place, proven to hold the bytes
// that row records, held open so that what is sent is the file proven; else, at the content's
// name in `held_thumbs_folder`, the thumbnail of a file held for review (see held_thumbnail),
// opened without following a link. None for anything else: a file no row records or one whose
// row records no content, other bytes, a link at the name or on its way, a path that climbs or
// is spelt otherwise than the row records it. The row is found by the photo's content, which
// names the thumbnail: the name only leads to the row, the row's bytes prove the file.
std::optional<file_guard::Proven> served_thumbnail(catalog::Connection& conn, const file_guard::Roots& roots,
                                                   const std::filesystem::path& held_thumbs_folder,
                                                   const std::filesystem::path& requested);

// Registers the launch repair of kNewThumbnailKind (move_intent::register_launch_reversal): a
// thumbnail placed whose row never committed is removed by its record. Idempotent; start-up
// registration calls it.
void register_thumbnail_recovery();

// Ends the record of a thumbnail placed now: call it in the transaction that writes the row
// naming it (nothing to do for one that was already there).
Status end_thumbnail_record(catalog::Connection& conn, const PlacedThumb& placed);

// The row naming it was not written: a thumbnail placed now goes again, only while its name
// still leads to the very file placed, and its record ends (one that was already there stays).
void withdraw_thumbnail(catalog::Connection& conn, const file_guard::Roots& roots, const PlacedThumb& placed);

}  // namespace library
