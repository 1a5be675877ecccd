// The launch-time setup: everything that brings a started process to one ready to answer
// commands. It runs once, before the dispatcher serves its first call, and never fails:
// each step reports on standard error (or into the data-home notice) and the next one runs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "command/host.h"
#include "datahome/datahome.h"
#include "platform/data_home.h"
#include "settings/settings.h"

namespace app {

// Services of modules that plug into the setup. An absent one is skipped; its place in the
// order is fixed here.
struct LaunchServices {
    platform::Environment env;
    // Sends a file or folder to the desktop Trash (the data-home move and the quarantine sweep).
    datahome::SendToBin send_to_bin;
    // Fills `working_copy_long_edge` from the display when absent (the native window).
    std::function<void(settings::Settings&)> complete_from_display;
    // Takes home what the restructure holding area still holds, in the open library.
    std::function<void(const std::filesystem::path& library_root)> take_home_restructure_holding;
    // Puts back or removes what a Steward model install or go back, or a roll-back of its base,
    // cut short left in the data home.
    std::function<void(const std::filesystem::path& data_home)> settle_model_folders;
    // The acts of two steps recorded in the data home's own store of intents (a vault move's
    // switch between the registry and the settings) that a kill cut short: each handed to the
    // settler of its kind, completed or put back before the settings are read.
    std::function<void(const std::filesystem::path& data_home)> settle_home_intents;
    // A switch an older version recorded in the move's journal alone, settled once.
    std::function<void(const std::filesystem::path& data_home)> settle_vault_switches;
    // Brings the vault registry in the data home into line with the loaded settings.
    std::function<void(const settings::Settings&)> sync_vault_registry;
    // Start the long-running threads: the governor's sampler, then the watched-folder poller.
    std::function<void()> start_governor_sampler;
    std::function<void()> start_watched_folder_poller;
};

void launch_setup(AppState& state, command::MigrationNotice& notice, command::Host& host, const LaunchServices& services);

// The modules' services the settling of a library runs (the Trash, and what the restructure
// left), as the program has them.
LaunchServices library_services();

// The launch's settling of the library `s` names: the acts of two steps a kill cut short there
// (recorded moves and writes, removals, undos, staging copies, parked files) finished or put
// back. `launching`: the program is starting (work left running is paused and the session
// marked open); otherwise the library is one a change of settings switches to, whose opening
// marks its session itself. What the user is to know joins `notice`.
void settle_library(const settings::Settings& s, command::MigrationNotice& notice, const LaunchServices& services,
                    bool launching);

// From now on a change of settings that switches to another library settles it with
// `services` first, before the change is in force (settings::install_library_settle).
void settle_libraries_switched_to(LaunchServices services);

}  // namespace app
