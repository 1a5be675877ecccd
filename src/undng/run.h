// An unpacking run: every waiting DNG of the journal (or the ticked ones), in path order, has
// its camera RAW file written out through a temporary file and proved against the DNG's own
// digest, placed in its dated folder under a free name with an xside beside it, the catalog
// pointed at it when the DNG was a library photo, and its outcome written to its journal
// row; then the DNGs whose RAW file is out, proved and owned by the catalog (or waiting for
// the import queue) go to the Trash. A paused or stopped run leaves every DNG it did not
// finish untouched and waiting, so that a new run carries on.
//
// Also the catalog re-point the run shares with the undo, and the undo of the latest run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/threads.h"
#include "library/file_guard.h"
#include "settings/settings.h"

namespace undng {

// The progress and report of a run; its JSON form has the 41 keys below.
struct RecoverProgress {
    std::string phase = "preparing";
    std::string current;
    int64_t recovered = 0, duplicates = 0, unverified = 0, gone = 0, corrupt = 0, failed = 0, bytes_written = 0;
    std::string destination;
    std::vector<std::string> errors;
    int64_t error_count = 0;
    bool stopped_early = false;
    bool make_jpg = false;
    bool recycle_dngs = false;
    int64_t jpgs_written = 0, jpgs_below_full_size = 0, jpgs_no_preview = 0, jpgs_failed = 0;
    int64_t dngs_recycled = 0, dngs_recycle_bytes = 0, dngs_recycle_refused = 0, dngs_already_gone = 0;
    int64_t dngs_kept_unverified = 0, dngs_kept_duplicate = 0, dngs_kept_output_unproven = 0;
    std::string disposition = "recycle";
    std::string move_dir;
    int64_t dngs_moved = 0, dngs_move_bytes = 0, dngs_move_refused = 0;
    int64_t followup_folders = 0;
    bool derivatives_now = false;
    int64_t xsides_written = 0, xsides_from_dng = 0, xsides_refused = 0;
    int64_t catalog_repointed = 0, catalog_not_in_library = 0;
    int64_t changed = 0, in_library = 0, dngs_kept_changed = 0;
};
void to_json(core::Json& j, const RecoverProgress& p);
// One more error sentence: counted always, kept while fewer than 50 are kept.
void push_error(RecoverProgress& p, std::string text);

enum class Disposition { Keep, Move, Recycle };
std::string disposition_word(Disposition d);

struct RecoverParams {
    settings::Settings settings;
    std::filesystem::path library_root;
    // Where the RAW files of DNGs that are not photos of the library go (below it, dated),
    // outside the library so the import queue can take them in.
    std::filesystem::path destination;
    std::filesystem::path move_dir;
    bool make_jpg = false;
    bool derivatives_now = false;
    Disposition disposition = Disposition::Recycle;
    int64_t run_id = 1;
    std::optional<std::set<std::string>> ticked;
};

// What the guard is told the run is about to do to a library photo's DNG: the act its
// disposition ends in.
file_guard::Act act_on_dng(Disposition d);

enum class RecoverEnd { Done, Paused, Stopped, Failed };
std::string end_state(RecoverEnd end);  // "done", "paused", "cancelled", "failed"

// How the run tells the world how far it is.
struct RunSink {
    std::function<void(const std::string& phase)> phase_started;
    std::function<void(uint64_t done, uint64_t total, const core::Json& detail)> report;
    // Called after every block of a RAW file written: a long file still shows it is alive.
    std::function<void()> unpacking_block;
    // Called once a RAW file stands at its place, before it is recorded; once it is
    // recorded; and before each DNG is moved aside or sent to the Trash.
    std::function<void()> placed;
    std::function<void()> recorded;
    // Called once a library photo's row is pointed at its RAW file, before that is committed
    // (a library photo's `recorded` then comes after the commit, before its derived copies'
    // files follow).
    std::function<void()> pointed;
    std::function<void()> disposing;
    // Called once a DNG is marked as moved aside or sent to the Trash, before it goes.
    std::function<void()> marked;
    // Called once a camera JPG's bytes stand proven under the run's staging name and their
    // identity is recorded, before the file gets its name; and once it has its name, before
    // that is recorded as the row's JPG.
    std::function<void()> jpeg_staged;
    std::function<void()> jpeg_placed;
    // Called once an xside's bytes stand proven under the run's staging name and their identity
    // is recorded, before the file gets its name.
    std::function<void()> xside_staged;
};

struct RunResult {
    RecoverEnd end = RecoverEnd::Done;
    RecoverProgress progress;
};
RunResult recover_job(catalog::Connection& conn, const RecoverParams& params, const core::SharedFlag& stop,
                      const core::SharedFlag& pause, const RunSink& sink);
// The run as the job runs it: the run is recorded as this program's and as open before it
// starts, so that a run cut short by a crash is taken up again under its own id (its disposal
// and undo then cover what it did before), and as open afterwards only when it was paused.
RunResult recover_run(catalog::Connection& conn, const RecoverParams& params, const core::SharedFlag& stop,
                      const core::SharedFlag& pause, const RunSink& sink);

// What an unpacking run that was cut short (a kill, a crash, a lost power) left behind, set
// right from what the run recorded before it acted: a RAW file it placed but had not yet
// recorded is recorded now (the photo pointed at it, or its folder noted for the import
// queue) under `run_id` or the run that placed it; a temporary file it created is removed; a
// library photo's DNG its RAW file already replaced as the photo, which no row names any more,
// goes to the Trash as the run's disposal would have sent it (proven first), and so does one a
// finished run's disposal could not find then (owed); the file work of
// a re-point committed before the cut is done (`carry_out_file_work`); a camera JPG it was
// writing is recorded when it stands at its name, and its staging copy removed when not; a
// DNG's move aside (or the undo's move back) is finished when its file stands at its
// destination and no longer at its source, and taken back (the run's own copy removed) while
// the DNG still stands where it came from.
// A library photo's DNG goes to the Trash only from the program that began its run (its data
// home, `undng_runs`), where that program's undo finds it: another program's are left where
// they stand, owed to it, and told.
// Nothing the journal does not name is touched. Runs at every start of a run, and at launch as the
// settler of the unpacking's records of acts under way (under_way.h), whose settled ones it ends.
struct SettleReport {
    int64_t adopted = 0;  // placed RAW files recorded now
    int64_t removed = 0;  // temporary files removed
    int64_t disposed = 0;  // library photos' DNGs sent to the Trash
    int64_t left = 0;      // library photos' DNGs left for the program whose run they are
    std::vector<std::string> notes;
    // What the page says from the start: the DNGs left for another program, by its data home.
    std::vector<std::string> told;
};
SettleReport settle_interrupted(catalog::Connection& conn, const settings::Settings& s,
                                const std::filesystem::path& library_root, std::optional<int64_t> run_id = std::nullopt);

// ---- the catalog ---------------------------------------------------------------------------

// The path's remainder below `base`, compared name by name; none outside it or for `base` itself.
std::optional<std::string> library_rel_path(const std::filesystem::path& base, const std::filesystem::path& path);

// Points the library photo whose `rel_path` names `from` at `to` (same row and id): the
// photo's id; none when no photo names `from` or either path lies outside `base`; the
// catalog's sentence when the update failed. Its derived copies' rows are refreshed, and the
// file work that leaves (their removals and renames, the old thumbnail's removal) is recorded
// in `undng_file_work`, all in the caller's transaction: once it commits, the caller calls
// `carry_out_file_work`.
Result<std::optional<int64_t>> repoint_catalog_photo(catalog::Connection& conn, const settings::Settings& s,
                                                     const std::filesystem::path& base,
                                                     const std::filesystem::path& from,
                                                     const std::filesystem::path& to, std::string_view new_hash,
                                                     int64_t new_size);

// The recorded file work of every committed re-point, done and forgotten: after the commit,
// and at launch for a re-point a crash cut short in between. Safe to run again on the same
// record: only the files it names are removed, while still the same files, and an old
// thumbnail stays while a photo still has that content.
void carry_out_file_work(catalog::Connection& conn, const settings::Settings& s,
                         const std::filesystem::path& library_root);

// A file the unpacking took or wrote (a library photo's DNG once its RAW file took its place,
// a RAW file it placed) proven by the guard to be the recorded bytes: inside the library by its
// place there, elsewhere from its own folder. A Read is proven by the hash too, but for a file
// the run kept no hash of (an empty `hash`), which a Read proves by its length alone.
file_guard::Guarded<file_guard::Proven> prove_unpacked(const std::filesystem::path& library_root,
                                                       const std::filesystem::path& path, uint64_t size,
                                                       std::string_view hash, file_guard::Act act);

// ---- disposal ------------------------------------------------------------------------------

// The folders whose DNGs are Orrerium's own copies (the Duplicates Archive, the protected
// copy): never unpacked, moved or recycled by this page.
std::vector<std::filesystem::path> own_copy_folders(const settings::Settings& s);
bool in_own_copy_folder(const std::vector<std::filesystem::path>& folders, const std::filesystem::path& path);

// Moves or recycles the run's DNGs whose RAW file is out and proved (with `library_photos_only`,
// only the library photos' DNGs, whose RAW file took the photo's place); false when the stop
// flag ended it. A DNG a photo row names is never disposed of. A library photo's DNG that it,
// or its RAW file, cannot be found now is left as it is with a sentence and, for the Trash,
// kept owed (`dng_owed`): the next start sends it (`owed_only`: only those), or, finding it
// gone from a folder that stands, forgets it.
bool dispose_dngs(catalog::Connection& conn, const settings::Settings& s, const std::filesystem::path& library_root,
                  int64_t run_id, Disposition disposition,
                  const std::filesystem::path& move_dir, RecoverProgress& record, const core::SharedFlag& stop,
                  const RunSink& sink, uint64_t n, bool library_photos_only = false, bool owed_only = false);

// ---- undo ----------------------------------------------------------------------------------

struct UndoRunSummary {
    int64_t run_id = 0;
    int64_t removed = 0;
    int64_t missing = 0;
    std::vector<std::string> errors;
    int64_t error_count = 0;
    int64_t dngs_recycled = 0;
    int64_t dngs_restored = 0;
    int64_t dngs_restore_failed = 0;
};
core::Json undo_json(const UndoRunSummary& s);
// Takes back the latest run. The undo is recorded as under way (under_way.h) before its first
// file moves and its record ends once it has been through every DNG, so that an undo a kill cut
// short is finished by the next start (`settle_interrupted`); asked for again, it finishes too.
UndoRunSummary undo_run(catalog::Connection& conn, const settings::Settings& s,
                        const std::filesystem::path& library_root);
// Whether an undo of the latest run was cut short after it had pointed a library photo's row
// back at its DNG, that photo's RAW file (a library file no row names now) still in place.
bool undo_cut_after_pointing_back(catalog::Connection& conn, const settings::Settings& s,
                                  const std::filesystem::path& library_root);

// The steps of an undo, for a watcher (the crash points): the DNGs back from the Trash and from
// aside, no photo pointed at them yet (library files no row names); a library photo's row
// pointed back at its DNG, its camera RAW file, which no row names now, not yet in the Trash.
enum class UndoStep { DngsBack, PointedBack };
void observe_undo_steps(std::function<void(UndoStep)> observer);
// Registers the launch settler of a DNG an undo was bringing back from a Trash on another drive
// than its place: a copy placed is finished with its row, the item taken out of the Trash; a
// partial copy of its own goes.
void register_trash_back_settler();

// The steps of a run, for a watcher (the crash points): a RAW file at its name in its folder,
// not yet recorded (the launch records it from what the run noted before placing it); a DNG
// marked as leaving (for the Trash or aside), not yet gone.
enum class RunStep { RawPlaced, DngMarked };
void observe_run_steps(std::function<void(RunStep)> observer);
// Hands a step to that watcher.
void run_step(RunStep step);

}  // namespace undng
