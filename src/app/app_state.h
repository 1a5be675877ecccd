// The one application state of the process. Lower floors see it as `command::State`.
#pragma once

#include <mutex>

#include "command/state.h"
#include "settings/settings.h"

namespace app {

class AppState final : public command::State {
  public:
    AppState() = default;
    settings::Settings settings_copy() const override;
    void replace_settings(settings::Settings next) override;

  private:
    mutable std::mutex settings_mutex_;
    settings::Settings settings_;
};

}  // namespace app
