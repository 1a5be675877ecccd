#include "app/app_state.h"

#include "catalog/library_lock.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace app {

settings::Settings AppState::settings_copy() const {
    std::lock_guard lock(settings_mutex_);
    return settings_;
}

void AppState::replace_settings(settings::Settings next) {
    std::optional<std::filesystem::path> library;
    if (!settings::is_blank(next.library_root)) library = std::filesystem::path(*next.library_root);
    {
        std::lock_guard lock(settings_mutex_);
        settings_ = std::move(next);
    }
    // The library the settings name is the one the program has open, and holds.
    (void)catalog::set_open_library(library);
}

}  // namespace app
