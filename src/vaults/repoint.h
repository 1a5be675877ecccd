// Re-pointing the vaults of a drive that came back at another mount point. On Linux "the
// drive letter changed" is "the same file system (same UUID) is mounted somewhere else": the
// registry, the drive list and the paths stored in each moved vault's catalog still name
// the old mount point, and the vaults look unreachable. A re-point moves that bookkeeping to
// the new mount point; it never moves or changes a photograph.
//
// Order of a re-point, each step only after the one before succeeded: a line is appended
// to drive-repoints.jsonl and forced to disk; each moved vault's catalog is re-pointed; the
// drive list (vault-roots.json) names the new mount point; the registry (vaults.json) is
// saved with the new paths. A registry that cannot be saved puts the drive list back; if
// even that fails, the journal line lets the next registry reconciliation finish the job.
// The catalogs, drive list, registry and settings change only while the work gate is held.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "vaults/records.h"

namespace vaults {

// A vault that moves with its drive.
struct RepointTarget {
    std::string name;
    std::string old_path;
    std::string new_path;
    std::size_t index = 0;  // its place in the registry's list
};

struct RepointTargets {
    std::vector<RepointTarget> targets;  // vaults in the drive's Orrerium folder, registry order
    std::vector<std::string> left_alone; // names of the drive's other vaults, registry order
};

// The vaults on the drive mounted at `from` (a drive key), with their paths at `to`. A vault
// is on that drive when its path lies below the mount point and below no other added drive
// mounted inside it; it moves when it lies inside <mount point>/Orrerium (not that folder
// itself). Paths are compared exactly: two spellings are two folders.
RepointTargets repoint_targets(const Registry& registry, const std::vector<RegisteredRoot>& roots,
                               const std::string& from, const std::string& to);

// "Your 1 vault is back." for one, "Your <n> vaults are back." otherwise (0 included).
std::string vaults_back_text(std::size_t n);

// Moves the added drive at `from` to `to` with the label the drive reports now; keeps its
// UUID, removable flag and day added. Answers the changed entry or the sentence.
Result<RegisteredRoot> repoint_root_entry(const std::filesystem::path& data_home, std::string_view from,
                                          std::string_view to, const std::string& label);

// Appends `entry` as one compact JSON line to drive-repoints.jsonl and forces it to disk
// (the file, and the folder when the file was new). The error is the sentence of the part
// that failed.
Status append_repoint_record(const std::filesystem::path& data_home, const DriveRepointEntry& entry);

// Re-points each target's catalog (when it has one) and sets its open undo entries aside,
// so no undo made before the re-point acts on the old paths. The Trash folders its DNG
// unpacking recorded on the drive follow it from `from` to `to`. Stops at the first failure.
Status update_moved_catalogs(const std::vector<RepointTarget>& targets, const std::string& from,
                             const std::string& to);

// The bookkeeping of a re-point, with the work gate held: journal line, catalogs, drive
// list, registry (changed in place). The success sentence, or the sentence of the step that
// failed (see the header comment for what each failure leaves behind).
Result<std::string> apply_repoint(const std::filesystem::path& data_home, Registry& registry, std::string_view from,
                                  std::string_view to, const std::string& new_label);

// A re-point as the Vaults page asks for it: proves by UUID that the drive now mounted at
// `to` is the added drive recorded at `from`, and that `from` no longer reaches its vault
// folder; then takes the work gate, applies the re-point, moves the open library's folder
// settings when it was one of the moved vaults, and answers {vaults, message}.
Result<core::Json> repoint_drive(command::CallContext& ctx, const std::string& from, const std::string& to);

Result<core::Json> vault_repoint_drive(command::CallContext& ctx, std::string from, std::string to);
// Re-points back the last re-point to `from`, when the drive mounted at `to` reports the
// UUID that re-point recorded. Writes a journal line of its own.
Result<core::Json> vault_repoint_undo(command::CallContext& ctx, std::string from, std::string to);
// The journal's re-points to drives still added, oldest first, with whether each can be
// undone now. Never fails.
Result<core::Json> vault_repoint_history(command::CallContext& ctx);

void register_repoint_commands(command::CommandTable& table);

}  // namespace vaults
