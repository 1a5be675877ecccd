// Which processes hold a lock on a file, as the kernel lists them in /proc/locks: how a
// refusal can name the program that keeps a catalog locked instead of saying only that
// something does.
//
// The reader takes its /proc root (`SystemRoots`), so tests run it on a fake tree. A fact
// that cannot be read is left out, never guessed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/mounts.h"

namespace platform {

struct LockHolder {
    pid_t pid = 0;         // as this process's namespace numbers it
    std::string program;   // <proc>/<pid>/comm; empty when it cannot be read
    bool operator==(const LockHolder&) const = default;
};

// The processes holding a write lock (POSIX record locks and flock; an open-file-description
// lock names no process and is left out) on the file at `file`, matched by its device and
// inode; with `byte`, only locks whose range covers that byte. Each process once, in the
// order the kernel lists them; empty when the file or the list cannot be read.
std::vector<LockHolder> write_lock_holders(const std::filesystem::path& file, std::optional<uint64_t> byte = std::nullopt,
                                           const SystemRoots& roots = {});

// Whether the process `pid` holds any lock (read or write, POSIX record lock or flock) on the
// file at `file`; none when the file or the kernel's list cannot be read, which says nothing
// either way.
std::optional<bool> holds_a_lock(const std::filesystem::path& file, pid_t pid, const SystemRoots& roots = {});

}  // namespace platform
