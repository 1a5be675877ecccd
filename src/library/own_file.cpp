#include "library/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "catalog/sqlite.h"
#include "library/move_intent.h"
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

// Places a proven staging file, removing it when it cannot get its name.
Placed<Identity> place_staged(const fs::path& staging, const fs::path& destination, const RecordIdentity& record) {
    const auto id = identity_of(staging);
    if (!id) {
        ::unlink(staging.c_str());
        return std::unexpected(PlaceError{PlaceFailure::Failed, 0,
                                          fmt::format("{}: the copy went away before it could be placed", staging.string())});
    }
    if (record) {
        if (auto recorded = record(*id); !recorded) {
            ::unlink(staging.c_str());
            return std::unexpected(PlaceError{PlaceFailure::Failed, 0, recorded.error()});
        }
    }
    if (auto placed = rename_into_place(staging, destination); !placed) {
        ::unlink(staging.c_str());
        sync_parent(staging);
        return std::unexpected(std::move(placed.error()));
    }
    return *id;
}

}  // namespace

std::string Identity::text() const { return fmt::format("{}:{}", device, inode); }

std::optional<Identity> Identity::parse(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    Identity out;
    const auto a = text.substr(0, colon), b = text.substr(colon + 1);
    if (a.empty() || b.empty()) return std::nullopt;
    if (auto r = std::from_chars(a.data(), a.data() + a.size(), out.device); r.ec != std::errc() || r.ptr != a.data() + a.size())
        return std::nullopt;
    if (auto r = std::from_chars(b.data(), b.data() + b.size(), out.inode); r.ec != std::errc() || r.ptr != b.data() + b.size())
        return std::nullopt;
    return out;
}

std::optional<Identity> identity_of(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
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
    if (const int err = platform::rename_no_replace_code(from, to))
        return std::unexpected(
            place_error(err, fmt::format("{} could not be put at {}: {}", from.string(), to.string(), std::strerror(err))));
    sync_parent(to);
    if (from.parent_path() != to.parent_path()) sync_parent(from);
    return {};
}

Placed<int> create_exclusive(const fs::path& path, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        const int err = errno;
        return std::unexpected(place_error(err, fmt::format("{} could not be created: {}", path.string(), std::strerror(err))));
    }
    return fd;
}

Placed<Identity> copy_owned(const fs::path& source, const fs::path& destination, std::string_view token,
                            std::string_view expected_hash, const RecordIdentity& record) {
    if (token.empty()) return std::unexpected(PlaceError{PlaceFailure::Failed, 0, "no name was recorded for the copy"});
    // A name already taken is answered before a byte is copied; one taken meanwhile is
    // answered by the rename that refuses to replace it.
    if (struct stat st{}; ::lstat(destination.c_str(), &st) == 0)
        return std::unexpected(PlaceError{PlaceFailure::Taken, EEXIST, fmt::format("{} is taken", destination.string())});
    std::string expected(expected_hash);
    if (expected.empty()) {
        auto digest = library::hash_file(source);
        if (!digest)
            return std::unexpected(place_error(digest.error().code, "read " + source.string() + ": " + digest.error().message));
        expected = library::hash_hex(*digest);
    }
    const fs::path staging = staging_path(destination, token);
    auto copied = library::copy_verified_detailed(source, staging, expected);
    if (!copied) {
        const int code = copied.error().cause ? copied.error().cause->code : 0;
        return std::unexpected(place_error(code == EEXIST ? 0 : code, copied.error().message));
    }
    return place_staged(staging, destination, record);
}

Placed<Identity> write_owned(const fs::path& destination, std::string_view token, std::string_view bytes,
                             const RecordIdentity& record, mode_t mode) {
    if (token.empty()) return std::unexpected(PlaceError{PlaceFailure::Failed, 0, "no name was recorded for the file"});
    const fs::path staging = staging_path(destination, token);
    auto fd = create_exclusive(staging, mode);
    if (!fd) return std::unexpected(PlaceError{PlaceFailure::Failed, fd.error().code, fd.error().message});
    const auto give_up = [&](int err) -> Placed<Identity> {
        ::close(*fd);
        ::unlink(staging.c_str());
        return std::unexpected(place_error(err == EEXIST ? 0 : err,
                                           fmt::format("{} could not be written: {}", staging.string(), std::strerror(err))));
    };
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(*fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return give_up(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(*fd) != 0) return give_up(errno);
    if (::close(*fd) != 0) {
        const int err = errno;
        ::unlink(staging.c_str());
        return std::unexpected(place_error(err, fmt::format("{} could not be written: {}", staging.string(), std::strerror(err))));
    }
    const auto written = hash_of(staging);
    if (!written || *written != platform::blake3_hex(std::span<const uint8_t>(
                                    reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))) {
        ::unlink(staging.c_str());
        return std::unexpected(PlaceError{PlaceFailure::Failed, 0, fmt::format("{} did not read back as written", staging.string())});
    }
    return place_staged(staging, destination, record);
}

Inspection inspect(const Recorded& r) {
    Inspection out;
    if (r.identity) {
        if (auto at = identity_of(r.destination); at && *at == *r.identity) {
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
        if (::unlink(found.path.c_str()) != 0 && errno != ENOENT)
            return fail(fmt::format("{} could not be removed: {}", found.path.string(), std::strerror(errno)));
        sync_parent(found.path);
        return {};
    }
    if (found.found == F::Placed) {
        // Looked at again right before: the run's own file, and still the recorded bytes.
        const auto again = inspect(r);
        if (again.found != F::Placed)
            return fail(fmt::format("{} is no longer the file Orrerium placed there, so it was left alone",
                                    r.destination.string()));
        if (::unlink(r.destination.c_str()) != 0)
            return fail(fmt::format("{} could not be removed: {}", r.destination.string(), std::strerror(errno)));
        sync_parent(r.destination);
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

}  // namespace

void register_temporary_recovery() { move_intent::register_launch_reversal(std::string(kRewriteTemporaryKind)); }

void observe_temporary_written(std::function<void(const fs::path&)> observer) {
    temporary_observer() = std::move(observer);
}

Result<RecordedTemporary> RecordedTemporary::record(catalog::Connection& conn, std::string_view kind,
                                                    const fs::path& target, std::string_view stored_place) {
    move_intent::Intent intent;
    intent.kind = std::string(kind);
    intent.from_path = std::string(stored_place);
    intent.to_path = std::string(stored_place);
    if (auto begun = move_intent::begin(conn, intent); !begun) return fail(std::move(begun.error()));
    return RecordedTemporary(conn, intent.id, target, staging_path(target, intent.token));
}

RecordedTemporary::RecordedTemporary(RecordedTemporary&& other) noexcept
    : conn_(other.conn_), intent_id_(other.intent_id_), target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)), created_(other.created_), placed_(other.placed_),
      completed_(other.completed_), settled_(other.settled_) {
    other.settled_ = true;
}

RecordedTemporary::~RecordedTemporary() { settle(); }

Status RecordedTemporary::write(std::string_view bytes, mode_t mode) {
    if (created_) return fail(temporary_.string() + " was already made");
    auto fd = create_exclusive(temporary_, mode);
    if (!fd) return fail(std::move(fd.error().message));
    created_ = true;
    std::optional<std::string> error;
    while (!bytes.empty() && !error) {
        const ssize_t n = ::write(*fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) error = n < 0 ? std::string(std::strerror(errno)) : std::string("nothing could be written");
        else bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!error && ::fsync(*fd) != 0) error = std::strerror(errno);
    if (::close(*fd) != 0 && !error) error = std::strerror(errno);
    if (error) return fail(fmt::format("{} could not be written: {}", temporary_.string(), *error));
    return {};
}

Status RecordedTemporary::copy_from(const fs::path& source) {
    if (created_) return fail(temporary_.string() + " was already made");
    // The copy creates the name exclusively and removes only what it created itself.
    auto copied = library::copy_file(source, temporary_);
    if (!copied) return fail(std::move(copied.error().message));
    created_ = true;
    return {};
}

Status RecordedTemporary::sync() {
    const int fd = ::open(temporary_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(std::string(std::strerror(errno)));
    std::optional<std::string> error;
    if (::fsync(fd) != 0) error = std::strerror(errno);
    ::close(fd);
    if (error) return fail(std::move(*error));
    return {};
}

Status RecordedTemporary::placed_by(Status renamed) {
    if (!renamed) return renamed;
    placed_ = true;
    sync_parent(target_);
    return {};
}

Status RecordedTemporary::replace_target() {
    if (!created_ || placed_) return fail(temporary_.string() + " is not there to be placed");
    if (const auto& f = temporary_observer()) f(temporary_);
    return placed_by(platform::rename_replace(temporary_, target_));
}

Status RecordedTemporary::place_new_target() {
    if (!created_ || placed_) return fail(temporary_.string() + " is not there to be placed");
    if (const auto& f = temporary_observer()) f(temporary_);
    return placed_by(platform::rename_no_replace(temporary_, target_));
}

Status RecordedTemporary::complete() {
    auto done = move_intent::complete(*conn_, intent_id_);
    if (done) completed_ = true;
    return done;
}

void RecordedTemporary::settle() {
    if (settled_) return;
    settled_ = true;
    if (!placed_) {
        if (created_) {
            ::unlink(temporary_.c_str());
            sync_parent(temporary_);
        }
        (void)move_intent::reverse(*conn_, intent_id_);
    } else if (!completed_) {
        (void)move_intent::complete(*conn_, intent_id_);
    }
}

}  // namespace own_file
