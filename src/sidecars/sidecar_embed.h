// The sidecar embed: moves what every `ready` sidecar says (rating, label, keywords, title,
// caption, creator, rights; caption, creator, rights, date and place into EXIF where the
// photo has none) into the library's own copy of its JPEG. Properties are only ever added:
// a packet the JPEG already carries keeps every byte and gains only what it lacked. Each
// rewritten file is built in memory, proven to keep its picture data, backed up under
// `.orrerium/sidecar-backups/<run>` and verified there before it replaces the library file.
// Sidecars are only read. Runs as an untracked job behind the work gate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "sidecars/sidecar_scan.h"

namespace sidecars {

struct SidecarEmbedProgress {
    std::string phase = "preparing";
    std::string current;
    int64_t run_id = 0;
    int64_t embedded = 0;
    int64_t already = 0;
    int64_t skipped_raw = 0;
    int64_t skipped_format = 0;
    int64_t missing = 0;
    int64_t failed = 0;
    int64_t backup_bytes = 0;
    std::vector<std::string> errors;
    int64_t error_count = 0;
    bool stopped_early = false;
};
void to_json(core::Json& j, const SidecarEmbedProgress& p);

// Registers the launch's writes of an embed whose new bytes landed before a kill: the undo's
// row, the copy's row, the bytes the file holds and the photo's history, as the run writes
// them. Idempotent, from start-up registration.
void register_landed_embeds();

struct EmbedEnd {
    std::string end;  // "done", "paused", "stopped", "failed"
    SidecarEmbedProgress record;
};

EmbedEnd run_embed(catalog::Connection& conn, const std::filesystem::path& root, int64_t run_id,
                   const core::SharedFlag& stop, const core::SharedFlag& pause, const ReportFn& report,
                   const PhaseFn& phase_started);

inline constexpr const char* kNothingToMoveIn =
    "There is nothing to move in. Scan first, or every photo whose sidecar holds movable data already carries it.";

// "Undo backups for this need about 1.5 GB and that drive has 512.0 MB free. Nothing was changed."
std::string backup_room_refusal(int64_t backup_bytes, int64_t free_bytes);

// The command's blocking part: start checks, run number, gate, job; the job id or a sentence.
Result<int64_t> start_embed(const command::State& state);

}  // namespace sidecars
