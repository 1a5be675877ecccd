// Go of an import plan: the body of the `import_plan` job in mode "go". It settles the run's
// transfer mode and import batch, makes the library's working folders, checks the drive has
// room, and hands the plan to the plan engine with the import executor, which prepares the
// coming rows' files on worker threads, places each row's file through the per-file import
// and, every 25 rows, makes the catalog durable before Move mode sends any source file to
// the Trash. A run cut short any way at all is resumed by pressing Go again: the plan's rows
// say what is left, and a row whose file was placed but whose state was not yet written is
// recognised by its bytes and never placed twice.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "command/call_context.h"
#include "catalog/catalog.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "importer/go_run.h"
#include "importer/prepare.h"
#include "importplan/import_go_ahead.h"
#include "importplan/plan_sources.h"
#include "importplan/planexec.h"
#include "jobs/gate.h"
#include "jobs/outcome.h"
#include "jobs/progress.h"
#include "settings/settings.h"

namespace importplan {

inline constexpr const char kGoWithoutPlan[] =
    "Nothing was done: Go was started without an import plan to execute, so there was no list of decisions to act "
    "on. Scan a folder first \u2014 that is what makes the plan.";
inline constexpr const char kGoWithoutMode[] =
    "This plan has no transfer mode frozen onto it, so Go cannot know whether the user chose to copy or to move. "
    "Nothing was done. Press Go on the Review screen, which is what freezes the choice.";
inline constexpr const char kGoArchiveNoStaging[] =
    "Nothing was done: Orrerium has no staging folder configured, and an archive import needs somewhere to take "
    "each entry out into before it is placed. Choose a library folder in Settings and press Go again.";
inline constexpr const char kGoMoveRefused[] =
    "Orrerium never changes an archive, so an import from one cannot move anything out of it. There is nothing to "
    "take away and nothing to send to the Trash. Choose Copy instead: every photograph the plan named is unpacked, "
    "checked and placed in your library, and the archive stays byte for byte as it was.";

// What an archive's staging left for the executor.
struct StagedArchive {
    std::filesystem::path staging_folder;  // empty for a folder import
    std::string source_prefix;             // "<archive path>::"
    std::map<int64_t, importer::StagedEntry> entries;
    int64_t staged_rows = 0, staged_bytes = 0, companions_staged = 0;
};

// The plan's counters when Go began: its side files, and what Move mode decided about its
// source files (sent to the Trash, kept), as every earlier run and launch recorded them.
struct PlanCounters {
    int64_t carried = 0, staged = 0, refusals = 0;
    int64_t originals_moved = 0, originals_kept = 0;
};
PlanCounters plan_counters(catalog::Connection& conn, int64_t plan_id);

// The import executor of one Go run.
class ImportGoExecutor final : public planexec::PlanExecutor {
  public:
    // Full copies of the RAW files this thread places are put off from construction until
    // the executor is released (what is still put off then stays pending).
    ImportGoExecutor(importer::GoRun& run, int64_t plan_id, std::filesystem::path source_root, uint64_t workers,
                     StagedArchive staged, bool move_refused, PlanCounters at_start);
    ~ImportGoExecutor() override;
    ImportGoExecutor(const ImportGoExecutor&) = delete;
    ImportGoExecutor& operator=(const ImportGoExecutor&) = delete;

    std::string phase() override { return "executing"; }
    std::optional<std::filesystem::path> locate(const planexec::PlanFileRow& row, const std::string& folder) override;
    planexec::RowOutcome act(catalog::Connection& conn, const planexec::PlanFileRow& row,
                             const planexec::PlanWorkItem& item) override;
    void look_ahead(std::span<const planexec::PlanWorkItem> items) override;
    std::optional<std::string> cannot_go_on() override { return cannot_go_on_; }
    bool row_settled(int64_t) override { return true; }
    void checkpoint(catalog::Connection& conn) override;
    void finish(catalog::Connection& conn) override;
    core::Json detail() override;

    // Called after each durability barrier, before anything is sent to the Trash.
    std::function<void()> on_barrier;
    // The governor's grant of workers and copies, asked again at most every two seconds while the
    // run goes on; unset, the count given at construction stays.
    std::function<GoWorkers()> regrant;
    // The gate the run holds: the finish shows its put-off full copies as work winding down.
    std::optional<jobs::GateFlags> gate;

    // Renders the put-off full copies now (more than 95 at a checkpoint, all at the finish,
    // where they are shown as work winding down).
    void run_deferred_full_copies(catalog::Connection& conn, bool finishing);

    int64_t originals_moved() const { return originals_moved_; }
    int64_t originals_kept() const { return originals_kept_; }
    std::size_t prepared_waiting() const { return ahead_rows_.size(); }
    uint64_t workers() const { return workers_; }
    int64_t watermark() const { return watermark_; }

  private:
    bool set_barrier(catalog::Connection& conn);
    // Whether the library this run writes into is still in its place (its catalog the same
    // file); the place is taken at the first look.
    bool library_still_there(catalog::Connection& conn);
    // The copy of a source in the library, proven by the guard by its content (its length and
    // the hash of the bytes it holds now) in a library still there, and another file than the
    // source `leaving` about to go: its place, or what failed.
    Result<std::filesystem::path> prove_copy(catalog::Connection& conn, std::optional<int64_t> photo_id,
                                             const std::filesystem::path& leaving);
    void dispose_declined(catalog::Connection& conn);
    void dispose_sources(catalog::Connection& conn);
    void release_settled_entries(catalog::Connection& conn);
    uint64_t current_workers();
    // Removes the copy an outcome prepared for a row that will not be acted on.
    void discard_prepared(int64_t id, const importer::PrepareOutcome& outcome);

    // A row handed to the read-ahead and not yet acted on.
    struct AheadFacts {
        int64_t bytes = 0;
        std::string hash;
    };
    void forget_ahead(std::map<int64_t, AheadFacts>::iterator it);
    static constexpr std::chrono::seconds kRegrantEvery{2};

    importer::GoRun& run_;
    int64_t plan_id_;
    std::filesystem::path source_root_;
    uint64_t workers_;
    uint64_t copies_;  // the grant's copies; without a grant, as many as the workers
    StagedArchive staged_;
    bool move_refused_;
    PlanCounters at_start_;
    int64_t watermark_ = 0;
    std::optional<std::string> cannot_go_on_;  // no copy worker could be started
    std::map<int64_t, importer::PrepareOutcome> prepared_;  // left over when the run ends
    std::unique_ptr<ReadAhead> ahead_;
    std::map<int64_t, AheadFacts> ahead_rows_;
    std::multiset<std::string> ahead_hashes_;
    int64_t ahead_bytes_ = 0;
    std::optional<std::chrono::steady_clock::time_point> granted_at_;
    int64_t originals_moved_ = 0, originals_kept_ = 0;
    std::optional<catalog::CatalogPlace> place_;
    bool place_taken_ = false;
    // Sentences of this Go's metadata write-back runs, at most 50.
    std::vector<std::string> writeback_notes_;
    static constexpr int64_t kWriteBackPhotos = 25;
};

// What the Go body is lent. `workers` set overrides the governor's grant.
struct GoInputs {
    catalog::Connection& conn;
    std::filesystem::path library_root;
    const settings::Settings& settings;
    const core::Json& params;
    core::SharedFlag stop;
    core::SharedFlag pause;
    jobs::ProgressReporter* progress = nullptr;
    std::optional<uint64_t> workers;
    // Lets a caller follow the run row by row and barrier by barrier.
    planexec::RunObserver observe;
    std::function<void()> on_barrier;
    std::optional<jobs::GateFlags> gate;
    // Tests only (nothing in the program sets it): the run's `GoRun::before_copy`.
    std::function<void(const std::filesystem::path&)> before_copy;
};
jobs::JobOutcome run_import_go(GoInputs& in);

// What a Go run hands its statistics step.
struct ImportRunStats {
    int64_t batch_id = 0;
    bool archive = false;      // the plan's source is an archive
    std::string source;        // the plan's source folder, card or archive
    double seconds = 0;        // from just before the copying phase to its end
    int64_t placed = 0;        // files placed as new
    int64_t promoted = 0;      // files imported as the better copy in place of the library's
    int64_t bytes_before = 0;  // bytes the plan's earlier runs had already committed
    int64_t held = 0;          // files held for a person to decide
    int64_t declined = 0;      // files declined as duplicates of the library's
};

// Records a Go run in the import statistics: one row per batch, the first run inserting it
// and later ones updating it (files from the latest run, bytes and seconds added up). A
// paused run records nothing. A finished folder or card import that committed files is
// offered for moving its source files away. A run that brought in, held or declined anything
// is counted in the data home's usage records (while the usage-count switch is on). Nothing
// here fails the Go: when the row cannot be written, the answer is the sentence the import's
// result shows under `stats_failed` (its photos are in the library all the same).
std::optional<std::string> record_import_stats(catalog::Connection& conn, const ImportRunStats& run,
                                               const jobs::JobOutcome& outcome);

// The launch's settling of a checkpoint's send of sources that a kill cut short (the Go body's
// install registers it).
void register_launch_settlers();

// Move mode's sources whose photos were placed but whose send to the Trash never came (their
// run cut short by a kill, cancelled, or its library gone from under it), in `plan_id` or in
// every plan: each is kept where it is, with its sentence on its row and its event, and counted
// in its plan's figures of sources kept (and in its paused Go's own record), in one step per
// plan. A plan whose recorded send a launch has still to end is left to it. Called at launch once
// the recorded sends are settled, and as a Go begins, while no run holds the plan; answers a
// line for each plan settled or left.
std::vector<std::string> settle_waiting_sources(catalog::Connection& conn, std::optional<int64_t> plan_id);

// Puts the Go body in the program's job table.
void install_go_body();

// A test's hook: called on the job's thread right after a checkpoint's Trash call returns,
// before the rows and events say what went ("declined" for the declined duplicates, "sources"
// for Move mode's sources); and, for Move mode's sources, the moment the Trash has taken a batch
// of them, before the send's journal records that it did. None is set in the program.
enum class CheckpointSend { Declined, Sources, SourcesTaken };
void observe_checkpoint_sends(std::function<void(CheckpointSend)> observer);

}  // namespace importplan
