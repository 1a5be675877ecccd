/*
 * Moves files and folders into the user's Trash folders, lists them and brings them back, by
 * renaming within one file system and without copying contents. Sending checks the paths, reserves
 * an id for each item by creating its info file, forces those files to disk and only then renames
 * the items in; when one fails, the moves already made are undone as far as possible. Listing and
 * restoring read the info file to learn where an item came from. A caller may pass stamps,
 * compared before and after a move, so that a file swapped in meanwhile is sent back.
 */
#include "platform/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/utf8.h"
#include "platform/durable.h"
#include "platform/mounts.h"
#include "core/text.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInfoSuffix = ".trashinfo";
// The usual Linux limit for one file name, in bytes. The suffix takes 10 of them, which leaves 245
// for an item's id.
constexpr std::size_t kNameMax = 255;
// A trashinfo holds two short lines; anything much larger is not one.
constexpr off_t kInfoMaxBytes = 64 * 1024;

// A path as the text of a message (file names are bytes; messages are UTF-8).
std::string shown(const fs::path& p) { return core::utf8_lossy(p.string()); }

// Whole options between commas are compared, so "ro" is not found in "rw,errors=remount-ro", where
// a plain text search would find it.
bool has_option(const std::string& options, std::string_view wanted) {
    std::istringstream in(options);
    std::string opt;
    while (std::getline(in, opt, ','))
        if (opt == wanted) return true;
    return false;
}

// The user may create and rename entries in `dir`.
bool writable_folder(const fs::path& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

// The nearest folder of `path` that exists, `path` included.
fs::path nearest_existing(fs::path path) {
    std::error_code ec;
    // Links are not followed, so a dangling link counts as existing. The climb ends at "/", which
    // is its own parent, or at an empty path. Callers use the result for a Trash that has not been
    // made yet: device and write permission are then read from the folder it would be made in.
    while (!path.empty() && !fs::exists(fs::symlink_status(path, ec))) {
        if (path == path.parent_path()) break;
        path = path.parent_path();
    }
    return path;
}

// A folder of this user's own, not a link: the only kind a Trash folder may be.
bool own_real_folder(const fs::path& dir, uid_t uid) {
    struct stat st{};
    // `lstat` looks at the link itself, so a link fails the folder test even when it leads to a
    // folder of this user.
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

// `$topdir/.Trash`, shared by every user, counts only as a real folder with the sticky bit:
// without it one user could read or remove another's deleted files.
bool shared_trash_usable(const fs::path& shared) {
    struct stat st{};
    return ::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
}

// The absolute form of `path` with its folder made canonical and its own name kept, so a
// link is the link itself. Trailing "/" and "." components are dropped.
fs::path located(const fs::path& path) {
    std::error_code ec;
    fs::path abs = path.is_absolute() ? path : fs::current_path(ec) / path;
    abs = abs.lexically_normal();
    std::string text = core::fold_path_text(abs.string());
    if (text.empty()) return fs::path("/");
    abs = fs::path(text);
    // If /home/u/link leads to /data, then "/home/u/link/./a.txt/" becomes "/data/a.txt". Should
    // a.txt be a link too, it is left unresolved, so that the link goes to the Trash and not the
    // file it points to. When the folder cannot be resolved, the plain absolute form is returned.
    const fs::path name = abs.filename();
    if (name.empty() || name == "..") return abs;
    const fs::path folder = fs::weakly_canonical(abs.parent_path(), ec);
    return ec ? abs : folder / name;
}

// Declared ahead of its body because `prepare` calls it.
Result<fs::path> trash_folder_in_table(const TrashPlaces& places, const std::vector<MountEntry>& table,
                                       const std::string& root);

// Device and inode number name a folder whatever path leads to it, so two spellings of one folder
// compare equal. The ordering exists for the set of folders already seen in
// `existing_trash_folders`.
struct FolderIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator<(const FolderIdentity& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
    bool operator==(const FolderIdentity&) const = default;
};

// `stat` follows links, so a link to a folder has the identity of the folder itself.
std::optional<FolderIdentity> identity_of(const fs::path& dir) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
    return FolderIdentity{st.st_dev, st.st_ino};
}

// One Trash folder that exists, and the folder its relative `Path=` values start from.
struct TrashFolder {
    fs::path dir;
    // For the home Trash, the mount point it lies on; otherwise the top of the file system that
    // holds the `.Trash` or `.Trash-<uid>` folder.
    fs::path topdir;
    bool home = false;
};

// An empty result means that no mount in the table holds the path. `prepare` refuses the item
// then, and `original_place` refuses a relative path.
std::string mount_point_of_table(const std::vector<MountEntry>& table, const fs::path& where) {
    auto mount = mount_holding(table, where.string());
    return mount ? mount->mount_point : std::string();
}

// Every Trash folder of this user that exists, each once.
std::vector<TrashFolder> existing_trash_folders(const TrashPlaces& places, const std::vector<MountEntry>& table) {
    std::vector<TrashFolder> out;
    std::set<FolderIdentity> seen;
    // The same folder can turn up under several mount lines, for instance when a file system is
    // mounted in two places. The first one met is kept, and the home Trash is offered before the
    // others.
    auto add = [&](const fs::path& dir, const fs::path& topdir, bool home) {
        auto id = identity_of(dir);
        if (!id || !seen.insert(*id).second) return;
        out.push_back({dir, topdir, home});
    };
    if (!places.home_trash.empty()) {
        struct stat st{};
        if (::stat(places.home_trash.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            const std::string canonical = canonical_absolute(places.home_trash.string());
            add(places.home_trash, mount_point_of_table(table, canonical), true);
        }
    }
    const std::string uid = std::to_string(places.uid);
    for (const auto& m : table) {
        // A share on another computer may hang a look-up; nothing of ours is ever sent there.
        if (is_network_fs(m.fs_type)) continue;
        const fs::path top = m.mount_point;
        if (shared_trash_usable(top / ".Trash") && own_real_folder(top / ".Trash" / uid, places.uid))
            add(top / ".Trash" / uid, top, false);
        if (own_real_folder(top / (".Trash-" + uid), places.uid)) add(top / (".Trash-" + uid), top, false);
    }
    return out;
}

// Makes `dir` when missing (mode 0700) and checks that it is a real folder of this user.
Status ensure_private_folder(const fs::path& dir, uid_t uid) {
    // EEXIST is no failure: the folder may be an old one or one that another program made a moment
    // ago. Whether it will do is decided by the check below, which runs in both cases.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        const int err = errno;
        return fail(fmt::format("could not create the Trash folder {}: {}", shown(dir), core::errno_text(err)));
    }
    if (!own_real_folder(dir, uid))
        return fail(fmt::format("{} is not a Trash folder Orrerium may use", shown(dir)));
    return {};
}

// Makes what is missing from the top down: for the home Trash its parent folders too, then the
// Trash folder, then `files` and `info`. The home Trash itself is examined with `stat`, which
// accepts a link, while the two folders inside it must be real ones, as in any other Trash.
Status ensure_trash(const fs::path& trash, bool home, uid_t uid) {
    if (home) {
        std::error_code ec;
        fs::create_directories(trash.parent_path(), ec);
        if (ec) return fail(fmt::format("could not create the Trash folder {}: {}", shown(trash), ec.message()));
        // The home Trash may be reached through a link the user made; it must still be theirs.
        if (::mkdir(trash.c_str(), 0700) != 0 && errno != EEXIST) {
            const int err = errno;
            return fail(fmt::format("could not create the Trash folder {}: {}", shown(trash), core::errno_text(err)));
        }
        struct stat st{};
        if (::stat(trash.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid)
            return fail(fmt::format("{} is not a Trash folder Orrerium may use", shown(trash)));
    } else if (auto made = ensure_private_folder(trash, uid); !made) {
        return made;
    }
    if (auto made = ensure_private_folder(trash / "files", uid); !made) return made;
    return ensure_private_folder(trash / "info", uid);
}

// Rename without replacing: the kernel's RENAME_NOREPLACE, or where the file system lacks
// it, link + unlink for a file and, for a folder, a rename checked just before (the target
// name is already reserved by its info file). Returns 0 or the errno.
int move_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    // These errors say that the file system or kernel lacks the flag. Others, such as EEXIST for a
    // taken name or EXDEV for another file system, are real answers and go to the caller
    // unchanged.
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
    struct stat st{};
    if (::lstat(from.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) {
        // `link` fails with EEXIST when the target name is taken, which gives a file the same
        // promise of not replacing anything. Folders cannot be hard-linked and therefore need the
        // branch below.
        if (::link(from.c_str(), to.c_str()) != 0) return errno;
        if (::unlink(from.c_str()) != 0) return errno;
        return 0;
    }
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    if (::rename(from.c_str(), to.c_str()) != 0) return errno;
    return 0;
}

std::string local_deletion_date(std::time_t now) {
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    return buf;
}

// Gives 0 for an empty or malformed date, so 0 stands for an unknown time. The text is local time,
// and -1 in `tm_isdst` lets `mktime` work out whether summer time applied on that day.
int64_t deletion_seconds(const std::string& text) {
    std::tm t{};
    const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &t);
    if (!end) return 0;
    t.tm_isdst = -1;
    const std::time_t secs = std::mktime(&t);
    return secs == static_cast<std::time_t>(-1) ? 0 : static_cast<int64_t>(secs);
}

// The id an item is stored under: its own name, shortened (never mid-character) so that
// "<id>.trashinfo" fits a file name, with `attempt` marking the 2nd, 3rd … try.
std::string candidate_id(const std::string& name, int attempt, std::mt19937_64& random) {
    // "report.pdf" is tried as it is, then as "report.2.pdf", "report.3.pdf" and so on; the mark
    // goes before the extension so that the file type stays visible. A dot file such as ".profile"
    // is all stem and becomes ".profile.2".
    const fs::path p(name);
    std::string stem = p.stem().string();
    std::string ext = p.extension().string();
    if (stem.empty()) std::swap(stem, ext);
    std::string mark;
    // Attempts 1 to 8 give the marks ".2" to ".9"; from attempt 9 on a random mark of nine
    // characters is used, so a folder full of equal names does not have to be counted through.
    if (attempt > 0 && attempt < 9) mark = fmt::format(".{}", attempt + 1);
    else if (attempt >= 9) mark = fmt::format(".{:08x}", static_cast<uint32_t>(random()));
    const std::size_t room = kNameMax - kInfoSuffix.size();
    // Half of 245 is 122: a longer extension is left out entirely. This also keeps the next
    // subtraction above zero, since a 122-byte extension and a 9-byte mark still leave 114 bytes
    // for the stem.
    if (ext.size() > room / 2) ext.clear();
    const std::size_t stem_room = room - ext.size() - mark.size();
    // A stem of 250 letters with the extension ".txt" is cut to 245 - 4 = 241 bytes. Shortening
    // the id loses nothing, because the full name is kept in the info file's `Path=`.
    if (stem.size() > stem_room) stem = std::string(core::utf8_prefix(stem, stem_room));
    while (stem.size() > stem_room) stem.pop_back();
    return stem + mark + ext;
}

// Sets `err` to 0 or an errno, so an empty file and a failed read can be told apart although both
// return an empty string. EINVAL stands for anything but a regular file and for one larger than
// `limit`.
std::string read_small_file(const fs::path& path, off_t limit, int& err) {
    err = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        err = errno;
        return {};
    }
    struct stat st{};
    // Type and size are asked of the open descriptor and not of the path, so they describe the
    // very file that is read next.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) {
        err = EINVAL;
        ::close(fd);
        return {};
    }
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // The file may have become shorter since its size was taken; the string is cut to the bytes
    // that arrived, or it would end in NUL bytes.
    out.resize(got);
    ::close(fd);
    return out;
}

// The original place an info file names, made absolute against `topdir`; none for a path
// that is empty, holds a NUL byte or a ".." step, or does not end in a name.
std::optional<fs::path> original_place(const std::string& encoded, const fs::path& topdir) {
    // "docs/a%20b.txt" with the topdir /media/usb gives "/media/usb/docs/a b.txt", while an
    // absolute path ignores `topdir`. Decoding comes first, so that a NUL byte or a ".." written
    // in percent form is seen by the checks below.
    auto decoded = trash_decode_path(encoded);
    if (!decoded || decoded->empty() || decoded->find('\0') != std::string::npos) return std::nullopt;
    fs::path p(*decoded);
    // This has to happen before `lexically_normal`, which folds ".." steps away: "../../etc/x"
    // under /media/usb would turn into "/etc/x" and no longer show that it left the topdir.
    for (const auto& part : p)
        if (part == "..") return std::nullopt;
    if (p.is_relative()) {
        if (topdir.empty()) return std::nullopt;
        p = topdir / p;
    }
    p = fs::path(core::fold_path_text(p.lexically_normal().string()));
    if (p.empty() || p.filename().empty() || p == "/") return std::nullopt;
    return p;
}

// du -B1 of a folder: the blocks it and everything below it take, links not followed.
uint64_t disk_usage(const fs::path& dir) {
    uint64_t total = 0;
    struct stat st{};
    // `st_blocks` counts units of 512 bytes whatever the block size of the file system, so this
    // adds up space taken and not file length: a one-byte file that fills a 4096-byte block has 8
    // units and counts as 4096.
    if (::lstat(dir.c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_blocks) * 512;
    std::error_code ec;
    // A subfolder that may not be opened adds just its own blocks. Another error ends the walk,
    // and the sum reached so far is returned.
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (::lstat(it->path().c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    return total;
}

// Rewrites `<trash>/directorysizes`: one line "<bytes> <info mtime> <encoded id>" per folder
// item. Lines of folders no longer in the Trash are dropped, those of `added` written anew.
// A cache only: failing to write it never fails the call that moved the items.
void update_directory_sizes(const fs::path& trash, const std::vector<std::string>& added) {
    const fs::path file = trash / "directorysizes";
    std::map<std::string, std::string> lines;  // decoded id → line
    int err = 0;
    // `err` is not looked at: a missing or refused file leaves `old` empty, and the cache is then
    // built up from `added` alone.
    const std::string old = read_small_file(file, 16 * 1024 * 1024, err);
    std::istringstream in(old);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string size, mtime, encoded;
        if (!(fields >> size >> mtime >> encoded)) continue;
        auto id = trash_decode_path(encoded);
        // An id is a single name inside `files`. One with a slash would make the `lstat` below
        // look somewhere else.
        if (!id || id->empty() || id->find('/') != std::string::npos) continue;
        // The line is kept word for word, so folders that did not change are not measured again.
        lines[*id] = line;
    }
    // Removed before the check further down, so that an added id which turns out to be no folder,
    // or to have no info file, does not keep an old line.
    for (const auto& id : added) lines.erase(id);
    for (auto it = lines.begin(); it != lines.end();) {
        struct stat st{};
        if (::lstat((trash / "files" / it->first).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) it = lines.erase(it);
        else ++it;
    }
    for (const auto& id : added) {
        struct stat item{}, info{};
        if (::lstat((trash / "files" / id).c_str(), &item) != 0 || !S_ISDIR(item.st_mode)) continue;
        if (::stat((trash / "info" / (id + std::string(kInfoSuffix))).c_str(), &info) != 0) continue;
        lines[id] = fmt::format("{} {} {}", disk_usage(trash / "files" / id), static_cast<int64_t>(info.st_mtime),
                                trash_encode_path(id));
    }
    std::string text;
    for (const auto& [id, l] : lines) text += l + "\n";
    // With no change in the text the file is left alone and nothing is written.
    if (text == old) return;
    // Under a name made new and unforeseeable: nothing planted in the Trash is written through.
    const auto written = write_temporary_synced(trash, "directorysizes.", ".tmp", text);
    if (!written) return;
    const fs::path tmp = *written;
    if (!rename_replace(tmp, file)) {
        std::error_code ec;
        fs::remove(tmp, ec);
        return;
    }
    (void)sync_folder(trash);
}

// A path checked and ready to go, and where it went.
struct Sending {
    // The path as the caller wrote it, kept for messages and for the slot reported back; `source`
    // is the resolved form that is really moved.
    fs::path given;
    fs::path source;
    fs::path trash;
    // The mount point that holds `source`. `reserve` writes `Path=` relative to it unless the item
    // goes to the home Trash.
    fs::path topdir;
    bool home = false;
    bool folder = false;
    std::string id;  // set once reserved
    std::optional<FileStamp> stamp;  // what the caller proved stands there
};

std::string changed_sentence(const fs::path& given) {
    return fmt::format("did not send {} to the Trash: another file stands there now than the one Orrerium proved, "
                       "so it was left as it is",
                       shown(given));
}

// The info file is removed only after the item has left the Trash. If the move fails both stay, so
// the item can still be listed and restored.
Status put_back(const Sending& s) {
    const fs::path stored = s.trash / "files" / s.id;
    if (const int err = move_no_replace(stored, s.source); err != 0)
        return fail(fmt::format("{} stays in the Trash ({})", shown(s.given), core::errno_text(err)));
    ::unlink((s.trash / "info" / (s.id + std::string(kInfoSuffix))).c_str());
    return {};
}

// The Trash folder of each mount point met in one call, looked up once.
using TrashCache = std::map<std::string, Result<fs::path>>;

// Fills in everything of `out` except the id and the stamp, and changes nothing on disk. A path
// refused here therefore ends `trash_send` before any folder is made or any item is moved.
Status prepare(const TrashPlaces& places, const std::vector<MountEntry>& table, TrashCache& cache,
               const fs::path& given, Sending& out) {
    out.given = given;
    out.source = located(given);
    struct stat st{};
    if (::lstat(out.source.c_str(), &st) != 0) {
        const int err = errno;
        return fail(fmt::format("could not send {} to the Trash: {}", shown(given), core::errno_text(err)));
    }
    out.folder = S_ISDIR(st.st_mode);
    if (out.source.filename().empty() || out.source.filename() == "..")
        return fail(fmt::format("{} cannot go to the Trash: it is not a file or folder of its own", shown(given)));
    const std::string mount = mount_point_of_table(table, out.source);
    if (mount.empty())
        return fail(fmt::format("{} is on no mounted file system Orrerium can find — there is no Trash for it",
                                shown(given)));
    // A thousand files on one drive need just one search for their Trash folder.
    auto cached = cache.find(mount);
    if (cached == cache.end()) cached = cache.emplace(mount, trash_folder_in_table(places, table, mount)).first;
    const Result<fs::path>& trash = cached->second;
    if (!trash) return fail(fmt::format("{} cannot go to the Trash: {}", shown(given), trash.error()));
    out.trash = *trash;
    out.topdir = mount;
    out.home = !places.home_trash.empty() && *trash == places.home_trash;

    struct stat there{};
    // A rename cannot cross file systems, so the device numbers are compared before anything is
    // made. When the Trash does not exist yet, the nearest folder above it stands in, since the
    // Trash would be created on that file system.
    if (::stat(nearest_existing(out.trash).c_str(), &there) != 0 || there.st_dev != st.st_dev)
        return fail(fmt::format("{} cannot go to the Trash: its Trash folder {} is on another file system, and "
                                "Orrerium never copies into the Trash",
                                shown(given), shown(out.trash)));
    const std::string source_key =
        core::normalize_path(out.source.parent_path()) + "/" + out.source.filename().string();
    const std::string trash_key = core::normalize_path(out.trash);
    // This test and the next look in opposite directions: /d/.Trash-1000/files/a lies inside the
    // Trash, whereas /d contains it.
    if (core::path_within(source_key, trash_key))
        return fail(fmt::format("{} is already in the Trash", shown(given)));
    // Sending such a folder would mean moving it into itself, which the kernel cannot do.
    if (core::path_within(trash_key, source_key))
        return fail(fmt::format("{} cannot go to the Trash: it holds the Trash folder itself", shown(given)));
    return {};
}

fs::path info_of(const Sending& s) { return s.trash / "info" / (s.id + std::string(kInfoSuffix)); }

// Reserves an id for the item with its info file, created with O_EXCL so that no other
// program can take the same id, and written (not yet forced to disk). An id whose item
// already exists without an info file is passed over. Returns 0 or the errno.
int reserve(Sending& s, std::mt19937_64& random) {
    std::string relative = s.source.string();
    // With the topdir /media/usb the source /media/usb/docs/a.txt is recorded as "docs/a.txt", so
    // the entry still holds when the drive is mounted somewhere else next time. The home Trash
    // records the absolute path.
    if (!s.home) {
        const std::string top = core::fold_path_text(s.topdir.string());
        relative = relative.substr(top.size());
        while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    }
    // The path is percent-encoded, so a newline in a file name becomes %0A and cannot begin a line
    // of its own in the info file.
    const std::string content = fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", trash_encode_path(relative),
                                            local_deletion_date(std::time(nullptr)));
    const std::string name = s.source.filename().string();
    // The first nine tries use the plain name and the marks ".2" to ".9", the other 55 random
    // marks. When none is free the answer is EEXIST.
    for (int attempt = 0; attempt < 64; ++attempt) {
        const std::string id = candidate_id(name, attempt, random);
        const fs::path info = s.trash / "info" / (id + std::string(kInfoSuffix));
        const int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return errno;
        }
        const char* p = content.data();
        std::size_t left = content.size();
        int err = 0;
        // `write` may take just part of the text or be interrupted by a signal; the loop goes on
        // from where the last call stopped.
        while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        // Some file systems report a failed write only at `close`, so its result counts too,
        // unless an earlier error is already known. An info file that was not written in full is
        // removed.
        if (::close(fd) != 0 && err == 0) err = errno;
        if (err != 0) {
            ::unlink(info.c_str());
            return err;
        }
        struct stat st{};
        // Something already lies under this name in `files`. The fresh info file would describe
        // the wrong item, so it is withdrawn and the next id is tried.
        if (::lstat((s.trash / "files" / id).c_str(), &st) == 0) {
            ::unlink(info.c_str());
            continue;
        }
        s.id = id;
        return 0;
    }
    return EEXIST;
}

// Forces a written info file to disk, so no item ever sits in the Trash without it.
int force(const Sending& s) {
    // A new read-only descriptor is enough, because `fsync` flushes the file's data whichever
    // descriptor wrote it.
    const int fd = ::open(info_of(s).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno;
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    // EINVAL means that this file system offers no sync for the file, and is not counted as a
    // failure.
    const int err = rc != 0 && errno != EINVAL ? errno : 0;
    ::close(fd);
    return err;
}

}  // namespace

fs::path home_trash_folder() {
    // A relative value is treated like an unset one; otherwise the place of the Trash would depend
    // on the current folder. XDG_DATA_HOME=/data gives /data/Trash, HOME=/home/u alone gives
    // /home/u/.local/share/Trash, and with neither the result is empty, which the rest of the code
    // reads as having no home Trash.
    auto absolute_env = [](const char* name) -> fs::path {
        const char* v = std::getenv(name);
        if (!v) return {};
        fs::path p(v);
        return p.is_absolute() ? p : fs::path();
    };
    if (auto data = absolute_env("XDG_DATA_HOME"); !data.empty()) return data / "Trash";
    if (auto home = absolute_env("HOME"); !home.empty()) return home / ".local/share/Trash";
    return {};
}

TrashPlaces trash_places() { return TrashPlaces{volume_roots(), home_trash_folder(), ::getuid()}; }

// Only names the folder and makes nothing: the returned path may not exist yet. `ensure_trash`
// creates it when something is sent.
Result<fs::path> trash_folder_for_mount(const TrashPlaces& places, const std::string& root) {
    auto table = read_mount_table(places.roots.system);
    if (!table) return fail(table.error());
    return trash_folder_in_table(places, *table, root);
}

namespace {

Result<fs::path> trash_folder_in_table(const TrashPlaces& places, const std::vector<MountEntry>& table,
                                       const std::string& root) {
    std::optional<MountEntry> mount;
    for (const auto& m : table)
        if (m.mount_point == root) mount = m;  // the later line is mounted on top
    if (!mount) return fail(fmt::format("nothing is mounted at {}", root));
    if (is_network_fs(mount->fs_type))
        return fail(fmt::format("{} is a {} file system on another computer", root, mount->fs_type));
    if (has_option(mount->options, "ro")) return fail(fmt::format("{} is mounted read-only", root));

    // The home Trash serves the file system the user's home data lives on.
    if (!places.home_trash.empty()) {
        const std::string home_canonical = canonical_absolute(places.home_trash.string());
        auto home_mount = home_canonical.empty() ? std::nullopt : mount_holding(table, home_canonical);
        // Once this mount turns out to be the one that holds the home Trash, no other folder is
        // considered: a home Trash that cannot be written is an error and not a reason to fall
        // back to `.Trash-<uid>`.
        if (home_mount && home_mount->mount_point == root) {
            if (writable_folder(nearest_existing(places.home_trash))) return places.home_trash;
            return fail(fmt::format("the Trash folder {} cannot be written", shown(places.home_trash)));
        }
    }

    const fs::path top = root;
    const std::string uid = std::to_string(places.uid);
    const fs::path shared = top / ".Trash";
    // A shared folder that does not qualify, or a user folder in it that cannot be used, is not an
    // error; the search goes on with the personal folder below.
    if (shared_trash_usable(shared)) {
        const fs::path mine = shared / uid;
        struct stat own{};
        if (::lstat(mine.c_str(), &own) == 0) {
            if (S_ISDIR(own.st_mode) && own.st_uid == places.uid && writable_folder(mine)) return mine;
        } else if (errno == ENOENT && writable_folder(shared)) {
            // The user's folder is not there yet but can be made.
            return mine;
        }
    }
    // Else $topdir/.Trash-$uid, the user's own.
    const fs::path personal = top / (".Trash-" + uid);
    struct stat own{};
    // Whatever already stands under the personal name decides the matter. A link, another user's
    // folder or one without write permission is refused, with no further place to try.
    if (::lstat(personal.c_str(), &own) == 0) {
        if (S_ISDIR(own.st_mode) && own.st_uid == places.uid && writable_folder(personal)) return personal;
        return fail(fmt::format("{} is not a Trash folder Orrerium may use", shown(personal)));
    }
    if (const int err = errno; err != ENOENT)
        return fail(fmt::format("could not read {}: {}", shown(personal), core::errno_text(err)));
    if (writable_folder(top)) return personal;
    return fail(fmt::format("there is no folder at the top of {} that Orrerium may write", root));
}

}  // namespace

// Answers with nothing for an empty path, an unreadable mount table or a path that no mount holds.
// The path is resolved by `located` first, so a link in its folder part leads to the mount where
// the entry really lies.
std::optional<std::string> mount_point_of(const TrashPlaces& places, const fs::path& path) {
    if (path.empty()) return std::nullopt;
    auto table = read_mount_table(places.roots.system);
    if (!table) return std::nullopt;
    const std::string mount = mount_point_of_table(*table, located(path));
    if (mount.empty()) return std::nullopt;
    return mount;
}

// Device and inode say which file it is, size and time whether it was written to since. A rename
// within a file system keeps all four, so a stamp taken at the old place can be compared with the
// item in the Trash. The time is in nanoseconds: 5 s and 20 ns give 5000000020. Links and other
// special entries have no stamp here.
std::optional<FileStamp> stamp_of(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

// Size and time stay 0 because a folder's own time changes whenever an entry in it is added or
// removed. The stamp thus proves which folder it is and says nothing about its contents.
std::optional<FileStamp> folder_stamp_of(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, 0, 0, true};
}

namespace {

// What stands at `path` now, looked at the way `expected` was taken.
std::optional<FileStamp> stamp_like(const fs::path& path, const FileStamp& expected) {
    // If the kind has changed, say from a file to a folder, the result is empty, and an empty
    // optional is unequal to any stamp that is set.
    return expected.folder ? folder_stamp_of(path) : stamp_of(path);
}

}  // namespace

Status trash_send(const TrashPlaces& places, const std::vector<fs::path>& paths) { return trash_send(places, paths, {}); }

Status trash_send(const TrashPlaces& places, const std::vector<fs::path>& paths,
                  const std::vector<std::optional<FileStamp>>& stamps) {
    std::vector<TrashSlot> placed;
    return trash_send(places, paths, stamps, placed);
}

// Works in stages: check the paths, drop the redundant ones, make the Trash folders, reserve ids,
// force the info files to disk, move, sync. `placed` is added to only at the very end, so a failed
// call leaves it as it was. It gets one slot for each item moved; a path that was dropped as
// repeated or as lying inside another has none.
Status trash_send(const TrashPlaces& places, const std::vector<fs::path>& paths,
                  const std::vector<std::optional<FileStamp>>& stamps, std::vector<TrashSlot>& placed) {
    auto table = read_mount_table(places.roots.system);
    if (!table) return fail(fmt::format("could not read the mount table: {}", table.error()));

    std::vector<Sending> batch;
    TrashCache cache;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        Sending s;
        if (auto ok = prepare(places, *table, cache, paths[i], s); !ok) return ok;
        // `stamps` goes by position along `paths` and may be shorter; an item without a stamp is
        // moved without the identity checks.
        if (i < stamps.size()) s.stamp = stamps[i];
        batch.push_back(std::move(s));
    }
    // A path given twice, or lying inside a folder of the same call, goes with the first
    // or with its folder: moving it on its own would fail once the folder is gone.
    std::vector<Sending> kept;
    for (const auto& s : batch) {
        const std::string key = s.source.string();
        // Compared with the whole batch and not just with `kept`, so the order of the paths does
        // not matter: given "/d/a" and then "/d", the file is dropped although its folder comes
        // later.
        const bool covered = std::any_of(batch.begin(), batch.end(), [&](const Sending& other) {
            const std::string okey = other.source.string();
            return okey != key && other.folder && core::path_within(key, okey);
        });
        const bool repeated = std::any_of(kept.begin(), kept.end(), [&](const Sending& k) { return k.source == s.source; });
        if (!covered && !repeated) kept.push_back(s);
    }

    std::set<fs::path> ready;
    for (const auto& s : kept) {
        // Several items usually share one Trash, which needs to be made and checked once.
        if (ready.count(s.trash)) continue;
        if (auto made = ensure_trash(s.trash, s.home, places.uid); !made)
            return fail(fmt::format("{} cannot go to the Trash: {}", shown(s.given), made.error()));
        ready.insert(s.trash);
    }

    // Every info file is written first and forced to disk in one pass, then the items are
    // renamed in: no item is ever in a Trash without its info file, even after a crash.
    std::mt19937_64 random{std::random_device{}()};
    // Withdraws the reservations of items that have not moved, from `from` up to but not including
    // `to`. It must not be used on an item already in `files`, which would be left there without
    // its info file. An empty id means that nothing was reserved.
    auto release = [&kept](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k)
            if (!kept[k].id.empty()) ::unlink(info_of(kept[k]).c_str());
    };
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (const int err = reserve(kept[i], random); err != 0) {
            // Item i has already removed what it created inside `reserve`, so just the ones before
            // it are left to withdraw.
            release(0, i);
            return fail(fmt::format("could not send {} to the Trash: {}", shown(kept[i].given), core::errno_text(err)));
        }
    }
    // Syncing a file does not by itself make its name in the folder durable, so the `info` folders
    // are synced as well.
    for (const auto& trash : ready) (void)sync_folder(trash / "info");
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (const int err = force(kept[i]); err != 0) {
            release(0, kept.size());
            return fail(fmt::format("could not send {} to the Trash: {}", shown(kept[i].given), core::errno_text(err)));
        }
    }
    // Item i did not go (and holds no info file any more, unless `stuck` says why it stays):
    // the items after it are released, those before it put back.
    const auto abandon = [&](std::size_t i, std::string sentence, std::vector<std::string> stuck) -> Status {
        release(i + 1, kept.size());
        // Runs from i - 1 down to 0, the latest move undone first. The test comes before the
        // decrement, so for i = 0 the body is skipped and the unsigned index is not used after it
        // wraps.
        for (std::size_t k = i; k-- > 0;)
            if (auto back = put_back(kept[k]); !back) stuck.push_back(back.error());
        if (!stuck.empty()) {
            sentence += fmt::format(" \u2014 {} item(s) of this call could not be put back: ", stuck.size());
            for (std::size_t k = 0; k < stuck.size(); ++k) sentence += (k ? "; " : "") + stuck[k];
        }
        return fail(std::move(sentence));
    };
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const fs::path stored = kept[i].trash / "files" / kept[i].id;
        // Looked at right before it moves: another program may have put another file there
        // since the caller proved it.
        if (kept[i].stamp && stamp_like(kept[i].source, *kept[i].stamp) != kept[i].stamp) {
            // The info file of item i has to go here, because `abandon` begins its release at i +
            // 1.
            release(i, i + 1);
            return abandon(i, changed_sentence(kept[i].given), {});
        }
        const int err = move_no_replace(kept[i].source, stored);
        if (err != 0) {
            release(i, i + 1);
            return abandon(i, fmt::format("could not send {} to the Trash: {}", shown(kept[i].given), core::errno_text(err)),
                           {});
        }
        // And after: a file renamed into its name in the instant between goes back at once.
        if (kept[i].stamp && stamp_like(stored, *kept[i].stamp) != kept[i].stamp) {
            // The item already lies in the Trash at this point, so `put_back` removes its info
            // file and not `release`. If it cannot go back, the info file stays with it and the
            // reason joins the message.
            std::vector<std::string> stuck;
            if (auto back = put_back(kept[i]); !back) stuck.push_back(back.error());
            return abandon(i, changed_sentence(kept[i].given), std::move(stuck));
        }
    }

    std::map<fs::path, std::vector<std::string>> folders_added;
    std::set<fs::path> source_folders;
    for (const auto& s : kept) {
        // The folder an item left has changed as well. Without a sync of its own, a crash could
        // bring the old name back; it follows the syncs of the Trash folders, so the new place is
        // recorded first.
        source_folders.insert(s.source.parent_path());
        auto& added = folders_added[s.trash];
        if (s.folder) added.push_back(s.id);
    }
    for (const auto& [trash, added] : folders_added) {
        (void)sync_folder(trash / "info");
        (void)sync_folder(trash / "files");
        // The cache holds folders only, so a call that moved nothing but files leaves it
        // untouched.
        if (!added.empty()) update_directory_sizes(trash, added);
    }
    for (const auto& folder : source_folders) (void)sync_folder(folder);
    for (const auto& s : kept) placed.push_back(TrashSlot{s.given, s.trash, s.id});
    return {};
}

Result<std::vector<TrashEntry>> trash_list(const TrashPlaces& places) {
    auto table = read_mount_table(places.roots.system);
    if (!table) return fail(fmt::format("could not read the mount table: {}", table.error()));
    std::vector<TrashEntry> out;
    for (const auto& folder : existing_trash_folders(places, *table)) {
        std::vector<std::string> ids;
        std::error_code ec;
        // Ids are taken from `info` and not from `files`, so an item without an info file does not
        // appear in the list.
        for (fs::directory_iterator it(folder.dir / "info", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.size() > kInfoSuffix.size() && name.ends_with(kInfoSuffix))
                ids.push_back(name.substr(0, name.size() - kInfoSuffix.size()));
        }
        // Directory order is arbitrary; sorting by id makes the list of each Trash folder come out
        // the same way every time.
        std::sort(ids.begin(), ids.end());
        for (const auto& id : ids) {
            TrashEntry e;
            e.info = folder.dir / "info" / (id + std::string(kInfoSuffix));
            e.stored = folder.dir / "files" / id;
            struct stat st{};
            if (::lstat(e.stored.c_str(), &st) != 0) continue;  // an info file whose item is gone
            int err = 0;
            const std::string text = read_small_file(e.info, kInfoMaxBytes, err);
            // An entry that cannot be read or understood is passed over, so one broken info file
            // does not hide the others.
            if (err != 0) continue;
            auto fields = parse_trashinfo(text);
            if (!fields) continue;
            auto original = original_place(fields->path, folder.topdir);
            if (!original) continue;
            e.original = *original;
            e.deleted_at = deletion_seconds(fields->deletion_date);
            out.push_back(std::move(e));
        }
    }
    return out;
}

// Goes through the items twice. The first pass checks all of them and changes nothing; the second
// moves them and takes the moves back when one fails. A refusal for the last item therefore leaves
// the first where it was.
Status trash_restore(const TrashPlaces& places, const std::vector<fs::path>& info_files) {
    auto table = read_mount_table(places.roots.system);
    if (!table) return fail(fmt::format("could not read the mount table: {}", table.error()));
    const auto folders = existing_trash_folders(places, *table);

    struct Restoring {
        fs::path info;
        fs::path stored;
        fs::path original;
        fs::path trash;
        bool folder = false;
    };
    std::vector<Restoring> items;
    std::set<fs::path> infos_seen;
    std::set<fs::path> originals_taken;
    for (const auto& given : info_files) {
        const fs::path info = given.lexically_normal();
        // The same info file given twice is restored once; without this, its second turn would be
        // refused because the place is already spoken for.
        if (!infos_seen.insert(info).second) continue;
        const std::string name = info.filename().string();
        const fs::path info_dir = info.parent_path();
        const fs::path trash = info_dir.parent_path();
        // The folders are compared by device and inode, so an info path that reaches the Trash
        // through a link or another mount point is still recognised.
        const auto trash_id = identity_of(trash);
        const auto folder = std::find_if(folders.begin(), folders.end(), [&](const TrashFolder& f) {
            return trash_id && identity_of(f.dir) == trash_id;
        });
        if (!info.is_absolute() || name.size() <= kInfoSuffix.size() || !name.ends_with(kInfoSuffix) ||
            info_dir.filename() != "info" || folder == folders.end())
            return fail(fmt::format("{} is not an item of your Trash", shown(given)));
        Restoring r;
        r.info = info;
        r.trash = trash;
        // "/t/info/a.txt.trashinfo" belongs to "/t/files/a.txt": the id is the name without its
        // suffix.
        r.stored = trash / "files" / name.substr(0, name.size() - kInfoSuffix.size());
        int err = 0;
        const std::string text = read_small_file(info, kInfoMaxBytes, err);
        if (err != 0) return fail(fmt::format("could not read {}: {}", shown(info), core::errno_text(err)));
        auto fields = parse_trashinfo(text);
        auto original = fields ? original_place(fields->path, folder->topdir) : std::nullopt;
        if (!original) return fail(fmt::format("{} does not say where its item came from", shown(info)));
        r.original = *original;
        struct stat st{};
        if (::lstat(r.stored.c_str(), &st) != 0)
            return fail(fmt::format("{} is no longer in the Trash", shown(r.original)));
        r.folder = S_ISDIR(st.st_mode);
        // ENOENT is the answer hoped for. `lstat` also finds a dangling link at the old place,
        // which counts as occupied.
        const int there = ::lstat(r.original.c_str(), &st) == 0 ? 0 : errno;
        // Two items deleted from the same place at different times share one target. The second is
        // refused now, since it would run into the first once that one is back.
        if (there == 0 || !originals_taken.insert(r.original).second)
            return fail(fmt::format("{} already exists — Orrerium will not overwrite it with the item from the Trash",
                                    shown(r.original)));
        if (there != ENOENT)
            return fail(fmt::format("could not check {}: {}", shown(r.original), core::errno_text(there)));
        items.push_back(std::move(r));
    }

    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& r = items[i];
        std::error_code ec;
        fs::create_directories(r.original.parent_path(), ec);
        int err = ec ? ec.value() : 0;
        // Something may have appeared at the target since the first pass, so this move must refuse
        // to replace as well.
        if (err == 0) err = move_no_replace(r.stored, r.original);
        if (err != 0) {
            std::string sentence = fmt::format("could not put {} back: {}", shown(r.original), core::errno_text(err));
            // Latest move first. The info files are still in place, because they are removed only
            // after the last item has moved, so an item moved back is a complete entry again.
            for (std::size_t k = i; k-- > 0;)
                if (const int back = move_no_replace(items[k].original, items[k].stored); back != 0)
                    sentence += fmt::format("; {} was restored all the same ({})", shown(items[k].original),
                                            core::errno_text(back));
            return fail(std::move(sentence));
        }
    }

    std::map<fs::path, bool> touched;  // trash folder → a folder item left it
    for (const auto& r : items) {
        ::unlink(r.info.c_str());
        // Stays true once any folder item of this Trash was restored, however many files follow
        // it.
        touched[r.trash] = touched[r.trash] || r.folder;
        (void)sync_folder(r.original.parent_path());
    }
    for (const auto& [trash, folder_left] : touched) {
        (void)sync_folder(trash / "info");
        (void)sync_folder(trash / "files");
        // No ids need to be passed: lines whose folder has left `files` are dropped on the way.
        if (folder_left) update_directory_sizes(trash, {});
    }
    return {};
}

namespace {

// What a recorded Trash folder is by its name: a home Trash ("<data folder>/Trash"), the
// user's own folder at the top of a file system (".Trash-<uid>") or theirs inside the shared
// one (".Trash/<uid>"); anything else is no Trash folder an item is put back from.
enum class TrashKind { Home, Personal, Shared, None };

// Goes by the names alone and touches no disk. For user 1000, /media/usb/.Trash-1000 is Personal
// and /media/usb/.Trash/1000 is Shared, while /media/usb/.Trash-1001 is None.
TrashKind kind_of_trash(const fs::path& trash, uid_t uid) {
    const std::string name = trash.filename().string();
    const std::string mine = std::to_string(uid);
    if (name == ".Trash-" + mine) return TrashKind::Personal;
    if (name == mine && trash.parent_path().filename() == ".Trash") return TrashKind::Shared;
    if (name == "Trash") return TrashKind::Home;
    return TrashKind::None;
}

// Without its trailing "/" and "." steps.
fs::path tidy(const fs::path& p) { return fs::path(core::fold_path_text(p.lexically_normal().string())); }

}  // namespace

// Looks at one item and changes nothing. Where a folder, the item or its info file is simply
// missing, `out` is returned with the state it was built with. Whatever cannot be read, belongs to
// another user or makes no sense is reported as Unreachable, with the reason in `why`.
SlotLook trash_look(const TrashPlaces& places, const fs::path& given_trash, const std::string& id) {
    SlotLook out;
    const auto unreachable = [&out](std::string why) {
        out.state = SlotState::Unreachable;
        out.why = std::move(why);
        return out;
    };
    const fs::path trash = tidy(given_trash);
    // The id is joined to paths below and has to be one plain name: ".." or "a/b" would lead out
    // of `files`, and a NUL byte would end the path early in a system call.
    if (!trash.is_absolute() || id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
        id.find('\0') != std::string::npos)
        return unreachable(fmt::format("{} is not the name of an item of a Trash folder", shown(trash / id)));
    const TrashKind kind = kind_of_trash(trash, places.uid);
    if (kind == TrashKind::None) return unreachable(fmt::format("{} is not a Trash folder", shown(trash)));
    // A home Trash may be reached through a link the user made (as when sending); the folders
    // inside any Trash, and a Trash at the top of a file system, never.
    for (const fs::path& dir : {trash, trash / "files", trash / "info"}) {
        struct stat st{};
        const bool follow = kind == TrashKind::Home && dir == trash;
        if ((follow ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st)) != 0) {
            const int err = errno;
            if (err == ENOENT) return out;
            return unreachable(fmt::format("{} cannot be read ({})", shown(dir), core::errno_text(err)));
        }
        if (!S_ISDIR(st.st_mode)) return unreachable(fmt::format("{} is not a Trash folder", shown(dir)));
        if (st.st_uid != places.uid) return unreachable(fmt::format("{} belongs to another user", shown(dir)));
    }
    TrashEntry e;
    e.stored = trash / "files" / id;
    e.info = trash / "info" / (id + std::string(kInfoSuffix));
    struct stat st{};
    if (::lstat(e.stored.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT) return out;
        return unreachable(fmt::format("{} cannot be read ({})", shown(e.stored), core::errno_text(err)));
    }
    int err = 0;
    const std::string text = read_small_file(e.info, kInfoMaxBytes, err);
    // An item without its info is no longer one the Trash lists or puts back.
    if (err == ENOENT) return out;
    if (err != 0) return unreachable(fmt::format("{} cannot be read ({})", shown(e.info), core::errno_text(err)));
    auto fields = parse_trashinfo(text);
    if (!fields) return unreachable(fmt::format("{} does not say where its item came from", shown(e.info)));
    // The folder a relative `Path=` starts from: one step up from /media/usb/.Trash-1000, two from
    // /media/usb/.Trash/1000. For a home Trash the mount table is read only if the recorded path
    // is relative; if that yields nothing the topdir stays empty and `original_place` refuses the
    // entry.
    fs::path topdir;
    if (kind == TrashKind::Personal) topdir = trash.parent_path();
    else if (kind == TrashKind::Shared) topdir = trash.parent_path().parent_path();
    else if (auto decoded = trash_decode_path(fields->path); decoded && fs::path(*decoded).is_relative())
        if (auto table = read_mount_table(places.roots.system))
            topdir = mount_point_of_table(*table, fs::path(canonical_absolute(trash.string())));
    auto original = original_place(fields->path, topdir);
    if (!original) return unreachable(fmt::format("{} does not say where its item came from", shown(e.info)));
    e.original = *original;
    e.deleted_at = deletion_seconds(fields->deletion_date);
    out.state = SlotState::Present;
    out.entry = std::move(e);
    return out;
}

namespace {

// What stands at `name` in the folder `dir` (a link not followed), looked at the way `expected`
// was taken (stamp_like).
std::optional<FileStamp> stamp_at(int dir, const std::string& name, const FileStamp& expected) {
    // Looks through the open folder, so the answer does not depend on what its path leads to by
    // now. The stamps have to be built just as in `stamp_of` and `folder_stamp_of`, because they
    // are compared with stamps made there.
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (expected.folder) {
        if (!S_ISDIR(st.st_mode)) return std::nullopt;
        return FileStamp{st.st_dev, st.st_ino, 0, 0, true};
    }
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

// Moves `from` to `name` inside the folder `dir` without replacing anything: 0 or the error.
int move_no_replace_into(const fs::path& from, int dir, const std::string& name) {
    if (::renameat2(AT_FDCWD, from.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
    struct stat st{};
    if (::lstat(from.c_str(), &st) != 0) return errno;
    // A folder cannot be hard-linked, so there is no second way for it here: the kernel's first
    // answer is returned. `move_no_replace` differs in that it checks the target and renames.
    if (S_ISDIR(st.st_mode)) return err;
    // With the flags at 0 `linkat` does not follow a symbolic link, so a link from the Trash comes
    // back as a link.
    if (::linkat(AT_FDCWD, from.c_str(), dir, name.c_str(), 0) != 0) return errno;
    if (::unlink(from.c_str()) != 0) return errno;
    return 0;
}

// The one body of both restores: by the path (`into` < 0, missing folders made along it) or
// into the folder held open as `into`, the item's name taken from `to`.
Status restore_slot_to(const TrashPlaces& places, const fs::path& trash, const std::string& id, const fs::path& to,
                       int into, const std::optional<FileStamp>& stamp, const fs::path& came_from) {
    // The slot is looked at anew, since whatever the caller learned earlier may no longer hold.
    const SlotLook look = trash_look(places, trash, id);
    if (look.state == SlotState::Gone) return fail(fmt::format("{} is no longer in the Trash", shown(to)));
    if (look.state == SlotState::Unreachable) return fail(look.why);
    const TrashEntry& e = look.entry;
    const fs::path target = tidy(to);
    // Once an item is gone its id is free for another one. Comparing the recorded place with the
    // expected one shows whether this is still the item that was meant.
    if (tidy(came_from) != e.original)
        return fail(fmt::format("the item {} in the Trash came from {}, not from {}", shown(e.stored), shown(e.original),
                                shown(came_from)));
    const std::string leaf = target.filename().string();
    // With an open folder the checks use just the last name inside it; without one they use the
    // whole target path.
    const int dir = into >= 0 ? into : AT_FDCWD;
    const std::string name = into >= 0 ? leaf : target.string();
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return fail(fmt::format("{} already exists \u2014 Orrerium will not overwrite it with the item from the Trash",
                                shown(target)));
    if (const int err = errno; err != ENOENT)
        return fail(fmt::format("could not check {}: {}", shown(target), core::errno_text(err)));
    if (::lstat(e.stored.c_str(), &st) != 0)
        return fail(fmt::format("{} is no longer in the Trash", shown(target)));
    // Noted before the move, because afterwards nothing stands at `stored` to be looked at.
    const bool folder = S_ISDIR(st.st_mode);
    const auto changed = [&] {
        return fail(fmt::format("did not put back {}: the item in the Trash is not the file Orrerium proved, so it "
                                "was left there",
                                shown(target)));
    };
    // A folder's stamp (a folder listed in the Trash) is looked at as a folder's.
    if (stamp && stamp_like(e.stored, *stamp) != stamp) return changed();
    // Missing parent folders are made only when working by path; an open folder exists already.
    if (into < 0) {
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail(fmt::format("could not put {} back: {}", shown(target), ec.message()));
    }
    const int moved = into >= 0 ? move_no_replace_into(e.stored, into, leaf) : move_no_replace(e.stored, target);
    // A rename cannot cross file systems and nothing is copied instead, so this case gets a
    // message of its own.
    if (moved == EXDEV)
        return fail(fmt::format("could not put {} back: the item lies in the Trash of another drive ({}), so it was "
                                "left there",
                                shown(target), shown(trash)));
    if (moved != 0) return fail(fmt::format("could not put {} back: {}", shown(target), core::errno_text(moved)));
    // And after: a file renamed into the item's name in the instant between goes back at once.
    if (stamp && (into >= 0 ? stamp_at(into, leaf, *stamp) : stamp_like(target, *stamp)) != stamp) {
        // The info file has not been touched yet, so an item that returns to its old name in
        // `files` is a complete entry again.
        const int err = into >= 0 ? (::renameat2(into, leaf.c_str(), AT_FDCWD, e.stored.c_str(), RENAME_NOREPLACE) == 0
                                         ? 0
                                         : errno)
                                  : move_no_replace(target, e.stored);
        if (err != 0)
            return fail(fmt::format("{} came back from the Trash but is not the file Orrerium proved, and could not "
                                    "be put back there ({})",
                                    shown(target), core::errno_text(err)));
        return changed();
    }
    ::unlink(e.info.c_str());
    // The folder that received the item is synced before the two Trash folders that lost the item
    // and its info file.
    if (into >= 0)
        (void)::fsync(into);
    else
        (void)sync_folder(target.parent_path());
    (void)sync_folder(trash / "info");
    (void)sync_folder(trash / "files");
    if (folder) update_directory_sizes(trash, {});
    return {};
}

}  // namespace

// Works by path, chosen with -1. `to` is also passed as the place the item came from, so an item
// can be restored only to where it was deleted.
Status trash_restore_slot(const TrashPlaces& places, const fs::path& trash, const std::string& id, const fs::path& to,
                          const std::optional<FileStamp>& stamp) {
    return restore_slot_to(places, trash, id, to, -1, stamp, to);
}

Status trash_restore_slot_into(const TrashPlaces& places, const fs::path& trash, const std::string& id,
                               const fs::path& to, int into, const std::optional<FileStamp>& stamp) {
    // A negative descriptor would make `restore_slot_to` work by path, so it is refused before it
    // gets there.
    if (into < 0) return fail(fmt::format("could not put {} back: its folder is not open", shown(to)));
    return restore_slot_to(places, trash, id, to, into, stamp, to);
}

// Here the recorded place and the target may differ: `came_from` has to match the info file, while
// `to` gives the name the item receives in the open folder.
Status trash_restore_slot_moved_into(const TrashPlaces& places, const fs::path& trash, const std::string& id,
                                     const fs::path& came_from, const fs::path& to, int into,
                                     const std::optional<FileStamp>& stamp) {
    if (into < 0) return fail(fmt::format("could not put {} back: its folder is not open", shown(to)));
    return restore_slot_to(places, trash, id, to, into, stamp, came_from);
}

// Describes whose Trash it is from the path alone. "/home/u/.local/share/Trash" gives "/home/u";
// both "/media/usb/.Trash-1000" and "/media/usb/.Trash/1000" give "user 1000 on /media/usb";
// "/data/Trash" gives "/data". A path of another shape is shown whole.
std::string trash_owner_words(const fs::path& given) {
    const fs::path trash = tidy(given);
    const std::string text = trash.string();
    constexpr std::string_view home_tail = "/.local/share/Trash";
    // The path has to be longer than the tail, or nothing would be left to show.
    if (text.size() > home_tail.size() && text.ends_with(home_tail))
        return shown(fs::path(text.substr(0, text.size() - home_tail.size())));
    const std::string name = trash.filename().string();
    const auto digits = [](std::string_view t) {
        return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (name.starts_with(".Trash-") && digits(std::string_view(name).substr(7)))
        return fmt::format("user {} on {}", name.substr(7), shown(trash.parent_path()));
    if (digits(name) && trash.parent_path().filename() == ".Trash")
        return fmt::format("user {} on {}", name, shown(trash.parent_path().parent_path()));
    if (name == "Trash") return shown(trash.parent_path());
    return shown(trash);
}

// "a b/é" becomes "a%20b/%C3%A9": slashes stay, and a character outside ASCII is written byte by
// byte. Since "%" itself becomes "%25", `trash_decode_path` gives back the same bytes.
std::string trash_encode_path(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (const char ch : path) {
        // A plain char can be negative for bytes above 127; as an unsigned value it always formats
        // as two hex digits.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || c == '/')
            out.push_back(ch);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Strict about escapes: "%" without two hex digits after it makes the whole text invalid. A "+"
// stays a plus sign and does not become a space.
std::optional<std::string> trash_decode_path(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // In "a%2" the escape begins at i = 1 and the size is 3, so 1 + 2 >= 3 and the text is
        // refused. In "a%20" the second digit is at index 3, which is still inside.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex(text[i + 1]);
        const int lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// Keys count only inside the "[Trash Info]" group, and lines without "=" or with other keys are
// skipped. The value is returned still percent-encoded, exactly as it follows the first "=", so a
// later "=" belongs to it.
std::optional<TrashInfoFields> parse_trashinfo(std::string_view text) {
    std::istringstream in{std::string(text)};
    std::string line;
    bool in_group = false;
    bool seen_group = false;
    std::optional<std::string> path;
    std::string date;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            in_group = line == "[Trash Info]";
            if (in_group && seen_group) break;  // a second group of the same name is not read
            seen_group = seen_group || in_group;
            continue;
        }
        if (!in_group) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        // The first `Path=` wins, even an empty one, whereas an empty `DeletionDate=` can still be
        // filled by a later line.
        if (key == "Path" && !path) path = value;
        else if (key == "DeletionDate" && date.empty()) date = value;
    }
    // The path is required. A missing date comes back as an empty string, which `deletion_seconds`
    // turns into 0.
    if (!path) return std::nullopt;
    return TrashInfoFields{*path, date};
}

}  // namespace platform
