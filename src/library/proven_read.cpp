/*
 * Carries file bytes from a proof to a reader in two ways. The holding way copies them into a
 * sealed memory file whose name can be passed on; the streaming way hands them out in chunks and
 * judges them only at the end. Both start from a descriptor already proven, except the read of a
 * found file, which opens its own and takes the hash from what it read. Failures come back as
 * values, and the descriptors opened here are closed by their owners on each early return.
 */
#include "library/proven_read.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/filekinds.h"
#include "platform/digest.h"

namespace proven_read {

namespace fs = std::filesystem;
using file_guard::Act;
using file_guard::Guarded;
using file_guard::Refusal;

Held::~Held() {
    if (fd_ >= 0) ::close(fd_);
}

// The descriptor has one owner: the source is left with -1, so its destructor closes nothing.
Held::Held(Held&& other) noexcept
    : path_(std::move(other.path_)),
      from_(std::move(other.from_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      hash_(std::move(other.hash_)),
      extension_(std::move(other.extension_)) {
    // A moved-from path has an unspecified value. Left in place, it could still name a descriptor
    // that now belongs to the other object, or a later file that got the same number.
    other.path_.clear();
}

Held& Held::operator=(Held&& other) noexcept {
    if (this != &other) {
        // The memory file held so far is released first, so a path taken from this object before
        // the assignment no longer leads to its bytes.
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        from_ = std::move(other.from_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        hash_ = std::move(other.hash_);
        extension_ = std::move(other.extension_);
        other.path_.clear();
    }
    return *this;
}

// Puts bytes into a memory file of this process and seals it against every change, its own
// included: whatever later opens its name reads these bytes and no others.
struct Holder {
    static Result<Held> hold(std::span<const uint8_t> bytes, std::string hash, const fs::path& from) {
        const int fd = ::memfd_create("orrerium-read", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd < 0) return fail(fmt::format("it could not be held in memory ({})", std::strerror(errno)));
        Held held;
        // Owned from here on, so each failure below closes the descriptor by dropping `held`.
        held.fd_ = fd;
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail(fmt::format("it could not be held in memory ({})", std::strerror(errno)));
            at += static_cast<std::size_t>(n);
        }
        // Sealing has to follow the last write, since F_SEAL_WRITE makes later ones fail.
        // F_SEAL_SEAL fixes the set of seals itself.
        if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
            return fail(fmt::format("it could not be held in memory ({})", std::strerror(errno)));
        // Opening this name gives a new file description that starts at offset 0, although `fd`
        // itself stands at the end after the writes. The number is part of the name, so the name
        // holds only while `fd` stays open.
        held.path_ = fs::path(fmt::format("/proc/self/fd/{}", fd));
        held.from_ = from;
        held.size_ = bytes.size();
        // An empty hash means that nobody has hashed these bytes yet, as after a proof by length
        // alone or for a found file. A given hash is kept without being computed again.
        held.hash_ = hash.empty() ? platform::blake3_hex(bytes) : std::move(hash);
        held.extension_ = core::lower_extension(from);
        return held;
    }
};

Result<Source> photo_source(catalog::Connection& conn, const file_guard::Roots& roots, int64_t photo_id,
                            std::optional<std::string> tier) {
    auto row = file_guard::read_photo(conn, photo_id);
    if (!row) return fail(std::move(row.error()));
    Source out{roots, std::move(*row), std::nullopt};
    if (tier) {
        auto copy = file_guard::read_artifact(conn, photo_id, *tier);
        if (!copy) return fail(std::move(copy.error()));
        out.copy = std::move(*copy);
    }
    return out;
}

Guarded<Held> hold(const file_guard::Proven& proven, Act act) {
    auto bytes = proven.read_whole();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto held = Holder::hold(*bytes, proven.hash(), proven.path());
    // The file itself was read by now; what can fail here is the memory file. It is still told as
    // Unreadable, with the bare reason beside the full sentence.
    if (!held) {
        const std::string shown = proven.path().string();
        return std::unexpected(Refusal{
            Refusal::Kind::Unreadable,
            fmt::format("Orrerium did not {} {}: {}. Nothing was changed.", file_guard::act_verb(act), shown, held.error()),
            held.error()});
    }
    return std::move(*held);
}

Guarded<Held> read(const Source& source, Act act) {
    auto proven = source.copy ? file_guard::prove_artifact(source.roots, *source.copy, act)
                              : file_guard::prove_photo(source.roots, source.photo, act);
    if (!proven) return std::unexpected(std::move(proven.error()));
    return hold(*proven, act);
}

Guarded<Streamed> stream(const file_guard::Proven& proven, std::string_view hash,
                         const std::function<bool(std::span<const uint8_t>)>& take, Act act) {
    const std::string shown = proven.path().string();
    const auto refused = [&](Refusal::Kind kind, std::string what) {
        return std::unexpected(Refusal{
            kind, fmt::format("Orrerium did not {} {}: {}. Nothing was changed.", file_guard::act_verb(act), shown, what),
            what});
    };
    if (proven.fd() < 0) return refused(Refusal::Kind::Changed, "it was not proven");
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    std::vector<uint8_t> buffer(kChunk);
    platform::Blake3 digest;
    uint64_t at = 0;
    for (;;) {
        // pread takes its own offset, so the read starts at byte 0 wherever the shared
        // descriptor's position stands, and leaves that position alone.
        const ssize_t n = ::pread(proven.fd(), buffer.data(), buffer.size(), static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return refused(Refusal::Kind::Unreadable, fmt::format("the file could not be read ({})", std::strerror(errno)));
        }
        if (n == 0) break;
        const std::span<const uint8_t> chunk(buffer.data(), static_cast<std::size_t>(n));
        digest.update(chunk);
        at += static_cast<uint64_t>(n);
        // Bytes past the proven length are never handed over. With 1,500,000 bytes proven, full
        // reads bring 1,048,576 and then 451,424; had the file grown by 10, the second brings
        // 451,434, `at` becomes 1,500,010, and the loop ends before `take` and is refused as
        // Changed.
        if (at > proven.size()) break;
        // Stopping skips both checks below, even when this was the last chunk, so Stopped says
        // nothing about the bytes seen.
        if (!take(chunk)) return Streamed::Stopped;
    }
    // Length comes before hash, so a file that grew or shrank is told as Changed, and Content is
    // left for other bytes of the same length.
    if (at != proven.size()) return refused(Refusal::Kind::Changed, "the file was changed after Orrerium checked it");
    if (digest.hex() != hash)
        return refused(Refusal::Kind::Content, "the file there is not this photo: its content is not what the catalog records");
    return Streamed::Whole;
}

Guarded<Streamed> stream_photo(catalog::Connection& conn, const file_guard::Roots& roots, int64_t photo_id,
                               const std::function<bool(std::span<const uint8_t>)>& take, Act act) {
    auto row = file_guard::read_photo(conn, photo_id);
    if (!row) return std::unexpected(Refusal{Refusal::Kind::Catalog, row.error(), row.error()});
    // By its length first: the hash is taken from the very bytes handed over, once.
    auto proven = file_guard::prove_photo(conn, roots, *row, Act::Read);
    if (!proven) return std::unexpected(std::move(proven.error()));
    // A settled rewrite of an older version records the hash the guard took; else the row's.
    const std::string hash = proven->hash().empty() ? row->current_hash() : proven->hash();
    return stream(*proven, hash, take, act);
}

Result<SideFile> read_beside(const file_guard::Proven& file, std::string_view name, uint64_t cap) {
    const fs::path shown = file.path().parent_path() / std::string(name);
    SideFile out;
    if (file.folder_fd() < 0 || name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        return fail(fmt::format("{}: it is not a name beside {}", shown.string(), file.path().string()));
    // O_NONBLOCK keeps the open from waiting on a pipe with no writer; the kind of file is checked
    // afterwards on the descriptor, so the file checked is the file read.
    const int fd = ::openat(file.folder_fd(), std::string(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // Nothing there, or a link, which is never followed: nothing stands there for the photo.
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return out;
        return fail(fmt::format("{}: it could not be opened ({})", shown.string(), std::strerror(errno)));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(fmt::format("{}: it could not be read ({})", shown.string(), std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return out;
    out.ordinary = true;
    // An empty or too large file still answers `ordinary` without bytes, which sets it apart from
    // nothing standing there.
    if (st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > cap) return out;
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t at = 0;
    for (;;) {
        const ssize_t n = at < bytes.size() ? ::read(fd, bytes.data() + at, bytes.size() - at) : [&] {
            // One byte more than the length it had when opened means it grew while read.
            char probe = 0;
            return ::read(fd, &probe, 1);
        }();
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return out;
        // Must be tested before the zero check below: at full length a read of 0 is the proof of
        // success. For 300 bytes, the read after them returns 0 and the bytes are kept, or 1 and
        // they are dropped.
        if (at == bytes.size()) {
            if (n == 0) out.bytes = std::move(bytes);
            return out;
        }
        if (n == 0) return out;  // it shrank while read
        at += static_cast<std::size_t>(n);
    }
}

Result<Held> read_found(const fs::path& path) {
    const auto refused = [&](std::string_view why) { return fail(fmt::format("{}: {}", path.string(), why)); };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP) return refused("a link stands there, which is not followed");
        return refused(fmt::format("it could not be opened ({})", std::strerror(errno)));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refused(fmt::format("it could not be read ({})", std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return refused("it is not an ordinary file");
    std::vector<uint8_t> bytes;
    // Only a hint for the allocation; the loop reads to the end of the file whatever length was
    // seen here.
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    uint8_t chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refused(fmt::format("it could not be read ({})", std::strerror(errno)));
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    // The empty hash has the holder compute it from these very bytes, so hash and content agree
    // even if the file changes on disk meanwhile.
    auto held = Holder::hold(bytes, {}, path);
    if (!held) return refused(held.error());
    return held;
}

}  // namespace proven_read
