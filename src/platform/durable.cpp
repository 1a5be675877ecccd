/*
 * Creates files under fresh names, fills them, flushes them and renames them into place, handing
 * errors back as the system's number or its text. TemporaryFile carries the state: a non-empty
 * path_ is a name it must still remove, a non-negative fd_ an open file, and a non-negative
 * folder_fd_ the folder through which that name is reached. The order is create, write, sync and
 * close, rename, sync the folder; the place methods do everything after the write, and once the
 * rename succeeds the object owns no name. replace_file_durably runs the whole chain, and
 * remove_leftover_temporaries clears up after an interrupted one.
 */
#include "platform/durable.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

namespace platform {

namespace fs = std::filesystem;

namespace {

// Takes the number as an argument, so a caller can save errno before a close or an unlink
// overwrites it.
std::unexpected<std::string> errno_failure(int err) { return fail(std::strerror(err)); }

// Owns one descriptor. A negative number means none, so the result of a failed open can be stored
// first and tested through get().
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
        // Forgotten even when close failed: the number may already belong to another file, and the
        // destructor must not close that one.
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

Status write_all(int fd, std::string_view bytes) {
    if (const int err = write_fully(fd, bytes); err != 0) return errno_failure(err);
    return {};
}

}  // namespace

// Advances by what each write took: with 10 bytes and a write of 4, the next call gets the
// remaining 6. Empty input makes no call and returns 0.
int write_fully(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Bytes are left but none were taken; without this return the loop could spin forever.
        if (n == 0) return EIO;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

// The name of a leftover replacement of one of the program's JSON files: `<x>.json.tmp`, or
// `<x>.json.<16 hexadecimal digits>.tmp`.
bool is_json_replacement_leftover(const std::string& name) {
    if (name.ends_with(".json.tmp")) return true;
    constexpr std::size_t kToken = 16;
    const std::string_view tail = ".tmp";
    // 6 is the length of `.json.`. The size test comes first so that neither subtraction below can
    // wrap around.
    if (!name.ends_with(tail) || name.size() < kToken + tail.size() + 6) return false;
    // For `a.json.0123456789abcdef.tmp`, 27 characters long, token_at is 27 - 4 - 16 = 7 and
    // `.json.` is looked for at 1.
    const std::size_t token_at = name.size() - tail.size() - kToken;
    if (name.compare(token_at - 6, 6, ".json.") != 0) return false;
    for (std::size_t i = token_at; i < token_at + kToken; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// Eight random bytes give sixteen digits, the length is_json_replacement_leftover looks for;
// change both together.
std::string unpredictable_token() {
    unsigned char bytes[8];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::abort();  // the kernel's generator is there on every system this runs on
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // High half first: the byte 0xA7 becomes `a7`.
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

int open_new_file(const fs::path& path, int flags, unsigned mode) {
    int fd;
    do fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    while (fd < 0 && errno == EINTR);
    return fd;
}

int open_new_file_at(int folder_fd, const std::string& name, int flags, unsigned mode) {
    int fd;
    do fd = ::openat(folder_fd, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    while (fd < 0 && errno == EINTR);
    return fd;
}

Result<TemporaryFile> TemporaryFile::create(const fs::path& folder, std::string_view before, std::string_view after,
                                            bool private_file, bool read_too) {
    // A target given as a bare file name has an empty parent path, which here means the current
    // directory.
    const fs::path where = folder.empty() ? fs::path(".") : folder;
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name(before);
        name += unpredictable_token();
        name += after;
        fs::path path = where / name;
        const int fd = open_new_file(path, read_too ? O_RDWR : O_WRONLY, private_file ? 0600 : 0644);
        if (fd >= 0) {
            // From here `made` owns the file, so the failure return below also closes and removes
            // it.
            TemporaryFile made(std::move(path), fd);
            // The umask can take bits away from the mode given to open; fchmod sets exactly 0600
            // whatever it is.
            if (private_file && ::fchmod(fd, 0600) != 0) return errno_failure(errno);
            return made;
        }
        // Sixteen random digits never meet twice by chance: EEXIST is tried again only so a
        // name someone made after seeing ours in the listing does not stop the write.
        if (errno != EEXIST) return errno_failure(errno);
    }
    return errno_failure(EEXIST);
}

Result<TemporaryFile> TemporaryFile::create_in(int folder_fd, const fs::path& folder, std::string_view before,
                                               std::string_view after, bool private_file, bool read_too) {
    // The copy lets the object outlive the caller's descriptor. Until `made` takes it over, each
    // way out of this function has to close it.
    const int held = folder_fd < 0 ? -1 : ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
    if (held < 0) return errno_failure(folder_fd < 0 ? EBADF : errno);
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name(before);
        name += unpredictable_token();
        name += after;
        const int fd = open_new_file_at(held, name, read_too ? O_RDWR : O_WRONLY, private_file ? 0600 : 0644);
        if (fd >= 0) {
            TemporaryFile made(folder / name, fd);
            // The destructor now closes `held`, and discard unlinks through it instead of through
            // the path.
            made.folder_fd_ = held;
            if (private_file && ::fchmod(fd, 0600) != 0) return errno_failure(errno);
            return made;
        }
        if (errno != EEXIST) {
            // Saved first, because the close may change errno.
            const int err = errno;
            ::close(held);
            return errno_failure(err);
        }
    }
    ::close(held);
    return errno_failure(EEXIST);
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), folder_fd_(other.folder_fd_) {
    // A moved-from path has no guaranteed content. Cleared, it keeps the destructor of `other`
    // from unlinking the file that now belongs here.
    other.path_.clear();
    other.fd_ = -1;
    other.folder_fd_ = -1;
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
    if (this != &other) {
        // The file held until now is removed first. discard may need folder_fd_ for that, so the
        // folder is closed only afterwards.
        discard();
        if (folder_fd_ >= 0) ::close(folder_fd_);
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        folder_fd_ = other.folder_fd_;
        other.path_.clear();
        other.fd_ = -1;
        other.folder_fd_ = -1;
    }
    return *this;
}

TemporaryFile::~TemporaryFile() {
    discard();
    if (folder_fd_ >= 0) ::close(folder_fd_);
}

Status TemporaryFile::write(std::string_view bytes) {
    if (fd_ < 0) return errno_failure(EBADF);
    return write_all(fd_, bytes);
}

Status TemporaryFile::sync_and_close() {
    // Already closed counts as done, so a place method may follow an explicit sync_and_close.
    if (fd_ < 0) return {};
    // After a failed fsync the file stays open and owned, so dropping the object still closes and
    // removes it.
    if (fsync_retry(fd_) != 0) return errno_failure(errno);
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return errno_failure(errno);
    return {};
}

// Returns 0 once the rename has happened, whatever the folder sync answers; place_no_replace
// reports that sync as well.
int TemporaryFile::place_no_replace_code(const fs::path& target) {
    if (path_.empty()) return EBADF;
    if (fd_ >= 0) {
        // Flushed before the rename, since otherwise a crash could leave the final name on a file
        // whose data never reached the disk.
        if (fsync_retry(fd_) != 0) return errno;
        const int rc = ::close(fd_);
        fd_ = -1;
        if (rc != 0) return errno;
    }
    if (const int err = folder_fd_ >= 0 ? rename_no_replace_at(folder_fd_, name(), AT_FDCWD, target.string())
                                         : rename_no_replace_code(path_, target))
        return err;
    // Gives up ownership: the old name is gone, and discard must not try to unlink it.
    path_.clear();
    (void)sync_folder(target.parent_path());
    return 0;
}

Status TemporaryFile::place_no_replace(const fs::path& target) {
    if (path_.empty()) return errno_failure(EBADF);
    if (auto ok = sync_and_close(); !ok) return ok;
    if (const int err = folder_fd_ >= 0 ? rename_no_replace_at(folder_fd_, name(), AT_FDCWD, target.string())
                                         : rename_no_replace_code(path_, target))
        return errno_failure(err);
    path_.clear();
    // An error from here means the file already stands at `target` and is no longer owned; only
    // the folder's flush failed.
    return sync_folder(target.parent_path());
}

Status TemporaryFile::place_replacing(const fs::path& target) {
    if (path_.empty()) return errno_failure(EBADF);
    if (auto ok = sync_and_close(); !ok) return ok;
    // With a held folder the source is a bare name looked up in it, otherwise the full path from
    // the current directory. `target` is a path in both cases.
    if (::renameat(folder_fd_ >= 0 ? folder_fd_ : AT_FDCWD, folder_fd_ >= 0 ? name().c_str() : path_.c_str(),
                   AT_FDCWD, target.c_str()) != 0)
        return errno_failure(errno);
    path_.clear();
    return sync_folder(target.parent_path());
}

// Both names are resolved in the held folder, so this needs an object from create_in; one from
// create gets EBADF.
int TemporaryFile::place_in_folder_code(const std::string& target) {
    if (path_.empty() || folder_fd_ < 0) return EBADF;
    if (fd_ >= 0) {
        if (fsync_retry(fd_) != 0) return errno;
        const int rc = ::close(fd_);
        fd_ = -1;
        if (rc != 0) return errno;
    }
    if (const int err = rename_no_replace_at(folder_fd_, name(), folder_fd_, target)) return err;
    path_.clear();
    (void)sync_folder_fd(folder_fd_);
    return 0;
}

Status TemporaryFile::place_in_folder(const std::string& target, bool replacing) {
    if (path_.empty() || folder_fd_ < 0) return errno_failure(EBADF);
    if (!replacing) {
        if (const int err = place_in_folder_code(target)) return errno_failure(err);
        return {};
    }
    // Only the replacing case gets here. Unlike the other branch, it passes on a failed folder
    // sync.
    if (auto ok = sync_and_close(); !ok) return ok;
    if (::renameat(folder_fd_, name().c_str(), folder_fd_, target.c_str()) != 0) return errno_failure(errno);
    path_.clear();
    return sync_folder_fd(folder_fd_);
}

// With path_ empty the destructor no longer unlinks anything; a held folder descriptor stays until
// then.
fs::path TemporaryFile::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    fs::path out = std::move(path_);
    path_.clear();
    return out;
}

// Leaves folder_fd_ open for the destructor or the move assignment to close. A second call finds
// nothing to do.
void TemporaryFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) {
        if (folder_fd_ >= 0) ::unlinkat(folder_fd_, name().c_str(), 0);
        else ::unlink(path_.c_str());
    }
    path_.clear();
}

Result<fs::path> write_temporary_synced(const fs::path& folder, std::string_view before, std::string_view after,
                                        std::string_view bytes, bool private_file) {
    auto temp = TemporaryFile::create(folder, before, after, private_file);
    if (!temp) return fail(std::move(temp.error()));
    // On an early return the destructor of `temp` removes the half-written file.
    if (auto ok = temp->write(bytes); !ok) return fail(std::move(ok.error()));
    if (auto ok = temp->sync_and_close(); !ok) return fail(std::move(ok.error()));
    return temp->release();
}

Status write_new_file_synced(const fs::path& path, std::string_view bytes, bool private_file) {
    Fd fd(open_new_file(path, O_WRONLY, private_file ? 0600 : 0644));
    // Returns before give_up can run, so a file that was already there is not unlinked.
    if (fd.get() < 0) return errno_failure(errno);
    // The error comes in by value because the close and the unlink may change errno.
    const auto give_up = [&](int err) -> Status {
        (void)fd.close_now();
        ::unlink(path.c_str());
        return errno_failure(err);
    };
    if (private_file && ::fchmod(fd.get(), 0600) != 0) return give_up(errno);
    if (auto ok = write_all(fd.get(), bytes); !ok) {
        (void)fd.close_now();
        ::unlink(path.c_str());
        return ok;
    }
    if (fsync_retry(fd.get()) != 0) return give_up(errno);
    if (fd.close_now() != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        return errno_failure(err);
    }
    return {};
}

Status sync_folder(const fs::path& folder) {
    Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return errno_failure(errno);
    return sync_folder_fd(fd.get());
}

Status sync_folder_fd(int folder_fd) {
    // Some file systems cannot sync a folder (EINVAL); the rename itself stands. A folder held
    // only for finding names (O_PATH) cannot be synced through: it is opened again, through
    // the descriptor, for that.
    if (fsync_retry(folder_fd) == 0) return {};
    if (errno == EINVAL) return {};
    if (errno != EBADF) return errno_failure(errno);
    Fd again(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (again.get() < 0) return errno_failure(errno);
    if (fsync_retry(again.get()) != 0 && errno != EINVAL) return errno_failure(errno);
    return {};
}

int rename_no_replace_code(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only errors that can mean the flag is unsupported go on to the link; others, such as EEXIST
    // or EXDEV, are final.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    // No RENAME_NOREPLACE here: link refuses an existing name just the same.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    if (::unlink(from.c_str()) != 0) return errno;
    return 0;
}

int rename_no_replace_at(int from_folder, const std::string& from, int to_folder, const std::string& to) {
    if (::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    if (::linkat(from_folder, from.c_str(), to_folder, to.c_str(), 0) != 0) return errno;
    // Until this unlink both names lead to the same file.
    if (::unlinkat(from_folder, from.c_str(), 0) != 0) return errno;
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

namespace {
// Guards the hook below, which is shared by the whole process.
std::mutex g_failure_mutex;
std::function<bool(const fs::path&)> g_failure_for_tests;
}  // namespace

bool replacement_fails_for_tests(const fs::path& target) {
    std::lock_guard lock(g_failure_mutex);
    // The hook runs with the mutex held, so it must not call replace_file_durably or create or
    // destroy a ReplacementFailureForTests: that would lock the mutex twice.
    return g_failure_for_tests && g_failure_for_tests(target);
}

ReplacementFailureForTests::ReplacementFailureForTests(std::function<bool(const fs::path&)> fails) {
    std::lock_guard lock(g_failure_mutex);
    g_failure_for_tests = std::move(fails);
}

ReplacementFailureForTests::~ReplacementFailureForTests() {
    std::lock_guard lock(g_failure_mutex);
    g_failure_for_tests = nullptr;
}

Status replace_file_durably(const fs::path& target, std::string_view bytes, bool private_file) {
    if (replacement_fails_for_tests(target)) return errno_failure(EIO);
    // Made beside the target, since a rename cannot cross file systems. For `a.json` the name is
    // `a.json.<token>.tmp`, the form the leftover check knows.
    auto temp = TemporaryFile::create(target.parent_path(), target.filename().string() + ".", ".tmp", private_file);
    if (!temp) return fail(std::move(temp.error()));
    if (auto ok = temp->write(bytes); !ok) return ok;
    return temp->place_replacing(target);
}

std::vector<fs::path> remove_leftover_temporaries(const fs::path& folder) {
    std::vector<fs::path> removed;
    std::error_code ec;
    // A folder that cannot be opened gives an empty list; an error midway ends the walk and keeps
    // the names collected so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_json_replacement_leftover(name)) continue;
        // Separate from `ec`, so trouble with one entry does not end the walk.
        std::error_code kind_ec;
        // is_regular_file follows links, so a link to a plain file needs the second test.
        if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
        if (fs::remove(it->path(), kind_ec)) removed.push_back(it->path().filename());
    }
    return removed;
}

}  // namespace platform
