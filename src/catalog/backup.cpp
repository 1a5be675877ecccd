#include "catalog/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/utf8.h"
#include "platform/digest.h"
#include "platform/durable.h"
#include "platform/mounts.h"
#include "platform/own_files.h"
#include "settings/settings.h"

namespace catalog {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoLibrary = "no library configured";
// The backups one second may make before the names run out.
constexpr int kNamesPerSecond = 100;

std::string refused(const std::string& why) {
    return fmt::format("Orrerium did not back up the catalog: {}. Nothing was written.", why);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The path a string literal of the statement holds: every quote doubled, so a library folder
// named "Dad's photos" can neither break nor change the statement.
std::string quoted(const fs::path& p) {
    std::string out;
    for (char ch : p.string()) {
        out += ch;
        if (ch == '\'') out += '\'';
    }
    return out;
}

std::function<void(const fs::path&)>& copied_observer() {
    static std::function<void(const fs::path&)> f;
    return f;
}

// "catalog.<unpredictable>.qz_<pid>_0.tmp": a writer's temporary as library/temporaries.h
// reads its id, under a name nobody could prepare.
constexpr std::string_view kTemporaryBefore = "catalog.";
constexpr std::string_view kTemporaryWriter = ".qz_";
constexpr std::string_view kTemporaryAfter = ".tmp";

// The length and BLAKE3 of everything the descriptor holds, read from its start.
struct Written {
    uint64_t bytes = 0;
    std::string hash;
};
Result<Written> hash_through(int fd) {
    platform::Blake3 hasher;
    Written out;
    std::array<uint8_t, 1 << 16> buffer{};
    for (;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(out.bytes));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(std::strerror(errno));
        if (got == 0) break;
        hasher.update(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(got)));
        out.bytes += static_cast<uint64_t>(got);
    }
    out.hash = hasher.hex();
    return out;
}

// The backup just named, recorded as the program's own: what Remove all data later proves it
// by. Not recorded (the catalog refused the write), it stays where it is when the library's
// data is removed, like a backup an older version made; nothing is lost either way.
void record_backup(const fs::path& root, const std::string& name, const Written& written) {
    auto conn = open_catalog(root);
    if (!conn) return;
    auto st = conn->prepare("INSERT OR REPLACE INTO catalog_backups(name, bytes, hash) VALUES (?1, ?2, ?3)");
    if (!st) return;
    st->bind(1, name).bind(2, static_cast<int64_t>(written.bytes)).bind(3, written.hash);
    (void)st->run();
}

bool all_of(std::string_view text, bool (*ok)(char)) { return !text.empty() && std::all_of(text.begin(), text.end(), ok); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex_digit(char c) { return digit(c) || (c >= 'a' && c <= 'f'); }

}  // namespace

fs::path backups_folder(const fs::path& library_root) { return library_root / ".orrerium" / "backups"; }

bool is_backup_temporary(std::string_view name) {
    if (!name.starts_with(kTemporaryBefore) || !name.ends_with(kTemporaryAfter)) return false;
    name.remove_prefix(kTemporaryBefore.size());
    name.remove_suffix(kTemporaryAfter.size());
    const auto mark = name.find(kTemporaryWriter);
    if (mark == std::string_view::npos || !all_of(name.substr(0, mark), hex_digit)) return false;
    const std::string_view writer = name.substr(mark + kTemporaryWriter.size());
    const auto joint = writer.find('_');
    return joint != std::string_view::npos && all_of(writer.substr(0, joint), digit) &&
           all_of(writer.substr(joint + 1), digit);
}

void observe_backup_copied(std::function<void(const fs::path&)> observer) { copied_observer() = std::move(observer); }

Result<std::string> backup_catalog(command::CallContext& ctx) {
    const settings::Settings s = ctx.state.settings_copy();
    if (!s.library_root) return fail(kNoLibrary);
    const fs::path root = *s.library_root;
    {
        // The catalog is there and current; the copy is made on a connection of its own below.
        auto conn = open_catalog(root);
        if (!conn) return fail(conn.error());
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::array<char, 32> stamp{};
    std::strftime(stamp.data(), stamp.size(), "%Y%m%d-%H%M%S", &local);

    const fs::path dir = backups_folder(root);
    // The backups folder is Orrerium's own: a link standing in its place, or in place of
    // `.orrerium`, would lead the copy somewhere else, so no name below the library folder is
    // followed. Its descriptor is what the copy is checked against and placed through.
    platform::OwnFolder folder;
    if (const int code = platform::OwnFolder::open_code(folder, root, fs::path(".orrerium") / "backups", /*make=*/true);
        code != 0)
        return fail(refused(fmt::format("{} is not a folder of Orrerium's own ({})", core::path_text(dir),
                                        code == ELOOP || code == ENOTDIR ? "a link or a file stands there"
                                                                         : std::strerror(code))));
    struct stat checked{};
    if (::fstat(folder.fd(), &checked) != 0) return fail(refused(std::strerror(errno)));
    // SQLite writes the copy by a path; the one it is given leads through no link (the
    // connection refuses any), and names the folder checked above.
    const fs::path resolved_dir = platform::canonical_absolute(dir.string());
    struct stat at_resolved{};
    if (resolved_dir.empty() || ::stat(resolved_dir.c_str(), &at_resolved) != 0 || !same_file(at_resolved, checked))
        return fail(refused(fmt::format("{} changed while the copy was being prepared", core::path_text(dir))));
    const fs::path resolved_catalog = platform::canonical_absolute(catalog_path(root).string());
    if (resolved_catalog.empty()) return fail(refused("the catalog's place could not be resolved"));
    auto copier = Connection::open_with_flags(resolved_catalog.string(),
                                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
    if (!copier) return fail(copier.error());
    if (auto waited = copier->set_busy_timeout(5000); !waited) return fail(waited.error());

    // The copy is made new, under a name nobody could prepare, and takes its real name only once
    // it is whole: a kill leaves at most that temporary, and never a half-written backup. The
    // name carries this process's id, so the next launch knows it for a temporary whose writer
    // has ended and removes it.
    auto temporary = platform::TemporaryFile::create(
        resolved_dir, kTemporaryBefore,
        fmt::format("{}{}_0{}", kTemporaryWriter, static_cast<long>(::getpid()), kTemporaryAfter),
        /*private_file=*/false, /*read_too=*/true);
    if (!temporary) return fail(refused(temporary.error()));
    if (auto copied = copier->exec("VACUUM INTO '" + quoted(temporary->path()) + "'"); !copied) {
        temporary->discard();
        return fail(copied.error());
    }
    *copier = Connection{};
    // The name still leads to the very file created, in the folder checked.
    const std::string name = temporary->path().filename().string();
    struct stat held{}, named{};
    if (::fstat(temporary->fd(), &held) != 0 || ::fstatat(folder.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(held, named) || held.st_size == 0) {
        temporary->discard();
        return fail(refused("the copy was replaced while it was being written"));
    }
    // What the copy holds, read through the very file written: the record it is later proven by.
    auto written = hash_through(temporary->fd());
    if (!written || written->bytes != static_cast<uint64_t>(held.st_size)) {
        temporary->discard();
        return fail(refused(written ? std::string("the copy changed while it was being read") : written.error()));
    }
    if (auto synced = temporary->sync_and_close(); !synced) {
        temporary->discard();
        return fail(refused(synced.error()));
    }
    if (const auto& f = copied_observer()) f(temporary->path());
    // Placed without replacing anything: a name someone else holds (a file, a link) stays as
    // it is, and the copy takes the next one.
    for (int n = 1; n <= kNamesPerSecond; ++n) {
        const std::string target =
            n == 1 ? fmt::format("catalog-{}.db", stamp.data()) : fmt::format("catalog-{}-{}.db", stamp.data(), n);
        // Renamed without replacing anything, the folder forced to disk.
        const int renamed = folder.rename_no_replace(name, target);
        if (renamed == 0) {
            (void)temporary->release();
            record_backup(root, target, *written);
            return (dir / target).string();
        }
        if (renamed != EEXIST) {
            const std::string why = std::strerror(renamed);
            temporary->discard();
            return fail(refused(fmt::format("the copy could not be given its name ({})", why)));
        }
    }
    temporary->discard();
    return fail(refused(fmt::format("every backup name of {} is taken", stamp.data())));
}

}  // namespace catalog
