#include "library/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "catalog/sqlite.h"
#include "core/utf8.h"
#include "library/file_acts.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/made_temporary.h"
#include "library/move_intent.h"
#include "library/protected_copy_rows.h"
#include "library/rewrite_record.h"
#include "library/staged_place.h"
#include "library/transfer.h"
#include "platform/digest.h"
#include "platform/durable.h"
#include "platform/random.h"

namespace own_file {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingPrefix = ".qz-own-";

PlaceError place_error(int code, std::string message) {
    PlaceFailure kind = PlaceFailure::Failed;
    if (code == EEXIST) kind = PlaceFailure::Taken;
    else if (code == EXDEV) kind = PlaceFailure::OtherVolume;
    return PlaceError{kind, code, std::move(message)};
}

void sync_parent(const fs::path& p) { (void)platform::sync_folder(p.has_parent_path() ? p.parent_path() : fs::path(".")); }

// The hash of the ordinary file at `path`, not following a link; none when it cannot be read.
std::optional<std::string> hash_of(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto digest = library::hash_file(path);
    if (!digest) return std::nullopt;
    return library::hash_hex(*digest);
}

}  // namespace

std::string Identity::text() const {
    if (!whole) return fmt::format("{}:{}", device, inode);
    return fmt::format("{}:{}:{}:{}:{}", device, inode, size, mtime_ns, birth_ns ? std::to_string(*birth_ns) : "-");
}

std::optional<Identity> Identity::parse(std::string_view text) {
    std::vector<std::string_view> parts;
    for (std::size_t from = 0;;) {
        const auto colon = text.find(':', from);
        parts.push_back(text.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
        if (colon == std::string_view::npos) break;
        from = colon + 1;
    }
    if (parts.size() != 2 && parts.size() != 5) return std::nullopt;
    const auto number = [](std::string_view t, auto& out) {
        if (t.empty()) return false;
        const auto r = std::from_chars(t.data(), t.data() + t.size(), out);
        return r.ec == std::errc() && r.ptr == t.data() + t.size();
    };
    Identity out;
    if (!number(parts[0], out.device) || !number(parts[1], out.inode)) return std::nullopt;
    if (parts.size() == 2) return out;  // an old record: never whole
    if (!number(parts[2], out.size) || !number(parts[3], out.mtime_ns)) return std::nullopt;
    if (parts[4] != "-") {
        int64_t birth = 0;
        if (!number(parts[4], birth)) return std::nullopt;
        out.birth_ns = birth;
    }
    out.whole = true;
    return out;
}

bool Identity::made_as(const Identity& made) const {
    return whole && made.whole && device == made.device && inode == made.inode && birth_ns && made.birth_ns &&
           *birth_ns == *made.birth_ns;
}

bool Identity::same_file(const Identity& o) const {
    return whole && o.whole && device == o.device && inode == o.inode && size == o.size && mtime_ns == o.mtime_ns &&
           birth_ns == o.birth_ns;
}

namespace {

std::optional<Identity> identity_statx(int dirfd, const char* name, int flags) {
    struct statx sx {};
    if (::statx(dirfd, name, flags | AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
                &sx) != 0)
        return std::nullopt;
    if (!S_ISREG(sx.stx_mode)) return std::nullopt;
    Identity id;
    // the same number stat gives (makedev), so old and new records of one device agree
    id.device = static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    id.inode = sx.stx_ino;
    id.size = sx.stx_size;
    id.mtime_ns = static_cast<int64_t>(sx.stx_mtime.tv_sec) * 1000000000LL + sx.stx_mtime.tv_nsec;
    if (sx.stx_mask & STATX_BTIME)
        id.birth_ns = static_cast<int64_t>(sx.stx_btime.tv_sec) * 1000000000LL + sx.stx_btime.tv_nsec;
    id.change_ns = static_cast<int64_t>(sx.stx_ctime.tv_sec) * 1000000000LL + sx.stx_ctime.tv_nsec;
    id.whole = true;
    return id;
}

}  // namespace

std::optional<Identity> identity_of(const fs::path& path) { return identity_statx(AT_FDCWD, path.c_str(), 0); }

std::optional<Identity> identity_of_fd(int fd) { return identity_statx(fd, "", AT_EMPTY_PATH); }

std::optional<Identity> identity_at(int folder_fd, std::string_view name) {
    return identity_statx(folder_fd, std::string(name).c_str(), 0);
}

int open_own_to_append(const library::HeldFolder& folder, std::string_view name, const Identity& left) {
    const int fd = folder.open_to_append(name);
    if (fd < 0) return -1;
    // Judged by the descriptor opened, not by the name again: what is written goes into the
    // file compared, whatever takes the name afterwards.
    const auto now = identity_of_fd(fd);
    if (!now || !now->same_file(left)) {
        ::close(fd);
        errno = ESTALE;
        return -1;
    }
    return fd;
}

Result<std::string> new_token() {
    std::array<uint8_t, 16> bytes{};
    if (auto ok = platform::random_bytes(bytes); !ok) return fail("Orrerium could not make a name for its copy: " + ok.error());
    return platform::to_hex(bytes);
}

fs::path staging_path(const fs::path& destination, std::string_view token) {
    return destination.parent_path() / fmt::format("{}{}-{}", kStagingPrefix, token, destination.filename().string());
}

bool is_staging_name(std::string_view file_name) { return file_name.starts_with(kStagingPrefix); }

Placed<void> rename_into_place(const fs::path& from, const fs::path& to) {
    library::reached_staged_place(from);
    if (const int err = platform::rename_no_replace_code(from, to))
        return std::unexpected(
            place_error(err, fmt::format("{} could not be put at {}: {}", from.string(), to.string(), std::strerror(err))));
    sync_parent(to);
    if (from.parent_path() != to.parent_path()) sync_parent(from);
    return {};
}

Placed<void> rename_into_place(const fs::path& from, const library::HeldFolder& folder, std::string_view name) {
    const fs::path to = folder.path_of(name);
    library::reached_staged_place(from);
    if (const int err = platform::rename_no_replace_at(AT_FDCWD, from.string(), folder.fd(), std::string(name)))
        return std::unexpected(
            place_error(err, fmt::format("{} could not be put at {}: {}", from.string(), to.string(), std::strerror(err))));
    (void)folder.sync();
    sync_parent(from);
    return {};
}

namespace {

// The content a copy must prove: the caller's, or the source's own read now.
Placed<std::string> expected_content(const fs::path& source, std::string_view expected_hash) {
    if (!expected_hash.empty()) return std::string(expected_hash);
    auto digest = library::hash_file(source);
    if (!digest)
        return std::unexpected(place_error(digest.error().code, "read " + source.string() + ": " + digest.error().message));
    return library::hash_hex(*digest);
}

} // namespace

Placed<Identity> copy_owned(const fs::path& source, const fs::path& destination, std::string_view token,
                            std::string_view expected_hash, const RecordIdentity& record) {
    if (token.empty()) return std::unexpected(PlaceError{PlaceFailure::Failed, 0, "no name was recorded for the copy"});
    // The copy goes into its folder as it stands, held from here to its rename, and makes no
    // folder on the way: whoever chose the destination made its folder knowing which library
    // it lies in (library::make_folder_in_library), so a library deleted under the run since
    // then is refused here, never made again around the copy. Only inside Orrerium's own
    // folder, which must itself still be there, is a missing folder made (a thumbnail's bucket).
    const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    auto folder = library::hold_folder_in_library({}, parent, library::lies_in_own_folder(parent));
    if (!folder) {
        struct stat st{};
        if (::lstat(parent.c_str(), &st) != 0 && errno == ENOENT)
            return std::unexpected(PlaceError{PlaceFailure::Failed, ENOENT,
                                              fmt::format("the folder {} is not there any more, so nothing was copied "
                                                          "into it and it was not made again",
                                                          parent.string())});
        return std::unexpected(place_error(0, fmt::format("nothing was copied to {}: {}", destination.string(),
                                                          folder.error())));
    }
    return copy_owned(source, *folder, destination.filename().string(), token, expected_hash, record);
}

namespace {

// The staging file's identity as it was made, handed to `made` (when given) before a byte goes
// into it; a record that cannot be written leaves no file behind (the descriptor is closed).
std::optional<PlaceError> note_as_made(const RecordIdentity& made, const library::HeldFolder& folder,
                                       const std::string& staging, int fd) {
    if (!made) return std::nullopt;
    const auto as_made = identity_of_fd(fd);
    Status noted = as_made ? made(*as_made) : Status(fail(std::string("the file made could not be looked at")));
    if (noted) return std::nullopt;
    (void)file_acts::remove_held_file(folder, staging, fd);
    ::close(fd);
    return PlaceError{PlaceFailure::Failed, 0, std::move(noted.error())};
}

}  // namespace

Placed<Identity> copy_owned(const fs::path& source, const library::HeldFolder& folder, std::string_view name,
                            std::string_view token, std::string_view expected_hash, const RecordIdentity& record) {
    return copy_owned_as_made(source, folder, name, token, expected_hash, {}, record);
}

Placed<Identity> copy_owned_as_made(const fs::path& source, const library::HeldFolder& folder, std::string_view name,
                                    std::string_view token, std::string_view expected_hash, const RecordIdentity& made,
                                    const RecordIdentity& record) {
    if (token.empty()) return std::unexpected(PlaceError{PlaceFailure::Failed, 0, "no name was recorded for the copy"});
    const fs::path destination = folder.path_of(name);
    if (folder.look(name))
        return std::unexpected(PlaceError{PlaceFailure::Taken, EEXIST, fmt::format("{} is taken", destination.string())});
    auto expected = expected_content(source, expected_hash);
    if (!expected) return std::unexpected(expected.error());
    const auto copy_failed = [](const library::IoError& error) {
        return std::unexpected(place_error(error.code == EEXIST ? 0 : error.code, "copy failed: " + error.message));
    };
    auto reader = library::FileReader::open(source);
    if (!reader) return copy_failed(reader.error());
    const std::string staging = staging_path(fs::path(std::string(name)), token).filename().string();
    // Made new, open for reading too: the copy is re-read through the very descriptor it was
    // written through, and placed as that very file, so another file put at the staging name
    // after the proof never takes the destination's name.
    const int fd = folder.create(staging, O_RDWR, reader->permissions());
    if (fd < 0) return copy_failed(library::IoError::from_errno(errno, folder.path_of(staging)));
    if (auto refused = note_as_made(made, folder, staging, fd)) return std::unexpected(std::move(*refused));
    // The descriptor goes to the copy, which holds it from here on (closed on a refusal too).
    auto copied = library::copy_staged_into(*reader, folder, staging, fd, *expected);
    if (!copied) {
        const int code = copied.error().cause ? copied.error().cause->code : 0;
        return std::unexpected(place_error(code == EEXIST ? 0 : code, copied.error().message));
    }
    auto placed = library::place_staged(*copied, *expected, std::nullopt, name, record);
    if (!placed) {
        // The copy goes only while its name still leads to it.
        if (file_acts::remove_proven_file(*copied)) (void)folder.sync();
        return std::unexpected(std::move(placed.error()));
    }
    return *placed;
}

Placed<Identity> write_owned(const fs::path& destination, std::string_view token, std::string_view bytes,
                             const RecordIdentity& record, mode_t mode) {
    if (token.empty()) return std::unexpected(PlaceError{PlaceFailure::Failed, 0, "no name was recorded for the file"});
    const fs::path staging = staging_path(destination, token);
    // The folder as the system resolves it, held from here to the rename: the file is made,
    // proven and placed through it.
    auto folder = library::HeldFolder::open(staging.has_parent_path() ? staging.parent_path() : fs::path("."));
    if (!folder) {
        const int err = folder.error();
        return std::unexpected(place_error(err == EEXIST ? 0 : err,
                                           fmt::format("{} could not be made: {}", staging.string(), std::strerror(err))));
    }
    return write_owned(*folder, destination.filename().string(), token, bytes, record, mode);
}

namespace {

// `write_owned`, with `made` (when given) handed the staging file's identity as it was made,
// before a byte goes into it.
Placed<Identity> write_owned_in(const library::HeldFolder& folder, std::string_view name, std::string_view token,
                                std::string_view bytes, const RecordIdentity& made, const RecordIdentity& record,
                                mode_t mode) {
    if (token.empty()) return std::unexpected(PlaceError{PlaceFailure::Failed, 0, "no name was recorded for the file"});
    const std::string staging = staging_path(fs::path(std::string(name)), token).filename().string();
    const fs::path shown = folder.path_of(staging);
    // Open for reading as well: what is proven is re-read through this very descriptor.
    const int fd = folder.create(staging, O_RDWR, mode);
    if (fd < 0) {
        const int err = errno;
        return std::unexpected(place_error(err == EEXIST ? 0 : err,
                                           fmt::format("{} could not be made: {}", shown.string(), std::strerror(err))));
    }
    // What goes on a failure before the file is held is the file made here, only as that file.
    const auto give_up = [&](int err) -> Placed<Identity> {
        (void)file_acts::remove_held_file(folder, staging, fd);
        ::close(fd);
        return std::unexpected(place_error(err == EEXIST ? 0 : err,
                                           fmt::format("{} could not be written: {}", shown.string(), std::strerror(err))));
    };
    if (auto refused = note_as_made(made, folder, staging, fd)) return std::unexpected(std::move(*refused));
    if (const int err = platform::write_fully(fd, bytes); err != 0) return give_up(err);
    if (::fsync(fd) != 0) return give_up(errno);
    library::reached_staged_written(shown);
    // Held through the descriptor it was written through, never its name opened again: another
    // file put at the staging name since is refused here and stays where it was put.
    auto held = library::hold_written(folder, staging, fd);
    if (!held) {
        return std::unexpected(PlaceError{PlaceFailure::Failed, 0, fmt::format("{} could not be read back: {}", shown.string(),
                                                                               held.error().what)});
    }
    const std::string written = platform::blake3_hex(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    auto placed = library::place_staged(*held, written, bytes.size(), name, record);
    if (!placed) {
        // The file goes only while its name still leads to it.
        if (file_acts::remove_proven_file(*held)) (void)folder.sync();
        return std::unexpected(std::move(placed.error()));
    }
    return *placed;
}

}  // namespace

Placed<Identity> write_owned(const library::HeldFolder& folder, std::string_view name, std::string_view token,
                             std::string_view bytes, const RecordIdentity& record, mode_t mode) {
    return write_owned_in(folder, name, token, bytes, {}, record, mode);
}

Placed<Identity> write_owned_as_made(const library::HeldFolder& folder, std::string_view name, std::string_view token,
                                     std::string_view bytes, const RecordIdentity& made, const RecordIdentity& record,
                                     mode_t mode) {
    return write_owned_in(folder, name, token, bytes, made, record, mode);
}

Inspection inspect(const Recorded& r) {
    Inspection out;
    if (r.identity) {
        // The whole identity, or (an old record of device and inode alone) the recorded hash:
        // an old record without one proves nothing, and the file is not the run's.
        const auto at = identity_of(r.destination);
        const bool same = at && (r.identity->whole ? at->same_file(*r.identity)
                                                   : !r.content_hash.empty() && at->device == r.identity->device &&
                                                         at->inode == r.identity->inode);
        if (same) {
            if (r.content_hash.empty() || hash_of(r.destination) == r.content_hash) {
                out.found = Inspection::Found::Placed;
                out.complete = true;
                out.path = r.destination;
                return out;
            }
        }
    }
    if (!r.token.empty()) {
        const fs::path staging = staging_path(r.destination, r.token);
        struct stat st{};
        if (::lstat(staging.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            out.found = Inspection::Found::Staged;
            out.path = staging;
            out.complete = !r.content_hash.empty() && hash_of(staging) == r.content_hash;
            return out;
        }
    }
    struct stat st{};
    if (::lstat(r.destination.c_str(), &st) == 0) {
        out.found = Inspection::Found::NotOurs;
        out.path = r.destination;
    }
    return out;
}

Status remove_own(const Recorded& r, const Inspection& found) {
    using F = Inspection::Found;
    if (found.found == F::Staged) {
        if (r.token.empty() || found.path != staging_path(r.destination, r.token))
            return fail(fmt::format("{} is not a copy Orrerium made, so it was left alone", found.path.string()));
        // Only as the file opened at its name, and as made where the run recorded that.
        auto removed = file_acts::remove_own_staging(found.path, r.token, file_acts::RecordedStaging{r.made, std::nullopt});
        if (!removed) return fail(fmt::format("{} could not be removed: {}", found.path.string(), removed.error()));
        struct stat st{};
        if (!*removed && ::lstat(found.path.c_str(), &st) == 0)
            return fail(fmt::format("{} is not the copy Orrerium made there, so it was left alone", found.path.string()));
        return {};
    }
    if (found.found == F::Placed) {
        // Looked at again right before: the run's own file, and still the recorded bytes. What
        // goes is the very file looked at (as it stood before that look and unchanged since),
        // never what stands at its name a moment later.
        const auto seen = identity_of(r.destination);
        const auto again = inspect(r);
        if (!seen || again.found != F::Placed)
            return fail(fmt::format("{} is no longer the file Orrerium placed there, so it was left alone",
                                    r.destination.string()));
        const fs::path up = r.destination.has_parent_path() ? r.destination.parent_path() : fs::path(".");
        auto folder = library::HeldFolder::open(up);
        if (!folder)
            return fail(fmt::format("{} could not be removed: {}", r.destination.string(), std::strerror(folder.error())));
        const int e = file_acts::remove_identified(folder->fd(), up, r.destination.filename().string(), *seen);
        if (e == ESTALE || e == EBUSY)
            return fail(fmt::format("{} is no longer the file Orrerium placed there, so it was left alone",
                                    r.destination.string()));
        if (e != 0)
            return fail(fmt::format("{} could not be removed: {}", r.destination.string(), std::strerror(e)));
        return {};
    }
    return fail(fmt::format("{} is not a file Orrerium placed there, so it was left alone", r.destination.string()));
}

// ---- a recorded temporary beside a file rewritten in place

namespace {

std::function<void(const fs::path&)>& temporary_observer() {
    static std::function<void(const fs::path&)> f;
    return f;
}

std::function<void(const fs::path&)>& replacing_observer() {
    static std::function<void(const fs::path&)> f;
    return f;
}
std::function<void(const fs::path&)>& placed_observer() {
    static std::function<void(const fs::path&)> f;
    return f;
}
std::function<void(const fs::path&)>& exchanged_observer() {
    static std::function<void(const fs::path&)> f;
    return f;
}

Status update_rows(catalog::Connection& conn, std::string_view sql, const std::vector<std::string>& forms,
                   std::string_view hash, uint64_t size) {
    for (const std::string& form : forms) {
        auto st = conn.prepare(sql);
        if (!st) return fail(std::move(st.error()));
        st->bind(1, std::string(hash)).bind(2, static_cast<int64_t>(size)).bind(3, form);
        if (auto done = st->run(); !done) return done;
    }
    return {};
}

// A rewrite whose new bytes landed before a kill: the rows that prove the file by its place
// record them, as the rewriter would have in the transaction it never committed. The place is
// matched in every form a row may store it: as the rewriter stored it, whole, and below the
// library folder.
Status record_landed_rewrite(catalog::Connection& conn, const move_intent::Intent& i) {
    const fs::path place(i.payload.value("place", std::string()));
    const fs::path library(i.payload.value("library", std::string()));
    std::vector<std::string> forms{i.to_path};
    const auto add = [&](std::string form) {
        if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
    };
    if (!place.empty()) {
        add(place.string());
        if (!library.empty()) add(library::rel_path_under(library, place));
    }
    const std::string& hash = i.content_hash;
    const uint64_t size = i.size;
    for (const std::string& form : forms) {
        auto st = conn.prepare("SELECT id FROM photos WHERE rel_path=?1");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, form);
        std::vector<int64_t> photos;
        for (;;) {
            auto row = st->step();
            if (!row) return fail(std::move(row.error()));
            if (!*row) break;
            photos.push_back(st->column_int(0));
        }
        for (const int64_t id : photos)
            if (auto done = file_guard::record_content(conn, id, hash, size); !done) return done;
    }
    if (auto done = update_rows(conn, "UPDATE photo_companions SET hash=?1, bytes=?2 WHERE staged=0 AND path=?3", forms, hash, size);
        !done)
        return done;
    // The side file's row that proved the file records the new bytes by its id, whatever place
    // it names by now.
    if (const auto row = i.payload.find(move_intent::kLandedCompanion);
        row != i.payload.end() && row->is_number_integer()) {
        auto st = conn.prepare("UPDATE photo_companions SET hash=?1, bytes=?2 WHERE staged=0 AND id=?3");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, hash).bind(2, static_cast<int64_t>(size)).bind(3, row->get<int64_t>());
        if (auto done = st->run(); !done) return done;
    }
    if (auto done = update_rows(conn, "UPDATE originals_files SET sidecar_hash=?1, sidecar_bytes=?2 WHERE sidecar_path=?3",
                                forms, hash, size);
        !done)
        return done;
    // The same for the protected copy's row whose side file proved the file, by the photo it
    // belongs to, whatever place it names by now.
    if (const auto row = i.payload.find(move_intent::kLandedProtectedSide);
        row != i.payload.end() && row->is_number_integer()) {
        auto st = conn.prepare("UPDATE originals_files SET sidecar_hash=?1, sidecar_bytes=?2 WHERE photo_id=?3");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, hash).bind(2, static_cast<int64_t>(size)).bind(3, row->get<int64_t>());
        if (auto done = st->run(); !done) return done;
    }
    for (const std::string& form : forms)
        if (auto done = library::record_protected_copy_bytes(conn, {std::nullopt, form}, hash, size); !done)
            return fail(std::move(done.error()));
    // The original_copy artifact follows its photo (record_content); a derived copy is its own row.
    return update_rows(conn,
                       "UPDATE artifacts SET content_hash=?1, bytes=?2 WHERE tier<>'original_copy' AND rel_path=?3",
                       forms, hash, size);
}

}  // namespace

void register_temporary_recovery() {
    move_intent::register_launch_reversal(std::string(kRewriteTemporaryKind));
    move_intent::register_in_place_finisher(record_landed_rewrite);
}

void observe_temporary_written(std::function<void(const fs::path&)> observer) {
    temporary_observer() = std::move(observer);
}

void observe_temporary_placed(std::function<void(const fs::path&)> observer) { placed_observer() = std::move(observer); }

void observe_temporary_replacing(std::function<void(const fs::path&)> observer) {
    replacing_observer() = std::move(observer);
}

void observe_temporary_exchanged(std::function<void(const fs::path&)> observer) {
    exchanged_observer() = std::move(observer);
}

Result<RecordedTemporary> RecordedTemporary::record(catalog::Connection& conn, std::string_view kind,
                                                    const fs::path& target, std::string_view stored_place) {
    move_intent::Intent intent;
    intent.kind = std::string(kind);
    intent.from_path = std::string(stored_place);
    intent.to_path = std::string(stored_place);
    intent.payload[move_intent::kLandedInPlace] = true;
    if (auto begun = move_intent::begin(conn, intent); !begun) return fail(std::move(begun.error()));
    return RecordedTemporary(conn, intent.id, target, staging_path(target, intent.token));
}

RecordedTemporary::RecordedTemporary(RecordedTemporary&& other) noexcept
    : conn_(other.conn_), intent_id_(other.intent_id_), target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)), created_(other.created_), placed_(other.placed_),
      completed_(other.completed_), settled_(other.settled_), noted_(other.noted_), made_(other.made_) {
    other.settled_ = true;
}

RecordedTemporary::~RecordedTemporary() { settle(); }

Status RecordedTemporary::write(std::string_view bytes, mode_t mode, bool exact_mode) {
    if (created_) return fail(temporary_.string() + " was already made");
    const std::string_view written = bytes;
    auto fd = create_exclusive(temporary_, mode);
    if (!fd) return fail(std::move(fd.error().message));
    created_ = true;
    made_ = identity_of_fd(*fd);
    note_made(made_);
    std::optional<std::string> error;
    if (exact_mode && ::fchmod(*fd, mode) != 0) error = std::strerror(errno);
    while (!bytes.empty() && !error) {
        const ssize_t n = ::write(*fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) error = n < 0 ? std::string(std::strerror(errno)) : std::string("nothing could be written");
        else bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!error && ::fsync(*fd) != 0) error = std::strerror(errno);
    if (::close(*fd) != 0 && !error) error = std::strerror(errno);
    if (error) return fail(fmt::format("{} could not be written: {}", temporary_.string(), *error));
    return note_new_bytes(platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(written.data()), written.size())));
}

Status RecordedTemporary::copy_from(const fs::path& source) {
    if (created_) return fail(temporary_.string() + " was already made");
    auto reader = library::FileReader::open(source);
    if (!reader) return fail(fmt::format("{} could not be read: {}", source.string(), reader.error().message));
    // Made empty under its recorded name, exclusively, and recorded as made before a byte of
    // the copy goes into it: a kill while it is filled leaves a file the launch tells as this
    // rewrite's by that record (its inode and birth), and removes.
    auto fd = create_exclusive(temporary_, reader->permissions());
    if (!fd) return fail(std::move(fd.error().message));
    created_ = true;
    made_ = identity_of_fd(*fd);
    note_made(made_);
    std::optional<std::string> error;
    std::vector<uint8_t> chunk(1 << 20);
    while (!error) {
        auto got = reader->read(chunk);
        if (!got) {
            error = got.error().message;
            break;
        }
        if (*got == 0) break;
        const uint8_t* p = chunk.data();
        std::size_t left = *got;
        while (left > 0 && !error) {
            const ssize_t n = ::write(*fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) error = n < 0 ? std::string(std::strerror(errno)) : std::string("nothing could be written");
            else {
                p += n;
                left -= static_cast<std::size_t>(n);
            }
        }
    }
    if (!error && ::fsync(*fd) != 0) error = std::strerror(errno);
    if (::close(*fd) != 0 && !error) error = std::strerror(errno);
    // A copy that failed is removed with the record when the temporary is settled.
    if (error) return fail(fmt::format("{} could not be copied to {}: {}", source.string(), temporary_.string(), *error));
    return note_new_bytes();
}

Status RecordedTemporary::sync() {
    const int fd = ::open(temporary_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(std::string(std::strerror(errno)));
    std::optional<std::string> error;
    if (::fsync(fd) != 0) error = std::strerror(errno);
    ::close(fd);
    if (error) return fail(std::move(*error));
    return note_new_bytes();
}

Status RecordedTemporary::placed_by(Status renamed) {
    if (!renamed) return renamed;
    placed_ = true;
    sync_parent(target_);
    if (const auto& f = placed_observer()) f(target_);
    return {};
}

namespace {

std::optional<std::array<int64_t, 4>> state_of(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return std::array<int64_t, 4>{static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_ino),
                                  static_cast<int64_t>(st.st_ctim.tv_sec), static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

// Whether the file at `name` in the proven file's folder is that very file, unchanged: the
// proof holds it open, so its inode cannot be freed and taken by another file meanwhile.
bool holds_the_proven(const file_guard::Proven& proven, const std::string& name) {
    struct stat there{}, held{};
    if (::fstatat(proven.folder_fd(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(proven.fd(), &held) != 0)
        return false;
    const file_guard::Identity id = proven.identity();
    const int64_t mtime_ns = static_cast<int64_t>(held.st_mtim.tv_sec) * 1'000'000'000 + held.st_mtim.tv_nsec;
    return S_ISREG(there.st_mode) && there.st_dev == held.st_dev && there.st_ino == held.st_ino &&
           held.st_dev == id.device && held.st_ino == id.inode && static_cast<uint64_t>(held.st_size) == id.size &&
           mtime_ns == id.mtime_ns;
}

}  // namespace

// The bytes about to take the target's place, recorded in the intent before the rename: the
// launch after a kill that came between the rename and the catalog's writes tells by them that
// the rewrite landed, and never takes a file someone changed since for it.
Status RecordedTemporary::note_new_bytes(const std::optional<std::string>& known) {
    const auto state = state_of(temporary_);
    if (!state) return fail(temporary_.string() + " is not there to be placed");
    const auto hash = known ? known : hash_of(temporary_);
    if (!hash) return fail(temporary_.string() + " could not be read back before it was placed");
    auto update = conn_->prepare("UPDATE file_intents SET content_hash=?2, size=?3 WHERE id=?1");
    if (!update) return fail("Orrerium could not record the bytes it was about to place: " + update.error());
    update->bind(1, intent_id_).bind(2, *hash).bind(3, (*state)[0]);
    if (auto done = update->run(); !done) return fail("Orrerium could not record the bytes it was about to place: " + done.error());
    noted_ = state;
    return {};
}

bool RecordedTemporary::noted_still_current() const { return noted_ && state_of(temporary_) == noted_; }

bool RecordedTemporary::forget_new_bytes() {
    if (!noted_) return true;
    auto update = conn_->prepare("UPDATE file_intents SET content_hash='', size=0 WHERE id=?1");
    if (!update) return false;
    update->bind(1, intent_id_);
    if (!update->run()) return false;
    noted_.reset();
    return true;
}

Status RecordedTemporary::replace_target() {
    if (!created_ || placed_) return fail(temporary_.string() + " is not there to be placed");
    // Inside a transaction a record would not outlive a kill: the one made when the temporary
    // was finished stands.
    if (!conn_->in_transaction() && !noted_still_current())
        if (auto noted = note_new_bytes(); !noted) return noted;
    if (const auto& f = temporary_observer()) f(temporary_);
    return placed_by(platform::rename_replace(temporary_, target_));
}

Status RecordedTemporary::replace_proven(const file_guard::Proven& target) {
    if (!created_ || placed_) return fail(temporary_.string() + " is not there to be placed");
    if (target.path().lexically_normal() != target_.lexically_normal())
        return fail(fmt::format("{} is not the file this rewrite was recorded for", core::path_text(target.path())));
    if (!conn_->in_transaction() && !noted_still_current())
        if (auto noted = note_new_bytes(); !noted) return noted;
    if (const auto& f = temporary_observer()) f(temporary_);
    // The temporary is the one created beside the target, in the folder the proof holds: a
    // folder swapped on the way since would have led it elsewhere.
    const std::string name = temporary_.filename().string();
    struct stat made{}, held{};
    if (::lstat(temporary_.c_str(), &made) != 0 ||
        ::fstatat(target.folder_fd(), name.c_str(), &held, AT_SYMLINK_NOFOLLOW) != 0 || made.st_dev != held.st_dev ||
        made.st_ino != held.st_ino || !S_ISREG(held.st_mode))
        return fail(fmt::format("{} is no longer beside {} in the folder it was proven in, so nothing was replaced",
                                core::path_text(temporary_), core::path_text(target_)));
    if (auto same = target.still_the_same(); !same) return fail(std::move(same.error().sentence));
    if (const auto& f = replacing_observer()) f(target_);
    // The new bytes and whatever the proven name holds now trade places in one step, so nothing
    // is ever renamed over: a file another program put at the name after the proof stays whole,
    // under the temporary's name, until it is told from the file proven and put back.
    const int folder = target.folder_fd();
    const char* at = target.name().c_str();
    const bool exchanged = ::renameat2(folder, name.c_str(), folder, at, RENAME_EXCHANGE) == 0;
    if (exchanged)
        if (const auto& f = exchanged_observer()) f(target_);
    if (!exchanged) {
        const int err = errno;
        if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP)
            return fail(fmt::format("{} could not take the place of {}: {}", core::path_text(temporary_),
                                    core::path_text(target_), std::strerror(err)));
        // A file system that cannot trade two names (some network and FUSE ones): the rename
        // right after the proof is as near to it as such a file system allows.
        if (::renameat(folder, name.c_str(), folder, at) != 0)
            return fail(fmt::format("{} could not take the place of {}: {}", core::path_text(temporary_),
                                    core::path_text(target_), std::strerror(errno)));
    } else if (!holds_the_proven(target, name)) {
        if (::renameat2(folder, name.c_str(), folder, at, RENAME_EXCHANGE) != 0) {
            const int err = errno;
            // The temporary's name holds that other file now: it is never removed as the run's.
            created_ = false;
            return fail(fmt::format("another file took the place of {} while it was rewritten, and it could not be "
                                    "put back ({}): it is kept at {}, and the new bytes stand at {}",
                                    core::path_text(target_), std::strerror(err), core::path_text(temporary_),
                                    core::path_text(target_)));
        }
        (void)::fsync(folder);
        return fail(fmt::format("another file took the place of {} while it was rewritten, so it was left as it is "
                                "and nothing was replaced",
                                core::path_text(target_)));
    } else if (file_acts::remove_as_told(folder, target.path().parent_path(), name, [&](int, const std::string& aside) {
                   return holds_the_proven(target, aside);
               }) != 0) {
        // The old version, displaced, goes only as the very file proven: when it could not go,
        // the launch finds it at the temporary's name beside the landed bytes and removes it
        // then; another file put at that name in the instant stays.
    }
    (void)::fsync(folder);
    placed_ = true;
    if (const auto& f = placed_observer()) f(target_);
    return {};
}

Status RecordedTemporary::place_new_target() {
    if (!created_ || placed_) return fail(temporary_.string() + " is not there to be placed");
    if (!conn_->in_transaction() && !noted_still_current())
        if (auto noted = note_new_bytes(); !noted) return noted;
    if (const auto& f = temporary_observer()) f(temporary_);
    return placed_by(platform::rename_no_replace(temporary_, target_));
}

Status RecordedTemporary::finish_with(std::string_view step, core::Json values) {
    return amend_payload([&](core::Json& payload) {
        auto& then = payload[move_intent::kLandedThen];
        if (!then.is_array()) then = core::Json::array();
        then.push_back(core::Json{{"step", std::string(step)}, {"values", std::move(values)}});
    });
}

Status RecordedTemporary::proven_by_companion(int64_t row) {
    return amend_payload([&](core::Json& payload) { payload[move_intent::kLandedCompanion] = row; });
}

Status RecordedTemporary::proven_by_protected_copy(int64_t photo_id) {
    return amend_payload([&](core::Json& payload) { payload[move_intent::kLandedProtectedSide] = photo_id; });
}

void RecordedTemporary::note_made(const std::optional<Identity>& made) {
    // Outside a transaction only, as every amendment of the record: inside one the rewrite's
    // own transaction answers for the temporary, and the launch goes by its recorded bytes.
    if (!made || conn_->in_transaction()) return;
    // With it, the file standing at the target now: what a trade of names leaves at the
    // temporary's name is removed at launch only as that file (kReplacedAs).
    const auto standing = identity_of(target_);
    (void)amend_payload([&](core::Json& payload) {
        payload[move_intent::kMadeAs] = made->text();
        if (standing && standing->whole) payload[kReplacedAs] = standing->text();
    });
}

Status RecordedTemporary::amend_payload(const std::function<void(core::Json&)>& amend) {
    const auto refused = [](std::string why) { return fail("Orrerium could not record what it was about to write: " + why); };
    if (placed_) return refused("the new bytes are already in place");
    if (conn_->in_transaction()) return refused("it must be recorded outside other work");
    core::Json payload;
    {
        // The read ends before the write: a statement left open would hold this connection on a
        // snapshot that another connection's commit since makes too old to write from.
        auto read = conn_->prepare("SELECT payload FROM file_intents WHERE id=?1");
        if (!read) return refused(std::move(read.error()));
        read->bind(1, intent_id_);
        auto row = read->step();
        if (!row) return refused(std::move(row.error()));
        if (!*row) return refused("its record is gone");
        payload = core::Json::parse(read->column_text(0), nullptr, false);
    }
    if (!payload.is_object()) payload = core::Json::object();
    amend(payload);
    auto update = conn_->prepare("UPDATE file_intents SET payload=?2 WHERE id=?1");
    if (!update) return refused(std::move(update.error()));
    update->bind(1, intent_id_).bind(2, payload.dump());
    if (auto done = update->run(); !done) return refused(std::move(done.error()));
    return {};
}

Status RecordedTemporary::complete() {
    auto done = move_intent::complete(*conn_, intent_id_);
    if (done) completed_ = true;
    return done;
}

void RecordedTemporary::leave_for_launch() {
    if (placed_ && !completed_) settled_ = true;
}

void RecordedTemporary::remove_made() {
    // Only the very file made under the temporary's name (its inode, and its birth time where the
    // file system keeps one): another file put at that name since stays.
    if (!made_) return;
    const fs::path up = temporary_.has_parent_path() ? temporary_.parent_path() : fs::path(".");
    auto folder = library::HeldFolder::open(up);
    if (!folder) return;
    const auto is_made = [&](int dir, const std::string& at) {
        const auto now = identity_at(dir, at);
        return now && now->device == made_->device && now->inode == made_->inode &&
               (!made_->birth_ns || now->birth_ns == made_->birth_ns);
    };
    const std::string name = temporary_.filename().string();
    if (is_made(folder->fd(), name)) (void)file_acts::remove_as_told(folder->fd(), up, name, is_made);
}

void RecordedTemporary::settle() {
    if (settled_) return;
    settled_ = true;
    if (!placed_) {
        if (created_) {
            // Forgotten first: a kill before the intent ends then finds neither the temporary
            // nor new bytes it could take the target for. When the record cannot be changed
            // (another program holds the catalog's write lock), the temporary stays with it:
            // the next launch finds it by its record, removes it and reverses the rewrite,
            // where new bytes noted with no temporary left would read as a file changed since.
            if (!forget_new_bytes()) return;
            remove_made();
        }
        (void)move_intent::reverse(*conn_, intent_id_);
    } else if (!completed_) {
        (void)move_intent::complete(*conn_, intent_id_);
    }
}

}  // namespace own_file
