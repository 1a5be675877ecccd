// The DNG scan: walks folders (by default the library) for DNG files and records, for each,
// whether it carries the camera RAW file it was made from, under which name, with which
// checksum and length, and the photo's capture date, reading only a few bytes of each. It
// writes nothing but `undng_scan` rows and the `roots` and `last_scan_at` preferences; a DNG
// whose size and time have not changed since it was read is not opened again, so starting
// the scan again carries on where a paused or stopped one ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalog/sqlite.h"
#include "command/state.h"
#include "core/json.h"
#include "core/result.h"
#include "core/threads.h"

namespace undng {

struct UndngScanProgress {
    std::string phase = "listing";
    std::string current;
    uint64_t scanned = 0, recoverable = 0, name_only = 0, no_original = 0, not_a_dng = 0, unsupported = 0, gone = 0;
    std::vector<std::string> errors;
    uint64_t error_count = 0;
    bool stopped_early = false;
};
void to_json(core::Json& j, const UndngScanProgress& p);

struct ScanSink {
    std::function<void(const std::string& phase)> phase_started;
    std::function<void(uint64_t done, uint64_t total, const core::Json& detail)> report;
};

struct ScanResult {
    std::string state;  // "done", "paused", "cancelled", "failed"
    UndngScanProgress progress;
};
// Walks the roots for DNGs, passing over `.orrerium` and every folder of `excluded` (the
// recovery destination, Orrerium's Duplicates Archive, the protected copy): what lies there
// is no DNG for this page to unpack or recycle. A folder the walk cannot read (other than
// for lack of permission) ends the scan "failed" with the folder named, and the last scan's
// time stays as it was.
ScanResult scan_job(catalog::Connection& conn, const std::vector<std::string>& roots,
                    const std::vector<std::filesystem::path>& excluded, const core::SharedFlag& stop,
                    const core::SharedFlag& pause, const ScanSink& sink);

// Whether a file name is a DNG's: an extension of exactly "dng" in any letter case, with a
// name before it.
bool has_dng_name(const std::filesystem::path& p);

// Checks the roots, remembers them and starts the scan job: its id, or the refusal.
Result<int64_t> start_scan(const command::State& state, const std::vector<std::string>& roots,
                           const std::optional<std::string>& destination);

}  // namespace undng
