#include "platform/durable.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> errno_failure(int err) { return fail(std::strerror(err)); }

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports a failure of close itself (a late write error on some systems).
    int close_now() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

int fsync_retry(int fd) {
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

Status write_file_synced(const fs::path& path, std::string_view bytes, bool private_file) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, private_file ? 0600 : 0644));
    if (fd.get() < 0) return errno_failure(errno);
    if (private_file && ::fchmod(fd.get(), 0600) != 0) return errno_failure(errno);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_failure(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (fsync_retry(fd.get()) != 0) return errno_failure(errno);
    if (fd.close_now() != 0) return errno_failure(errno);
    return {};
}

Status sync_folder(const fs::path& folder) {
    Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return errno_failure(errno);
    // Some file systems cannot sync a folder (EINVAL); the rename itself stands.
    if (fsync_retry(fd.get()) != 0 && errno != EINVAL) return errno_failure(errno);
    return {};
}

int rename_no_replace_code(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    // No RENAME_NOREPLACE here: link refuses an existing name just the same.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    if (::unlink(from.c_str()) != 0) return errno;
    return 0;
}

Status rename_no_replace(const fs::path& from, const fs::path& to) {
    if (const int err = rename_no_replace_code(from, to)) return errno_failure(err);
    return {};
}

Status rename_replace(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return errno_failure(errno);
    return {};
}

Status replace_file_durably(const fs::path& target, std::string_view bytes, bool private_file) {
    fs::path tmp = target;
    tmp += ".tmp";
    if (auto ok = write_file_synced(tmp, bytes, private_file); !ok) {
        std::error_code ec;
        fs::remove(tmp, ec);
        return ok;
    }
    if (auto ok = rename_replace(tmp, target); !ok) {
        std::error_code ec;
        fs::remove(tmp, ec);
        return ok;
    }
    return sync_folder(target.parent_path());
}

std::vector<fs::path> remove_leftover_temporaries(const fs::path& folder) {
    std::vector<fs::path> removed;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(".json.tmp")) continue;
        std::error_code kind_ec;
        if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
        if (fs::remove(it->path(), kind_ec)) removed.push_back(it->path().filename());
    }
    return removed;
}

}  // namespace platform
