// The full-copy pool: renders a list of put-off full copies on worker threads and records
// each result in the catalog on the calling thread, in the order the results arrive.
//
// Threads: the calling thread (a background job's, owner of the connection), one feeder and
// up to the governor's `full_copy_workers` workers, joined by two channels bounded to 2 × n
// messages (jobs out, results back). Workers only read RAW files and write copy files; each
// renders with its own copy of the settings and lowers its own priority while the user is at
// the computer (`governor::JobThreadPriority`). Stop and pause are read before every send,
// before every render and at the end; nothing is retried within a run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "fullcopy/make.h"
#include "settings/settings.h"

namespace fullcopy {

struct FullCopyPoolReport {
    uint64_t made = 0;      // photos with their copy after the run (made, adopted or already there)
    uint64_t adopted = 0;   // the camera's preview written out
    uint64_t rendered = 0;  // developed and encoded
    uint64_t reused = 0;    // a copy already at its place, or already recorded
    uint64_t failed = 0;
    std::string last_size;  // "<width>x<height>" of the last copy recorded
    std::optional<std::string> first_failure;
    std::optional<std::string> first_note;
    std::optional<std::string> missing_codec;
    bool stopped = false;
    bool paused = false;
};

using PoolProgress = std::function<void(uint64_t done, uint64_t total, const FullCopyPoolReport& report)>;

FullCopyPoolReport run_full_copy_pool(catalog::Connection& conn, const std::filesystem::path& library_root,
                                      const settings::Settings& s, std::vector<DeferredFullCopy> entries,
                                      const core::SharedFlag& stop, const core::SharedFlag& pause,
                                      const PoolProgress& progress);

// Records one render's result (never fails its caller). A photo whose recorded copy is the
// user's own camera JPEG (".camera.jpg", still a file) keeps it: the new file is deleted and
// no row is written.
void record_full_copy_outcome(catalog::Connection& conn, const std::filesystem::path& library_root,
                              settings::FullCopyQuality quality, int64_t photo_id, const FullCopyResult& outcome,
                              FullCopyPoolReport& report);

// The photo's recorded full copy: the stored text and the path it names (an absolute stored
// path stands alone). None for no row, a NULL path or a failing query; looks at no file.
std::optional<std::pair<std::string, std::filesystem::path>> full_copy_path(catalog::Connection& conn,
                                                                            const std::filesystem::path& library_root,
                                                                            int64_t photo_id);

}  // namespace fullcopy
