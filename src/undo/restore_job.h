// The undo_restore job: puts back what one undo entry recorded, item by item in the order
// the items were written, read a page of up to 2000 items at a time. Each batch of 300 items
// has its files brought back and then its rows, in one transaction, each item inside a
// savepoint of its own so that an item that fails leaves nothing half applied; a batch whose
// commit is refused has its files taken back where they came from before the run ends. Pause and stop
// are honoured before each file comes back, but for the derived copies and the side files of
// a photo already home, whose items join that photo's batch; the files already back get their rows first, so
// a stopped or paused run leaves no file at home without its rows, and no photo at home
// without its copies. The items' restored marks
// are the resume point, so a run paused, stopped or killed starts again at the first item not
// yet restored and tries again those that failed.
//
// Runs on the job's thread holding the work gate, with the job's own catalog connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "imaging/lookalike_index.h"
#include "jobs/outcome.h"
#include "settings/settings.h"
#include "undo/bring_back.h"

namespace undo {

inline constexpr int64_t kItemsPerPage = 2000;
inline constexpr std::size_t kItemsPerBatch = 300;

struct RestoreRun {
    catalog::Connection& conn;
    int64_t journal_id = 0;
    std::optional<int64_t> job_id;
    std::filesystem::path library_root;
    settings::Settings settings;
    lookalike_index::LockedIndex* lookalikes = nullptr;
    core::SharedFlag stop;
    core::SharedFlag pause;
    std::function<void(const std::string& phase)> phase_started;
    std::function<void(uint64_t done, uint64_t total, core::Json detail)> report;
    BinAccess bin = system_bin();
};

// One run of the job; every failure ends as an outcome or as a sentence in its progress
// ({"restored", "failed", "errors"}).
jobs::JobOutcome run_undo_restore_job(RestoreRun& run);

// Puts the body in the program's table of job bodies.
void install_undo_restore_body();

// The step between a page's files coming back from the Trash and their rows: a kill there
// leaves files at their places that no row names yet, which the next launch settles.
enum class RestoreStep { FilesBack };
void observe_restore_steps(std::function<void(RestoreStep)> observer);

// An undo cut short after files came back from the Trash and before their rows (a kill, a
// power cut): each batch of a run, and each act's removal taken back, is recorded in the one
// store of acts of two steps (`file_intents`, kind kRestoreIntentKind, the entry in its payload)
// before its first file comes back, and ends with the batch's rows. What the store still records
// is settled here: each such item whose file stands at its recorded place, proven to be its own
// as the run itself proves it, gets its rows, so no file of the library is left that no row
// names; one whose file waits in a removal's staging folder the run had brought home is taken
// on to its place first, as the run would have taken it. Nothing is taken from the Trash here: the rest waits for the undo to be resumed. An
// entry left with nothing more to bring back ends restored, and its run waiting to be resumed
// ends done. A record whose rows could not be written stays, for the next settling.
inline constexpr const char* kRestoreIntentKind = "undo_restore";
struct RestoreSettle {
    int64_t restored = 0;
    std::vector<std::string> notes;
};
RestoreSettle settle_interrupted_restores(catalog::Connection& conn, const std::filesystem::path& library_root,
                                          const settings::Settings& settings);
// Makes settle_interrupted_restores the settler of kRestoreIntentKind in the launch's one pass
// (after the removals' sends, which it may follow). Safe to call more than once.
void register_restore_settler();

// The items of entry `journal_id` written after item `after_item_id` put back now, in one batch,
// as the run puts back a whole entry: each file proven and brought out of the Trash, then its
// rows. For an act that journalled a removal into a shared entry and then takes that removal
// back itself (a swap whose second step was refused, or was cut short by a kill): the items
// that came back leave the entry, so its Undo no longer offers what is home again; an item that
// did not keeps its place in the entry, with its sentence. Outside any transaction.
struct ItemsBack {
    int64_t restored = 0;
    int64_t failed = 0;
    // Of those that failed, the items whose file the Trash no longer holds at all (emptied).
    int64_t purged = 0;
    std::vector<std::string> errors;
};
ItemsBack restore_items_after(catalog::Connection& conn, const std::filesystem::path& library_root,
                              const settings::Settings& settings, lookalike_index::LockedIndex* lookalikes,
                              int64_t journal_id, int64_t after_item_id, const BinAccess& bin = system_bin());

// Told, as a run starts, the action that wrote the entry and the library it belongs to:
// work that keeps its entry open between runs of its own (the video move-out) lets go of it
// then, so that it never adds to an entry that is being put back. Installed while commands
// are registered, before any job starts; a second hook under the same name replaces the first.
using RestoreStarting = std::function<void(const std::string& action, const std::filesystem::path& library_root)>;
void on_restore_starting(const std::string& name, RestoreStarting hook);

// Told, once a run has been through every item of the entry (whether or not each came back),
// the action that wrote it and the entry, with the job's connection outside any transaction:
// work that made folders of its own for what it moved removes those the undo left empty.
// Installed like the hook above; a failure inside it is its own to handle.
using RestoreFinished = std::function<void(catalog::Connection& conn, const std::string& action, int64_t journal_id)>;
void on_restore_finished(const std::string& name, RestoreFinished hook);

// Work whose moves are put back by an undo of its own registers it for its entries' action:
// a filing run's moves go back through the filing's own undo, which proves each file and
// records its intent and its transaction itself. The run then hands such an entry's items,
// one by one in their order and outside any transaction of its own, to that undo instead of
// bringing files and rows back itself; an item it refuses keeps its sentence and the next
// one is tried. Installed while commands are registered, before any job starts.
using PutBackItem = std::function<Status(catalog::Connection& conn, const std::filesystem::path& library_root,
                                         const settings::Settings& settings, const journal::RowSnapshot& snapshot)>;
void put_back_items_of(const std::string& action, PutBackItem put_back);

}  // namespace undo
