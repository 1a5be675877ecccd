#include "library/recorded_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <optional>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "library/file_acts.h"
#include "library/made_unrecorded.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/staged_place.h"
#include "library/transfer.h"
#include "platform/data_home.h"
#include "platform/digest.h"
#include "platform/durable.h"

namespace recorded_write {

namespace fs = std::filesystem;

namespace {

// The records of temporaries written side by side (an export's workers) are opened and written
// one at a time: the store's opening sets it up, which two openings at once refuse.
std::mutex& store_mutex() {
    static std::mutex m;
    return m;
}

std::function<void()>& made_observer() {
    static std::function<void()> f;
    return f;
}

std::string hash_of_bytes(std::string_view bytes) {
    return platform::blake3_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Whether `standing` is the file whose identity was recorded when it was made, written to since:
// the same inode of the same file system, born at the same moment (a file made later on a freed
// inode is born later; without a birth time nothing tells them apart), with one name and no more
// bytes than the write had to write.
bool made_then(const own_file::Identity& standing, const own_file::Identity& made, const struct stat& looked,
               uint64_t size) {
    return standing.made_as(made) && looked.st_nlink == 1 && standing.size <= size;
}

// Whether the file made (`made`, as it was made) may still stand at `name` of the folder: its name
// leads to that file, or the folder cannot be looked at now (a drive pulled out), so nothing says
// it is gone. Nothing there, or another file, and it is not (another file is never this write's).
bool may_still_stand(int folder_fd, const std::string& name, const own_file::Identity& made) {
    struct stat st {};
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno != ENOENT;
    if (!S_ISREG(st.st_mode)) return false;
    const auto there = own_file::identity_at(folder_fd, name);
    if (!there) return true;
    if (there->made_as(made)) return true;
    // Without birth times a file made later on the freed inode cannot be told from it: the
    // launch, which looks again, decides.
    return (!there->birth_ns || !made.birth_ns) && there->device == made.device && there->inode == made.inode;
}

// At launch: the temporary a write a kill cut short made goes, only while it is still the file
// recorded; the file's own name is never looked at.
Result<std::string> settle_temporary(catalog::Connection&, const file_guard::Roots&, const move_intent::Intent& i) {
    const fs::path temporary(i.from_path);
    const std::string leaf = temporary.filename().string();
    const fs::path target(i.to_path);
    // Only the name this write made for itself, beside the file it wrote.
    if (i.token.empty() || temporary.parent_path() != target.parent_path() ||
        leaf != own_file::staging_path(target, i.token).filename().string())
        return fmt::format("a temporary recorded for {} was left alone: its record does not name one of Orrerium's own",
                           target.string());
    auto folder = library::HeldFolder::open(temporary.parent_path());
    if (!folder) {
        if (folder.error() == ENOENT)
            return fmt::format("the folder of {} is gone, and with it the temporary Orrerium was writing there",
                               target.string());
        // Unplugged or not readable now: the record stays for a later launch.
        return fail(fmt::format("the folder of {} could not be opened ({}), so the temporary Orrerium may have left "
                                "there is left for a later start",
                                target.string(), std::strerror(folder.error())));
    }
    const auto standing = own_file::identity_at(folder->fd(), leaf);
    const auto looked = folder->look(leaf);
    if (!standing) {
        if (!looked) return fmt::format("the write of {} had left no temporary", target.string());
        return fmt::format("{} is not a file Orrerium made, so it was left alone", temporary.string());
    }
    // A name proves nothing: another program may have put a file there since. Only the file
    // whose identity the write recorded is its own: the very file once it was written whole, or,
    // cut short while it was written, the file made then (its file system, inode and birth
    // time, with no second name, no longer than the bytes to be written).
    // Cut off between making it and recording it as made: it is the write's own only while it
    // is still as made, empty, under the name recorded before it was made.
    if (!i.identity && !(looked && library::made_and_never_recorded(*looked)))
        return fmt::format("{} was left alone: Orrerium recorded nothing that tells it for the temporary it was making",
                           temporary.string());
    if (i.identity && !standing->same_file(*i.identity) && !made_then(*standing, *i.identity, *looked, i.size))
        return fmt::format("{} is no longer the temporary Orrerium made, so it was left alone", temporary.string());
    // Only as the very file just told for the temporary: another file put at its name since stays.
    const int err = file_acts::remove_as_told(folder->fd(), folder->path(), leaf, [&](int dir, const std::string& at) {
        const auto aside = own_file::identity_at(dir, at);
        return aside && aside->same_file(*standing);
    });
    if (err == ESTALE || err == EBUSY)
        return fmt::format("{} is no longer the temporary Orrerium made, so it was left alone", temporary.string());
    if (err != 0 && err != ENOENT)
        return fail(fmt::format("the temporary {} could not be removed: {}", temporary.string(), std::strerror(err)));
    return fmt::format("the temporary Orrerium was writing {} through was removed", target.string());
}

}  // namespace

void observe_temporary_made(std::function<void()> observer) { made_observer() = std::move(observer); }

void register_settler() { move_intent::register_launch_settler_saying(kTemporaryKind, &settle_temporary); }

namespace {

// The length recorded for a temporary written as a stream: not known until it is written, so
// while it is written no length tells against the file made.
constexpr uint64_t kUnbounded = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Why a write did not take place: a failure of the caller's filling, as it gave it, or the cause
// of any other.
struct Failure {
    bool from_fill = false;
    std::string text;
};

// The bytes `whole`, or (none) those `fill` writes through the descriptor.
std::expected<void, Failure> write_through(const library::HeldFolder& folder, std::string_view name, bool replace,
                                           std::optional<std::string_view> whole,
                                           const std::function<Status(int fd)>& fill) {
    const auto refused = [](std::string why) { return std::unexpected(Failure{false, std::move(why)}); };
    auto home = platform::data_home_dir();
    if (!home) return refused(home.error());
    auto store = move_intent::open_home_store(*home);
    if (!store) return refused(store.error());
    auto token = own_file::new_token();
    if (!token) return refused(token.error());
    const fs::path target = folder.path_of(name);
    const std::string staging = own_file::staging_path(target, *token).filename().string();

    // Recorded before it is made: a kill from here on leaves a record the next launch settles.
    move_intent::Intent intent;
    intent.kind = kTemporaryKind;
    intent.from_path = folder.path_of(staging).string();
    intent.to_path = target.string();
    intent.token = *token;
    if (whole) {
        intent.content_hash = hash_of_bytes(*whole);
        intent.size = whole->size();
    } else {
        intent.size = kUnbounded;
    }
    if (auto begun = move_intent::begin(*store, intent); !begun) return refused(begun.error());
    // The file as made, once made: the record ends only once that file has the name or is gone.
    // A removal the system refused leaves it standing, and the record for the next launch.
    std::optional<own_file::Identity> born;
    const auto ended = [&] {
        // Left standing (its removal refused): settled again once the act ends, not only at the
        // next launch.
        if (born && may_still_stand(folder.fd(), staging, *born)) return move_intent::leave_for_later(*home, intent.id);
        (void)move_intent::complete(*store, intent.id);
    };

    // Kept open for reading too: what is read back and takes the file's name is the very file
    // written through this descriptor, never the temporary's name opened again.
    const int fd = folder.create(staging, O_RDWR, 0644);
    if (fd < 0) {
        const int err = errno;
        ended();
        return refused(std::strerror(err));
    }
    // Our own file, made new a moment ago: it goes on any failure before it takes its name, only
    // while its name still leads to the file open here (another program's file put there stays).
    const auto give_up = [&](std::string why, bool from_fill = false) {
        (void)file_acts::remove_held_file(folder, staging, fd);
        ::close(fd);
        ended();
        return std::unexpected(Failure{from_fill, std::move(why)});
    };
    // Its identity as made, recorded before a byte goes into it: a kill while it is written
    // leaves a file the launch tells as this write's by that, and by nothing less.
    born = own_file::identity_of_fd(fd);
    if (!born) return give_up("the new file could not be looked at");
    if (auto noted = move_intent::note_identity(*store, intent.id, *born); !noted) return give_up(noted.error());
    if (whole) {
        if (const int err = platform::write_fully(fd, *whole); err != 0) return give_up(std::strerror(err));
    } else if (auto filled = fill(fd); !filled) {
        return give_up(std::move(filled.error()), true);
    }
    // Forced to disk before it takes the name: a crash leaves the old file or the whole new one.
    if (::fsync(fd) != 0) return give_up(std::strerror(errno));
    // The read back below is of what the disk holds, not of the pages just written.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    auto held = library::hold_written(folder, staging, fd);
    const auto let_go = [&](std::string why) {
        if (held && file_acts::remove_proven_file(*held)) (void)folder.sync();
        ended();
        return refused(std::move(why));
    };
    if (!held) return let_go(held.error().what);
    const auto written = held->content_hash();
    if (!written || (whole && (*written != intent.content_hash || held->size() != whole->size())))
        return let_go("it did not read back as written");
    const own_file::Identity made = held->moved_identity();
    if (auto noted = move_intent::note_identity(*store, intent.id, made); !noted) return let_go(noted.error());
    if (const auto& observer = made_observer()) observer();

    // Given the file's name as the very file read back: another file put at the temporary's
    // name meanwhile never takes it, and goes back where it stood when it did.
    int err = 0;
    const auto replaced = replace ? own_file::identity_at(folder.fd(), name) : std::nullopt;
    const auto standing_then = replace ? folder.look(name) : std::nullopt;
    if (!replace || !standing_then) {
        library::reached_staged_place(folder.path_of(staging));
        err = file_acts::rename_proven(*held, folder, name);
    } else if (!held->still_the_same()) {
        err = ESTALE;
    } else if (replaced) {
        // An ordinary file the user confirmed replacing: the two names are exchanged in one step,
        // so that the file replaced stands at the temporary's name until the new one is known to
        // have the file's name; only then does it go, as the very file looked at.
        library::reached_staged_place(folder.path_of(staging));
        if (::renameat2(folder.fd(), staging.c_str(), folder.fd(), std::string(name).c_str(), RENAME_EXCHANGE) != 0) {
            err = errno;
        } else if (const auto now = own_file::identity_at(folder.fd(), name); !now || !now->same_file(made)) {
            // Another file took the temporary's name between the look and the exchange: both go
            // back where they stood.
            err = ::renameat2(folder.fd(), staging.c_str(), folder.fd(), std::string(name).c_str(), RENAME_EXCHANGE) == 0
                      ? ESTALE
                      : EBUSY;
        } else if (const auto gone = own_file::identity_at(folder.fd(), staging); gone && gone->same_file(*replaced)) {
            (void)file_acts::remove_identified(folder.fd(), folder.path(), staging, *gone);
        }
    } else {
        // Not an ordinary file (a link): replaced by the rename itself, checked after.
        library::reached_staged_place(folder.path_of(staging));
        err = folder.rename_replacing(staging, name);
        const auto now = err == 0 ? own_file::identity_at(folder.fd(), name) : std::nullopt;
        if (err == 0 && !(now && now->same_file(made))) err = folder.rename_no_replace(name, staging) == 0 ? ESTALE : EBUSY;
    }
    if (err != 0) {
        // The temporary is still ours while it is the file made; anything else there stays.
        (void)file_acts::remove_proven_file(*held);
        (void)folder.sync();
        ended();
        if (err == ESTALE || err == EBUSY)
            return refused(fmt::format("another file was put at the name of the temporary Orrerium wrote it through "
                                       "({}), so that file was not given the name{}",
                                       folder.path_of(staging).string(),
                                       err == EBUSY ? ", and it could not be put back where it stood" : ""));
        return refused(err == EEXIST ? std::string("a file already stands at that name") : std::strerror(err));
    }
    (void)folder.sync();
    ended();
    return {};
}

}  // namespace

Status write_whole(const library::HeldFolder& folder, std::string_view name, std::string_view bytes, bool replace,
                   std::string_view shown) {
    auto written = write_through(folder, name, replace, bytes, {});
    if (!written) return fail(fmt::format("Could not write {}: {}", shown, written.error().text));
    return {};
}

Status write_streamed(const library::HeldFolder& folder, std::string_view name, bool replace,
                      const std::function<Status(int fd)>& fill) {
    auto written = write_through(folder, name, replace, std::nullopt, fill);
    if (!written) return fail(std::move(written.error().text));
    return {};
}

Result<Temporary> Temporary::make(const library::HeldFolder& folder, std::string_view target_name, int flags,
                                  mode_t mode, int* code) {
    std::unique_lock lock(store_mutex());
    auto home = platform::data_home_dir();
    if (!home) return fail(home.error());
    auto store = move_intent::open_home_store(*home);
    if (!store) return fail(store.error());
    auto token = own_file::new_token();
    if (!token) return fail(token.error());
    const fs::path target = folder.path_of(target_name);
    Temporary made;
    made.name_ = own_file::staging_path(target, *token).filename().string();
    // Held apart from the caller's: the record's end looks there for what the writer left.
    made.folder_fd_ = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
    if (made.folder_fd_ < 0) return fail(std::strerror(errno));

    // Recorded before it is made: a kill from here on leaves a record the next launch settles.
    move_intent::Intent intent;
    intent.kind = kTemporaryKind;
    intent.from_path = folder.path_of(made.name_).string();
    intent.to_path = target.string();
    intent.token = *token;
    // What the writer will put into it is not known yet: its length bounds nothing.
    intent.size = kUnbounded;
    if (auto begun = move_intent::begin(*store, intent); !begun) return fail(begun.error());
    made.store_.emplace(std::move(*store));
    made.intent_id_ = intent.id;

    made.fd_ = folder.create(made.name_, flags, mode);
    if (made.fd_ < 0) {
        const int err = errno;
        if (code) *code = err;
        lock.unlock();  // `made` ends the record as it goes
        return fail(std::strerror(err));
    }
    // Its identity as made, recorded before a byte goes into it: what a kill leaves there is
    // told as this writer's by that, and by nothing less.
    const auto born = own_file::identity_of_fd(made.fd_);
    made.made_ = born;
    Status noted = born ? move_intent::note_identity(*made.store_, intent.id, *born)
                        : Status(fail(std::string("the new file could not be looked at")));
    lock.unlock();
    if (!noted) {
        (void)file_acts::remove_held_file(folder, made.name_, made.fd_);
        ::close(made.fd_);
        made.fd_ = -1;
        return fail(noted.error());
    }
    return made;
}

Temporary::Temporary(Temporary&& other) noexcept
    : store_(std::move(other.store_)),
      intent_id_(std::exchange(other.intent_id_, 0)),
      fd_(std::exchange(other.fd_, -1)),
      folder_fd_(std::exchange(other.folder_fd_, -1)),
      made_(std::exchange(other.made_, std::nullopt)),
      name_(std::move(other.name_)) {
    other.store_.reset();
}

Temporary& Temporary::operator=(Temporary&& other) noexcept {
    if (this != &other) {
        end();
        store_ = std::move(other.store_);
        other.store_.reset();
        intent_id_ = std::exchange(other.intent_id_, 0);
        fd_ = std::exchange(other.fd_, -1);
        folder_fd_ = std::exchange(other.folder_fd_, -1);
        made_ = std::exchange(other.made_, std::nullopt);
        name_ = std::move(other.name_);
    }
    return *this;
}

Temporary::~Temporary() { end(); }

void Temporary::end() {
    // A folder that could not be held again tells nothing: the file may stand there still.
    close_record(!(made_ && (folder_fd_ < 0 || may_still_stand(folder_fd_, name_, *made_))));
}

void Temporary::handed_over() { close_record(true); }

void Temporary::close_record(bool settled) {
    if (folder_fd_ >= 0) ::close(folder_fd_);
    folder_fd_ = -1;
    if (!store_) return;
    const std::lock_guard lock(store_mutex());
    // Kept when not settled: let go of, for the end of the act or the next launch to settle.
    if (intent_id_ != 0 && settled) (void)move_intent::complete(*store_, intent_id_);
    if (intent_id_ != 0 && !settled)
        if (auto home = platform::data_home_dir()) move_intent::leave_for_later(*home, intent_id_);
    intent_id_ = 0;
    store_.reset();
}

std::expected<TemporaryCopy, TemporaryCopyFailure> copy_into_temporary(const fs::path& source,
                                                                       const library::HeldFolder& folder,
                                                                       std::string_view target_name,
                                                                       std::string_view expected_hash) {
    using Stage = library::CopyFailure::Stage;
    auto reader = library::FileReader::open(source);
    if (!reader) {
        std::string message = "copy failed: " + reader.error().message;
        return std::unexpected(TemporaryCopyFailure{{Stage::Copy, std::move(message), std::move(reader.error())}, {}});
    }
    int code = 0;
    auto record = Temporary::make(folder, target_name, O_RDWR, reader->permissions(), &code);
    if (!record) {
        // A fresh name taken, or the folder refusing a new file, is the copy's own failure, told
        // by the system's number; a record that could not be written is said in words.
        std::optional<library::IoError> cause;
        if (code != 0) cause = library::IoError::from_errno(code, folder.path_of(target_name));
        return std::unexpected(TemporaryCopyFailure{{Stage::Copy, "copy failed: " + record.error(), std::move(cause)}, {}});
    }
    std::string name = record->name();
    // The descriptor goes to the copy, which holds it from here on (closed on a refusal too).
    auto copied = library::copy_staged_into(*reader, folder, name, record->fd(), expected_hash);
    if (!copied) return std::unexpected(TemporaryCopyFailure{std::move(copied.error()), std::move(name)});
    return TemporaryCopy{std::move(*copied), std::move(*record)};
}

}  // namespace recorded_write
