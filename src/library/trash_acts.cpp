#include "library/trash_acts.h"

#include <dirent.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"
#include "core/utf8.h"
#include "library/file_acts.h"
#include "library/folders.h"
#include "library/held_folder.h"
#include "library/protected_copy.h"
#include "platform/digest.h"
#include "platform/durable.h"

namespace trash_acts {

namespace fs = std::filesystem;

namespace {

platform::FileStamp stamp_of_proven(const file_guard::Proven& proven) {
    platform::FileStamp stamp;
    const auto id = proven.identity();
    stamp.device = id.device;
    stamp.inode = id.inode;
    stamp.size = id.size;
    stamp.mtime_ns = id.mtime_ns;
    return stamp;
}

struct Opened {
    int fd = -1;
    ~Opened() {
        if (fd >= 0) ::close(fd);
    }
};

// The hash of the whole file open at `fd`, read from its start; none when it cannot be read.
std::optional<std::string> hash_of_open(int fd) {
    platform::Blake3 hasher;
    std::vector<uint8_t> buffer(1 << 16);
    off_t at = 0;
    while (true) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        hasher.update(std::span<const uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
        at += n;
    }
    return hasher.hex();
}

// The folder `to` goes back into, as `way` walks to it and holds it; else why not, without its
// full stop (the caller's sentence goes on).
Result<library::HeldFolder> folder_back(const fs::path& to, const WayBack& way) {
    auto held = library::hold_folder_in_library(way.library_root, way.outside, to.parent_path(), true);
    if (held) return held;
    std::string why = std::move(held.error());
    while (!why.empty() && (why.back() == '.' || why.back() == ' ')) why.pop_back();
    return fail(std::move(why));
}

}  // namespace

Status send_proven(const std::vector<const file_guard::Proven*>& proven, std::vector<platform::TrashSlot>* placed) {
    std::vector<fs::path> paths;
    std::vector<std::optional<platform::FileStamp>> stamps;
    for (const auto* p : proven) {
        if (!p) continue;
        // The guard's own look first: its sentence says what changed, in the user's words.
        if (auto same = p->still_the_same(); !same) return fail(same.error().sentence);
        paths.push_back(p->path());
        stamps.push_back(stamp_of_proven(*p));
    }
    if (paths.empty()) return {};
    std::vector<platform::TrashSlot> went;
    auto sent = platform::trash_send(platform::trash_places(), paths, stamps, went);
    if (sent && placed) placed->insert(placed->end(), went.begin(), went.end());
    return sent;
}

Status send_stamped(const std::vector<fs::path>& paths, const std::vector<std::optional<platform::FileStamp>>& stamps,
                    std::vector<platform::TrashSlot>* placed) {
    std::vector<fs::path> open;
    std::vector<std::optional<platform::FileStamp>> open_stamps;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (library::refuse_inside_protected_copy(paths[i])) continue;
        // A path without the stamp of its proof is a file nothing proved: the call sends nothing.
        if (i >= stamps.size() || !stamps[i])
            return fail(fmt::format("Orrerium did not send {} to the Trash: nothing it proved says this is the file it "
                                    "meant. Nothing was changed.",
                                    core::path_text(paths[i])));
        open.push_back(paths[i]);
        open_stamps.push_back(i < stamps.size() ? stamps[i] : std::nullopt);
    }
    if (open.empty()) return {};
    std::vector<platform::TrashSlot> went;
    auto sent = platform::trash_send(platform::trash_places(), open, open_stamps, went);
    if (sent && placed) placed->insert(placed->end(), went.begin(), went.end());
    return sent;
}

Status send_own(const fs::path& path, const own_file::Identity& recorded) {
    const auto refused = [&](std::string_view why) {
        return fail(fmt::format("Orrerium did not send {} to the Trash: {}. Nothing was changed.", core::path_text(path), why));
    };
    if (!recorded.whole) return refused("nothing Orrerium recorded proves it is the file it made");
    if (auto refusal = library::refuse_inside_protected_copy(path)) return fail(*refusal);
    const auto now = own_file::identity_of(path);
    if (!now) return refused("no ordinary file stands at its name now");
    if (!now->same_file(recorded)) return refused("another file stands at its name now than the one Orrerium recorded");
    platform::FileStamp stamp;
    stamp.device = static_cast<dev_t>(recorded.device);
    stamp.inode = static_cast<ino_t>(recorded.inode);
    stamp.size = recorded.size;
    stamp.mtime_ns = recorded.mtime_ns;
    return platform::trash_send(platform::trash_places(), {path}, {stamp});
}

Status restore_holding(const fs::path& trash, const std::string& id, const fs::path& to, uint64_t size,
                       std::string_view hash, const WayBack& way) {
    const fs::path stored = trash / "files" / id;
    const auto refused = [&](std::string_view why) {
        return fail(fmt::format("Orrerium did not put {} back from the Trash: {}. Nothing was changed.",
                                core::path_text(to), why));
    };
    if (hash.empty()) return refused("nothing recorded says which bytes it must hold");
    Opened item;
    item.fd = ::open(stored.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (item.fd < 0) {
        if (errno == ENOENT) return refused("it is not in the Trash any more");
        if (errno == ELOOP) return refused("a link stands in the Trash in its place");
        return refused(core::errno_text(errno));
    }
    struct stat st{};
    if (::fstat(item.fd, &st) != 0) return refused(core::errno_text(errno));
    if (!S_ISREG(st.st_mode)) return refused("what the Trash holds under its name is not an ordinary file");
    if (static_cast<uint64_t>(st.st_size) != size)
        return refused(fmt::format("the Trash holds {} bytes under its name, not the {} Orrerium recorded",
                                   static_cast<uint64_t>(st.st_size), size));
    const auto read = hash_of_open(item.fd);
    if (!read) return refused(fmt::format("the Trash's item could not be read: {}", core::errno_text(errno)));
    if (*read != hash) return refused("the Trash holds other bytes under its name than the ones Orrerium recorded");
    // The stamp of the file just read: what moves must be that very file, unchanged since.
    struct stat after{};
    if (::fstat(item.fd, &after) != 0) return refused(core::errno_text(errno));
    platform::FileStamp stamp;
    stamp.device = after.st_dev;
    stamp.inode = after.st_ino;
    stamp.size = static_cast<uint64_t>(after.st_size);
    stamp.mtime_ns = static_cast<int64_t>(after.st_mtim.tv_sec) * 1'000'000'000 + after.st_mtim.tv_nsec;
    if (after.st_size != st.st_size || after.st_mtim.tv_sec != st.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != st.st_mtim.tv_nsec)
        return refused("the Trash's item changed while Orrerium read it");
    auto into = folder_back(to, way);
    if (!into) return refused(into.error());
    return platform::trash_restore_slot_into(platform::trash_places(), trash, id, to, into->fd(), stamp);
}

Status restore_stamped(const fs::path& trash, const std::string& id, const fs::path& to,
                       const std::optional<platform::FileStamp>& stamp, const WayBack& way) {
    auto into = folder_back(to, way);
    if (!into)
        return fail(fmt::format("Orrerium did not put {} back from the Trash: {}. Nothing was changed.",
                                core::path_text(to), into.error()));
    return platform::trash_restore_slot_into(platform::trash_places(), trash, id, to, into->fd(), stamp);
}

Status restore_stamped_into(const fs::path& trash, const std::string& id, const fs::path& to, int into,
                            const std::optional<platform::FileStamp>& stamp) {
    return platform::trash_restore_slot_into(platform::trash_places(), trash, id, to, into, stamp);
}

Status restore_stamped_moved_into(const fs::path& trash, const std::string& id, const fs::path& came_from,
                                  const fs::path& to, int into, const std::optional<platform::FileStamp>& stamp) {
    return platform::trash_restore_slot_moved_into(platform::trash_places(), trash, id, came_from, to, into, stamp);
}

namespace {

// The names the folder `dir` holds, listed through a descriptor of its own; none when it
// cannot be listed.
std::vector<std::string> names_in(int dir) {
    auto names = library::names_in_folder(dir);
    if (!names) return {};
    return std::move(*names);
}

// Empties the folder `dir` holds (`shown` its path) one entry at a time through it: a file or a
// link only as the entry looked at (another put at its name since stays), a folder opened
// through it without following a link, emptied the same way and removed while its name still
// leads to it and it is empty. 0 when it holds nothing more; else why, with what stays.
int empty_held_folder(int dir, const fs::path& shown, int depth) {
    if (depth > 64) return ELOOP;
    int kept = 0;
    for (const std::string& name : names_in(dir)) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) kept = errno;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            const int e = file_acts::remove_looked_at(dir, shown, name, /*link_too=*/true);
            if (e != 0 && e != ENOENT) kept = e == EISDIR ? EPERM : e;
            continue;
        }
        const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat opened {};
        if (sub < 0 || ::fstat(sub, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
            if (sub >= 0) ::close(sub);
            kept = ESTALE;
            continue;
        }
        const int e = empty_held_folder(sub, shown / name, depth + 1);
        ::close(sub);
        if (e != 0) {
            kept = e;
            continue;
        }
        // The folder emptied, while its name still leads to it; a folder holding anything stays.
        struct stat now {};
        if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != opened.st_dev ||
            now.st_ino != opened.st_ino) {
            kept = ESTALE;
            continue;
        }
        if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) kept = errno;
    }
    if (kept == 0) (void)::fsync(dir);
    return kept;
}

// Deletes the folder its stamp proved, and all it holds, through that very folder held from its
// parent: never its path again, so a folder put at the path since (the first renamed away) is
// not entered, and a file put into it under a name as it is emptied stays, with the folder.
Status delete_stamped_folder(const fs::path& path, const platform::FileStamp& stamp) {
    const fs::path up = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string name = path.filename().string();
    auto parent = library::HeldFolder::open(up);
    if (!parent)
        return fail(fmt::format("could not permanently delete {}: {}", core::path_text(path),
                                core::errno_text(parent.error())));
    const int dir = ::openat(parent->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat held {};
    if (dir < 0 || ::fstat(dir, &held) != 0 || held.st_dev != stamp.device || held.st_ino != stamp.inode) {
        if (dir >= 0) ::close(dir);
        return fail(fmt::format("did not remove {}: another folder stands there now than the one Orrerium proved, so "
                                "it was left as it is",
                                core::path_text(path)));
    }
    const int e = empty_held_folder(dir, path, 0);
    ::close(dir);
    if (e != 0)
        return fail(fmt::format("could not permanently delete all of {}: {}; what it still holds was left as it is",
                                core::path_text(path),
                                e == ESTALE ? std::string("another file or folder was put in it as it was being removed")
                                            : core::errno_text(e)));
    struct stat now {};
    if (::fstatat(parent->fd(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != held.st_dev ||
        now.st_ino != held.st_ino)
        return fail(fmt::format("did not remove {}: another folder was put at its name as Orrerium was removing the one "
                                "it proved, so it was left as it is",
                                core::path_text(path)));
    if (::unlinkat(parent->fd(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return fail(fmt::format("could not permanently delete {}: {}", core::path_text(path), core::errno_text(errno)));
    (void)parent->sync();
    return {};
}

}  // namespace

Status delete_stamped(const fs::path& path, const std::optional<platform::FileStamp>& stamp) {
    // A deletion without the stamp of its proof would take whatever stands there for good.
    if (!stamp)
        return fail(fmt::format("did not remove {}: nothing Orrerium proved says this is the file it meant, so it was "
                                "left as it is",
                                core::path_text(path)));
    // A proven file gone since is not "nothing to do": the caller proved something else.
    const auto now = stamp->folder ? platform::folder_stamp_of(path) : platform::stamp_of(path);
    if (now != stamp)
        return fail(fmt::format("did not remove {}: another file stands there now than the one Orrerium proved, so it "
                                "was left as it is",
                                core::path_text(path)));
    if (stamp->folder) return delete_stamped_folder(path, *stamp);
    // A file goes only as the very file stamped: another put at its name after that last look stays.
    const fs::path up = path.has_parent_path() ? path.parent_path() : fs::path(".");
    auto folder = library::HeldFolder::open(up);
    if (!folder)
        return fail(fmt::format("could not permanently delete {}: {}", core::path_text(path),
                                core::errno_text(folder.error())));
    fs::path kept;
    const int e = file_acts::remove_as_told(
        folder->fd(), up, path.filename().string(),
        [&](int dir, const std::string& at) {
            struct stat st {};
            return ::fstatat(dir, at.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                   platform::FileStamp{st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_size),
                                       static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec} ==
                       *stamp;
        },
        &kept);
    if (e == 0 || e == ENOENT) return {};
    if (e == ESTALE)
        return fail(fmt::format("did not remove {}: another file was put there as Orrerium was about to remove the "
                                "one it proved, so it was left as it is",
                                core::path_text(path)));
    if (e == EBUSY)
        return fail(fmt::format("did not remove {}: another file was put there as Orrerium was about to remove the "
                                "one it proved, and it could not be put back: it is kept at {}",
                                core::path_text(path), core::path_text(kept)));
    return fail(fmt::format("could not permanently delete {}: {}", core::path_text(path), core::errno_text(e)));
}

Status forget_copied_back(const fs::path& trash, const std::string& id, const platform::FileStamp& stamp) {
    const platform::SlotLook look = platform::trash_look(platform::trash_places(), trash, id);
    if (look.state == platform::SlotState::Gone) return {};
    if (look.state == platform::SlotState::Unreachable) return fail(look.why);
    const platform::TrashEntry& e = look.entry;
    // The item first, as the file proven: its entry goes only once it is gone, so the Trash never
    // keeps a file it has no entry for.
    if (auto gone = delete_stamped(e.stored, stamp); !gone) return gone;
    if (::unlink(e.info.c_str()) != 0 && errno != ENOENT)
        return fail(fmt::format("could not remove the Trash's entry {}: {}", core::path_text(e.info),
                                core::errno_text(errno)));
    (void)platform::sync_folder(trash / "files");
    (void)platform::sync_folder(trash / "info");
    return {};
}

Status delete_unproven(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT) return {};
        return fail(fmt::format("could not read {}: {}", core::path_text(path), core::errno_text(err)));
    }
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) fs::remove_all(path, ec);
    else fs::remove(path, ec);
    if (ec) return fail(fmt::format("could not permanently delete {}: {}", core::path_text(path), ec.message()));
    return {};
}

namespace {

// The stamp of the ordinary file open at `fd`; the errno otherwise, `fd` closed.
std::expected<platform::FileStamp, int> stamp_of_opened(int fd) {
    if (fd < 0) return std::unexpected(errno);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return std::unexpected(err);
    }
    return platform::FileStamp{st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_size),
                               static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

}  // namespace

std::expected<HeldFile, int> HeldFile::open(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    auto stamp = stamp_of_opened(fd);
    if (!stamp) return std::unexpected(stamp.error());
    return HeldFile(fd, path, *stamp);
}

std::expected<HeldFile, int> HeldFile::open_in(const library::HeldFolder& folder, std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
        return std::unexpected(EINVAL);
    const int fd = folder.open_file(name, O_RDONLY | O_NONBLOCK);
    auto stamp = stamp_of_opened(fd);
    if (!stamp) return std::unexpected(stamp.error());
    return HeldFile(fd, folder.path_of(name), *stamp);
}

HeldFile::HeldFile(HeldFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), stamp_(other.stamp_) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        stamp_ = other.stamp_;
    }
    return *this;
}

HeldFile::~HeldFile() {
    if (fd_ >= 0) ::close(fd_);
}

Status send_held(const HeldFile& file) {
    return platform::trash_send(platform::trash_places(), {file.path()}, {file.stamp()});
}

Status send_unproven(const std::vector<fs::path>& paths) {
    return platform::trash_send(platform::trash_places(), paths);
}

}  // namespace trash_acts
