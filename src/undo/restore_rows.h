// Putting an undo item's catalog rows back, once its file is in place: each kind of
// snapshot re-creates or re-opens the rows its action removed or changed. The four kinds
// whose action moved a file (a camera JPEG adopted by its RAW, a video moved out, a photo
// reorganised inside the library, a file straightened outside it) first move the file back
// home, never over anything that stands there.
//
// Plain functions on the restore job's thread and connection, inside its transaction; the
// look-alike index is locked only around one insert.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "imaging/lookalike_index.h"
#include "settings/settings.h"
#include "undo/bring_back.h"
#include "journal/snapshot.h"

namespace undo {

// The side files of a photo whose file went back home, still to follow it from `away`.
struct SideFilesToFollow {
    int64_t photo_id = 0;
    std::filesystem::path home, away;
};

// The item's rows back: the id of a row later items may refer to (a photo, an archived
// duplicate), nothing, or the sentence that says why not. A restored photo's perceptual
// hash joins `lookalikes` when one is given. What the user should know though the item came
// back (a side file kept where it was because it was edited since) goes to `notes` when given.
// With `follow_later`, the side files of a photo that went home are not moved here but named
// there: a caller inside a transaction moves them once it has committed, when each move can be
// recorded before its file moves (follow_side_files).
Result<std::optional<int64_t>> restore_item_rows(const RestoreItem& item, catalog::Connection& conn,
                                                 const std::filesystem::path& library_root,
                                                 const settings::Settings& settings,
                                                 lookalike_index::LockedIndex* lookalikes,
                                                 std::vector<std::string>* notes = nullptr,
                                                 std::vector<SideFilesToFollow>* follow_later = nullptr);

// Moves the side files named by restore_item_rows beside their photos, each as one recorded
// step (outside any transaction). What stayed, and why, goes to `notes`.
void follow_side_files(catalog::Connection& conn, const std::vector<SideFilesToFollow>& follows,
                       std::vector<std::string>& notes);

// A photo's row back, safe to repeat: an identical row whose file is present is reused,
// else a new row is inserted; either way with its original_copy artifact (not for a linked
// RAW) and the thumbnail that came back with it (none is made here: make_missing_thumbnails). The photo's id, or the database's error. A derived copy whose row could
// not come back with it (nothing proves the file at its place is that copy) is said in `notes`
// when given.
Result<int64_t> restore_photo_row(catalog::Connection& conn, const std::filesystem::path& library_root,
                                  const settings::Settings& settings, const journal::PhotoSnapshot& photo,
                                  std::vector<std::string>* notes = nullptr);

// An item whose rows were refused once its files had come home (restore_item_rows failed, its
// savepoint rolled back) puts back what came home for it: the photo's derived copies standing at
// the places its record names, proven the bytes recorded there and named by no row, go back to
// the Trash (they come out again with the rows), and a photo an action had moved away (an
// adopted or archived JPEG, a video moved out) goes back where that action put it, so the rows
// and the undo item that still name it there stay true. The item's own file is for
// send_refused_file_back, once the transaction the refusal happened in has ended. What could
// not go back is said in `notes`. True when a moved photo's file that came home could not go
// back: it stays home, or stands in its folder wherever another program moved that folder
// meanwhile (it is found neither home nor away), and will stand home once the folder is back.
bool put_back_refused_photo(catalog::Connection& conn, const RestoreItem& item,
                            const std::filesystem::path& library_root, const settings::Settings& settings,
                            std::vector<std::string>& notes);

// The item's own file (a photo's, an archived duplicate's, a held file's, a side file's) that
// stands at its place for rows the catalog then refused: it goes back to the Trash, so no file
// is left in the library that no row names, while the undo item, not restored, records where it
// went and brings it back on its next try. Only the file proven to hold the bytes its item
// records and named by no row goes; any other stays as it is. The item is first marked as sent
// straight to the Trash, so a kill before the Trash's place is recorded leaves it found by its
// place and time. Outside any transaction (each record is on disk before the next step); what
// could not go back is said in `notes`, and answered true: the file still stands at home for rows
// the next try gives it, so the record of the batch that brought it home must stay until then.
bool send_refused_file_back(catalog::Connection& conn, const RestoreItem& item,
                            const std::filesystem::path& library_root, std::vector<std::string>& notes);

// Called once a refused item's file is in the Trash, before its place there is recorded (a crash
// test's point).
void observe_refused_file_sent(std::function<void()> observer);

// Whether the item's rows bring a photo back (its id is what restore_item_rows answers).
bool brings_back_a_photo(const journal::RowSnapshot& snapshot);

// Before the rows of a kept held file go (restore_held_kept), the thumbnail its photo took under
// a name of its own, because another file stood at its content's name, is retired with its row:
// back on hold, the file's thumbnail is looked up by the content's name alone, so that copy
// would be left with nothing naming it. A thumbnail at the content's name stays, the hold's again.
// Only for items whose photo still stands as it was filed, the held bytes at the filed place;
// with no transaction open (the copy is set aside and its row goes as one recorded act).
void retire_own_thumbnails_of_kept(catalog::Connection& conn, const std::filesystem::path& library_root,
                                   const settings::Settings& settings, const std::vector<const journal::RowSnapshot*>& items);

// Gives each photo of `photos` that came back without a thumbnail one made from its file,
// proven, as the thumbnail rebuild makes one: its name recorded before the file is made, and
// recorded with the photo's row in a step of its own. restore_item_rows makes none: inside the
// transaction that brings the rows back, a thumbnail made would stay behind, named by no row,
// whenever that transaction is rolled back or the run killed before it commits. So its caller
// calls this once that transaction has committed, with no transaction open. Videos get none.
void make_missing_thumbnails(catalog::Connection& conn, const std::filesystem::path& library_root,
                             const settings::Settings& settings, const std::vector<int64_t>& photos);

// An item whose action moved its photo's file away (a camera JPEG adopted by its RAW, a JPEG
// archived beside it, a video moved out) brings that file home before any file of its batch
// comes out of the Trash: the photo's derived copies went to the Trash as items of their own,
// and come back only beside a photo that stands at home (restore_item_rows then finds the file
// there and gives it its rows). Nothing for any other kind, or the sentence why the file cannot
// come home, nothing then moved.
Status bring_moved_photo_home(const RestoreItem& item, catalog::Connection& conn,
                              const std::filesystem::path& library_root, const settings::Settings& settings);

// Such an item's photo: where its file stands at home, and the places of its derived copies;
// none (empty) for any other kind.
std::optional<std::filesystem::path> home_of_moved_photo(const journal::RowSnapshot& snapshot,
                                                         const std::filesystem::path& library_root);
// Whether such an item's photo stands at home, proven by the bytes it was moved with.
bool moved_photo_is_home(const journal::RowSnapshot& snapshot, const std::filesystem::path& library_root);
// Whether an item that moves a file back itself inside the batch that gives it its rows (a
// reorganised photo, a straightened file, a refused held file) was cut off once the file was
// back at its old place, proven, and before the rows followed (a reorganised photo's row still
// naming the place the reorganise put it; nothing standing there any more): the launch then
// gives it its rows as the run would have.
bool moved_file_is_back(catalog::Connection& conn, const std::filesystem::path& library_root,
                        const settings::Settings& settings, const journal::RowSnapshot& snapshot);
// Called once a file an undo item moved away is back at its old place, before its rows follow
// (a crash test's point).
void observe_moved_home(std::function<void()> observer);
std::vector<std::filesystem::path> derived_copies_of_moved_photo(const journal::RowSnapshot& snapshot,
                                                                 const std::filesystem::path& library_root);

// The derived copies of the photos that items of `journal` brought home and that have their rows
// already (their items restored), by the place of each copy (norm_path_key): a launch gives such
// a photo its rows while its copies' items still wait in the Trash, and a copy that comes out
// later is to come back named by its photo's row (RestoreItem::copy_of), never beside it unnamed.
std::map<std::string, RestoreItem::CopyOfPhotoBack> copies_of_photos_back(catalog::Connection& conn, int64_t journal,
                                                                          const std::filesystem::path& library_root);

// Why such a copy at `place` is no longer to come back: its photo is gone from the catalog, or
// holds a copy of that kind of its own at another place (made while the copy waited). None when
// it is to come back.
std::optional<std::string> copy_not_wanted_back(catalog::Connection& conn, const RestoreItem::CopyOfPhotoBack& copy,
                                                const std::filesystem::path& library_root,
                                                const std::filesystem::path& place);

// Where the thumbnail of a content hash lies in the thumbnail folder.
std::filesystem::path thumb_path(const std::filesystem::path& thumbs, std::string_view hash);

}  // namespace undo
