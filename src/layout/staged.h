// The staged restructure ("Reorganise with an undo"): the library moved into another layout
// in steps the user watches and can take back. Marking records a run (`restructure_runs`)
// and one item per photo that has to move (`restructure_items`); staging moves each photo
// into the run's holding folder `<library>/.orrerium/restructure-holding/run-<id>` and from
// there into its new folder; undo brings every photo back the same way; apply keeps the new
// places and sends the emptied old folders to the Trash. Whatever the holding area still
// holds is taken home at every launch and at every normal exit, so a photo never stays there
// across a restart.
//
// Every single move changes the catalog at once (the one-photo mover), so `photos.rel_path`
// always names where the file is, also while it waits in the holding area. An item's state
// is written right after its photo's move; when the program stops between the two, the
// item lags one move behind and the next step copes with it (the mover succeeds without
// moving when the photo already lies in the folder it is sent to, and the put-back takes
// home every photo it finds parked in a run's holding folder, whatever its item says).
//
// These run on the caller's thread and connection; the commands that drive them take the
// work gate and run staging and undo as background work, on a thread in background mode. Staging and undo stop between two
// photos when the stop or pause flag is raised. Writes of item and run states never fail a
// step: a write that fails is dropped and the step goes on.
#pragma once

#include <atomic>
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
#include "library/file_acts.h"
#include "recycle/journal.h"
#include "recycle/recycle.h"
#include "settings/settings.h"
#include "sorting/organize.h"

namespace staged {

enum class RunState { Marked, Staging, Staged, Applied, Undone, Failed };
// The stored text read exactly; any other text is Failed.
RunState run_state_of(std::string_view text);
std::string_view state_text(RunState state);

enum class ItemState { Marked, Held, Placed, Restored, Failed };
ItemState item_state_of(std::string_view text);
std::string_view state_text(ItemState state);

struct RestructureRun {
    int64_t id = 0;
    std::string from_layout, to_layout, from_label, to_label, holding, state;
    int64_t marked = 0, held = 0, placed = 0, restored = 0, failed = 0, bytes = 0;
    std::string note, started_at;
    std::optional<std::string> finished_at;
    bool live = false;       // marked, staging or staged
    bool decidable = false;  // staged, something marked and everything marked placed
};
core::Json to_json(const RestructureRun& run);

struct RestructureItem {
    int64_t id = 0, photo_id = 0;
    std::string origin_rel, held_rel, dest_rel;
    ItemState state = ItemState::Marked;
};

// ---- runs and items in the catalog

// The run, or "There is no restructure run <id>." for every failure.
Result<RestructureRun> load_run(catalog::Connection& conn, const std::filesystem::path& library_root, int64_t run_id);
// Items still in `state` or held (0 when the count cannot be read).
int64_t count_items_in(catalog::Connection& conn, int64_t run_id, ItemState state);
Result<std::vector<RestructureItem>> list_items(catalog::Connection& conn, int64_t run_id,
                                                const std::vector<ItemState>& states);
// The photo's catalog path, empty when it has none or is gone.
std::string current_rel_path(catalog::Connection& conn, int64_t photo_id);
std::filesystem::path holding_dir(const std::filesystem::path& library_root, int64_t run_id);
std::filesystem::path holding_root(const std::filesystem::path& library_root);
// True only when the folder can be listed and holds nothing at all.
bool folder_is_empty(const std::filesystem::path& folder);
// How many of the paths can no longer be looked at.
int64_t count_missing_paths(const std::vector<std::filesystem::path>& paths);
// The live run with the highest id, if any (none as well when it cannot be read).
std::optional<RestructureRun> newest_live_run(catalog::Connection& conn, const std::filesystem::path& library_root);
// "A restructure is already under way (run <id>, <state>). Finish it — …"
std::string under_way_sentence(const RestructureRun& run);

// ---- the steps

// Records the run and its items; nothing moves.
Result<RestructureRun> mark(catalog::Connection& conn, const std::filesystem::path& library_root,
                            const settings::Settings& s, organize::LibraryLayout target);

// What staging or undo need before any photo moves: the run, in a state that admits the
// step, with its holding folder made. The refusal sentence otherwise.
Result<RestructureRun> ready_to_stage(catalog::Connection& conn, const std::filesystem::path& library_root,
                                      int64_t run_id);
Result<RestructureRun> ready_to_undo(catalog::Connection& conn, const std::filesystem::path& library_root,
                                     int64_t run_id);

// How a stage or an undo ended: the run afterwards, and whether a raised flag stopped it
// ("cancelled" or "paused"; empty when it ran to its end).
struct StepEnd {
    RestructureRun run;
    std::string stopped;
};
// The list of items failing ends the step with the catalog's text.
Result<StepEnd> stage(catalog::Connection& conn, const std::filesystem::path& library_root, int64_t run_id,
                      const std::atomic<bool>& stop, const std::atomic<bool>& pause);
Result<StepEnd> undo(catalog::Connection& conn, const std::filesystem::path& library_root, int64_t run_id,
                     const std::atomic<bool>& stop, const std::atomic<bool>& pause);

// Moves the item's photo back into the folder its origin names; writes no item state.
Result<void> put_back_item(catalog::Connection& conn, const std::filesystem::path& library_root,
                           const RestructureItem& item);

struct PurgeOutcome {
    uint64_t restored = 0, folders_removed = 0, unaccounted = 0, failed = 0;
    bool any() const { return restored + folders_removed + unaccounted + failed > 0; }
};
// Takes every photo parked in the holding area home and removes the emptied folders there;
// files it did not put there are counted, never moved or deleted. Never fails.
PurgeOutcome purge_holding_on_close(catalog::Connection& conn, const std::filesystem::path& library_root);
std::string close_line(const PurgeOutcome& o);
std::string launch_line(const PurgeOutcome& o);

// Everything below the folder that is not a real folder (links are listed, not entered).
std::vector<std::filesystem::path> list_files_below(const std::filesystem::path& folder);
// Every real folder below, each after the folders inside it.
std::vector<std::filesystem::path> list_folders_below(const std::filesystem::path& folder);

struct ApplyOutcome {
    int64_t run_id = 0;
    uint64_t folders_recycled = 0;
    std::string preflight, note;
};
core::Json to_json(const ApplyOutcome& a);
// `send` hands each folder to the Trash with the stamp of the folder found empty (the guard
// decides first whether they fit), so that only that very folder goes.
Result<ApplyOutcome> apply(catalog::Connection& conn, const std::filesystem::path& library_root, int64_t run_id,
                           const std::string& typed, const recycle::StampedSend& send);
// The folders an apply would send to the Trash, in order, each as it was found empty.
std::vector<file_acts::SeenEmptyFolder> folders_to_recycle(const std::filesystem::path& library_root, int64_t run_id,
                                                      const std::vector<RestructureItem>& placed);

struct UndoEstimate {
    int64_t run_id = 0, items = 0, bytes = 0;
    std::string device;
    bool same_volume = true;
    double seconds = 0;
    bool show_progress = false;
    std::string basis;
};
core::Json to_json(const UndoEstimate& e);
// `device_index` is the library drive's kind (0 solid-state … 4 unknown).
UndoEstimate estimate_undo(int64_t run_id, int64_t items, int64_t bytes, int device_index, bool same_volume);
Result<UndoEstimate> undo_estimate(catalog::Connection& conn, const std::filesystem::path& library_root,
                                   int64_t run_id);

// The newest runs first, at most 10.
std::vector<RestructureRun> status(catalog::Connection& conn, const std::filesystem::path& library_root);

}  // namespace staged
