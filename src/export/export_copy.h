// The export of originals: every photo the Photos page's filter selects, copied byte for
// byte below a folder the user picked, with a CSV manifest of every file and its BLAKE3.
//
// A file an earlier export placed (same bytes under the name this one would use, or one of
// its numbered variants) is recognised and listed instead of copied again, which is how a
// second run or a resumed one carries on. When the destination drive goes away the run
// waits about a minute for it, then pauses with a sentence that says to reconnect it. The
// library is only read; nothing below the destination is overwritten.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "browse/photo_filter.h"
#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "export/export_files.h"
#include "jobs/executor.h"

namespace export_copy {

// Waits while the destination is away: the first wait, each further one doubled up to the
// longest, at most `count` waits.
struct WaitPolicy {
    std::chrono::milliseconds first{1000};
    std::chrono::milliseconds longest{30000};
    int count = 6;
};

struct ExportCopyRow {
    int64_t id = 0;
    std::string original_name;
    std::filesystem::path source;  // empty: a linked RAW without its outside path
    std::string source_path;
    std::string rel_path;
    int64_t year = 0;
    int64_t month = 0;
    std::string taken_at;  // "YYYY-MM-DD hh:mm:ss", blank when none
};

// The run itself, on an open catalog. The destination is checked under `settings` and held
// (export_files::hold_destination); every file goes in through the held folder.
jobs::JobOutcome write_export(catalog::Connection& conn, const std::filesystem::path& library_root,
                              const settings::Settings& settings, const photo_filter::PhotoFilter& filter,
                              const std::filesystem::path& dest,
                              export_files::ExportStructure structure, int64_t job_id, const WaitPolicy& wait,
                              const core::SharedFlag& stop, const core::SharedFlag& pause,
                              jobs::ProgressReporter& progress);

// The job body of kind `export`.
jobs::JobOutcome run_export(jobs::JobInputs& in);
void install_export_body();

// The point a test stops the run at: a photo's copy written and proven under the temporary
// recorded for it in the destination, not yet given its name. Process-wide, on the job's
// thread; none is set in the program.
void observe_copy_written(std::function<void()> observer);

// The paused reason when the destination stays away.
std::string unreachable_reason(const std::filesystem::path& dest);

// The filter of a job's parameters: unreadable or missing reads as the empty filter.
photo_filter::PhotoFilter filter_from_params(const core::Json& params);

// ---- commands
Result<core::Json> export_preflight(command::CallContext& ctx, photo_filter::PhotoFilter filter, std::string dest);
Result<int64_t> export_start(command::CallContext& ctx, photo_filter::PhotoFilter filter, std::string dest,
                             export_files::ExportStructure structure);

// Files and bytes of the selection, then the destination's free space: the preflight of
// both photo exports.
Result<core::Json> preflight(command::CallContext& ctx, const photo_filter::PhotoFilter& filter,
                             const std::string& dest);

}  // namespace export_copy
