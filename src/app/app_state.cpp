#include "app/app_state.h"

namespace app {

settings::Settings AppState::settings_copy() const {
    std::lock_guard lock(settings_mutex_);
    return settings_;
}

void AppState::replace_settings(settings::Settings next) {
    std::lock_guard lock(settings_mutex_);
    settings_ = std::move(next);
}

std::vector<std::string> MigrationNotice::copy() const {
    std::lock_guard lock(mutex_);
    return errors_;
}

void MigrationNotice::replace(std::vector<std::string> errors) {
    std::lock_guard lock(mutex_);
    errors_ = std::move(errors);
}

Result<std::filesystem::path> library_root_or_refuse(const AppState& state) {
    auto root = state.settings_copy().library_root;
    if (!root) return fail(kNoLibraryFolder);
    return std::filesystem::path(*root);
}

}  // namespace app
