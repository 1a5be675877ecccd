// The sidecar scan: for every photo, looks for XMP sidecars beside its library file, its
// protected copy and the file it came from, reads each new or changed one, grades what it
// holds and records it in `sidecar_scan`. Only reads sidecars and photos. Runs as an
// untracked job behind the work gate; a scan that reaches its end forgets the rows of
// sidecars no longer found.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"

namespace sidecars {

// The running record, sent as the detail of every report and of the final event.
struct SidecarScanProgress {
    std::string phase = "preparing";
    std::string current;
    int64_t photos_examined = 0;
    int64_t sidecars_found = 0;
    int64_t with_portable = 0;
    int64_t unportable_only = 0;
    int64_t empty = 0;
    int64_t unreadable = 0;
    std::vector<std::string> errors;
    int64_t error_count = 0;
    bool stopped_early = false;
};
void to_json(core::Json& j, const SidecarScanProgress& p);

// Keeps the first 50 lines, counts them all.
void add_failure_line(std::vector<std::string>& errors, int64_t& count, std::string line);

// How a body ended: "done", "paused", "stopped" or "failed".
struct ScanEnd {
    std::string end;
    SidecarScanProgress record;
};

// What a body tells the page: done of total with the record.
using ReportFn = std::function<void(uint64_t done, uint64_t total, const core::Json& detail)>;
using PhaseFn = std::function<void(const std::string& phase)>;

ScanEnd run_scan(catalog::Connection& conn, const std::filesystem::path& root, const core::SharedFlag& stop,
                 const core::SharedFlag& pause, const ReportFn& report, const PhaseFn& phase_started);

// The command's blocking part: the library, the gate, the job; the job id or a sentence.
Result<int64_t> start_scan(const command::State& state);

}  // namespace sidecars
