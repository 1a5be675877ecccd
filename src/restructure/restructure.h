// Moving one library photo's file into another folder while the catalog keeps pointing at it,
// and the record of a restructure run that every move adds to.
//
// `relocate_photo_file` makes the folder when missing, picks a free name (the photo's own
// name made safe, else the first free numbered variant) and moves the file the library's
// one way (move_intent::move_photo): the guard proves the file is the photo's, the intent is
// recorded, the file is renamed without ever replacing one (or, across file systems, copied
// the run's own way and proven), and `photos.rel_path`, the library-copy artifact, the undo
// item and the event land in one transaction. The recorded companions (sidecars, edits,
// paired files) go with it; an XMP file at its side-file name that no row names is not the
// photo's and stays where it stands, said in the run's error lines. A move that cannot be made, or that the catalog refuses, leaves the
// file where it was and nothing recorded. `move_photo_to_layout` adopts a file an interrupted
// earlier run already moved, once it is proven to hold the photo's bytes: only the catalog
// changes.
//
// Nothing inside the protected copy is ever moved, whatever the catalog says.
//
// Synchronous, on the caller's thread and connection; trouble is counted and worded in the
// caller's record, never thrown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "library/file_guard.h"
#include "library/move_intent.h"

namespace restructure {

// A photo as the layout analyses, the restructure and the holding area read it.
struct PhotoRow {
    int64_t id = 0;
    std::string hash, original_name;
    std::string rel_path;  // empty when NULL
    std::string taken_at;  // empty when NULL
    int64_t size = 0;
    int32_t year = 0, month = 0;
    std::optional<std::string> routed_kind;
    bool is_video = false;
};
// The photo's row by id, or none when it is not in the catalog or cannot be read.
std::optional<PhotoRow> read_layout_photo(catalog::Connection& conn, int64_t photo_id);
// The columns a PhotoRow is read from, in the order `photo_row_at` takes them.
inline constexpr const char kPhotoRowColumns[] =
    "id, hash, original_name, COALESCE(rel_path,''), COALESCE(taken_at,''), size, year, month, routed_kind, is_video";
// The photo of the statement's current row, selected with `kPhotoRowColumns`.
PhotoRow photo_row_at(const catalog::Statement& st);

// The progress record of a restructure run (the `library_restructure` job's detail), which
// the movers add their counts and error lines to.
struct RestructureProgress {
    std::string phase = "preparing";
    std::string from_layout, to_layout, current;
    uint64_t photos_total = 0, photos_done = 0, moved = 0, recovered = 0, already_filed = 0, not_dated = 0,
             skipped = 0, error_count = 0;
    std::vector<std::string> errors;  // the first 50
    bool stopped_early = false;
    bool layout_now_settable = false;

    // One error line: counted always, kept while fewer than 50 are kept.
    void error(std::string line);
    core::Json serialize() const;
};

// Test seams: called right after the file reached its new name and before the catalog's
// transaction commits (a kill there leaves the file moved and its intent recorded, which the
// next launch completes). `into`: the destination folder as the caller held it, which the file
// then goes in through (move_intent::MoveRequest::into).
struct MoveHooks {
    std::function<void()> after_rename;
    const library::HeldFolder* into = nullptr;
};

// The undo item of one moved photo (`file_relocated`); its id, or none when it could not be
// written (the move goes on without it).
std::optional<int64_t> journal_file_relocated(catalog::Connection& conn, int64_t entry, int64_t photo_id,
                                              const std::string& from_rel, const std::string& to_rel, int64_t bytes);

// The reason of the `moved` event: "library restructure to <parent folder of destination>",
// or "library restructure" when the destination has no parent folder.
std::string move_event_reason(std::string_view destination_rel);

// The photo's `moved` event, tied to the undo entry when there is one.
void record_moved(catalog::Connection& conn, std::optional<int64_t> undo_entry, std::optional<int64_t> job_id,
                  int64_t photo_id, const std::string& hash, const std::string& from_rel, const std::string& to_rel,
                  std::string reason);

// `roots` are the folders the photo's recorded place may lie under (the library alone with a
// library folder given). The photo's file is proven with the one guard right before it moves
// (a file that is not the photo's, or a link, is refused and left where it is, the sentence
// in `progress`); the move records its intent first and then, in one transaction, the new
// place, the undo item, the filing move that follows and the `moved` event (the next launch
// completes or reverses a move a kill cut short, see register_move_recovery).
void relocate_photo_file(catalog::Connection& conn, const file_guard::Roots& roots, std::optional<int64_t> undo_entry,
                         std::optional<int64_t> job_id, const PhotoRow& photo, const std::filesystem::path& current,
                         const std::filesystem::path& destination_folder, RestructureProgress& progress,
                         const MoveHooks& hooks = {});
void relocate_photo_file(catalog::Connection& conn, const std::filesystem::path& library_root,
                         std::optional<int64_t> undo_entry, std::optional<int64_t> job_id, const PhotoRow& photo,
                         const std::filesystem::path& current, const std::filesystem::path& destination_folder,
                         RestructureProgress& progress, const MoveHooks& hooks = {});

// A file found at the photo's new place is adopted only when it holds the photo's own bytes
// (the guard's proof of size and content hash).
void move_photo_to_layout(catalog::Connection& conn, const file_guard::Roots& roots, std::optional<int64_t> undo_entry,
                          std::optional<int64_t> job_id, const PhotoRow& photo, const std::filesystem::path& found,
                          RestructureProgress& progress);
void move_photo_to_layout(catalog::Connection& conn, const std::filesystem::path& library_root,
                          std::optional<int64_t> undo_entry, std::optional<int64_t> job_id, const PhotoRow& photo,
                          const std::filesystem::path& found, RestructureProgress& progress);

// Lets the start-up recovery finish a restructure move a kill cut short (its undo item, the
// filing move that follows and its event). Called once at start-up.
void register_move_recovery();

// Moves the photo's recorded companions (sidecars, edits, paired files) beside its file at
// `new_path` and keeps their catalog paths right; with `came_from`, an XMP file no row names
// at the photo's side-file name beside its old place stays there, and `kept` says so. How many
// recorded companions are beside it afterwards. Never fails: what cannot move stays.
// A companion whose row records a whole-file hash moves only while it holds those bytes: one
// changed since (the user edited the sidecar) stays where it is with its row, and the
// sentence why goes to `kept` when given. An older row without that hash proves nothing of
// its bytes and its file moves as it always did, but a link or a folder at its name is never
// taken for it (it stays, and is said). Each side file moves as one recorded step: its move is
// recorded (move_intent, of the companion kind whose finisher register_move_recovery installs)
// before it moves, never over anything, and its row follows in the transaction that ends the
// record, so a kill in between is completed or reversed at the next launch. Called inside a
// caller's transaction (an undo batch), nothing can be recorded ahead: the file is still
// proven and moved only as proven, and its row follows in that transaction.
int64_t follow_companions(catalog::Connection& conn, int64_t photo_id, const std::filesystem::path& new_path,
                          const std::optional<std::filesystem::path>& came_from = std::nullopt,
                          std::vector<std::string>* kept = nullptr);

// The same companions as followers of the photo's move to `to` (move_intent::MoveRequest::
// followers): each proven as above before it is recorded (why one stays goes to `kept`), so
// that it moves with the photo as one recorded unit instead of after the photo's commit.
std::vector<move_intent::Follower> companion_followers(catalog::Connection& conn, int64_t photo_id,
                                                       const std::filesystem::path& to,
                                                       std::vector<std::string>* kept = nullptr);
// In the transaction that records the photo's move (its `catalog` writes): the rows of the
// companions that went with it name their new places, with their events, and a row whose file
// already stands beside the new place names it. How many recorded companions are beside it
// (in its folder, under the name that pairs with it or, where that one was taken, another).
Result<int64_t> companions_followed(catalog::Connection& conn, int64_t photo_id, const move_intent::Moved& moved);
// Lets the next launch finish the rows of companions whose move a kill cut short. Called once
// at start-up by every run that hands over companion followers (register_move_recovery does).
void register_companion_recovery();

// How many photos an undo entry of a job that moves photos puts back: what every run of the
// job moved, a resumed run's included (`moved_by_this_run` when the entry cannot be read).
uint64_t photos_in_entry(catalog::Connection& conn, int64_t entry, uint64_t moved_by_this_run);

}  // namespace restructure
