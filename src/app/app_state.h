// The one application state every command, hook and background job reaches, and the
// report of the data-home move made at launch. Both live for the whole process.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "settings/settings.h"

namespace app {

// A flag a background thread can keep its own handle to after its starter returned.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
inline SharedFlag make_flag(bool value = false) { return std::make_shared<std::atomic<bool>>(value); }
// Whether `flag` is there and raised.
inline bool raised(const SharedFlag& flag) { return flag && flag->load(); }

struct AppState {
    SharedFlag work_gate = make_flag();
    SharedFlag stop_requested = make_flag();
    SharedFlag pause_requested = make_flag();

    // Copy the whole record; the lock is held only for the copy.
    settings::Settings settings_copy() const;
    // Replace the whole record.
    void replace_settings(settings::Settings next);

  private:
    mutable std::mutex settings_mutex_;
    settings::Settings settings_;
};

struct MigrationNotice {
    std::vector<std::string> copy() const;
    void replace(std::vector<std::string> errors);

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> errors_;
};

inline constexpr const char* kNoLibraryFolder = "Set a library folder in Settings first.";

// The library folder as stored in the settings (the disk is not consulted), or the
// refusal the user reads when none is set. An empty text counts as set.
Result<std::filesystem::path> library_root_or_refuse(const AppState& state);

}  // namespace app
