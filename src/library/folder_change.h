// Whether a change of the library's folder settings would strand files the catalog records.
// A row names a file outside the library folder by its whole path, and the guard reaches such
// a file only through a folder the settings in force name (file_guard::Roots::of: the video
// folder, the RAW vault, the duplicates archive, the sorting folders). A folder setting
// changed while such files still stand in the old folder would leave them under no folder at
// all: every proof, move and removal of them refused, the library check reporting each one.
// So the change is refused until the files have left that folder; one that leaves every
// recorded file reachable goes ahead.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "catalog/sqlite.h"
#include "command/call_context.h"
#include "core/result.h"
#include "jobs/gate.h"
#include "settings/settings.h"

namespace library {

// The sentence refusing the change of `before` into `after` for the library at
// `library_root` (the same library in both), or none when it may go ahead. `work_running`:
// a job or command holds the work gate, which may be filing files into a folder of `before`
// right now, so a change of any of those folders waits for it. Reads the photos, their
// copies, the files held for review and the archived duplicates, and the files still on their
// way (a move still to be finished, at either end of it; a removal's file still to go); a
// catalog error is its text.
Result<std::optional<std::string>> folder_change_refusal(catalog::Connection& conn,
                                                         const std::filesystem::path& library_root,
                                                         const settings::Settings& before,
                                                         const settings::Settings& after, bool work_running);

// The change judged as the settings change asks it: a change that takes no folder away needs
// nothing. One that does is judged while holding the work gate (refused, as above, while other
// work holds it), and the gate stays held by the answer while the change goes ahead, so that no
// job starts filing into a folder of `before` between the judgement and the new settings in
// force. The caller keeps `gate` until they are; a refusal holds nothing.
struct HeldFolderChange {
    std::optional<std::string> refusal;
    std::optional<jobs::WorkGateGuard> gate;
};
Result<HeldFolderChange> hold_folder_change(catalog::Connection& conn, const std::filesystem::path& library_root,
                                            const settings::Settings& before, const settings::Settings& after,
                                            const command::State& state);

}  // namespace library
