#include "library/transfer.h"
#include "library/file_acts.h"
#include "library/folders.h"
#include "library/own_file.h"
#include "library/staged_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/utf8.h"
#include "platform/data_home.h"
#include "governor/governor.h"
#include "platform/digest.h"
#include "platform/durable.h"

namespace library {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMinChunk = 64 * 1024;

int retry_fsync(int fd) {
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    return rc;
}

// A buffer of one chunk, zero-filled.
std::unique_ptr<uint8_t[]> chunk_buffer(std::size_t size) { return std::make_unique<uint8_t[]>(size); }

IoError sentence_error(IoError::Kind kind, std::string message, const fs::path& path) {
    return IoError{kind, 0, std::move(message), path};
}

// The folder a copy or move named by its destination's path lands in, held as it stands from
// here to the file's last step: whoever chose the destination made its folder knowing which
// library it lies in (make_folder_in_library), so a library or one of its folders deleted under
// the run since is refused here, never made again around the file. Only inside Orrerium's own
// folder, which must itself still be there, is a missing folder made (a cache's bucket).
std::expected<HeldFolder, IoError> hold_destination_folder(const fs::path& destination) {
    const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    auto folder = hold_folder_in_library({}, parent, lies_in_own_folder(parent));
    if (folder) return std::move(*folder);
    struct stat st {};
    if (::lstat(parent.c_str(), &st) != 0 && errno == ENOENT)
        return std::unexpected(IoError{IoError::Kind::System, ENOENT,
                                       fmt::format("the folder {} is not there any more, so nothing was put in it and "
                                                   "it was not made again",
                                                   parent.string()),
                                       parent});
    // A drive that went away keeps its number, so that a move can tell it apart.
    const int code = ::stat(parent.c_str(), &st) != 0 ? errno : 0;
    return std::unexpected(
        IoError{IoError::Kind::System, code, fmt::format("create {}: {}", parent.string(), folder.error()), parent});
}

// A mount whose device went away answers even a stat of the folder with an error (or the
// folder has gone with it); a bad block on a disk that is still there does not.
bool mount_gone(const fs::path& path) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : path;
    struct stat st {};
    return folder.empty() || ::stat(folder.c_str(), &st) != 0;
}

}  // namespace

IoError IoError::from_errno(int code, const fs::path& path) {
    return IoError{code == EEXIST ? Kind::AlreadyExists : Kind::System, code, std::strerror(code), path};
}

std::optional<std::string> utf8_name_refusal(const fs::path& path) {
    if (core::utf8_valid(path.native())) return std::nullopt;
    return platform::path_text(path) + ": its name is not valid UTF-8; rename it and import again";
}

// ---- chunk size ---------------------------------------------------------------------------

std::size_t chunk_cap(settings::PerfMode mode) {
    switch (mode) {
        case settings::PerfMode::LowPower: return 256 * 1024;
        case settings::PerfMode::Maximum: return 4 * 1024 * 1024;
        case settings::PerfMode::Balanced: break;
    }
    return 1024 * 1024;
}

std::size_t chunk_size(std::optional<uint64_t> size, settings::PerfMode mode) {
    const std::size_t cap = chunk_cap(mode);
    if (!size) return cap;
    return static_cast<std::size_t>(std::min<uint64_t>(std::max<uint64_t>(*size, kMinChunk), cap));
}

std::size_t chunk_size(std::optional<uint64_t> size) { return chunk_size(size, governor::mode_in_force()); }

// ---- reading ------------------------------------------------------------------------------

// The descriptor blocks again once it is known not to be a pipe or a device.
IoResult<FileReader> FileReader::from_descriptor(int fd, const fs::path& path) {
    if (fd < 0) return std::unexpected(IoError::from_errno(errno, path));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(IoError::from_errno(err, path));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(sentence_error(IoError::Kind::InvalidData, "it is not an ordinary file", path));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return FileReader(fd, static_cast<uint64_t>(st.st_size), st.st_mode & 0777, path);
}

IoResult<FileReader> FileReader::open(const fs::path& path) {
    // Non-blocking only for the open, so that a pipe or device does not hang it.
    return from_descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK), path);
}

IoResult<FileReader> FileReader::open_in(const HeldFolder& folder, std::string_view name) {
    const fs::path path = folder.path_of(name);
    return from_descriptor(folder.open_file(name, O_RDONLY | O_NONBLOCK), path);
}

IoResult<FileReader> FileReader::open_catalog(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno, path));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(sentence_error(IoError::Kind::InvalidData, "it is not an ordinary file", path));
    // A plain file name (never a URI), read-only, nothing created. The connection runs no
    // statement: it takes no lock and never touches the log; it only lends its handle.
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    const auto refused = [&](std::string why) {
        sqlite3_close_v2(db);
        return std::unexpected(IoError{IoError::Kind::System, 0, std::move(why), path});
    };
    if (rc != SQLITE_OK) return refused(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
        return refused("SQLite did not open the file");
    sqlite3_int64 length = 0;
    if (const int sized = file->pMethods->xFileSize(file, &length); sized != SQLITE_OK)
        return refused(sqlite3_errstr(sized));
    FileReader reader(-1, static_cast<uint64_t>(length), st.st_mode & 0777, path);
    reader.catalog_db_ = db;
    reader.catalog_file_ = file;
    return reader;
}

void FileReader::close_source() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // SQLite keeps the descriptor open while another connection here holds a lock on it.
    if (catalog_db_) sqlite3_close_v2(catalog_db_);
    catalog_db_ = nullptr;
    catalog_file_ = nullptr;
}

FileReader::~FileReader() { close_source(); }

FileReader::FileReader(FileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      catalog_db_(std::exchange(other.catalog_db_, nullptr)),
      catalog_file_(std::exchange(other.catalog_file_, nullptr)),
      offset_(other.offset_),
      size_(other.size_),
      permissions_(other.permissions_),
      path_(std::move(other.path_)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
    if (this != &other) {
        close_source();
        fd_ = std::exchange(other.fd_, -1);
        catalog_db_ = std::exchange(other.catalog_db_, nullptr);
        catalog_file_ = std::exchange(other.catalog_file_, nullptr);
        offset_ = other.offset_;
        size_ = other.size_;
        permissions_ = other.permissions_;
        path_ = std::move(other.path_);
    }
    return *this;
}

IoResult<std::size_t> FileReader::read(std::span<uint8_t> into) {
    if (catalog_file_) {
        // The length taken at the open: the catalog is read as it stood then, and a read
        // that finds it shorter is a failure, never a copy padded with zeros.
        const uint64_t left = size_ > offset_ ? size_ - offset_ : 0;
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left, into.size()));
        if (n == 0) return std::size_t{0};
        const int rc = catalog_file_->pMethods->xRead(catalog_file_, into.data(), static_cast<int>(n),
                                                      static_cast<sqlite3_int64>(offset_));
        if (rc != SQLITE_OK) {
            const bool shorter = rc == SQLITE_IOERR_SHORT_READ;
            return std::unexpected(IoError{shorter ? IoError::Kind::InvalidData : IoError::Kind::System, 0,
                                           shorter ? std::string("the file became shorter while it was read")
                                                   : std::string(sqlite3_errstr(rc)),
                                           path_});
        }
        offset_ += n;
        return n;
    }
    for (;;) {
        const ssize_t n = ::read(fd_, into.data(), into.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(IoError::from_errno(errno, path_));
    }
}

namespace {

IoResult<Digest> hash_reader(FileReader& reader) {
    const std::size_t chunk = chunk_size(reader.size());
    auto buffer = chunk_buffer(chunk);
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    for (;;) {
        auto n = reader.read({buffer.get(), chunk});
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) break;
        blake3_hasher_update(&hasher, buffer.get(), *n);
    }
    Digest digest{};
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return digest;
}

}  // namespace

IoResult<Digest> hash_file_in(const HeldFolder& folder, std::string_view name) {
    auto reader = FileReader::open_in(folder, name);
    if (!reader) return std::unexpected(std::move(reader.error()));
    return hash_reader(*reader);
}

IoResult<Digest> hash_catalog_file(const fs::path& path) {
    auto reader = FileReader::open_catalog(path);
    if (!reader) return std::unexpected(std::move(reader.error()));
    return hash_reader(*reader);
}

IoResult<Digest> hash_file(const fs::path& path) {
    auto reader = FileReader::open(path);
    if (!reader) return std::unexpected(std::move(reader.error()));
    return hash_reader(*reader);
}

IoResult<HashedBytes> read_file_hashed(const fs::path& path, uint64_t most) {
    return read_file_hashed(path, most, std::vector<uint8_t>());
}

IoResult<HashedBytes> read_file_hashed(const fs::path& path, uint64_t most, std::vector<uint8_t>&& spare) {
    auto reader = FileReader::open(path);
    if (!reader) return std::unexpected(std::move(reader.error()));
    if (reader->size() > most)
        return std::unexpected(IoError{IoError::Kind::InvalidData, 0, "the file is too large to be read whole", path});
    HashedBytes out;
    out.bytes = std::move(spare);
    out.bytes.clear();
    // The length when opened, and a little more so that a file still growing is read to
    // its end and hashed whole, whatever it has become.
    out.bytes.resize(static_cast<std::size_t>(reader->size()) + 1);
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    std::size_t filled = 0;
    for (;;) {
        if (filled == out.bytes.size()) out.bytes.resize(out.bytes.size() * 2);
        auto n = reader->read({out.bytes.data() + filled, out.bytes.size() - filled});
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) break;
        blake3_hasher_update(&hasher, out.bytes.data() + filled, *n);
        filled += *n;
    }
    out.bytes.resize(filled);
    blake3_hasher_finalize(&hasher, out.digest.data(), out.digest.size());
    return out;
}

std::string hash_hex(const Digest& digest) { return platform::to_hex(digest); }

// ---- copying ------------------------------------------------------------------------------

namespace {

// Streams the reader into `out` while hashing, forces it to disk and drops it from the page
// cache, then closes it (unless `keep_open`, for a copy re-read through the descriptor it was
// written through); on any failure `drop` removes what was created, given a descriptor that
// still holds it open (so that only that very file goes), and `out` is closed.
IoResult<Copied> stream_into(FileReader& reader, int out, const fs::path& destination, std::optional<uint64_t> size,
                             const std::function<void(int held)>& drop, bool keep_open = false) {
    const std::size_t chunk = chunk_size(size);
    auto give_up = [&](IoError error) -> IoResult<Copied> {
        drop(out);
        ::close(out);
        return std::unexpected(std::move(error));
    };

    auto buffer = chunk_buffer(chunk);
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    Copied copied;
    for (;;) {
        auto n = reader.read({buffer.get(), chunk});
        if (!n) return give_up(std::move(n.error()));
        if (*n == 0) break;
        blake3_hasher_update(&hasher, buffer.get(), *n);
        const uint8_t* p = buffer.get();
        std::size_t left = *n;
        while (left > 0) {
            const ssize_t w = ::write(out, p, left);
            if (w < 0) {
                if (errno == EINTR) continue;
                return give_up(IoError::from_errno(errno, destination));
            }
            p += w;
            left -= static_cast<std::size_t>(w);
        }
        copied.bytes += *n;
    }
    if (retry_fsync(out) != 0) return give_up(IoError::from_errno(errno, destination));
    // The proof that follows must read the device, not the pages just written.
    ::posix_fadvise(out, 0, 0, POSIX_FADV_DONTNEED);
    copied.made = own_file::identity_of_fd(out);
    if (!keep_open) {
        // Held by a second descriptor until closed for good: a close that fails still lets the
        // very file made here go.
        const int held = ::fcntl(out, F_DUPFD_CLOEXEC, 0);
        if (::close(out) != 0) {
            const int err = errno;
            if (held >= 0) drop(held);
            if (held >= 0) ::close(held);
            return std::unexpected(IoError::from_errno(err, destination));
        }
        if (held >= 0) ::close(held);
    }
    blake3_hasher_finalize(&hasher, copied.digest.data(), copied.digest.size());
    return copied;
}

}  // namespace

IoResult<Copied> copy_stream(FileReader& reader, const fs::path& destination, std::optional<uint64_t> size) {
    // Exclusive creation: a name that exists (or turned up meanwhile) is never written over.
    const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, reader.permissions());
    if (out < 0) return std::unexpected(IoError::from_errno(errno, destination));
    // Only the file made here goes on a failure, while it is held open.
    return stream_into(reader, out, destination, size, [&](int held) {
        if (auto folder = HeldFolder::open(destination.has_parent_path() ? destination.parent_path() : fs::path(".")))
            (void)file_acts::remove_held_file(*folder, destination.filename().string(), held);
    });
}

IoResult<Copied> copy_file(const fs::path& source, const fs::path& destination, SourceOpen how) {
    auto reader = how == SourceOpen::Catalog ? FileReader::open_catalog(source) : FileReader::open(source);
    if (!reader) return std::unexpected(std::move(reader.error()));
    return copy_stream(*reader, destination, reader->size());
}

std::expected<file_guard::Proven, CopyFailure> copy_staged_into(FileReader& reader, const HeldFolder& folder,
                                                                std::string_view name, int out,
                                                                std::string_view expected_hash,
                                                                const struct timespec* times) {
    using Stage = CopyFailure::Stage;
    const fs::path destination = folder.path_of(name);
    // What goes on a failure is the file made here, only as that very file.
    const auto drop_made = [&](int held) { (void)file_acts::remove_held_file(folder, name, held); };
    auto copied = stream_into(reader, out, destination, reader.size(), drop_made, true);
    if (!copied) {
        std::string message = "copy failed: " + copied.error().message;
        return std::unexpected(CopyFailure{Stage::Copy, std::move(message), std::move(copied.error())});
    }
    // Before the copy is held: what is held and re-read below is what the times went to.
    if (times) (void)::futimens(out, times);
    auto held = hold_written(folder, name, out);
    if (!held)
        return std::unexpected(
            CopyFailure{Stage::Reread, "could not re-read the copy to verify it: " + held.error().what, std::nullopt});
    const auto drop = [&](CopyFailure why) -> std::expected<file_guard::Proven, CopyFailure> {
        if (file_acts::remove_proven_file(*held)) (void)folder.sync();
        return std::unexpected(std::move(why));
    };
    auto reread = held->content_hash();
    if (!reread)
        return drop(CopyFailure{Stage::Reread, "could not re-read the copy to verify it: " + reread.error().what, std::nullopt});
    const std::string read = hash_hex(copied->digest);
    if ((!expected_hash.empty() && read != expected_hash) || *reread != read)
        return drop(CopyFailure{Stage::Mismatch, "the copy did not match the file it came from, byte for byte", std::nullopt});
    return std::move(*held);
}

std::expected<file_guard::Proven, CopyFailure> copy_staged(const fs::path& source, const HeldFolder& folder,
                                                           std::string_view name, std::string_view expected_hash,
                                                           SourceOpen how, const struct timespec* times) {
    using Stage = CopyFailure::Stage;
    const auto copy_failed = [](IoError error) -> std::expected<file_guard::Proven, CopyFailure> {
        std::string message = "copy failed: " + error.message;
        return std::unexpected(CopyFailure{Stage::Copy, std::move(message), std::move(error)});
    };
    auto reader = how == SourceOpen::Catalog ? FileReader::open_catalog(source) : FileReader::open(source);
    if (!reader) return copy_failed(std::move(reader.error()));
    // Made new, and kept open for reading too: the copy is re-read through the very descriptor
    // it was written through, never through its name opened again, where another program may
    // have put a file of its own meanwhile.
    const int out = folder.create(name, O_RDWR, reader->permissions());
    if (out < 0) return copy_failed(IoError::from_errno(errno, folder.path_of(name)));
    return copy_staged_into(*reader, folder, name, out, expected_hash, times);
}

// ---- moving -------------------------------------------------------------------------------

std::string_view kind_name(MoveOutcome::Kind kind) {
    switch (kind) {
        case MoveOutcome::Kind::Busy: return "busy";
        case MoveOutcome::Kind::Unreachable: return "unreachable";
        case MoveOutcome::Kind::DiskFull: return "disk_full";
        case MoveOutcome::Kind::Failed: return "failed";
        case MoveOutcome::Kind::Moved: return "moved";
    }
    return "failed";
}

MoveOutcome classify_io_error(const IoError& error, std::string_view context) {
    using K = MoveOutcome::Kind;
    std::string message = fmt::format("{}: {}", context, error.message);
    K kind = K::Failed;
    switch (error.code) {
        case EBUSY:
        case ETXTBSY:
        case EAGAIN:
        case EINTR:
        case ETIMEDOUT:
        case ENOLCK: kind = K::Busy; break;
        case ENODEV:
        case ENXIO:
        case ESTALE:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTUNREACH:
        case EHOSTDOWN:
        case ECONNREFUSED:
        case ECONNRESET:
        case ENOTCONN:
        case ENOMEDIUM: kind = K::Unreachable; break;
        case EIO: kind = mount_gone(error.path) ? K::Unreachable : K::Failed; break;
        case ENOSPC:
        case EDQUOT: kind = K::DiskFull; break;
        default: break;
    }
    return MoveOutcome{kind, std::move(message), 0};
}

MoveOutcome move_file(const fs::path& source, const fs::path& destination, bool allow_rename,
                      std::string_view known_hash) {
    for (const fs::path* p : {&source, &destination})
        if (auto refusal = utf8_name_refusal(*p)) return MoveOutcome::failed(std::move(*refusal));

    const fs::path parent = destination.parent_path();
    auto folder = hold_destination_folder(destination);
    if (!folder) {
        if (folder.error().code == 0) return MoveOutcome::failed(folder.error().message);
        MoveOutcome refused = classify_io_error(folder.error(), "");
        refused.message = folder.error().message;
        return refused;
    }
    const std::string name = destination.filename().string();

    if (allow_rename && !known_hash.empty()) {
        // The bytes the caller knows are proven before the rename: read through the source held
        // open, and renamed from its folder only as that very file, unchanged since.
        const fs::path from_folder = source.has_parent_path() ? source.parent_path() : fs::path(".");
        auto from = HeldFolder::open(from_folder);
        if (!from) return classify_io_error(IoError::from_errno(from.error(), source), "move " + source.string());
        auto held = open_staged(*from, source.filename().string(), file_guard::Act::Move);
        if (!held) {
            if (held.error().kind == file_guard::Refusal::Kind::Missing)
                return classify_io_error(IoError::from_errno(ENOENT, source), "move " + source.string());
            return MoveOutcome::failed(fmt::format("{} was not moved: {}", source.string(), held.error().what));
        }
        // Across drives no rename is tried: the copy below proves the bytes known.
        struct stat into {};
        if (::fstat(folder->fd(), &into) == 0 && into.st_dev == held->device()) {
            auto hash = held->content_hash();
            if (!hash) return MoveOutcome::failed(fmt::format("{} was not moved: {}", source.string(), hash.error().what));
            if (*hash != known_hash)
                return MoveOutcome::failed(fmt::format("{} was not moved: it does not hold the bytes Orrerium recorded "
                                                       "for it, so it was left where it is",
                                                       source.string()));
            const int err = file_acts::rename_proven(*held, *folder, name);
            if (err == 0) {
                (void)folder->sync();
                (void)platform::sync_folder_fd(held->folder_fd());
                return MoveOutcome::moved(held->size());
            }
            if (err == ESTALE || err == EBUSY)
                return MoveOutcome::failed(fmt::format("{} was not moved: another file was put at its name after "
                                                       "Orrerium read it, or it changed since, and that file was left "
                                                       "where it stood",
                                                       source.string()));
            if (err != EXDEV) return classify_io_error(IoError::from_errno(err, source), "move " + source.string());
        }
    } else if (allow_rename) {
        const int err = platform::rename_no_replace_at(AT_FDCWD, source.string(), folder->fd(), name);
        if (err == 0) {
            (void)folder->sync();
            const auto st = folder->look(name);
            return MoveOutcome::moved(st ? static_cast<uint64_t>(st->st_size) : 0);
        }
        if (err != EXDEV) return classify_io_error(IoError::from_errno(err, source), "move " + source.string());
    }

    // Across drives: a copy made new under a name of this move's own beside the destination,
    // re-read through the descriptor it was written through, and given the destination's name
    // as that very file, without replacing anything (library/staged_place.h). Another file put
    // at either name meanwhile never passes for the copy, so the source, the photo's only other
    // copy, stays unless the file at the destination is the copy proven.
    const auto taken = [&] {
        return classify_io_error(IoError::from_errno(EEXIST, destination), source.string() + ": copy failed");
    };
    if (folder->look(name)) return taken();
    // The source as it stood when it was read: it goes only while its name still leads to it.
    const auto source_was = own_file::identity_of(source);
    std::string expected(known_hash);
    if (expected.empty()) {
        auto digest = hash_file(source);
        if (!digest) return classify_io_error(digest.error(), "read " + source.string());
        expected = hash_hex(*digest);
    }
    auto token = own_file::new_token();
    if (!token) return MoveOutcome::failed(fmt::format("{}: {}", source.string(), token.error()));
    const std::string staging = own_file::staging_path(fs::path(name), *token).filename().string();

    auto copied = copy_staged(source, *folder, staging, expected);
    if (copied) {
        auto placed = place_staged(*copied, expected, std::nullopt, *folder, name);
        if (!placed) {
            // The copy goes only while its name still leads to it; what another put there stays.
            if (file_acts::remove_proven_file(*copied)) (void)folder->sync();
            if (placed.error().kind == own_file::PlaceFailure::Taken) return taken();
            return MoveOutcome::failed(fmt::format("{}: {}", source.string(), placed.error().message));
        }
        // Its name on the disk, and still leading to the copy proven, before the only other copy goes.
        (void)folder->sync();
        const auto standing = own_file::identity_at(folder->fd(), name);
        if (!standing || !standing->same_file(*placed))
            return MoveOutcome::failed(fmt::format(
                "{} was copied to {} and verified byte for byte, but another file took the copy's place there, so "
                "the source file was kept.",
                source.string(), destination.string()));
        const int removed = source_was ? file_acts::remove_unchanged(source, *source_was) : ESTALE;
        if (removed == ESTALE)
            return MoveOutcome::failed(fmt::format(
                "{} was copied to {} and verified byte for byte, but the file now at {} is not the one copied, so it "
                "was left as it is. Nothing was lost \u2014 the copy is at {}.",
                source.string(), destination.string(), source.string(), destination.string()));
        if (removed != 0)
            return MoveOutcome::failed(fmt::format(
                "{} was copied to {} and verified byte for byte, but the source file could not be removed ({}). "
                "Nothing was lost \u2014 the file is now in BOTH places.",
                source.string(), destination.string(), std::strerror(removed)));
        (void)platform::sync_folder(source.parent_path());
        return MoveOutcome::moved(placed->size);
    }

    struct stat st {};
    const fs::path reach = parent.empty() ? destination : parent;
    if (::stat(reach.c_str(), &st) != 0)
        return classify_io_error(IoError::from_errno(errno, reach), "reach " + destination.string());
    if (::stat(source.c_str(), &st) != 0)
        return classify_io_error(IoError::from_errno(errno, source), "re-read " + source.string());
    // A full disk or a drive that went away during the copy keeps its class, so that the run
    // pauses instead of failing every file that follows.
    MoveOutcome outcome = MoveOutcome::failed(fmt::format("{}: {}", source.string(), copied.error().message));
    if (copied.error().cause) outcome.kind = classify_io_error(*copied.error().cause, "").kind;
    return outcome;
}

std::string volume_key(const fs::path& path, const platform::SystemRoots& roots) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return {};
    const std::string canonical = platform::canonical_absolute(absolute.string());
    if (canonical.empty()) return {};
    auto table = platform::read_mount_table(roots);
    if (!table) return {};
    auto mount = platform::mount_holding(*table, canonical);
    return mount ? mount->mount_point : std::string();
}

namespace {

// The device of the path or of its nearest existing ancestor.
std::optional<dev_t> device_of(const fs::path& path) {
    std::error_code ec;
    fs::path current = fs::absolute(path, ec);
    if (ec) return std::nullopt;
    for (;;) {
        struct stat st {};
        if (::stat(current.c_str(), &st) == 0) return st.st_dev;
        if (!current.has_parent_path() || current.parent_path() == current) return std::nullopt;
        current = current.parent_path();
    }
}

}  // namespace

bool same_volume(const fs::path& a, const fs::path& b) {
    const auto da = device_of(a);
    const auto db = device_of(b);
    return da && db && *da == *db;
}

bool move_may_leave_both(const fs::path& from, const fs::path& to) {
    return !same_volume(from.parent_path(), to.parent_path());
}

}  // namespace library
