// What every handler, hook and background job reaches of the running program: the flags
// its background work watches, the user's settings, and the report of the data-home move
// made at launch. The program's one state lives on the roof and lasts for the whole
// process; everything below sees only this face of it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/threads.h"

namespace settings {
struct Settings;
}

namespace command {

class State {
  public:
    core::SharedFlag work_gate = core::make_flag();
    core::SharedFlag stop_requested = core::make_flag();
    core::SharedFlag pause_requested = core::make_flag();

    // Copy the whole record; the lock is held only for the copy.
    virtual settings::Settings settings_copy() const = 0;
    // Replace the whole record.
    virtual void replace_settings(settings::Settings next) = 0;

  protected:
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() = default;
};

class MigrationNotice {
  public:
    std::vector<std::string> copy() const;
    void replace(std::vector<std::string> errors);

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> errors_;
};

}  // namespace command
