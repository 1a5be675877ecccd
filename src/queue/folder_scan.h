// Counting a queued folder: its files are walked (no contents read, links never followed),
// counted and summed by kind, and the totals stored on the `import_queue` row, while the
// page watches `queue_progress`. A folder with the signs of a Lightroom catalog and no
// answer yet raises a notice instead and stays uncounted.
//
// Whoever runs a scan holds the work gate for its whole length. The scan reads the shared
// stop flag before every entry; a stop leaves the row queued and uncounted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "command/call_context.h"
#include "core/result.h"
#include "lightroom/catalog_notices.h"
#include "queue/progress.h"
#include "jobs/gate.h"
#include "settings/settings.h"

namespace queue {

// The sentence stored on a folder row that cannot be reached. It names where the drive was
// mounted: the mount point holding the path when the path still exists (as a file), else
// the first folder along the path that is missing, which is where a removed drive's folder
// stood.
std::string folder_unreachable_sentence(const std::filesystem::path& path);

// Succeeds also when the folder cannot be reached (the row is paused), on a stop and on a
// Lightroom notice; fails only without a library, without the row, or on a catalog failure.
Status scan_queued_folder(const settings::Settings& s, int64_t id, const core::SharedFlag& stop,
                          const ProgressSink& progress, const lightroom::NoticeSink& notice);

// What the single-row thread started after a Lightroom answer owns.
struct SingleRowScan {
    settings::Settings settings;
    std::optional<std::filesystem::path> library_root;
    std::shared_ptr<jobs::WorkGateGuard> guard;
    core::SharedFlag stop;
    int64_t id = 0;
};
// Scans one folder row, reports a failure as `import_error` (a row left scanning goes back
// to queued) and gives the work gate back, however the scan ends.
void run_folder_queue(SingleRowScan captured);

// The message of a caught crash.
std::string crash_message(std::exception_ptr crash);

}  // namespace queue
