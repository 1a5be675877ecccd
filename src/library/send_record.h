// The record of the files a removal is about to send away (the Trash, or deletion for good), kept
// in the store every act of two steps is recorded in (library/move_intent.h): each item a removal
// takes away is one intent of kind `kKind`, begun in the transaction of its first step (the item's
// undo items and row removals, `begin_item`), with what the item is in its payload and its files
// in the rows the intent owns (`intent_files`). A file is marked sent once it went; the intent
// stays while its job may resume (its counts are the whole job's) and ends, with its files, by
// `move_intent::complete`. The one launch pass (`move_intent::recover`) hands the kind's intents
// to the removal's settler (recycle/mass_run.h), which judges each unsent file by what stands on
// disk and in the Trash (`judge`) and decides what becomes of the item's rows. Until then those
// files count as the catalog's for the library check and for a change of folders.
//
// A file is recorded by the library's whole identity record of the proven file
// (file_guard::identity_record), or, for a send an older version recorded, its shorter form.
//
// Runs on the caller's thread and connection; nothing here opens a transaction of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "library/file_guard.h"
#include "platform/trash.h"

namespace send_record {

// One file of a removal about to go, as recorded.
struct Send {
    int64_t id = 0;  // its record, once made
    std::optional<int64_t> journal_id, job_id;
    int64_t item = 0;  // the files of one item go together
    std::filesystem::path path;
    uint64_t bytes = 0;
    std::string identity;
    // The item's undo items in its entry: seq in (undo_after, undo_last]; none without an entry.
    std::optional<int64_t> undo_after, undo_last;
    bool permanent = false;
    bool sent = false;
    std::optional<std::string> data_home;  // the program that began it
    std::optional<int64_t> undo_item;      // the undo item that names the file, if one does
    // The item counted among the duplicates removed when it was recorded: its rows given back,
    // it is taken out of that count again.
    bool duplicate = false;
};

// The kind of the intents a removal's items are recorded as.
inline constexpr const char* kKind = "removal_send";

// Begins the intent of one item, from the item's facts in `first` (its entry and undo span, its
// job, whether it is for good, the program that began it, whether it counts among the duplicates
// removed), inside the caller's open transaction: the step that removes the item's rows. Answers
// the item's number (the intent's id), which each of its files is then recorded under.
Result<int64_t> begin_item(catalog::Connection& conn, const Send& first);

// Records the file `send` of item `send.item`; answers its id.
Result<int64_t> record(catalog::Connection& conn, const Send& send);

// What the sends of job `job` marked sent add up to: files, their recorded bytes, items.
struct Sent {
    int64_t files = 0, bytes = 0, items = 0;
};

// The files of `ids` went (to the Trash, or deleted for good). Each one not marked sent before
// is marked now and added to the library's lifetime counts Home shows (files recycled, bytes
// reclaimed, by the length recorded) in the same step, so that a file is counted once whoever
// marks it: the run that sent it, or a launch that sends it or finds it sent after a kill cut
// that run off. Inside the caller's transaction, a mark rolled back takes its count with it.
// Answers what it counted (files and bytes).
Sent mark_sent(catalog::Connection& conn, const std::vector<int64_t>& ids);

// The record of a whole item (its intent ends), or of one file, ends; an item whose last file's
// record ended ends with it.
Status drop_item(catalog::Connection& conn, int64_t item);
void drop(catalog::Connection& conn, int64_t id);

// Every file recorded and not yet sent, by item and then in the order recorded.
Result<std::vector<Send>> unsent(catalog::Connection& conn);

// The places (lexically normal) of the files recorded and not yet sent, but for the records `except`.
std::set<std::string> unsent_places(catalog::Connection& conn, const std::vector<int64_t>& except);

// The undo items that name a file recorded and not yet sent.
std::set<int64_t> unsent_undo_items(catalog::Connection& conn);

// What the sends of job `job` marked sent add up to.
Sent sent_by_job(catalog::Connection& conn, int64_t job);

// Of each undo entry whose removal was a command (no job) of the program at `data_home` (or of
// no recorded program): what it sent.
struct EntrySent {
    int64_t entry = 0;
    Sent sent;
};
std::vector<EntrySent> sent_by_commands(catalog::Connection& conn, const std::string& data_home);

// The undo entries with files still to send by a program other than the one at `data_home`.
std::set<int64_t> entries_left_to_others(catalog::Connection& conn, const std::string& data_home);

// The records marked sent among `ids`, and every one of job `job`, end: a run is over.
void forget_sent(catalog::Connection& conn, const std::vector<int64_t>& ids, std::optional<int64_t> job);

// The records marked sent end, but for those of a job that may still resume (queued, running
// or paused), whose counts are the whole job's.
void end_settled(catalog::Connection& conn);

// The data homes recorded other than `data_home` as it is written; and a recorded one renamed.
std::vector<std::string> other_data_homes(catalog::Connection& conn, const std::string& data_home);
void rename_data_home(catalog::Connection& conn, const std::string& from, const std::string& to);

// What a file about to go is recorded by: the library's whole record of the proven file, whose
// inode change time moves when the file is renamed away and back (into the Trash and out of
// it), or changed in any way since it was proven.
std::string identity_of(const file_guard::Identity& proven);

// Whether the file proven now is the very file recorded, unchanged since: by the whole record,
// or by the older form's device, inode, length and modification time for a send an older
// version recorded.
bool still_as_recorded(const file_guard::Identity& now, std::string_view recorded);

// What a recorded identity names, for a Trash call to look at again right before the file goes
// and for finding it in the Trash; none for a text that is not one (of either form).
std::optional<platform::FileStamp> stamp_of(std::string_view recorded);

// This user's Trash items by the place they came from, listed once, when first asked: where a
// file went whose sending a kill left unrecorded, told by the file it is (the rename into the
// Trash keeps its device, inode, length and modification time).
class TrashLookup {
  public:
    using Lister = std::function<Result<std::vector<platform::TrashEntry>>()>;
    // `list` lists the Trash (none: platform::trash_list of this user's Trash places, on the
    // caller's thread).
    explicit TrashLookup(Lister list = {}) : list_(std::move(list)) {}
    std::optional<platform::TrashSlot> find(const std::filesystem::path& path, const platform::FileStamp& stamp);
    // Whether the Trash could not be listed when it was asked (nothing found then says nothing).
    bool unlisted() const { return unlisted_; }

  private:
    Lister list_;
    std::optional<std::multimap<std::string, platform::TrashEntry>> by_place_;
    bool unlisted_ = false;
};

// The length and content hash recorded of a file a removal was sending: those its undo item
// kept of the bytes about to go, else those of the row that named it at that place as the
// item's undo items snapshot it (a derived copy's artifacts row, which its writer recorded the
// hash of; the photo's own bytes). None when nothing recorded them: a copy from an older catalog
// whose row kept only its length, an undo item written before bytes were kept.
struct RecordedBytes {
    uint64_t bytes = 0;
    std::string hash;
};
std::optional<RecordedBytes> recorded_bytes(catalog::Connection& conn, const std::filesystem::path& root,
                                            const Send& send);

// What a launch finds of one recorded file that was not marked sent.
struct Judged {
    enum class Kind {
        Went,        // gone from its place: deleted for good (a permanent send), or in the Trash at `slot`
        Vanished,    // gone from its place, and the Trash does not hold it: not sent
        Waits,       // its folder cannot be reached, or the Trash cannot be listed (`trash_unseen`)
        Stands,      // the very file recorded, unchanged, holding the bytes recorded: it may go now
        Unrecorded,  // a file stands there, and nothing recorded the bytes of the one about to go
        Other,       // something else stands there: another file, that file changed, or taken back out of the Trash
    };
    Kind kind = Kind::Other;
    // Where the Trash holds the very file recorded: the file Went there, or (Unrecorded, Other)
    // another file stands at its place while the Trash holds it.
    std::optional<platform::TrashSlot> slot;
    bool trash_unseen = false;
    // Whether its undo item names the item's own file (a photo's, an archived copy's, a held
    // file's, a file no row names), not a side file's; a derived copy has no undo item of its own.
    bool own_file = false;
    // Whether it is a derived copy the photo's undo item records at its place (made again from
    // the photo: inside the library a cache folder missing on its way means it is gone too).
    bool derived_copy = false;
};

// Judges the recorded file `send` of a library at `root` by what stands at its place now and
// what the Trash holds (looked up in `trash`), through the library's proofs: a file still at its
// place may go only as the bytes recorded of it and while it is the very file recorded, never a
// file that took its freed inode with its length and times, nor the file taken back out of the
// Trash after the kill.
Judged judge(catalog::Connection& conn, const std::filesystem::path& root, const Send& send, TrashLookup& trash);

}  // namespace send_record
