#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "library/file_acts.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

bool fill_address(const fs::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, text.data(), text.size());
    return true;
}

// Unix socket paths are limited to about 107 bytes; a deep data home uses a short
// name in the runtime folder instead, derived from the data home so it stays unique.
fs::path socket_path_for(const fs::path& folder) {
    fs::path preferred = folder / "orrerium.sock";
    if (preferred.string().size() < sizeof(sockaddr_un{}.sun_path)) return preferred;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const fs::path base = runtime && *runtime ? fs::path(runtime) : fs::temp_directory_path();
    return base / fmt::format("orrerium-{:016x}.sock", std::hash<std::string>{}(folder.string()));
}

// Removes the hand-over socket at `path`, and only a socket: a file or a link someone put at
// its name stays.
void remove_socket(const fs::path& path) { (void)file_acts::remove_own_socket(path); }

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string read_until_eof(int fd, int timeout_ms) {
    std::string out;
    char buf[1024];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > 65536) break;
    }
    return out;
}

// How many times (100 ms apart) a start looks again for an instance that holds the lock
// but does not answer.
constexpr int kUnreachableWaits = 30;

}  // namespace

SingleInstance::~SingleInstance() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        remove_socket(socket_path_);
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<SingleInstance::Role> SingleInstance::acquire(const fs::path& folder) {
    const fs::path lock_path = folder / "orrerium.lock";
    // The data home is made when missing; the lock file in it likewise, never through a link,
    // and only an ordinary file.
    auto own = file_acts::own_record_folder(folder, {}, /*make=*/true, /*data_home=*/true);
    if (!own) return fail(fmt::format("Orrerium could not open its lock file {}: {}", lock_path.string(), own.error()));
    lock_fd_ = own->open_for_writing("orrerium.lock", O_RDWR | O_CREAT, 0600);
    if (lock_fd_ < 0)
        return fail(fmt::format("Orrerium could not open its lock file {}: {}", lock_path.string(), std::strerror(errno)));
    socket_path_ = socket_path_for(folder);

    for (int attempt = 0;; ++attempt) {
        if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
            // We are the running instance: answer later starts on the socket.
            listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            if (listen_fd_ < 0 || !fill_address(socket_path_, addr))
                return fail(fmt::format("Orrerium could not open its hand-over socket: {}", std::strerror(errno)));
            remove_socket(socket_path_);  // left by a run that ended without cleaning up; we hold the lock
            const mode_t old_mask = ::umask(0077);
            const int bound = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            ::umask(old_mask);
            if (bound != 0 || ::listen(listen_fd_, 8) != 0)
                return fail(fmt::format("Orrerium could not open its hand-over socket {}: {}", socket_path_.string(),
                                        std::strerror(errno)));
            return Role::Primary;
        }
        if (errno != EWOULDBLOCK)
            return fail(fmt::format("Orrerium could not lock {}: {}", lock_path.string(), std::strerror(errno)));

        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        if (fd >= 0 && fill_address(socket_path_, addr) &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && write_all(fd, "focus\n")) {
            ::shutdown(fd, SHUT_WR);
            // The running instance may still be starting (moving its data home, say): wait
            // for its answer rather than start a second instance beside it.
            reply_ = read_until_eof(fd, 60000);
            ::close(fd);
            if (!reply_.empty()) {
                ::close(lock_fd_);
                lock_fd_ = -1;
                return Role::HandedOver;
            }
        } else if (fd >= 0) {
            ::close(fd);
        }
        // An instance that is ending lets go of its socket a moment before its lock: wait
        // for that moment to pass before saying it cannot be reached.
        if (attempt == kUnreachableWaits)
            return fail(fmt::format(
                "Orrerium is already running with this data home ({}), but it cannot be reached: its hand-over socket "
                "{} is gone or does not answer. Close that Orrerium (or end its process), then start it again.",
                folder.string(), socket_path_.string()));
        ::usleep(100 * 1000);
    }
}

void SingleInstance::serve(OnSecondStart on_second_start) {
    if (listen_fd_ < 0) return;
    thread_ = std::jthread([this, on_second_start = std::move(on_second_start)](std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const std::string request = read_until_eof(client, 2000);
            if (request.starts_with("focus")) write_all(client, on_second_start());
            ::close(client);
        }
    });
}

}  // namespace shell
