// Bringing an undo item's file back to the path recorded for it before its rows come back.
//
// A destructive action sent the file to the Trash itself ("direct") or moved it into a
// quarantine folder of its own that then went to the Trash as a whole ("quarantine"; the file
// lies there as "<prefix>_<its name>"). For each item this finds the file already in place,
// or in the Trash, or in a quarantine folder brought back from the Trash, puts it at its
// path and says whether the item may go on, or in one sentence why not. Nothing at the
// recorded path is ever replaced: a file there that is not the item's own stops the item.
// A file its undo item recorded the Trash folder and name of is looked for there first, in
// whichever program's Trash it went to, and goes back only when it holds the bytes recorded as
// sent; one in a Trash this program cannot reach is said in words.
// A file found in the Trash by its path and time comes back only when it holds the item's own
// bytes: those its item recorded as sent, else those its snapshot records (those it held when it
// was removed: as rewritten in place when the snapshot records that, else as imported), proven
// before it moves. Another file once removed from the same path stays in the Trash, and the next
// one from that path is tried; an item that records no bytes at all is left in the Trash, said
// in words, since nothing could tell its file from another's.
//
// The Trash is listed once per run and every call to it runs on a short-lived thread of its
// own that the job thread waits for; everything else runs on the job's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "library/folders.h"
#include "recycle/recycle.h"
#include "journal/snapshot.h"

namespace undo {

// One undo_items row as the restore job reads it, its row_json read into a snapshot.
struct ParsedItem {
    int64_t id = 0;
    int64_t seq = 0;
    journal::RowSnapshot snapshot;
    std::optional<std::string> file_real_path;
    std::optional<int64_t> file_bytes;
    std::optional<std::string> recycle_mode;
    std::optional<std::string> quarantine_dir;
    std::optional<std::string> quarantine_name;
    // The bytes sent (their length is file_bytes) and where they went: the Trash folder and
    // the name it stored them under, whichever program sent them; none for a file sent before
    // these were kept (found by its place and time).
    std::optional<std::string> file_hash;
    std::optional<std::string> trash_dir;
    std::optional<std::string> trash_name;
    // When the undo sent the file back to the Trash straight, its rows refused: it is looked for
    // near that time rather than the removal's.
    std::optional<int64_t> sent_back_at;
};

// What the restore job commits for one item: only ready items get their rows back.
struct RestoreItem {
    journal::RowSnapshot snapshot;
    std::optional<std::filesystem::path> file_path;
    std::optional<std::string> error;
    int64_t item_id = 0;
    bool ready = false;
    // Not ready because the Trash holds nothing at all from its place: emptied from it, it can
    // never come back.
    bool purged = false;
    // The bytes its file is told by (those its undo item recorded as sent, else its snapshot's):
    // the hash empty when nothing records them.
    std::string recorded_hash;
    uint64_t recorded_size = 0;
    // Its rows refused, the file it had brought home could not be put back where its action had
    // left it, and may stand in the library with no row naming it: the batch's record stays, for
    // the launch to give it its rows.
    bool left_astray = false;
    // A derived copy of a photo its entry brought home and gave its rows before the copy came
    // out of the Trash (a launch settling an undo cut short takes nothing from the Trash): that
    // photo's row and the copy as the photo's snapshot records it, so the copy comes back named
    // by that photo's row, or not at all.
    struct CopyOfPhotoBack {
        int64_t photo_id = 0;
        std::string photo_hash;  // the bytes its photo was imported with: the row is still that photo's
        journal::ArtifactSnapshot artifact;
        // The copy's row as it stood, when the snapshot kept it (its dates and details).
        std::optional<core::Json> recorded_row;
    };
    std::optional<CopyOfPhotoBack> copy_of;
};

// The text two paths are compared by: the path without trailing "/". File names keep their
// case on Linux, so nothing else changes.
std::string norm_path_key(const std::filesystem::path& path);

// Seconds before an entry's start, and after its 30 days, that a Trash item's deletion time
// may still lie: the Trash records the local time without its zone, so a time read after a
// change of zone or across a daylight-saving change can be off by up to the widest gap
// between two zones' offsets.
inline constexpr int64_t kLocalTimeSlack = 26 * 3600;
inline constexpr int64_t kWindowBefore = 60;
inline constexpr int64_t kWindowAfter = 2592000;

// The Trash as one run sees it: the listing once, and its items by the key of the path they
// came from, in listing order. An item used for a "direct" file is taken out of its list.
struct BinIndex {
    std::vector<recycle::BinItem> listing;
    std::unordered_map<std::string, std::vector<recycle::BinItem>> by_key;
    // The files other undo entries sent to the Trash as items of their own and have not brought
    // back, as "place key|content hash" (note_sends_of_other_entries): such a file is that
    // entry's to bring back, never a derived copy another entry's photo takes out with it.
    std::set<std::string> sent_by_other_entries;
};

// Fills `index.sent_by_other_entries` for the run of undo entry `journal`.
void note_sends_of_other_entries(catalog::Connection& conn, int64_t journal, BinIndex& index);

// What a Trash item offered for an item's place came to: back at the place, or left in the
// Trash because it holds other bytes than the ones recorded (nothing moved).
enum class Taken { Back, OtherBytes };

// How a run reaches the Trash; the program's is `system_bin()`. `restore` puts a listed item
// back at `to`, renamed into the folder held open as `into` (the folder of `to`, never through
// the path), only while it holds `size` bytes hashing to `hash`: an item of other bytes stays
// where it is, so a stranger once removed from the same place never leaves the Trash.
// `restore_folder` puts a listed folder back where it came from while it is still the folder
// listed (a quarantine batch, whose files are each proven before they move on), into the folder
// above it as the way back walks to it (from the library, or from the folder the settings set
// outside it that it lies below, never through a link). `look` and
// `restore_slot` reach an item by the Trash folder and name recorded when it went (a run without
// them looks by place and time). `restore_slot` puts the item, proven beforehand, into the folder
// held open as its descriptor (the folder of the path it is given), never through the path, and
// only while it is still the file the stamp of that proof names. Nothing is ever sent to the
// Trash from here: a file of other bytes never leaves it.
struct BinAccess {
    std::function<std::vector<recycle::BinItem>()> list;
    std::function<Result<Taken>(const recycle::BinItem&, const std::filesystem::path&, int, uint64_t,
                                const std::string&)>
        restore;
    std::function<Status(const recycle::BinItem&, const trash_acts::WayBack&)> restore_folder;
    std::function<platform::SlotLook(const std::filesystem::path&, const std::string&)> look;
    std::function<Status(const std::filesystem::path&, const std::string&, const std::filesystem::path&, int,
                         const platform::FileStamp&)>
        restore_slot;
};
BinAccess system_bin();

BinIndex build_bin_index(const BinAccess& bin);

// Of `items`, the one deleted nearest to `started_at` within the window, the earlier in the
// list between equally near ones; none when none lies in the window.
std::optional<std::size_t> choose_bin_item(const std::vector<recycle::BinItem>& items, int64_t started_at);

// Quarantine folders met by a run, exactly as recorded, with whether each is on disk.
using QuarantineTable = std::map<std::string, bool>;

// Adds the quarantine folders the page's items name that the table does not hold yet: on
// disk already, or brought back from the Trash the way `way` walks.
void recover_quarantine_folders(const std::vector<ParsedItem>& page, int64_t started_at, const BinIndex& index,
                                const BinAccess& bin, const trash_acts::WayBack& way, QuarantineTable& table);

// Puts the item's file at its recorded path when it can, and says whether the item is ready.
// The file goes back only into the folder at that path as it is reached from the library
// without following a link (made when missing), and counts as back only while that very folder
// still stands at the path: a folder renamed away with a link or another folder put at its
// name never receives the photo while its row names the path.
// A file below a folder the settings set outside the library (the video folder, the RAW vault,
// the duplicates archive, a sorting folder; `outside`, as library::outside_folders gives them)
// goes back the same way from that folder: the Trash's records do not carry the settings.
using Outside = std::vector<library::FilingFolder>;
RestoreItem prepare_restore_item(const ParsedItem& item, int64_t started_at, const std::filesystem::path& library_root,
                                 const Outside& outside, BinIndex& index, const BinAccess& bin,
                                 const QuarantineTable& table);

// The point a test stops a quarantined file's return at: proven to hold the bytes removed,
// just before it moves into its place. Process-wide, on the restoring thread; none is set in
// the program.
void observe_quarantine_placing(std::function<void(const std::filesystem::path& staged)> observer);

// The point a test stops an undo at once a removal's staging folder is back from the Trash,
// before any file in it has moved on. Process-wide, on the restoring thread; none is set in
// the program.
void observe_quarantine_folder_back(std::function<void(const std::filesystem::path& folder)> observer);

// Removes the table's folders that are now empty; anything else stays.
void remove_emptied_quarantine_folders(const QuarantineTable& table);

}  // namespace undo
