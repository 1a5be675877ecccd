// The scan of an import plan: the body of the `import_plan` job in mode "scan". It walks a
// queued folder, or takes a queued archive's entries out into the data home's scratch folder
// (one at a time with one worker; with more, a chunk at a time within a byte budget that
// never reaches into the drive's last GiB), reads each file's facts on worker threads,
// decides every file in walk order on the job's thread and writes one plan row per file,
// 32 rows at a time. Archive entries that cannot be handed over (encrypted, nested archives,
// damaged) get a declined row saying why; an archive of nothing but those, with at least one
// encrypted, is refused whole; one whose list of contents does not read fails the scan with
// a sentence. A paused or
// stopped scan keeps what it wrote; the next run decides the last decided file again and
// passes over the files decided before it by their relative paths, so a source that changed
// while paused has no file skipped or decided twice. Nothing in the library or the source is changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "queue/archive_walk.h"
#include "queue/known_sources.h"
#include "jobs/outcome.h"
#include "jobs/progress.h"
#include "settings/settings.h"

namespace importplan {

inline constexpr const char* kNoPlanToScan = "this scan was started without an import plan to write into";
inline constexpr std::size_t kRowBatch = 32;

// How a walk or a pass ended.
enum class WalkEnd { Finished, Stopped, Paused };

// What a folder walk hands over and what it skips.
struct FolderWalk {
    std::filesystem::path root;
    std::vector<std::string> leave_out;            // comparable form
    const queue::KnownSources* known = nullptr;  // already imported
    bool include_videos = false;
    bool skip_lightroom_data = false;
    // Whether a file at a known path is passed over only once its bytes prove to be what was
    // taken from there (else by its name alone, for a count ahead of the decision).
    bool prove_known = true;
};
struct WalkFigures {
    std::string current_subfolder;
    int64_t files_seen = 0;
    int64_t eligible_found = 0;
    int64_t already_imported_skipped = 0;
    // Files the walk leaves where they are: side files that travel with their photo at Go,
    // archives (imported only when added as archives), videos of a library that leaves videos
    // out of its imports, and everything else, which is not a photo or video at all.
    int64_t companions_left = 0, archives_left = 0, videos_left = 0, others_left = 0;
};
// One file handed over: its full path, its folder relative to the root ("" directly in it)
// and its size. The hook answers how to go on.
using WalkFileHook = std::function<WalkEnd(const std::filesystem::path& file, const std::string& rel_dir,
                                           int64_t bytes)>;
using WalkProgressHook = std::function<void(const WalkFigures&)>;
// Depth first, every folder's entries in byte order of their names, links never followed.
WalkEnd walk_folder_source(const FolderWalk& walk, const core::SharedFlag& stop, const core::SharedFlag& pause,
                           const WalkFileHook& on_file, const WalkProgressHook& on_progress, WalkFigures& figures);

// The refusals of archive entries that cannot be handed over to the decision.
inline constexpr std::string_view kEntryEncrypted = "password-protected \u2014 Orrerium does not read encrypted entries";
inline constexpr std::string_view kEntryNestedArchive =
    "an archive inside an archive \u2014 Orrerium does not open nested archives; extract it and import it on its own";
inline constexpr std::string_view kEntryNotExtracted =
    "could not be taken out of the archive \u2014 nothing was decided about it and the archive was not changed; scan "
    "the archive again to try once more";
// The refusal of an entry the walk reported; `problem` is the walk's sentence or reason.
std::string refused_entry_text(queue::SkipReason why, std::string_view problem = {});

// The data home's scratch folder (emptied at each launch), made when missing; "." when it
// cannot be named.
std::filesystem::path scratch_dir();

// An archive whose every row is password-protected or a nested archive, with at least one
// password-protected, loses its rows and is refused: "password-protected files aren't
// accepted". Nothing otherwise.
std::optional<std::string> refuse_if_all_encrypted(catalog::Connection& conn, int64_t plan_id);

// What the body is lent. `workers` set overrides the governor's budget.
struct ScanInputs {
    catalog::Connection& conn;
    std::filesystem::path library_root;
    const settings::Settings& settings;
    const core::Json& params;
    core::SharedFlag stop;
    core::SharedFlag pause;
    jobs::ProgressReporter* progress = nullptr;
    std::optional<uint64_t> workers;
    // Called after each decided row with the count of rows decided so far, on the scan's
    // thread; lets a caller follow the scan row by row.
    std::function<void(int64_t)> on_decided;
    // How many entries of an archive are looked at.
    uint64_t archive_entry_limit = queue::kArchiveEntryLimit;
};
jobs::JobOutcome run_import_scan(ScanInputs& in);

// The newest import plan of the job that has not finished.
std::optional<int64_t> plan_for_job(catalog::Connection& conn, int64_t job_id);

// The failure of a job started with a mode no body answers to.
jobs::JobOutcome refuse_unknown_mode(const core::Json& params);

// Puts the scan and the refusal in the program's job table.
void install_scan_bodies();

}  // namespace importplan
