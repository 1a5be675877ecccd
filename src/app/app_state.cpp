#include "app/app_state.h"
#include "settings/settings.h"

namespace app {

settings::Settings AppState::settings_copy() const {
    std::lock_guard lock(settings_mutex_);
    return settings_;
}

void AppState::replace_settings(settings::Settings next) {
    std::lock_guard lock(settings_mutex_);
    settings_ = std::move(next);
}

}  // namespace app
