// Moving a vault to another drive. Every file of the vault folder (its hidden .orrerium
// folder and catalog included) is copied to the destination and proven by its BLAKE3
// digest, and each proof is journalled before the next file. A catch-up pass copies again
// what changed meanwhile, and a final pass proves every source and copy by content once
// more. Only then are the registry, the settings and the paths stored in the moved catalog
// switched to the destination, and only after that are the old copies removed and a
// MOVED-TO.txt note left behind. A move paused, stopped, failed or cut off by a crash is
// resumed by starting it again: proven files are skipped.
//
// Threads: the move runs on one background thread of its own, holding the work gate from
// `vault_move_start` to its end, so no job or exclusive catalog change runs beside it. Its
// status is one process-wide record behind a mutex, replaced whole; the pause and stop
// requests are two process-wide atomic flags, read between files of the copying pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "library/own_file.h"
#include "library/transfer.h"
#include "vaults/move_plan.h"

namespace vaults {

struct VaultMoveStatus {
    bool active = false;
    std::string phase = "idle";  // idle, copying, paused, stopped, updating the catalog, removing the old copies, done
    std::string name;
    std::string source;
    std::string destination;
    uint64_t files_done = 0;
    uint64_t files_total = 0;
    uint64_t bytes_done = 0;
    uint64_t bytes_total = 0;
    std::optional<uint64_t> eta_seconds;
    std::optional<std::string> refusal;       // why the move paused
    std::optional<std::string> done_message;  // the closing sentence of a finished move
    // The old files a finished move kept rather than delete, each the sentence saying which
    // and why (it changed, or another file or a link took its place, after it was proven).
    // The page reads them in `done_message`, which lists them.
    std::vector<std::string> kept;
    bool operator==(const VaultMoveStatus&) const = default;
};
void to_json(core::Json& j, const VaultMoveStatus& s);

// A copy of the process-wide status, and its replacement.
VaultMoveStatus move_status();
void publish_move_status(const VaultMoveStatus& status);

// The process-wide pause and stop requests of the move.
std::atomic<bool>& move_pause_flag();
std::atomic<bool>& move_stop_flag();

// Copies `source` to `destination` under `own_file::staging_path(destination, token)` and
// proves it against `expected_hash` (the source's BLAKE3 hex, hashed before the copy);
// `record` receives the proven copy's identity before it gets its real name. Nothing at the
// destination is ever replaced or removed: a name already taken is the sentence that pauses
// the move. The hash, or that sentence. A copy that reads back different is made once more;
// twice different, it is removed. The vault's live catalog is read as `how` says.
Result<std::string> copy_and_verify(const std::filesystem::path& source, const std::filesystem::path& destination,
                                    const std::string& expected_hash, std::string_view token,
                                    const own_file::RecordIdentity& record,
                                    library::SourceOpen how = library::SourceOpen::Plain);

// The points a crash test stops a move at, given the destination file: its copy proven under
// its staging name, the identity not yet journalled (Staged), or placed under its real name,
// its proof not yet journalled (Placed); given the destination folder: the switch recorded in
// the data home's store of intents, the journal not yet told (SwitchRecorded), the switch
// recorded as begun, nothing of it written (SwitchBegun), or the registry saved, the settings not yet
// rewritten (RegistrySwitched); given the old file: one old copy removed (OldCopyRemoved).
// Process-wide, on the move's thread; none is set in the program.
enum class CopyPoint { Staged, Placed, SwitchRecorded, SwitchBegun, RegistrySwitched, OldCopyRemoved };
void observe_copy(std::function<void(CopyPoint at, const std::filesystem::path& destination)> observer);

struct VaultMoveOutcome {
    enum class Kind { Done, Paused, Stopped } kind = Kind::Paused;
    std::string destination;  // Done
    uint64_t files = 0;       // Done
    uint64_t bytes = 0;       // Done
    std::optional<std::string> reason;  // Paused: why, when it was not the user
    std::vector<std::string> kept;      // Done: as in the status
};

struct VaultMoveHooks {
    // Called once the registry and settings.json name the destination, before any old
    // copy is removed, so the running program stops using the old place first.
    std::function<void()> switched;
    // Called with every status the move publishes, on the move's thread.
    std::function<void(const VaultMoveStatus&)> published;
};

// The move of `plan` (made by `plan_vault_move`) on the calling thread. The caller holds
// the work gate.
VaultMoveOutcome run_vault_move(const VaultMovePreview& plan, const std::atomic<bool>& pause,
                                const std::atomic<bool>& stop, const VaultMoveHooks& hooks = {});

// The commands.
Result<core::Json> vault_move_preview(command::CallContext& ctx, std::string path);
Result<core::Json> vault_move_start(command::CallContext& ctx, std::string path, std::string confirm,
                                   std::optional<std::string> drive);
Result<core::Json> vault_move_status(command::CallContext& ctx);
Result<core::Json> vault_move_pause(command::CallContext& ctx);
Result<core::Json> vault_move_stop(command::CallContext& ctx);

void register_move_commands(command::CommandTable& table);

}  // namespace vaults
