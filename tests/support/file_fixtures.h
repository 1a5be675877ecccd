// Fixtures of the file-primitive tests: a second file system (the shared-memory tmpfs), a
// file whose removal fails, and two ways of acting the moment the operation under test
// touches a file, so that races happen where the test wants them: a gate that holds the
// operation until the action has run (fanotify permission events, root only), and a watcher
// that merely reacts (inotify; the operation may outrun it).
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace file_fixtures {

namespace fs = std::filesystem;

inline void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Bytes that differ from chunk to chunk, so a stretch copied twice or skipped shows.
inline std::string pattern(std::size_t n, uint32_t seed = 1) {
    std::string out(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x);
    }
    return out;
}

inline std::optional<dev_t> device(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return st.st_dev;
}

// A folder of its own on /dev/shm, when that is a file system other than the temporary
// folder's; `path()` is empty otherwise.
class OtherVolumeDir {
  public:
    explicit OtherVolumeDir(const fs::path& near) {
        const fs::path shm = "/dev/shm";
        const auto a = device(shm);
        const auto b = device(near);
        if (!a || !b || *a == *b) return;
        static std::atomic<int> counter{0};
        path_ = shm / ("orrerium-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::error_code ec;
        fs::remove_all(path_, ec);
        if (!fs::create_directories(path_, ec) || ec) path_.clear();
    }
    ~OtherVolumeDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    OtherVolumeDir(const OtherVolumeDir&) = delete;
    OtherVolumeDir& operator=(const OtherVolumeDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

// Makes one file impossible to remove while it lives: the immutable attribute for root,
// otherwise a folder without write permission. `held()` is false when neither works here.
class UndeletableFile {
  public:
    explicit UndeletableFile(const fs::path& file) : file_(file) {
        if (::geteuid() == 0) {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            int flags = 0;
            if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags |= FS_IMMUTABLE_FL;
                immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
            }
            ::close(fd);
        } else {
            locked_folder_ = ::chmod(file.parent_path().c_str(), 0555) == 0;
        }
    }
    ~UndeletableFile() {
        if (immutable_) {
            const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
            int flags = 0;
            if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            if (fd >= 0) ::close(fd);
        }
        if (locked_folder_) ::chmod(file_.parent_path().c_str(), 0755);
    }
    UndeletableFile(const UndeletableFile&) = delete;
    UndeletableFile& operator=(const UndeletableFile&) = delete;
    bool held() const { return immutable_ || locked_folder_; }

  private:
    fs::path file_;
    bool immutable_ = false;
    bool locked_folder_ = false;
};

// Makes a folder refuse new entries while it lives: the immutable attribute for root (who
// passes every permission test), otherwise no write permission. `held()` is false when
// neither works here.
class UnwritableFolder {
  public:
    explicit UnwritableFolder(const fs::path& folder) : folder_(folder) {
        if (::geteuid() == 0) immutable_ = set_immutable(true);
        else locked_ = ::chmod(folder.c_str(), 0555) == 0;
    }
    ~UnwritableFolder() {
        if (immutable_) set_immutable(false);
        if (locked_) ::chmod(folder_.c_str(), 0755);
    }
    UnwritableFolder(const UnwritableFolder&) = delete;
    UnwritableFolder& operator=(const UnwritableFolder&) = delete;
    bool held() const { return immutable_ || locked_; }

  private:
    bool set_immutable(bool on) {
        const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }
    fs::path folder_;
    bool immutable_ = false;
    bool locked_ = false;
};

// Holds the first open or read (`mask`: FAN_OPEN_PERM or FAN_ACCESS_PERM) of one file until
// `action` has run, then lets it and every later one through. The action gets a descriptor
// of the file opened for reading and writing that raises no events of its own.
// `available()` is false where fanotify permission events are not allowed.
class HoldFirstAccess {
  public:
    HoldFirstAccess(const fs::path& file, uint64_t mask, std::function<void(int fd)> action)
        : action_(std::move(action)) {
        fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDWR | O_CLOEXEC | O_LARGEFILE);
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        if (fan_ < 0 || stop_ < 0 || ::fanotify_mark(fan_, FAN_MARK_ADD, mask, AT_FDCWD, file.c_str()) != 0) return;
        thread_ = std::thread([this] { loop(); });
    }
    ~HoldFirstAccess() {
        if (thread_.joinable()) {
            const uint64_t one = 1;
            (void)!::write(stop_, &one, sizeof one);
            thread_.join();
        }
        if (fan_ >= 0) ::close(fan_);
        if (stop_ >= 0) ::close(stop_);
    }
    HoldFirstAccess(const HoldFirstAccess&) = delete;
    HoldFirstAccess& operator=(const HoldFirstAccess&) = delete;
    bool available() const { return thread_.joinable(); }
    bool fired() const { return fired_; }

  private:
    void loop() {
        alignas(fanotify_event_metadata) char buf[4096];
        for (;;) {
            pollfd p[2] = {{fan_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(p, 2, -1) <= 0) continue;
            if (p[1].revents) return;
            const ssize_t n = ::read(fan_, buf, sizeof buf);
            auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
            for (ssize_t left = n; FAN_EVENT_OK(m, left); m = FAN_EVENT_NEXT(m, left)) {
                if (m->fd < 0) continue;
                if (!fired_) {
                    action_(m->fd);
                    fired_ = true;
                }
                fanotify_response allow{m->fd, FAN_ALLOW};
                (void)!::write(fan_, &allow, sizeof allow);
                ::close(m->fd);
            }
        }
    }

    int fan_ = -1;
    int stop_ = -1;
    std::function<void(int)> action_;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

// Watches one folder or file from before the operation starts and runs `action` once, on its
// own thread, at the first event of `mask` (for a folder: on the entry named `name`).
class OnFirstEvent {
  public:
    OnFirstEvent(const fs::path& watched, uint32_t mask, std::string name, std::function<void()> action)
        : name_(std::move(name)), action_(std::move(action)) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0 || ::inotify_add_watch(fd_, watched.c_str(), mask) < 0) return;
        thread_ = std::thread([this] { loop(); });
    }
    ~OnFirstEvent() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    OnFirstEvent(const OnFirstEvent&) = delete;
    OnFirstEvent& operator=(const OnFirstEvent&) = delete;
    bool watching() const { return thread_.joinable(); }

  private:
    void loop() {
        alignas(inotify_event) char buf[4096];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                const std::string entry = e->len ? std::string(e->name) : std::string();
                if (name_.empty() || entry == name_) {
                    action_();
                    return;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }

    int fd_ = -1;
    std::string name_;
    std::function<void()> action_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace file_fixtures
