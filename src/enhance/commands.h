// The enhancement commands: whether enhancement can run here and with which model, starting
// the `enhance` job for the photos picked, a photo's enhanced copy, and removing it to the
// Trash with both its rows.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "catalog/sqlite.h"
#include "command/call_context.h"
#include "core/json.h"

namespace enhance {

// The current library's catalog and root, or none (no library set, or its catalog would not
// open).
struct CurrentLibrary {
    catalog::Connection conn;
    std::filesystem::path root;
};
std::optional<CurrentLibrary> open_current_catalog(const command::State& state);

core::Json enhancement_status(const command::State& state);

// The point a kill test stops a removal at (ORRERIUM_CRASH_AT "enhance.copy_sent"): the copy in
// the Trash, its rows not yet deleted. Process-wide, on the command thread; none is set in the
// program but by the crash points.
void observe_copy_sent(std::function<void()> observer);

void register_commands(command::CommandTable& table);

}  // namespace enhance
