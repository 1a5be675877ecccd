// What the undo banner is told: the newest action that can be put back right now, with its
// item counts, and the start of putting it back. Also the summary sentence of a duplicate
// cleanup plan's entry. Only reads the journal; the restore job changes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "settings/settings.h"

namespace undo {

// The current library: its folder, an open catalog connection of the caller's own and a copy
// of the settings (their lock held only for the copy).
struct LibraryContext {
    std::filesystem::path root;
    catalog::Connection conn;
    settings::Settings settings;
};
Result<LibraryContext> library_context(const command::State& state);

struct UndoStatus {
    int64_t journal_id = 0;
    std::string action;
    std::string summary;
    std::string state;
    int64_t item_count = 0;
    int64_t restored_count = 0;
    int64_t failed_count = 0;
    bool one_deep = true;
    bool interrupted = false;
};
void to_json(core::Json& j, const UndoStatus& s);

// The newest undoable entry; while work holds the gate, entries left open are not offered.
Result<std::optional<UndoStatus>> undo_status_of(catalog::Connection& conn, bool gate_held);

// The commands: the status (null when nothing can be undone) and the start of the
// undo_restore job on the newest entry that can be started (its job id).
Result<core::Json> undo_status(command::CallContext& ctx);
Result<int64_t> undo_last_action_start(command::CallContext& ctx);

// The entry a new undo starts on: the newest restorable or partly restored one, or one left
// open whose job no longer runs; none when there is nothing to undo.
Result<std::optional<int64_t>> newest_undoable_entry(catalog::Connection& conn);

// The number of the entry's items whose row_json matches the LIKE pattern; 0 on failure.
int64_t count_items_like(catalog::Connection& conn, int64_t entry, std::string_view pattern);

// "Duplicate cleanup — 4 photographs and 2 leftover files can be put back", with a note when
// earlier work of the same plan was superseded.
std::string summarize_plan_journal(catalog::Connection& conn, int64_t entry);

}  // namespace undo
