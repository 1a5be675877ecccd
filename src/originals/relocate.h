// Writing the protected copy: what a run would copy (the analysis), the run itself (job kind
// "relocate"), and its CSV manifest.
//
// A photo is copied into <root>/<yyyy>/<MMM>/ under a name nothing else has, proven byte for
// byte against the library file as it is now (read from the source while copying, then read
// back from the destination), recorded in `originals_files` and in the activity ledger. The
// run never deletes, moves or overwrites anything already in the copy: it removes only a copy
// it has just made that failed its proof or could not be recorded.
//
// The run is safe to repeat: every photo whose copy is still there counts as already held, so
// a paused, cancelled or crashed run is simply started again. When the copy's drive goes away
// the run waits 1, 2 and 4 seconds for it, then ends paused with `destination_lost`.
//
// Everything here runs on the calling thread with the connection it is handed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "jobs/outcome.h"
#include "settings/settings.h"

namespace originals {

// ---- the folder that holds the copy

// <originals_vault_dir>/orrerium/pictures/originals; none when the setting is unset or blank.
std::optional<std::filesystem::path> protected_copy_root(const settings::Settings& s);

// The copy can be written to: its folder exists as a folder. Checking a parent instead would
// say yes for the empty mount point of a drive that was unplugged, and the copies would land
// on the system disk.
bool root_reachable(const std::filesystem::path& root);

// "512.0 B", "1.5 GB", "2.0 TB": one decimal, 1024-based, as sentences write sizes.
std::string size_text(uint64_t bytes);

// ---- the photos as the run reads them

struct OriginalRow {
    int64_t id = 0;
    std::string hash;
    std::string original_name;
    std::string rel_path;
    std::string original_abs_path;
    bool raw_linked = false;
    int64_t size = 0;
    std::string taken_at;
    int32_t year = 0;
    int32_t month = 0;
};

inline constexpr int kPageSize = 256;
// Up to 256 photos with ids above `after_id`, by id.
Result<std::vector<OriginalRow>> photo_page(catalog::Connection& conn, int64_t after_id);

// The linked RAW's own path, or the library file.
std::filesystem::path source_of(const OriginalRow& photo, const std::filesystem::path& library_root);

// The recorded copy of the photo when it still holds what it must: the row keeps the photo's
// identity, and the file at its place holds the bytes a write into it recorded, or else the
// photo's imported bytes at the photo's length, as the library proves them. None when anything
// cannot be read.
std::optional<std::string> verified_copy_of(catalog::Connection& conn, const OriginalRow& photo);

// <root>/<yyyy>/<MMM>, the month held to 1..12.
std::filesystem::path copy_folder_for(const std::filesystem::path& root, const OriginalRow& photo);

// ---- the analysis

struct CannotRow {
    std::string reason;
    uint64_t count = 0;
    std::vector<std::string> samples;
};
void to_json(core::Json& j, const CannotRow& row);

struct OriginalsAnalysis {
    bool configured = false;
    std::string vault_path;
    bool vault_reachable = false;
    std::string library_path;
    uint64_t photos_scanned = 0;
    uint64_t already_held = 0;
    uint64_t already_held_bytes = 0;
    uint64_t to_copy = 0;
    uint64_t to_copy_bytes = 0;
    uint64_t cannot_copy = 0;
    std::vector<CannotRow> cannot;
    uint64_t bytes_required = 0;
    uint64_t destination_free_bytes = 0;
    bool fits = false;
};
void to_json(core::Json& j, const OriginalsAnalysis& a);

inline constexpr const char* kCannotReason =
    "The file is not on disk at the location the catalog records, so there is nothing to protect a copy of. "
    "Orrerium will not guess where it went \u2014 Verify library reports these too, and nothing here touches them.";

// Reports done, total and a detail record.
using ProgressSink = std::function<void(uint64_t done, uint64_t total, core::Json detail)>;

// What a job lends its preparing step: the flags it polls and where its ticks go.
struct PrepareFlags {
    const std::atomic<bool>& stop;
    const std::atomic<bool>& pause;
    const ProgressSink& progress;
};

// Without `flags` nothing is reported; with them the step reports its ticks and ends early
// with the job's pause or stop marker as its error.
Result<OriginalsAnalysis> analyze_protected_copy(catalog::Connection& conn, const std::filesystem::path& library_root,
                                                 const settings::Settings& s,
                                                 const std::optional<PrepareFlags>& flags = std::nullopt);

// ---- the run

struct ProtectedCopyProgress {
    std::string phase = "preparing";
    std::string vault_path;
    std::string current;
    uint64_t photos_total = 0;
    uint64_t photos_done = 0;
    uint64_t copied = 0;
    uint64_t already_held = 0;
    uint64_t skipped = 0;
    uint64_t bytes_copied = 0;
    double mb_per_sec = 0;
    std::optional<uint64_t> eta_secs;
    uint64_t error_count = 0;
    std::vector<std::string> errors;
    bool stopped_early = false;
    std::string manifest_path;
    bool destination_lost = false;

    static constexpr std::size_t kErrorsKept = 50;
    core::Json to_json() const;
    void add_error(std::string line);
    // The rate of the whole copying time, and the time left when enough copies were made.
    void finish_rate(double seconds);
};

// The speed limit of the parameters in MiB/s: a number, negative counting as 0; anything else 0.
double speed_limit_of(const core::Json& params);

// The CSV field of a text: quoted, with quotes doubled, when it holds a comma, a quote, CR or LF.
std::string csv_field(std::string_view text);

inline constexpr std::size_t kManifestLinesKept = 200000;
inline constexpr const char* kManifestHeader = "photo_id,name,bytes,hash,vault_path";
// Writes <originals_vault_dir>/orrerium/manifests/originals-<unix seconds>.csv (a numbered
// variant when that name is taken) and sets `manifest_path`; a failure leaves it empty.
void write_manifest(const std::filesystem::path& root, const std::vector<std::string>& lines,
                    ProtectedCopyProgress& progress);

// Waits so that `bytes_copied` since `start` keeps to `limit_mbps` (0: no limit), at most
// 2 seconds at a time; returns early when a flag is raised.
void throttle_to_speed_limit(double limit_mbps, std::chrono::steady_clock::time_point start, uint64_t bytes_copied,
                             const std::atomic<bool>& stop, const std::atomic<bool>& pause);

// How long the run waits for a copy drive that went away, before each of its three retries.
struct RelocateTiming {
    std::chrono::milliseconds retry_waits[3] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                std::chrono::seconds(4)};
};

struct RelocateInputs {
    catalog::Connection& conn;
    const std::filesystem::path& library_root;
    const settings::Settings& settings;
    const core::Json& params;
    const std::atomic<bool>& stop;
    const std::atomic<bool>& pause;
    const ProgressSink& progress;
    RelocateTiming timing = {};
};

// The whole run; the outcome the job runner records.
jobs::JobOutcome run_relocate(const RelocateInputs& in);

// Told each time the run holds the dated folder a copy is about to be written into, before a
// byte of it is written (a test renames the folder away there, or puts a link at its path).
void observe_copy_folder_held(std::function<void(const std::filesystem::path&)> observer);

// Told each time a copy stands at its place in the protected copy, proven, before the catalog
// records it (the pending record still names it): the moment a kill leaves a copy no row names.
void observe_copy_placed(std::function<void()> observer);

// Installs the body of job kind "relocate": the run on a thread of its own in the system's
// background mode (lower CPU and I/O priority), which ends with the run.
void install_relocate_body();

}  // namespace originals
