#include "upkeep/catalog_backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <span>

#include <fmt/format.h>

#include "catalog/backup.h"
#include "catalog/catalog.h"
#include "core/utf8.h"
#include "library/file_acts.h"
#include "library/held_folder.h"
#include "library/recorded_write.h"
#include "platform/digest.h"
#include "platform/mounts.h"
#include "settings/settings.h"

namespace upkeep {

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

// The row that makes the backup named `name` the program's own, committed before the copy
// takes that name. It is written only for a name nothing stands at, so a row it replaces (one
// a kill left between an earlier backup's row and its name) named no file.
Status record_backup(catalog::Connection& conn, const std::string& name, const Written& written) {
    auto st = conn.prepare("INSERT OR REPLACE INTO catalog_backups(name, bytes, hash) VALUES (?1, ?2, ?3)");
    if (!st) return fail(st.error());
    st->bind(1, name).bind(2, static_cast<int64_t>(written.bytes)).bind(3, written.hash);
    return st->run();
}

Status forget_backup(catalog::Connection& conn, const std::string& name, const Written& written) {
    auto st = conn.prepare("DELETE FROM catalog_backups WHERE name = ?1 AND bytes = ?2 AND hash = ?3");
    if (!st) return fail(st.error());
    st->bind(1, name).bind(2, static_cast<int64_t>(written.bytes)).bind(3, written.hash);
    return st->run();
}

std::string name_for(const char* stamp, int n) {
    return n == 1 ? fmt::format("catalog-{}.db", stamp) : fmt::format("catalog-{}-{}.db", stamp, n);
}

}  // namespace

void observe_backup_copied(std::function<void(const fs::path&)> observer) { copied_observer() = std::move(observer); }

Result<std::string> backup_catalog(command::CallContext& ctx) {
    const settings::Settings s = ctx.state.settings_copy();
    if (!s.library_root) return fail(kNoLibrary);
    const fs::path root = *s.library_root;
    // The catalog is there and current; it records the backup's row, and the copy is made on a
    // connection of its own below.
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(conn.error());
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::array<char, 32> stamp{};
    std::strftime(stamp.data(), stamp.size(), "%Y%m%d-%H%M%S", &local);

    const fs::path dir = catalog::backups_folder(root);
    // The backups folder is Orrerium's own: a link standing in its place, or in place of
    // `.orrerium`, would lead the copy somewhere else, so no name below the library folder is
    // followed. The folder held is what the copy is checked against and placed through.
    const fs::path resolved_root = platform::canonical_absolute(root.string());
    if (resolved_root.empty()) return fail(refused("the library folder's place could not be resolved"));
    auto library = library::HeldFolder::open(resolved_root);
    if (!library) return fail(refused(fmt::format("the library folder could not be opened ({})", std::strerror(library.error()))));
    library->known_as(root);
    auto folder = library->folder(fs::path(".orrerium") / "backups", /*make=*/true);
    if (!folder)
        return fail(refused(fmt::format("{} is not a folder of Orrerium's own ({})", core::path_text(dir),
                                        folder.error() == ELOOP || folder.error() == ENOTDIR
                                            ? "a link or a file stands there"
                                            : std::strerror(folder.error()))));
    struct stat checked{};
    if (::fstat(folder->fd(), &checked) != 0) return fail(refused(std::strerror(errno)));
    // SQLite writes the copy by a path; the one it is given leads through no link, and names
    // the folder checked above.
    const fs::path resolved_dir = platform::canonical_absolute(dir.string());
    struct stat at_resolved{};
    if (resolved_dir.empty() || ::stat(resolved_dir.c_str(), &at_resolved) != 0 || !same_file(at_resolved, checked))
        return fail(refused(fmt::format("{} changed while the copy was being prepared", core::path_text(dir))));
    folder->known_as(resolved_dir);
    const fs::path resolved_catalog = platform::canonical_absolute(catalog::catalog_path(root).string());
    if (resolved_catalog.empty()) return fail(refused("the catalog's place could not be resolved"));
    auto copier = catalog::Connection::open_with_flags(resolved_catalog.string(),
                                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
    if (!copier) return fail(copier.error());
    if (auto waited = copier->set_busy_timeout(5000); !waited) return fail(waited.error());

    // Recorded before it is made, made new under a name only this backup uses: a kill from here
    // on leaves a record the next launch settles by removing that very file, and never a
    // half-written backup.
    auto temporary = recorded_write::Temporary::make(*folder, name_for(stamp.data(), 1), O_RDWR);
    if (!temporary) return fail(refused(temporary.error()));
    const std::string name = temporary->name();
    const int fd = temporary->fd();
    const auto give_up = [&](std::string why) -> Result<std::string> {
        (void)file_acts::remove_held_file(*folder, name, fd);
        ::close(fd);
        temporary->end();
        return fail(refused(why));
    };
    // VACUUM INTO writes into the empty file just made, by its path.
    if (auto copied = copier->exec("VACUUM INTO '" + quoted(folder->path_of(name)) + "'"); !copied) {
        const std::string why = copied.error();
        (void)file_acts::remove_held_file(*folder, name, fd);
        ::close(fd);
        temporary->end();
        return fail(why);
    }
    *copier = catalog::Connection{};
    // The name still leads to the very file created, in the folder checked.
    struct stat held{}, named{};
    if (::fstat(fd, &held) != 0 || ::fstatat(folder->fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(held, named) || held.st_size == 0)
        return give_up("the copy was replaced while it was being written");
    // What the copy holds, read through the very file written: the record it is later proven by.
    auto written = hash_through(fd);
    if (!written || written->bytes != static_cast<uint64_t>(held.st_size))
        return give_up(written ? std::string("the copy changed while it was being read") : written.error());
    if (::fsync(fd) != 0) return give_up(std::strerror(errno));
    if (const auto& f = copied_observer()) f(folder->path_of(name));
    // Its row first, then its name, without replacing anything: a name someone else holds (a
    // file, a link) stays as it is, and the copy takes the next one, its row following.
    for (int n = 1; n <= kNamesPerSecond; ++n) {
        const std::string target = name_for(stamp.data(), n);
        // A name taken keeps its file and that file's row; only a row naming nothing is replaced.
        if (!folder->is_free(target)) continue;
        if (auto recorded = record_backup(*conn, target, *written); !recorded)
            return give_up(fmt::format("its record could not be written ({})", recorded.error()));
        const int renamed = folder->rename_no_replace(name, target);
        if (renamed == 0) {
            (void)folder->sync();
            ::close(fd);
            temporary->end();
            return (dir / target).string();
        }
        (void)forget_backup(*conn, target, *written);
        if (renamed != EEXIST)
            return give_up(fmt::format("the copy could not be given its name ({})", std::strerror(renamed)));
    }
    return give_up(fmt::format("every backup name of {} is taken", stamp.data()));
}

}  // namespace upkeep
