// A file another program rewrites in place (the same inode, the same length) and then gives its
// old access and modification times back, as a tool that "keeps the date" does: its length and
// modification time tell nothing, only its inode change time has moved.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace testing_support {

// Writes `bytes` over the start of the file at `path` through a descriptor of its own, puts
// its access and modification times back, and writes again while the system's clock has not
// yet moved the inode change time on (a clock of coarse ticks), so that it has moved once this
// returns. False when the file could not be opened, written or timed.
inline bool rewrite_keeping_times(const std::filesystem::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat before {};
    bool ok = ::fstat(fd, &before) == 0;
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        struct stat now {};
        ok = ok && ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
             ::futimens(fd, times) == 0 && ::fstat(fd, &now) == 0;
        if (!ok || now.st_ctim.tv_sec != before.st_ctim.tv_sec || now.st_ctim.tv_nsec != before.st_ctim.tv_nsec) break;
        if (std::chrono::steady_clock::now() > deadline) ok = false;
    }
    return ::close(fd) == 0 && ok;
}

}  // namespace testing_support
