// The executing half of every removal: a mass deletion's resolved items, and also the single
// photo the user deletes and the copies a group's resolution gives up, are buffered, cut into
// batches of about 300 files, and each batch is carried out under its guards.
//
// A batch, in order: the copy each item keeps is proven (library/kept_copy.h); every file of
// an item is proven to be the one its row means (a photo's, an archived copy's, a held file's,
// a derived copy's, a side file's), and only then is metadata merged into the copy being kept;
// the Trash must have room for the batch's files (every batch, however large the run); with a
// staging folder the files are renamed into it; then the undo items, ledger events, row
// removals and the record of the files about to go (one intent of the shared store per item,
// library/send_record.h) are written, one savepoint per item, and committed; only then do the files go to the Trash, the files of one item
// together or not at all. A commit that fails (a locked catalog) fails the batch: its staged
// files go back and nothing of it reaches the Trash. An item whose files the Trash does not
// take gets its rows back from its undo items, which leave the entry, and is not counted as
// removed. A kill after the commit leaves the record: the next launch sends what is still
// there as recorded, or gives the item its rows back (`settle_interrupted_sends`, which the one
// launch pass of the recorded acts, move_intent::recover, runs for their kind), and a
// resumed job counts what its earlier runs did. A run that stages its files sends the staging
// folder to the Trash once, at the end; a crash before that leaves a folder the launch
// reconciles with the catalog.
//
// Up to 2,000 files (and fewer than 20,000 items) the whole selection is known before any
// file moves; beyond that the batches run while the selection is still being resolved, and
// the files are staged.
//
// Everything runs on the caller's thread and connection; each Trash call on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "imaging/lookalike_index.h"
#include "library/folder_identity.h"
#include "recycle/resolved_item.h"
#include "recycle/mass_outcome.h"
#include "recycle/recycle.h"
#include "settings/settings.h"
#include "trashroom/trash_fit.h"

namespace recycle {

inline constexpr uint64_t kBatchWeight = 300;
inline constexpr uint64_t kStreamFiles = 2000;
inline constexpr std::size_t kStreamItems = 20000;
inline constexpr const char* kMassHalted = "__mass_halted__";
// Marks a whole batch refused by the Trash's room; the sentence follows.
inline constexpr std::string_view kQuotaRefusedMarker{"\0BIN_QUOTA_REFUSED\0", 19};

using ProgressSink = std::function<void(uint64_t done, uint64_t total, core::Json detail)>;

struct MassRun {
    catalog::Connection& conn;
    std::filesystem::path root;
    std::optional<std::string> action_code;  // none: the run keeps no undo entry
    std::string action_name;
    bool permanent = false;
    const recycle::Disposer& disposer;
    const trashroom::BinProbe& probe;
    bool triage_rule = false;
    const std::atomic<bool>& stop;
    const std::atomic<bool>& pause;
    std::optional<int64_t> job_id;
    lookalike_index::LockedIndex* lookalikes = nullptr;
    ProgressSink report;

    bool entry_tried = false;
    std::optional<int64_t> entry;
    std::optional<std::string> halt;
    std::deque<ResolvedItem> buffer;
    uint64_t resolved_files = 0;
    uint64_t pending_weight = 0;
    uint64_t steps_done = 0;
    bool streaming = false;
    std::optional<std::filesystem::path> staging;
    std::optional<library::FolderId> staging_id;  // the staging folder as it was made, so only it is removed
    std::atomic<uint64_t> staged{0};
    // The names in the staging folder of the files the run parked there to go: a removed item's
    // file once its rows are saved, a derived copy no row uses. The folder goes to the Trash
    // whole only while it holds nothing else.
    std::set<std::string> parked_to_go;
    std::vector<std::string> freed_hashes;
    // Derived copies' places where another file than the copy stood: the tidying after the
    // run leaves them as the run did.
    std::vector<std::filesystem::path> left_copies;
    // The rows of derived copies that removed photos shared with other rows: what the tidying
    // proves them by once no row uses their content.
    std::vector<file_guard::ArtifactRow> freed_copies;
    // The records of the files this run recorded to go (forgotten when it ends).
    std::vector<int64_t> recorded_sends;
    // Each tagged item, once its batch is over: whether it left, and its undo items' seq span.
    struct Settled {
        int64_t tag = 0;
        bool removed = false;
        int64_t undo_after = 0, undo_last = 0;
    };
    std::vector<Settled> settled;
    // The ledger reason of a removed library photo (and of a linked RAW's), instead of the mass
    // deletion's own words.
    const char* photo_reason = nullptr;
    const char* linked_photo_reason = nullptr;
    // The same for an archived duplicate's row, and whether each event names the run's undo entry.
    const char* duplicate_reason = nullptr;
    bool events_name_entry = false;

    // The resolution's loops seen as one growing count.
    uint64_t base = 0, to_prepare = 0, prepared = 0, last_done = 0;
    bool any_prepare_report = false;

    recycle::MassOutcome outcome;
    // The items of which a file went to the Trash (a photo with its thumbnail, working copy
    // and side files is one), the count a user's words about the run name.
    int64_t items_removed = 0;
    // Where thumbnails are made again for a photo whose rows come back; none: the defaults.
    const settings::Settings* settings = nullptr;
    // More resolved files than this go through one staging folder and one Trash trip; a run
    // carries its own so that a test can cross it with a few dozen files.
    uint64_t stream_files = kStreamFiles;

    uint64_t done_now() const;
    uint64_t total_now() const;
};

// The progress sink handed to the resolution (through the preparing step).
void on_prepare_progress(MassRun& run, uint64_t prepared, uint64_t to_prepare, core::Json detail);

// The item sink of the resolution: none, or the stop text that ends it.
std::optional<std::string> take_resolved_item(MassRun& run, ResolvedItem item);

// Runs the buffered items batch by batch (all of them when `final`); none, or a stop text.
std::optional<std::string> flush_item_batches(MassRun& run, bool final);

// Runs one batch; the number of items attempted.
uint64_t recycle_item_batch(MassRun& run, std::vector<ResolvedItem>& batch, uint64_t progress_start,
                            uint64_t progress_end);

// None when the paths fit the Trash of their volumes (or the run is permanent), else the
// marked refusal sentence.
std::optional<std::string> quota_refusal(const MassRun& run, const std::vector<std::filesystem::path>& paths);

// Creates the run's staging folder "<root>/.orrerium/staging/recycle-<pid>-<ms>-<n>" unless it
// has one; after 64 failed attempts the run goes on without.
void open_recycle_staging(MassRun& run);

// The name a file holding bytes of `content_hash` is staged under (library/parking.h): the name
// records what the run proved it holds, so a launch that finds it parked proves it by its bytes.
std::string staged_name(uint64_t counter, const std::filesystem::path& file, std::string_view content_hash);

// The finishing step, in every ending: derived copies no row uses any more go too, and the
// staging folder makes its one Trash trip.
void tidy_after_recycle(MassRun& run);

// "<label> — <n> photo(s) sent to the Trash" for the run's action code: the run told by the
// items that left (`items`; without it, the photos removed, or the files of a run of files).
// A photo's thumbnail, working copy and side files leave with it and are not counted apart.
std::string mass_action_summary(std::string_view action_code, const MassOutcome& outcome,
                                std::optional<int64_t> items = std::nullopt);

// A resumed job counts what its earlier runs did: the files they sent (their recorded sends)
// and the photos its undo entry holds, so that its counts and its entry's summary are the
// whole job's.
void count_earlier_runs(MassRun& run);

// A resumed job whose earlier run closed its entry (the run ended; a kill cut the job off
// before its row said so) goes on writing that entry, while it is still the latest: one undo
// then takes back the whole job. After count_earlier_runs, before the first batch.
void reopen_closed_entry(MassRun& run);

// The run's recorded sends (and its job's) are forgotten: the run is over.
void forget_sends(MassRun& run);

// At launch, the files a removal killed after its commit had recorded and not yet sent, each
// judged by library/send_record.h (`send_record::judge`), the removal deciding what becomes of
// its item's rows: each item's files still standing there as recorded (the very file, never moved or changed since: one
// the user took back out of the Trash after the kill is not), and proven to hold the bytes
// recorded of them (the length and hash their undo item kept, else those of the row that named
// them, as the item's undo items snapshot it), go after all (to the Trash, or for good for a permanent run),
// and their undo items keep where they went; an item none of whose files can go, where another
// file now stands, or with a file nothing recorded the bytes of, gets its rows back from its
// undo items. A command's
// entry left open is closed with what it sent. Only the program that began a removal (by its
// data home) finishes it: another's is left as it is, recorded, for that program's next launch,
// and `told` says so to the user. Never fails as a whole; each item acted on or left is a note.
struct SendRecovery {
    int64_t sent = 0;
    int64_t rows_back = 0;
    int64_t left = 0;
    std::vector<std::string> notes;
    std::vector<std::string> told;  // sentences for the page
};
SendRecovery settle_interrupted_sends(catalog::Connection& conn, const std::filesystem::path& library_root,
                                      const settings::Settings& s);

// Makes `settle_interrupted_sends` the settler of the removals' items in the one launch pass
// (move_intent::recover, a kind settled together): its notes and sentences become the pass's.
// Once per process; later calls do nothing.
void register_send_settler();

// The points of a batch a crash test stops the program at: with a staging folder, its files
// parked there, nothing of the batch committed yet; its rows, undo items and the record of its
// files committed, nothing sent yet; its files sent, not yet marked sent. The observer is
// process-wide and runs on the batch's thread; none is set in the program.
enum class BatchStep { Parked, Committed, Sent };
void observe_batches(std::function<void(BatchStep)> observer);

}  // namespace recycle
