/*
 * Reads, writes and removes the program's own files relative to an open folder descriptor, so an
 * operation keeps acting on the same folder even if its path is renamed meanwhile. An OwnFolder
 * owns one descriptor; the stored path serves messages and the path-based helpers. Folders below
 * the base are entered one component at a time without following links, and names given to the
 * methods must be single components. Whole-file writes go through a temporary file and a rename,
 * and changes of names are followed by a sync of the folder. Several methods report through errno,
 * which callers read at once.
 */
#include "platform/own_files.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"
#include "core/utf8.h"
#include "platform/durable.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// A link at the name answers ELOOP (O_DIRECTORY | O_NOFOLLOW alone says ENOTDIR for it).
int open_folder_at(int parent, const char* name, bool follow) {
    // O_NOFOLLOW concerns the last component only; with `follow` set, a link at the name itself is
    // accepted too.
    int fd;
    do fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    while (fd < 0 && errno == EINTR);
    // Both codes can come from a link or from a plain file, so the entry itself is examined to
    // tell the two apart. Callers word their message by ELOOP.
    if (fd < 0 && !follow && (errno == ENOTDIR || errno == ELOOP)) {
        struct stat st {};
        if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
        else errno = ENOTDIR;
    }
    return fd;
}

std::string said(const fs::path& p, int code) {
    return fmt::format("{}: {}", core::path_text(p), core::errno_text(code));
}

// write may take fewer bytes than asked, so the loop goes on from `done`: of 10 bytes with 4
// taken, the next call offers the last 6. EINTR repeats the call with nothing lost.
Status write_all_own(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(core::errno_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Removes everything inside the open folder `fd`, then closes it; links are removed as links.
int empty_folder(int fd, int depth) {
    // `fd` belongs to this function, so it is closed on the early returns as well. The limit
    // bounds the recursion, where each level holds a folder open.
    if (depth > 256) {
        ::close(fd);
        return ELOOP;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int e = errno;
        ::close(fd);
        return e;
    }
    // The names are collected before anything is removed, so deletions do not disturb the listing
    // being read.
    std::vector<std::string> names;
    while (auto* entry = ::readdir(dir)) {
        const std::string_view n = entry->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    // The first error is kept and the work goes on, so one stubborn entry does not save the
    // others. An entry that has vanished meanwhile (ENOENT) counts as removed.
    int first = 0;
    for (const auto& n : names) {
        struct stat st {};
        if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT && !first) first = errno;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // If a link has taken the folder's place since the fstatat, this open fails with ELOOP
            // instead of entering the link's target.
            const int sub = open_folder_at(fd, n.c_str(), false);
            if (sub < 0) {
                if (!first) first = errno;
                continue;
            }
            if (const int e = empty_folder(sub, depth + 1); e && !first) first = e;
            // When something inside could not be removed, this fails too, but `first` already
            // holds the deeper cause.
            if (::unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) first = errno;
        } else if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT && !first) {
            first = errno;
        }
    }
    ::closedir(dir);
    return first;
}

}  // namespace

// The gate for names handed to the *at calls: a slash or ".." would reach outside the folder, and
// an embedded NUL would cut the name short in c_str().
bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

OwnFolder::~OwnFolder() {
    if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, which the destructor skips, so a descriptor is closed once.
OwnFolder::OwnFolder(OwnFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

OwnFolder& OwnFolder::operator=(OwnFolder&& other) noexcept {
    // Without this test a self-move would close the descriptor it is about to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

// Returns 0 or an errno value and fills `out` only on success. `base` must exist already, as
// `make` applies only to the parts below it.
int OwnFolder::open_code(OwnFolder& out, const fs::path& base, const fs::path& relative, bool make,
                         bool private_folder) {
    if (base.empty()) return ENOENT;
    if (relative.is_absolute()) return EINVAL;
    // The base may itself be a link, for it is opened with `follow`; the components under it may
    // not.
    const int fd = open_folder_at(AT_FDCWD, base.c_str(), true);
    if (fd < 0) return errno;
    OwnFolder current(fd, base);
    if (relative.empty()) {
        out = std::move(current);
        return 0;
    }
    fs::path failed;
    return current.folder_code(out, relative, make, private_folder, failed);
}

Result<OwnFolder> OwnFolder::open(const fs::path& base, const fs::path& relative, bool make, bool private_folder) {
    // The message names the whole path, while folder() can name the component that failed.
    OwnFolder out;
    if (const int code = open_code(out, base, relative, make, private_folder); code != 0)
        return fail(fmt::format("Orrerium could not open its folder {}: {}", core::path_text(base / relative),
                                code == ELOOP ? "a link stands in its place, and it is not followed"
                                              : core::errno_text(code)));
    return out;
}

// Walks down from this folder, holding one level open at a time. `failed` follows the walk, so on
// an error it names the component that stopped it. An empty `relative` gives a second handle on
// this same folder.
int OwnFolder::folder_code(OwnFolder& out, const fs::path& relative, bool make, bool private_folder,
                           fs::path& failed) const {
    failed = path_ / relative;
    if (fd_ < 0) return EBADF;
    if (relative.is_absolute()) return EINVAL;
    // The walk starts from a duplicate, because `current` closes what it owns and this object must
    // keep its own descriptor.
    const int start = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (start < 0) return errno;
    OwnFolder current(start, path_);
    for (const auto& part : relative) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        // ".." is refused outright, since openat would follow it out of the folder.
        if (name == "..") return EINVAL;
        failed = current.path_ / name;
        // A folder already there (EEXIST) is accepted and keeps its permissions; the mode applies
        // to new ones. After a creation the parent is synced, since the new name is recorded
        // there. A failed sync does not stop the walk.
        if (make && ::mkdirat(current.fd_, name.c_str(), private_folder ? 0700 : 0755) == 0)
            (void)::fsync(current.fd_);
        else if (make && errno != EEXIST)
            return errno;
        const int next = open_folder_at(current.fd_, name.c_str(), false);
        if (next < 0) return errno;
        // The right side is built from the old path first; the assignment then closes the parent's
        // descriptor.
        current = OwnFolder(next, current.path_ / name);
    }
    out = std::move(current);
    return 0;
}

Result<OwnFolder> OwnFolder::folder(const fs::path& relative, bool make, bool private_folder) const {
    OwnFolder out;
    fs::path failed;
    if (const int code = folder_code(out, relative, make, private_folder, failed); code != 0)
        return fail(fmt::format("Orrerium could not open its folder {}: {}", core::path_text(failed),
                                code == ELOOP ? "a link stands in its place, and it is not followed"
                                              : core::errno_text(code)));
    return out;
}

Result<OwnFolder> OwnFolder::make_new_folder(std::string_view name, bool private_folder) const {
    if (!plain_name(name)) return fail(fmt::format("\"{}\" is not a folder name", name));
    const std::string n(name);
    // mkdirat itself fails when the name is taken, so there is no gap between a check and the
    // creation. This is where it differs from folder(), which accepts an existing folder.
    if (::mkdirat(fd_, n.c_str(), private_folder ? 0700 : 0755) != 0)
        return fail(errno == EEXIST ? fmt::format("{}: already there", core::path_text(path_of(name)))
                                    : said(path_of(name), errno));
    (void)sync();
    const int fd = open_folder_at(fd_, n.c_str(), false);
    if (fd < 0) return fail(said(path_of(name), errno));
    return OwnFolder(fd, path_of(name));
}

// Describes the entry itself, not what a link points at. On null errno tells why, and the remove
// methods depend on it: ENOENT means nothing to remove, other codes are failures. Nothing that may
// change errno belongs between this call and that test.
std::optional<struct stat> OwnFolder::look(std::string_view name) const {
    if (!plain_name(name)) {
        errno = EINVAL;
        return std::nullopt;
    }
    struct stat st {};
    if (::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
}

std::optional<std::string> OwnFolder::read_file(std::string_view name, std::size_t max_bytes) const {
    if (!plain_name(name)) {
        errno = EINVAL;
        return std::nullopt;
    }
    int fd;
    // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer; the type is
    // checked once it is open.
    do fd = ::openat(fd_, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    // close may change errno, so the code is set after it.
    const auto refuse = [fd](int code) -> std::optional<std::string> {
        ::close(fd);
        errno = code;
        return std::nullopt;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse(errno);
    // The open file is examined, not the name, so the answer is about what will be read. A file
    // with a second hard link is refused, as it can be changed through a name elsewhere.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return refuse(EINVAL);
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return refuse(EFBIG);
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refuse(errno);
        if (n == 0) break;
        // (A file that grew past the limit while read is no more the program's than a large one.)
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) return refuse(EFBIG);
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::vector<std::string> OwnFolder::names() const {
    std::vector<std::string> out;
    // Opening "." anew gives the listing its own position and a descriptor that closedir may
    // close; fd_ stays usable. A failure gives an empty list, the same as an empty folder.
    const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return out;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return out;
    }
    while (auto* entry = ::readdir(dir)) {
        const std::string_view n = entry->d_name;
        if (n != "." && n != "..") out.emplace_back(n);
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

// Replaces the file as a whole: the bytes go to a temporary file in the same folder, which then
// takes the name. An error while writing leaves the old file as it was.
Status OwnFolder::write_file(std::string_view name, std::string_view bytes, bool private_file) const {
    if (!plain_name(name)) return fail(fmt::format("\"{}\" is not a file name", name));
    if (auto st = look(name); st && S_ISDIR(st->st_mode))
        return fail(fmt::format("{} is a folder; Orrerium writes its file there only as a file",
                                core::path_text(path_of(name))));
    // Lets a test force a failure, reported as EIO, before anything has been created.
    if (replacement_fails_for_tests(path_of(name)))
        return fail(fmt::format("{}: {}", core::path_text(path_of(name)), core::errno_text(EIO)));
    auto temporary = TemporaryFile::create_in(fd_, path_, std::string(name) + ".", ".tmp", private_file);
    if (!temporary) return fail(fmt::format("{}: {}", core::path_text(path_of(name)), temporary.error()));
    if (auto wrote = temporary->write(bytes); !wrote) {
        temporary->discard();
        return fail(fmt::format("{}: {}", core::path_text(path_of(name)), wrote.error()));
    }
    if (auto placed = temporary->place_in_folder(std::string(name), true); !placed) {
        temporary->discard();
        return fail(fmt::format("{}: {}", core::path_text(path_of(name)), placed.error()));
    }
    return {};
}

Status OwnFolder::write_new_file(std::string_view name, std::string_view bytes, bool private_file) const {
    // An existing file is not touched; the creation fails and the message says it is already
    // there.
    const int fd = create_new(name, O_WRONLY, private_file ? 0600 : 0644);
    if (fd < 0)
        return fail(errno == EEXIST ? fmt::format("{}: already there", core::path_text(path_of(name)))
                                    : said(path_of(name), errno));
    Status wrote = write_all_own(fd, bytes);
    // The first error is kept through fsync and close. close runs in any case, so the descriptor
    // does not leak.
    if (wrote && ::fsync(fd) != 0) wrote = fail(core::errno_text(errno));
    if (::close(fd) != 0 && wrote) wrote = fail(core::errno_text(errno));
    // The partial file is removed, or the next attempt would find the name taken.
    if (!wrote) {
        (void)::unlinkat(fd_, std::string(name).c_str(), 0);
        return fail(fmt::format("{}: {}", core::path_text(path_of(name)), wrote.error()));
    }
    // The file's own fsync does not cover its name in the folder. If this sync fails, the error is
    // returned but the file stays.
    return sync();
}

// Returns a descriptor the caller must close, or -1 with errno set. `mode` matters only when
// `flags` holds O_CREAT.
int OwnFolder::open_for_writing(std::string_view name, int flags, mode_t mode) const {
    if (!plain_name(name)) {
        errno = EINVAL;
        return -1;
    }
    int fd;
    do fd = ::openat(fd_, std::string(name).c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    // Non-blocking mode was wanted for the open alone, so it is cleared before the descriptor is
    // handed out.
    if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

// O_APPEND puts each write at the current end of the file. With `synced` false the bytes may still
// be lost in a crash, and after an error a part of them may remain.
Status OwnFolder::append(std::string_view name, std::string_view bytes, mode_t mode, bool synced) const {
    const int fd = open_for_writing(name, O_WRONLY | O_APPEND | O_CREAT, mode);
    if (fd < 0) return fail(said(path_of(name), errno));
    Status wrote = write_all_own(fd, bytes);
    if (wrote && synced && ::fsync(fd) != 0) wrote = fail(core::errno_text(errno));
    if (::close(fd) != 0 && wrote) wrote = fail(core::errno_text(errno));
    if (!wrote) return fail(fmt::format("{}: {}", core::path_text(path_of(name)), wrote.error()));
    return {};
}

int OwnFolder::create_new(std::string_view name, int flags, mode_t mode) const {
    if (!plain_name(name)) {
        errno = EINVAL;
        return -1;
    }
    return open_new_file_at(fd_, std::string(name), flags, mode);
}

Result<bool> OwnFolder::remove_file(std::string_view name) const {
    return remove_file_if(name, {});
}

// True means the name was removed; false means it was absent or `keep` chose to hold it. An empty
// `keep`, as remove_file passes, holds nothing back.
Result<bool> OwnFolder::remove_file_if(std::string_view name, const std::function<bool(const struct stat&)>& keep) const {
    if (!plain_name(name)) return fail(fmt::format("\"{}\" is not a file name", name));
    const auto st = look(name);
    if (!st) {
        if (errno == ENOENT) return false;
        return fail(said(path_of(name), errno));
    }
    // Links are accepted here because unlinkat removes the link and leaves its target alone.
    if (!S_ISREG(st->st_mode) && !S_ISLNK(st->st_mode))
        return fail(fmt::format("{} is not a file, so Orrerium did not remove it", core::path_text(path_of(name))));
    if (keep && keep(*st)) return false;
    if (::unlinkat(fd_, std::string(name).c_str(), 0) != 0) {
        if (errno == ENOENT) return false;
        return fail(said(path_of(name), errno));
    }
    return true;
}

Result<bool> OwnFolder::remove_socket(std::string_view name) const {
    if (!plain_name(name)) return fail(fmt::format("\"{}\" is not a file name", name));
    const auto st = look(name);
    if (!st) {
        if (errno == ENOENT) return false;
        return fail(said(path_of(name), errno));
    }
    if (!S_ISSOCK(st->st_mode))
        return fail(fmt::format("{} is not a socket of Orrerium's, so it was left as it is", core::path_text(path_of(name))));
    // The entry may have gone since it was looked at, which counts as nothing removed and not as
    // an error.
    if (::unlinkat(fd_, std::string(name).c_str(), 0) != 0) {
        if (errno == ENOENT) return false;
        return fail(said(path_of(name), errno));
    }
    return true;
}

Result<bool> OwnFolder::remove_empty_folder(std::string_view name) const {
    if (!plain_name(name)) return fail(fmt::format("\"{}\" is not a folder name", name));
    const auto st = look(name);
    if (!st) {
        if (errno == ENOENT) return false;
        return fail(said(path_of(name), errno));
    }
    if (!S_ISDIR(st->st_mode))
        return fail(fmt::format("{} is not a folder, so Orrerium did not remove it", core::path_text(path_of(name))));
    if (::unlinkat(fd_, std::string(name).c_str(), AT_REMOVEDIR) != 0) {
        // Systems may report a folder with contents by either ENOTEMPTY or EEXIST. Both give
        // false, so a caller can try without listing the folder first.
        if (errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST) return false;
        return fail(said(path_of(name), errno));
    }
    return true;
}

Result<bool> OwnFolder::remove_tree(std::string_view name) const {
    if (!plain_name(name)) return fail(fmt::format("\"{}\" is not a folder name", name));
    const auto st = look(name);
    if (!st) {
        if (errno == ENOENT) return false;
        return fail(said(path_of(name), errno));
    }
    const std::string n(name);
    // A file or a link is simply unlinked, so a link to a folder never leads to that folder's
    // contents being removed.
    if (!S_ISDIR(st->st_mode)) {
        if (::unlinkat(fd_, n.c_str(), 0) != 0 && errno != ENOENT) return fail(said(path_of(name), errno));
        return true;
    }
    const int sub = open_folder_at(fd_, n.c_str(), false);
    if (sub < 0) return fail(said(path_of(name), errno));
    // empty_folder closes `sub` itself, whatever the result. The folder can be removed by name
    // only once it is empty.
    if (const int e = empty_folder(sub, 0); e) return fail(said(path_of(name), e));
    if (::unlinkat(fd_, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(said(path_of(name), errno));
    return true;
}

Status OwnFolder::rename_replacing(std::string_view from, std::string_view to) const {
    if (!plain_name(from) || !plain_name(to)) return fail("not a file name");
    // rename can replace an empty folder when `from` is a folder as well, so the target is checked
    // beforehand.
    if (auto st = look(to); st && S_ISDIR(st->st_mode))
        return fail(fmt::format("{} is a folder; Orrerium renames its file there only over a file",
                                core::path_text(path_of(to))));
    if (::renameat(fd_, std::string(from).c_str(), fd_, std::string(to).c_str()) != 0)
        return fail(said(path_of(to), errno));
    return sync();
}

// Returns an errno value, 0 for success. `into` names another target folder; null means this one.
int OwnFolder::rename_no_replace(std::string_view from, std::string_view to, const OwnFolder* into) const {
    if (!plain_name(from) || !plain_name(to)) return EINVAL;
    const int target = into ? into->fd_ : fd_;
    if (const int code = rename_no_replace_at(fd_, std::string(from), target, std::string(to)); code != 0) return code;
    (void)sync();
    // A move changes two folders, so both are synced. Sync failures are ignored, as the rename has
    // already happened.
    if (into) (void)into->sync();
    return 0;
}

Status OwnFolder::place_link(std::string_view name, const fs::path& target) const {
    if (!plain_name(name)) return fail(fmt::format("\"{}\" is not a file name", name));
    if (auto st = look(name); st && !S_ISLNK(st->st_mode))
        return fail(fmt::format("{} is not a link of Orrerium's, so it was left as it is", core::path_text(path_of(name))));
    // symlinkat cannot replace an existing entry, so the link is made under a temporary name and
    // renamed over the old one. Readers find the old link or the new one, with no moment without
    // either.
    const std::string temporary = fmt::format(".{}.{}.link", name, unpredictable_token());
    if (::symlinkat(target.c_str(), fd_, temporary.c_str()) != 0) return fail(said(path_of(name), errno));
    if (::renameat(fd_, temporary.c_str(), fd_, std::string(name).c_str()) != 0) {
        // Saved first, because the clean-up below may change errno.
        const int e = errno;
        (void)::unlinkat(fd_, temporary.c_str(), 0);
        return fail(said(path_of(name), e));
    }
    return sync();
}

Status OwnFolder::sync() const { return sync_folder_fd(fd_); }

// Rewrites the file behind an open descriptor in place, so other descriptors on it see the new
// content, which a rename would not give. In exchange, an error midway leaves it empty or partly
// written. It neither syncs nor closes `fd`.
Status rewrite_held_file(int fd, std::string_view bytes) {
    if (::ftruncate(fd, 0) != 0) return fail(core::errno_text(errno));
    off_t at = 0;
    while (!bytes.empty()) {
        // Writing at an explicit offset starts at byte 0 wherever the descriptor's own position
        // stands, and does not move it.
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(n < 0 ? core::errno_text(errno) : std::string("nothing could be written"));
        bytes.remove_prefix(static_cast<std::size_t>(n));
        at += n;
    }
    return {};
}

}  // namespace platform
