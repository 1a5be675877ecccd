// The user's decision on one duplicate group: which copies stay and which go. A kept copy
// must be proven to hold its bytes (library/kept_copy.h) and every copy that goes to be the
// file its row means before anything changes. The descriptive metadata of the copies that go
// (proven ones only) is merged into the best kept library photo first; the copies then leave
// through the removal every deletion shares (recycle/mass_run.h): rows and undo items
// committed before any file goes to the Trash, never from inside the protected copy; the kept
// copies are marked and, when every removal worked, the group is closed. Everything is
// written to one undo entry.
//
// Runs on the command thread as an exclusive change: background jobs and other exclusive
// changes are kept out for the whole call, and the shared look-alike index is locked only
// while a removed photo leaves it. A refusal changes nothing; after the guards nothing
// aborts: each failed removal is counted and the run goes on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/result.h"
#include "imaging/lookalike_index.h"
#include "recycle/mass_outcome.h"
#include "settings/settings.h"

namespace group_resolve {

inline constexpr const char* kNoKeptOnDisk = "At least one kept member must exist on disk (rule K7).";
inline constexpr const char* kLinkedRawRefusal =
    "This file is your own RAW file, in your own folder. Orrerium holds a link to it and never took custody of it, "
    "so no automatic rule sends it to the Trash. Delete it yourself if you mean to.";
inline constexpr const char* kBothLists =
    "A copy cannot be both kept and sent to the Trash. Tick each copy one way only. Nothing has been touched.";

// The body, on an open catalog of the library at `library_root`, once the caller holds the
// exclusive change; `s` names the folders outside the library a photo's file may lie in.
// Ids that name no member of the group are ignored.
Result<recycle::MassOutcome> resolve_one_group(catalog::Connection& conn, const std::filesystem::path& library_root,
                                               const settings::Settings& s,
                                               lookalike_index::LockedIndex& lookalikes, int64_t group_id,
                                               const std::vector<int64_t>& kept_member_ids,
                                               const std::vector<int64_t>& recycle_member_ids);

// The command: the exclusive change, the library's catalog, then the body.
Result<recycle::MassOutcome> resolve_group(command::CallContext& ctx, int64_t group_id,
                                           std::vector<int64_t> kept_member_ids,
                                           std::vector<int64_t> recycle_member_ids);

void register_commands(command::CommandTable& table);

// The point a crash test stops a resolve at: its kept copy and the copies that go proven,
// nothing written yet (no undo entry, no metadata merged, no file sent). The removal that
// follows proves them all again, so another program's change here must be seen there.
// Process-wide; none is set in the program.
void observe_proven(std::function<void()> observer);

}  // namespace group_resolve
