// The record of the files a removal is about to send away (the Trash, or deletion for good). A
// removal records each file, grouped by the item it leaves with, in the transaction of its first
// step (the item's undo items and row removals), marks it sent once it went, and takes the record
// away when its job ends. A launch after a kill reads what is still unsent and settles it by what
// stands on disk (the removal's own rules, recycle/mass_run.h); until then those files count as
// the catalog's for the library check and for a change of folders.
//
// A file is recorded by the library's whole identity record of the proven file
// (file_guard::identity_record), or, for a send an older version recorded, its shorter form.
//
// Runs on the caller's thread and connection; nothing here opens a transaction of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalog/sqlite.h"
#include "core/result.h"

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
};

// The next free item number; 1 for the first.
int64_t next_item(catalog::Connection& conn);

// Records `send`; answers its id.
Result<int64_t> record(catalog::Connection& conn, const Send& send);

// The files of `ids` went.
void mark_sent(catalog::Connection& conn, const std::vector<int64_t>& ids);

// The record of a whole item, or of one file, ends.
Status drop_item(catalog::Connection& conn, int64_t item);
void drop(catalog::Connection& conn, int64_t id);

// Every file recorded and not yet sent, by item and then in the order recorded.
Result<std::vector<Send>> unsent(catalog::Connection& conn);

// The places (lexically normal) of the files recorded and not yet sent, but for the records `except`.
std::set<std::string> unsent_places(catalog::Connection& conn, const std::vector<int64_t>& except);

// What the sends of job `job` marked sent add up to: files, their recorded bytes, items.
struct Sent {
    int64_t files = 0, bytes = 0, items = 0;
};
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

}  // namespace send_record
