#include "platform/opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <chrono>

#include <fmt/format.h>

#include "core/threads.h"

extern char** environ;

namespace platform {

Status open_with_default_program(const std::string& target) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    // The target travels as one argument: no shell ever reads it.
    const char* argv[] = {"xdg-open", target.c_str(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "xdg-open", &actions, &attr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(fmt::format("Orrerium could not start xdg-open: {}", std::strerror(rc)));
    // xdg-open returns quickly once it handed the target over; reap it off the caller's
    // path. Where it runs a browser itself and waits for it, the program does not wait in
    // turn on its way out: the child is then reaped by the system.
    // Without a thread for it, the finished child waits for the program's end to be reaped.
    (void)core::start_background_thread("orr-reap", 0, [pid] {
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0)
            if (core::sleep_unless_closing(std::chrono::milliseconds(100))) return;
    });
    return {};
}

}  // namespace platform
