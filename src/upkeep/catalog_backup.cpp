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
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/recorded_write.h"
#include "library/staged_place.h"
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

std::function<void()>& recorded_observer() {
    static std::function<void()> f;
    return f;
}

// The kind of the catalog's record of a whole copy about to take its name: the temporary
// (`from_path`), the name (`to_path`, both below the library folder), the copy's identity, length
// and hash. Begun before the copy's row is written and ended once it has its name or is gone.
constexpr const char* kNamingKind = "catalog_backup_naming";
const fs::path kBackupsBelow = fs::path(".orrerium") / "backups";

// The backups folder of the library at `root`, reached without following a link below it.
std::expected<library::HeldFolder, int> open_backups(const fs::path& root) {
    const fs::path resolved_root = platform::canonical_absolute(root.string());
    if (resolved_root.empty()) return std::unexpected(ENOENT);
    auto library = library::HeldFolder::open(resolved_root);
    if (!library) return std::unexpected(library.error());
    library->known_as(root);
    return library->folder(kBackupsBelow, /*make=*/false);
}

Result<bool> row_recorded(catalog::Connection& conn, const std::string& name, const Written& written) {
    auto st = conn.prepare("SELECT 1 FROM catalog_backups WHERE name = ?1 AND bytes = ?2 AND hash = ?3");
    if (!st) return fail(st.error());
    st->bind(1, name).bind(2, static_cast<int64_t>(written.bytes)).bind(3, written.hash);
    auto row = st->step();
    if (!row) return fail(row.error());
    return *row;
}

// At launch: a backup a kill cut short between its row and its name. The copy, still the very
// file made and holding the row's bytes, takes its name without replacing anything; otherwise
// (gone, another file at its name, its name taken since) the row goes, so that no row names a
// backup that is not there. A copy whose row was never written goes, as the very file made.
Result<std::string> settle_naming(catalog::Connection& conn, const file_guard::Roots& roots, const move_intent::Intent& i) {
    const std::string temporary = fs::path(i.from_path).filename().string();
    const std::string name = fs::path(i.to_path).filename().string();
    const Written recorded{i.size, i.content_hash};
    if (!i.identity || fs::path(i.from_path).parent_path() != kBackupsBelow ||
        fs::path(i.to_path).parent_path() != kBackupsBelow)
        return fail(fmt::format("the record of the catalog backup {} does not name one of Orrerium's own", name));
    const auto recorded_row = row_recorded(conn, name, recorded);
    if (!recorded_row) return fail(recorded_row.error());
    const bool has_row = *recorded_row;
    auto folder = open_backups(roots.library);
    if (!folder && folder.error() != ENOENT)
        return fail(fmt::format("the catalog backups folder could not be opened ({}), so the backup {} is left for a "
                                "later start",
                                std::strerror(folder.error()), name));
    const auto drop_row = [&](std::string said) -> Result<std::string> {
        if (has_row) {
            if (auto gone = forget_backup(conn, name, recorded); !gone) return fail(gone.error());
        }
        return said;
    };
    if (!folder) return drop_row(fmt::format("the catalog backup {} was forgotten: its folder is gone", name));
    // Already at its name: the kill came after the rename.
    if (const auto named = own_file::identity_at(folder->fd(), name); named && named->same_file(*i.identity))
        return fmt::format("the catalog backup {} had its name", name);
    const auto standing = own_file::identity_at(folder->fd(), temporary);
    if (!standing || !standing->same_file(*i.identity))
        return drop_row(fmt::format("the catalog backup {} was forgotten: its copy is no longer there", name));
    const auto remove_copy = [&](std::string said) -> Result<std::string> {
        const int err = file_acts::remove_identified(folder->fd(), folder->path(), temporary, *i.identity);
        if (err != 0 && err != ENOENT && err != ESTALE)
            return fail(fmt::format("the copy of the catalog backup {} could not be removed: {}", name,
                                    std::strerror(err)));
        return drop_row(std::move(said));
    };
    if (!has_row) return remove_copy(fmt::format("the copy of the catalog backup {}, never recorded, was removed", name));
    // Held once, without following a link, it takes its name as every staged copy does: the very
    // file made, with that one name (a file linked in at it is another's too), holding the row's
    // bytes read through what is held, renamed only while its name still leads to it; or its row
    // goes.
    auto held = library::open_staged(*folder, temporary, file_guard::Act::Move);
    if (!held && held.error().kind == file_guard::Refusal::Kind::Unreadable)
        return fail(fmt::format("the copy of the catalog backup {} could not be read: {}", name, held.error().what));
    if (!held) return drop_row(fmt::format("the catalog backup {} was forgotten: its copy is no longer there", name));
    const auto read = held->content_hash();
    if (!read) return fail(fmt::format("the copy of the catalog backup {} could not be read: {}", name, read.error().what));
    if (!held->moved_identity().same_file(*i.identity) || held->size() != recorded.bytes || *read != recorded.hash)
        return drop_row(fmt::format("the catalog backup {} was forgotten: its copy no longer holds what was recorded",
                                    name));
    auto placed = library::place_staged(*held, recorded.hash, recorded.bytes, *folder, name);
    if (!placed && placed.error().kind == own_file::PlaceFailure::Taken)
        return remove_copy(fmt::format("the catalog backup {} was forgotten and its copy removed: another file took "
                                       "its name",
                                       name));
    // A system's refusal leaves the copy and its row for a later start; any other refusal means
    // the copy is not (or no longer only) the file made, which keeps it and has no row name it.
    if (!placed && placed.error().code != 0)
        return fail(fmt::format("the catalog backup {} could not be given its name ({})", name, placed.error().message));
    if (!placed)
        return drop_row(fmt::format("the catalog backup {} was forgotten: {}", name, placed.error().message));
    return fmt::format("the catalog backup {} was given its name", name);
}

}  // namespace

void observe_backup_copied(std::function<void(const fs::path&)> observer) { copied_observer() = std::move(observer); }

void observe_backup_recorded(std::function<void()> observer) { recorded_observer() = std::move(observer); }

void register_backup_settler() { move_intent::register_launch_settler_saying(kNamingKind, &settle_naming); }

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
    const auto made = own_file::identity_of_fd(fd);
    if (!made) return give_up("the copy could not be looked at");
    // Once the catalog records the copy about to take a name, that record alone covers it: given
    // up from here, its row and that record go only once the copy is gone, and a copy the system
    // would not remove is left to the next launch, which finishes or drops the backup.
    std::optional<int64_t> naming;
    std::string naming_target;
    const auto give_up_named = [&](std::string why) -> Result<std::string> {
        const auto gone = file_acts::remove_held_file(*folder, name, fd);
        ::close(fd);
        if (gone && forget_backup(*conn, naming_target, *written)) (void)move_intent::complete(*conn, *naming);
        return fail(refused(why));
    };
    // Its row first, then its name, without replacing anything: a name someone else holds (a
    // file, a link) stays as it is, and the copy takes the next one, its row following.
    for (int n = 1; n <= kNamesPerSecond; ++n) {
        const std::string target = name_for(stamp.data(), n);
        // A name taken keeps its file and that file's row; only a row naming nothing is replaced.
        if (!folder->is_free(target)) continue;
        // The copy and the name it is about to take, recorded in the catalog before its row: a
        // kill between the row and the name has the next launch give the copy its name or drop
        // the row, never leave a row naming no file.
        move_intent::Intent intent;
        intent.kind = kNamingKind;
        intent.from_path = (kBackupsBelow / name).string();
        intent.to_path = (kBackupsBelow / target).string();
        intent.identity = *made;
        intent.content_hash = written->hash;
        intent.size = written->bytes;
        if (auto begun = move_intent::begin(*conn, intent); !begun) {
            if (!naming) return give_up(fmt::format("its record could not be written ({})", begun.error()));
            return give_up_named(fmt::format("its record could not be written ({})", begun.error()));
        }
        // One record of the copy at a time: the one for the name it tried before, or the data
        // home's of the temporary, ends once this one is written.
        if (naming) (void)move_intent::complete(*conn, *naming);
        else temporary->handed_over();
        naming = intent.id;
        naming_target = target;
        if (auto recorded = record_backup(*conn, target, *written); !recorded)
            return give_up_named(fmt::format("its record could not be written ({})", recorded.error()));
        if (const auto& f = recorded_observer()) f();
        const int renamed = folder->rename_no_replace(name, target);
        if (renamed == 0) {
            (void)folder->sync();
            ::close(fd);
            // A record left by a failure here is ended by the next launch, which finds the copy
            // at its name.
            (void)move_intent::complete(*conn, *naming);
            return (dir / target).string();
        }
        (void)forget_backup(*conn, target, *written);
        if (renamed != EEXIST)
            return give_up_named(fmt::format("the copy could not be given its name ({})", std::strerror(renamed)));
    }
    if (naming) return give_up_named(fmt::format("every backup name of {} is taken", stamp.data()));
    return give_up(fmt::format("every backup name of {} is taken", stamp.data()));
}

}  // namespace upkeep
