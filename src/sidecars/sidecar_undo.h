// The end of an embed's undo backups: putting the latest run back byte for byte, or giving
// every backup up. Both hold the work gate while they run, so no job rewrites the same
// files meanwhile, and refuse with the gate's sentence while other work holds it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"

namespace sidecars {

struct SidecarUndoOutcome {
    int64_t run_id = 0;
    int64_t restored = 0;
    int64_t missing = 0;
    int64_t failed = 0;
    std::vector<std::string> errors;
    int64_t error_count = 0;
};
void to_json(core::Json& j, const SidecarUndoOutcome& o);

// The newest run still held: each backup that still hashes to what was saved goes back over
// its library file (proven to hold what the embed wrote) through a recorded temporary, the
// catalog's writes that follow recorded with it before the rename and made with the rename in
// one transaction; a photo counts as restored only once its rows say so, and its backup is
// removed then. A backup that changed, a file changed since, or a catalog that cannot be
// written is reported and leaves the file and its backup as they are. A kill after the rename
// is finished at the next launch (`register_landed_undos`). The run's backup folder goes only
// when every row came back.
SidecarUndoOutcome undo_last_run(catalog::Connection& conn, const std::filesystem::path& root);

// Registers the launch step that records an undo whose old bytes landed before a kill (the
// embed's row undone, the photo's file recorded as holding its old bytes). Start-up registration.
void register_landed_undos();

// Deletes every backup folder and marks the embeds kept; the bytes freed.
Result<int64_t> discard_backups(catalog::Connection& conn, const std::filesystem::path& root);

Result<SidecarUndoOutcome> sidecar_undo_last(command::CallContext& ctx);
Result<int64_t> sidecar_discard_backups(command::CallContext& ctx);

}  // namespace sidecars
