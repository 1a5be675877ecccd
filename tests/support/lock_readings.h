// Whether this process holds a lock on a file, read from the kernel's lock table as a test can
// trust it on a busy machine.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>

#include "platform/file_locks.h"

namespace testing_support {

// The kernel lists the locks a page at a time, and a row can slip past a reader while other
// processes take and let go of locks between two pages (a busy machine's tests): the lock is
// there when any of a few readings shows it, gone only when none does.
inline std::optional<bool> this_process_holds_a_lock(const std::filesystem::path& file) {
    std::optional<bool> seen;
    for (int reading = 0; reading < 5 && seen != std::optional<bool>(true); ++reading)
        seen = platform::holds_a_lock(file, ::getpid());
    return seen;
}

}  // namespace testing_support
