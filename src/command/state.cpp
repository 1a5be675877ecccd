/*
 * Guards the notice's error list with a mutex, copying it out whole and replacing it whole.
 */
#include "command/state.h"

namespace command {

std::vector<std::string> MigrationNotice::copy() const {
    std::lock_guard lock(mutex_);
    return errors_;
}

void MigrationNotice::replace(std::vector<std::string> errors) {
    std::lock_guard lock(mutex_);
    errors_ = std::move(errors);
}

}  // namespace command
