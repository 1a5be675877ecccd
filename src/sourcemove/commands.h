// The seven source-move commands of the Import page: the offers, dismissing one, the
// preview of a move, starting a move, the moves of an import, starting to put one back, and
// where one photo's source file came from and went. The two starts check everything a move
// or undo needs before they take the work gate, then run it as an untracked job (a negative
// job id, `job_progress` of kind "source_move" or "source_move_undo", a stall notice when it
// is silent, one final event) and answer at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "catalog/sqlite.h"
#include "command/call_context.h"
#include "core/result.h"
#include "settings/settings.h"
#include "sourcemove/run.h"

namespace sourcemove {

// The library folder, a catalog connection of the caller's own and a copy of the settings;
// "no library configured" without a library folder, else the catalog's own failure.
struct SourceMoveContext {
    std::filesystem::path root;
    catalog::Connection conn;
    settings::Settings settings;
};
Result<SourceMoveContext> open_catalog(const command::State& state);

// The free-space floor of the drive the destination will be on, asked of its nearest
// existing folder: a folder a start is about to create is held to the floor of the drive it
// will be made on.
Status destination_floor(const settings::Settings& s, const std::string& destination);

inline constexpr const char* kStillWorking =
    "Still working \u2014 Orrerium has not heard from this step recently. A very large file, or a slow network or USB "
    "source, can legitimately take this long.";

// The two starts, as the commands run them; `hooks` lets a test put in its own file
// operation or clock.
Result<int64_t> start_source_move(const command::State& state, int64_t batch_id, const std::string& destination,
                                  RunHooks hooks = {});
Result<int64_t> start_source_move_undo(const command::State& state, int64_t run_id, RunHooks hooks = {});

void register_commands(command::CommandTable& table);

}  // namespace sourcemove
