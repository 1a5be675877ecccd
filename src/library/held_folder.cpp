/*
 * Keeps a folder open by its descriptor and does the work inside it relative to that descriptor,
 * so the stored path serves only as a label. Descending goes one name at a time: each step opens
 * the next folder from its parent and then lets the parent's descriptor go. Each object owns its
 * descriptor and closes it when destroyed, with -1 meaning that nothing is held. Failures come
 * back as system error numbers or through errno, so callers must read errno before making another
 * call.
 */
#include "library/held_folder.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "platform/durable.h"

namespace library {

namespace fs = std::filesystem;

namespace {

// A folder opened to write into: for reading too, so it can be synced; a folder the user may
// enter but not list is still held, for finding names only.
int open_folder_at(int parent, const char* name, bool follow_last) {
    const int nofollow = follow_last ? 0 : O_NOFOLLOW;
    int fd;
    do fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow);
    while (fd < 0 && errno == EINTR);
    // O_PATH needs no read permission on the folder itself, so a folder with search permission
    // alone can still be the starting point for openat and fstatat.
    if (fd < 0 && errno == EACCES) fd = ::openat(parent, name, O_PATH | O_DIRECTORY | O_CLOEXEC | nofollow);
    return fd;
}

}  // namespace

HeldFolder::~HeldFolder() {
    if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
HeldFolder::HeldFolder(HeldFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
    // Without this test a self-move would close the very descriptor it is about to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

HeldFolder HeldFolder::adopt(int fd, fs::path shown) { return HeldFolder(fd, std::move(shown)); }

std::expected<HeldFolder, int> HeldFolder::open(const fs::path& path) {
    if (path.empty()) return std::unexpected(ENOENT);
    const int fd = open_folder_at(AT_FDCWD, path.c_str(), false);
    if (fd < 0) return std::unexpected(errno);
    return HeldFolder(fd, path);
}

std::expected<HeldFolder, int> HeldFolder::again() const {
    if (fd_ < 0) return std::unexpected(EBADF);
    // The duplicate shares the open file description, including its read position, but closing one
    // descriptor leaves the other usable.
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno);
    return HeldFolder(fd, path_);
}

std::expected<HeldFolder, int> HeldFolder::folder(const fs::path& relative, bool make) const {
    if (fd_ < 0) return std::unexpected(EBADF);
    if (relative.is_absolute()) return std::unexpected(EINVAL);
    // The walk starts on a duplicate, so this object keeps its own descriptor, and an empty or "."
    // path simply yields the same folder again.
    auto current = again();
    if (!current) return current;
    for (const auto& part : relative) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        // A ".." would climb out of the held folder, so it ends the walk; folders already made for
        // earlier names stay.
        if (name == "..") return std::unexpected(EINVAL);
        // EEXIST is let through because it does not tell what stands there; the open below accepts
        // a folder and refuses a link or a file.
        if (make && ::mkdirat(current->fd_, name.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(errno);
        // Opened while the parent is still held; the assignment below then closes the parent. For
        // "2024/05" below /v the label grows to /v/2024, then /v/2024/05.
        const int next = open_folder_at(current->fd_, name.c_str(), false);
        if (next < 0) return std::unexpected(errno);
        *current = HeldFolder(next, current->path_ / name);
    }
    return current;
}

std::optional<struct stat> HeldFolder::look(std::string_view name) const {
    struct stat st {};
    if (fd_ < 0) {
        errno = EBADF;
        return std::nullopt;
    }
    // The name is copied into a string because a string_view need not end in a null byte.
    if (::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
}

std::expected<std::vector<std::string>, int> HeldFolder::names() const { return names_in_folder(fd_); }

std::expected<std::vector<std::string>, int> names_in_folder(int folder) {
    if (folder < 0) return std::unexpected(EBADF);
    // A descriptor of its own: the listing moves it, and the held one may be an O_PATH one.
    int listing;
    do listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (listing < 0 && errno == EINTR);
    if (listing < 0) return std::unexpected(errno);
    // On success the stream owns the descriptor and closedir closes it; on failure it must be
    // closed by hand.
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        const int err = errno;
        ::close(listing);
        return std::unexpected(err);
    }
    std::vector<std::string> out;
    for (;;) {
        // readdir returns null both at the end and on an error, so only a cleared errno tells them
        // apart.
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) break;
        const std::string_view name(e->d_name);
        if (name != "." && name != "..") out.emplace_back(name);
    }
    // Saved before closedir, which may change errno.
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return std::unexpected(err);
    return out;
}

// errno is read only after look has failed; any error but ENOENT, such as EACCES, counts as not
// free.
bool HeldFolder::is_free(std::string_view name) const { return !look(name) && errno == ENOENT; }

int HeldFolder::create(std::string_view name, int flags, mode_t mode) const {
    return platform::open_new_file_at(fd_, std::string(name), flags, mode);
}

int HeldFolder::open_file(std::string_view name, int flags) const {
    int fd;
    do fd = ::openat(fd_, std::string(name).c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int HeldFolder::open_to_append(std::string_view name, bool read_too) const {
    const int fd = open_file(name, (read_too ? O_RDWR : O_WRONLY) | O_APPEND);
    if (fd < 0) return -1;
    struct stat st {};
    // Checked on the opened descriptor, so the answer concerns the very file that will be appended
    // to.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int HeldFolder::rename_no_replace(std::string_view from, std::string_view to) const {
    return platform::rename_no_replace_at(fd_, std::string(from), fd_, std::string(to));
}

int HeldFolder::rename_replacing(std::string_view from, std::string_view to) const {
    if (::renameat(fd_, std::string(from).c_str(), fd_, std::string(to).c_str()) != 0) return errno;
    return 0;
}

int HeldFolder::remove(std::string_view name) const {
    // With flags 0 unlinkat refuses a folder, and a link is removed itself, not its target.
    if (::unlinkat(fd_, std::string(name).c_str(), 0) != 0) return errno;
    return 0;
}

Status HeldFolder::sync() const { return platform::sync_folder_fd(fd_); }

std::string HeldFolder::free_name(std::string_view name) const {
    // A name that cannot be looked at counts as free: creating it then says why it cannot be.
    const auto taken = [&](const std::string& candidate) { return look(candidate).has_value(); };
    const std::string whole(name);
    if (!taken(whole)) return whole;
    // Only the last dot splits the name: "a.tar.gz" becomes "a.tar_0001.gz", and "README" becomes
    // "README_0001".
    const auto dot = whole.rfind('.');
    const std::string stem = dot == std::string::npos ? whole : whole.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : whole.substr(dot);
    for (int i = 1; i <= 99999; ++i) {
        std::string candidate = fmt::format("{}_{:04}{}", stem, i, ext);
        if (!taken(candidate)) return candidate;
    }
    // Continues past the padded range, so no candidate is tried twice.
    for (uint64_t n = 100000;; ++n) {
        std::string candidate = fmt::format("{}_{}{}", stem, n, ext);
        if (!taken(candidate)) return candidate;
    }
}

}  // namespace library
