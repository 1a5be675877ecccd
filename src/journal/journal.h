// The undo journal's writing side. Every destructive action opens one entry (a row of
// undo_journal), writes one item (a row of undo_items) for each catalog row or file it is
// about to remove or move, before it acts, and closes the entry when it ends. Only the
// newest entry can be put back: opening a new entry supersedes the older ones still on
// offer.
//
// Journaling never stops the action it records: nothing here reports a database error.
// Opening answers no entry and the caller then writes no items; a writer answers false and
// the caller goes on without that record; closing drops its errors.
//
// Everything runs on the caller's thread and connection, joining the caller's transaction
// when one is open (each statement otherwise commits by itself); nothing holds a lock of
// its own. The work gate lets one action at a time write into the journal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/photo_rows.h"
#include "catalog/sqlite.h"
#include "journal/snapshot.h"

namespace journal {

// The entry the calling action writes into. With a job running, that job's entry still open
// for the same plan (null matching null) is reused, and so is its entry of the same action and
// plan that an earlier run of the job closed and is still on offer (a resume after a pause),
// open again. Otherwise a new entry is inserted and,
// once it exists, the older open and restorable entries are superseded (those of other
// plans only when a plan is given), in one savepoint: a failed insert (an action the
// catalog does not know, a busy catalog) leaves the older entries as they were.
std::optional<int64_t> open_journal_entry(catalog::Connection& conn, std::string_view action,
                                          std::optional<int64_t> plan_id);

// The entry a phase of a cleanup plan (with its plan) or an import's auto-recycling
// (without a plan) keeps adding to: the newest open or restorable entry of that action and
// plan, reopened; else a new one from `open_journal_entry`. Without a plan, only an entry
// opened outside any job or by the job running now is reused. A failing lookup answers none.
std::optional<int64_t> open_plan_journal(catalog::Connection& conn, std::string_view action,
                                         std::optional<int64_t> plan_id);

// The entry a resumed run of `job` adds to: the job's entry still open for the plan (null
// matching null), or else its entry of `action` and the plan that an earlier run closed and
// that is still on offer, open again. None when there is neither (nothing is made).
std::optional<int64_t> reopen_job_entry(catalog::Connection& conn, int64_t job, std::string_view action,
                                        std::optional<int64_t> plan_id);
// That closed entry still on offer, left as it is; none when there is none.
std::optional<int64_t> closed_job_entry(catalog::Connection& conn, int64_t job, std::string_view action,
                                        std::optional<int64_t> plan_id);

// The entries the user could still undo, each with its state, its finish time and its last
// item (the highest seq; -1 for none): what an action that ends up changing nothing hands
// back with `withdraw_entry`.
struct OfferedEntry {
    int64_t id = 0;
    std::string state;
    std::optional<int64_t> finished_at;
    int64_t last_seq = -1;
};
using OfferedEntries = std::vector<OfferedEntry>;
OfferedEntries offered_entries(catalog::Connection& conn);

// Takes back what an action that recorded nothing that happened added to `entry`, in one
// savepoint: a new entry goes with its items, and the older ones it superseded are offered
// again; an entry the action reused (one of `older`: a job's entry, reopened for its resumed
// run) keeps the items it held before, and its state and finish time as they were.
void withdraw_entry(catalog::Connection& conn, int64_t entry, const OfferedEntries& older);

// Ends an entry: restorable with its summary and finish time when it holds items, whatever
// state it is in now; deleted when it holds none or its items cannot be counted.
void close_journal_entry(catalog::Connection& conn, int64_t entry, std::string_view summary);

// Items are appended with `RowSnapshot::serialize` (undo/snapshot.h).

// The bytes (as `file_bytes_of` gives them) of every camera JPEG that photo `raw_photo_id`
// adopted as its full-quality copy in an action the user can still undo, and that the undo has
// not brought back yet: while the copy holds those very bytes, that undo brings the JPEG back
// as the photo it was. Empty when there is none or the journal cannot be read.
std::vector<std::string> adopted_bytes_on_offer(catalog::Connection& conn, int64_t raw_photo_id);

// Whether the file an item moved within the library (a JPEG archived beside its RAW or adopted
// as its camera copy, a held file refused into the duplicates archive) is still the one that item
// gives back: the row the act left naming it still stands (the archived copy's duplicates row,
// the RAW's row with its full-quality copy). Once a later act of the user's took that file (the
// archived copy restored to the library or deleted from the archive, the RAW deleted with its
// copies), its row went with that act and the file is that act's: the item's undo finds it gone
// and says so, and nothing looks for it at the place the item names. An undo stopped partway
// stays on offer to finish behind later acts, so its items outlive such a change. True for an
// item of any other kind; the catalog's error when the row cannot be read.
Result<bool> moved_file_still_the_items(catalog::Connection& conn, const RowSnapshot& item);

// The photos row with its artifacts; none when the row is missing, unreadable or holds a
// value of the wrong type. Artifacts rows of the wrong types are left out. Its folder's lines
// in the import queue only when the removal takes them (`queue`).
std::optional<PhotoSnapshot> snapshot_photo(catalog::Connection& conn, int64_t photo_id,
                                            catalog::FolderQueue queue = catalog::FolderQueue::Stays);

// A photo about to be removed, with its library file (none for a linked RAW, which is never
// sent away). With a quarantine folder the file will be moved there first and that folder
// sent to the Trash; without one the file goes to the Trash itself. `queue` says whether the
// removal takes its folder's lines in the import queue too (the folder's own deletion).
bool journal_photo(catalog::Connection& conn, int64_t entry, int64_t photo_id, const std::filesystem::path& library_root,
                   const std::optional<std::filesystem::path>& quarantine = std::nullopt,
                   catalog::FolderQueue queue = catalog::FolderQueue::Stays);

// An archived duplicate about to be removed, with its file at `file_path` unless that is
// empty or the duplicate is a linked RAW.
bool journal_duplicate(catalog::Connection& conn, int64_t entry, int64_t duplicate_id, const std::string& file_path,
                       const std::optional<std::filesystem::path>& quarantine = std::nullopt);

// A file held for review about to be removed, with its file unless it is a linked RAW or its
// held path is blank. False when the row is missing or holds a NULL where a value belongs.
bool journal_review(catalog::Connection& conn, int64_t entry, int64_t review_id,
                    const std::filesystem::path& library_root,
                    const std::optional<std::filesystem::path>& quarantine = std::nullopt);

// A held file about to leave the review queue as the archived duplicate `duplicate_id`, its
// file moved to `archive_path` (empty when nothing moved). Its undo moves the file back and
// puts the review row in place of the duplicates row.
bool journal_held_refused(catalog::Connection& conn, int64_t entry, int64_t review_id, int64_t duplicate_id,
                          const std::string& archive_path);

// A held file about to leave the review queue as the library photo `photo_id`, its file filed
// at `filed_rel` (below the library). Its undo moves the file back to its held place, removes
// the photo's rows and puts the review row back. False when the review row is missing.
bool journal_held_kept(catalog::Connection& conn, int64_t entry, int64_t review_id, int64_t photo_id,
                       const std::string& filed_rel);

// An import's row in the batches table, about to be removed because none of its photos is
// left. Its undo puts the row back under the same id, and the photos the same undo brought
// back belong to that import again. False when the row is missing or cannot be read.
bool journal_batch_removed(catalog::Connection& conn, int64_t entry, int64_t batch_id);

// A duplicate group's resolution: the members kept and those that left it.
void journal_group_resolved(catalog::Connection& conn, int64_t entry, int64_t group_id,
                            const std::vector<int64_t>& kept_member_ids,
                            const std::vector<RecycledMemberSnapshot>& recycled_members);

// A file that is no catalog row (a derived copy, a side file, a replaced original), with the
// bytes it holds as it leaves (`hash`, BLAKE3 hex) when the caller knows them: without them an
// undo cannot tell the file from another one sent from its place, and leaves it in the Trash.
bool journal_plain_file(catalog::Connection& conn, int64_t entry, const std::filesystem::path& file, int64_t bytes,
                        const std::optional<std::filesystem::path>& quarantine = std::nullopt,
                        const std::string& hash = {});

// `journal_plain_file` for a proven file (`hash` its bytes) whose remover may have been cut
// short after writing its item and before sending it: while `entry` holds an item of this very
// file still waiting (its place, length and bytes, sent direct, not restored) and the file is
// at its place, that item is the one for the send about to come, and no second is written (an
// undo would look for a second Trash item in vain and say a file did not come back).
bool journal_plain_file_once(catalog::Connection& conn, int64_t entry, const std::filesystem::path& file,
                             int64_t bytes, const std::string& hash);

// A side file of a photo (its photo_companions row `companion_id`) about to leave with the
// photo journalled as undo item `photo_item_id`: its row, to come back beside the photo, and
// its file.
bool journal_companion(catalog::Connection& conn, int64_t entry, int64_t companion_id, int64_t photo_item_id,
                       const std::optional<std::filesystem::path>& quarantine = std::nullopt);

}  // namespace journal
