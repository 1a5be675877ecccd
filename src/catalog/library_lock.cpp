#include "catalog/library_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include "catalog/sqlite.h"
#include "core/json.h"
#include "platform/own_files.h"

namespace catalog {

namespace fs = std::filesystem;

class LibraryHold {
  public:
    LibraryHold(int fd, std::pair<dev_t, ino_t> key, std::optional<std::string> warning)
        : fd_(fd), key_(key), warning_(std::move(warning)) {}
    ~LibraryHold() {
        let_catalog_go();
        // Closing the only descriptor of the file lets the lock go.
        if (fd_ >= 0) ::close(fd_);
    }
    LibraryHold(const LibraryHold&) = delete;
    LibraryHold& operator=(const LibraryHold&) = delete;

    std::pair<dev_t, ino_t> key() const { return key_; }
    const std::optional<std::string>& warning() const { return warning_; }

    // SQLite folds the write-ahead log into the catalog and deletes it whenever the last
    // connection to a catalog closes: three waits for the disk (log, catalog, folder). Every
    // command opens a connection of its own, so on a disk that takes a while to sync, each
    // step of even the smallest scan paid for them again and again. One idle connection held
    // with the library keeps the log open between commands; SQLite still folds it as it
    // grows, and the last connection folds it when the program lets the library go. (SQLite
    // folds and deletes a log only while the catalog file is still at its name: a library
    // moved aside meanwhile keeps its log beside it, and the name's new file keeps its own.)
    void keep_catalog_open(const fs::path& catalog_file) const {
        std::lock_guard lock(keeper_mutex_);
        if (keeper_) return;
        auto conn = Connection::open_existing(catalog_file);
        // A connection opens the log, and takes the shared lock that tells the others they
        // are not the last, only once it has read from the catalog. Should the catalog be busy
        // for that, the next connection tries again rather than this one waiting.
        if (!conn || !conn->exec("PRAGMA schema_version")) return;
        keeper_.emplace(std::move(*conn));
    }

  private:
    void let_catalog_go() const {
        std::lock_guard lock(keeper_mutex_);
        keeper_.reset();
    }

    int fd_ = -1;
    std::pair<dev_t, ino_t> key_;
    std::optional<std::string> warning_;
    mutable std::mutex keeper_mutex_;
    mutable std::optional<Connection> keeper_;
};

void keep_catalog_open(const LibraryHold& hold, const fs::path& catalog_file) { hold.keep_catalog_open(catalog_file); }

namespace {

constexpr const char* kLockName = "library.lock";

struct Registry {
    std::mutex mutex;
    bool enforced = false;
    std::string data_home;
    int failure_for_tests = 0;
    // One hold per library folder (its `.orrerium` by device and inode): a second descriptor
    // of the lock file in this process would be refused by the first one's lock.
    std::map<std::pair<dev_t, ino_t>, std::weak_ptr<const LibraryHold>> holds;
    std::optional<fs::path> open_root;
    std::optional<std::pair<dev_t, ino_t>> open_key;
    std::shared_ptr<const LibraryHold> open_hold;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::optional<std::pair<dev_t, ino_t>> folder_key(const fs::path& library_root) {
    struct stat st {};
    if (::stat((library_root / ".orrerium").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

std::string local_time_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm {};
    ::localtime_r(&now, &tm);
    char text[32];
    return std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) ? std::string(text) : std::string();
}

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "this computer";
    return name;
}

// What the holder wrote into the file, as it stands.
std::string read_holder(int fd) {
    char buf[4096];
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string refusal(const fs::path& library_root, const std::string& holder_text) {
    const core::Json holder = core::Json::parse(holder_text, nullptr, false);
    const auto field = [&](const char* key) -> std::string {
        if (!holder.is_object() || !holder.contains(key)) return {};
        const auto& v = holder[key];
        if (v.is_string()) return v.get<std::string>();
        if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
        return {};
    };
    const std::string pid = field("pid"), host = field("host"), data_home = field("data_home"), since = field("since");
    const std::string why =
        "Two programs working on one library at once can decline or lose each other's photos, so Orrerium does not "
        "open it here. Close it in that program, or choose another library here, then try again.";
    if (pid.empty())
        return fmt::format("The library at {} is open in another program, which holds its lock file {} and does not "
                           "say which it is. {}",
                           library_root.string(), library_lock_path(library_root).string(), why);
    return fmt::format("The library at {} is open in another Orrerium: process {} on \u201c{}\u201d{}{}. {}",
                       library_root.string(), pid, host.empty() ? std::string("another computer") : host,
                       data_home.empty() ? std::string() : fmt::format(", whose data home is {}", data_home),
                       since.empty() ? std::string() : fmt::format(", since {}", since), why);
}

std::string unlocked_sentence(const fs::path& library_root, int error) {
    return fmt::format("The library at {} is on a file system that cannot lock files ({}), so Orrerium cannot keep a "
                       "second program from opening it at the same time. Open it in one Orrerium only.",
                       library_root.string(), std::strerror(error));
}

// A new hold, with the registry's lock held.
Result<std::shared_ptr<const LibraryHold>> take(Registry& r, const fs::path& library_root,
                                                std::pair<dev_t, ino_t> key) {
    const fs::path own = library_root / ".orrerium";
    platform::OwnFolder folder;
    if (const int code = platform::OwnFolder::open_code(folder, library_root, ".orrerium", /*make=*/false); code != 0)
        return fail(fmt::format("Orrerium could not open the library's working folder {}: {}", own.string(),
                                std::strerror(code)));
    // Made when missing, never through a link, and only an ordinary file (a folder, device or
    // pipe is not the program's lock file).
    const int fd = folder.open_for_writing(kLockName, O_RDWR | O_CREAT, 0644);
    const int open_error = errno;
    const fs::path file = own / kLockName;
    const std::string not_ours = fmt::format(
        "{} is not a lock file Orrerium made (it is a link, a folder or a second name of another file), so Orrerium "
        "cannot tell whether another program has this library open and does not open it. Take that away, then try "
        "again.",
        file.string());
    if (fd < 0) {
        if (open_error == ELOOP || open_error == EISDIR || open_error == EINVAL) return fail(not_ours);
        return fail(fmt::format("Orrerium could not open the lock file of the library, {}: {}", file.string(),
                                std::strerror(open_error)));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        return fail(not_ours);
    }
    int rc = 0, error = 0;
    if (r.failure_for_tests != 0) {
        rc = -1;
        error = r.failure_for_tests;
    } else {
        do rc = ::flock(fd, LOCK_EX | LOCK_NB);
        while (rc != 0 && errno == EINTR);
        error = rc == 0 ? 0 : errno;
    }
    if (rc != 0 && (error == EWOULDBLOCK || error == EAGAIN)) {
        const std::string holder = read_holder(fd);
        ::close(fd);
        return fail(refusal(library_root, holder));
    }
    std::optional<std::string> warning;
    if (rc != 0) {
        // No lock to be had here (ENOLCK, EOPNOTSUPP and the like): the library opens, but
        // never without saying so.
        warning = unlocked_sentence(library_root, error);
    } else {
        // The lock is this program's: the file now says who holds it. Only the holder writes it.
        const std::string text =
            core::Json{{"pid", static_cast<int64_t>(::getpid())}, {"host", host_name()}, {"data_home", r.data_home},
                       {"since", local_time_now()}}
                .dump();
        (void)platform::rewrite_held_file(fd, text);
    }
    auto hold = std::make_shared<const LibraryHold>(fd, key, std::move(warning));
    r.holds[key] = hold;
    return std::shared_ptr<const LibraryHold>(hold);
}

}  // namespace

fs::path library_lock_path(const fs::path& library_root) { return library_root / ".orrerium" / kLockName; }

void enforce_library_locks(std::string data_home) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.enforced = true;
    r.data_home = std::move(data_home);
}

bool library_locks_enforced() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.enforced;
}

Result<std::shared_ptr<const LibraryHold>> hold_library(const fs::path& library_root) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.enforced) return std::shared_ptr<const LibraryHold>();
    const auto key = folder_key(library_root);
    if (!key) return std::shared_ptr<const LibraryHold>();
    std::shared_ptr<const LibraryHold> hold;
    if (auto it = r.holds.find(*key); it != r.holds.end()) hold = it->second.lock();
    if (!hold) {
        auto taken = take(r, library_root, *key);
        if (!taken) return taken;
        hold = std::move(*taken);
    }
    // The library the program has open is held from the moment it can be (its folder may
    // have been set up only after it was chosen).
    if (r.open_root && !r.open_key) r.open_key = folder_key(*r.open_root);
    if (r.open_key && *r.open_key == *key && !r.open_hold) r.open_hold = hold;
    return hold;
}

std::optional<std::string> unlocked_warning(const LibraryHold& hold) { return hold.warning(); }

std::optional<LibraryNote> set_open_library(const std::optional<fs::path>& library_root) {
    Registry& r = registry();
    std::shared_ptr<const LibraryHold> before;
    {
        std::lock_guard lock(r.mutex);
        if (!r.enforced) return std::nullopt;
        r.open_root = library_root;
        r.open_key = library_root ? folder_key(*library_root) : std::nullopt;
        before = std::move(r.open_hold);
        r.open_hold.reset();
        if (r.open_key)
            if (auto it = r.holds.find(*r.open_key); it != r.holds.end()) r.open_hold = it->second.lock();
    }
    // The hold on the library before goes after the new one is taken: leaving a library for
    // itself never lets it go for a moment.
    return open_library_note();
}

std::optional<LibraryNote> open_library_note() {
    const auto warned = [](const std::shared_ptr<const LibraryHold>& hold) -> std::optional<LibraryNote> {
        if (!hold || !hold->warning()) return std::nullopt;
        return LibraryNote{false, *hold->warning()};
    };
    std::optional<fs::path> root;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        if (!r.enforced || !r.open_root) return std::nullopt;
        if (r.open_hold) return warned(r.open_hold);
        root = r.open_root;
    }
    // Not held yet: taken now when it is free (and then kept as the open library's).
    auto held = hold_library(*root);
    if (!held) return LibraryNote{true, std::move(held.error())};
    return warned(*held);
}

LockFailureForTests::LockFailureForTests(int error) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.failure_for_tests = error;
}

LockFailureForTests::~LockFailureForTests() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.failure_for_tests = 0;
}

LibraryLocksForTests::LibraryLocksForTests(std::string data_home) { enforce_library_locks(std::move(data_home)); }

LibraryLocksForTests::~LibraryLocksForTests() {
    Registry& r = registry();
    std::shared_ptr<const LibraryHold> open;
    std::lock_guard lock(r.mutex);
    r.enforced = false;
    r.data_home.clear();
    open = std::move(r.open_hold);
    r.open_root.reset();
    r.open_key.reset();
    r.holds.clear();
}

}  // namespace catalog
