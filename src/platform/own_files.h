// The program's own files and folders: the data home and everything in it, a library's or a
// vault's `.orrerium` folder, the program folder, the staging of an update. Every write and
// removal of such a file by a module below the library floor goes through an `OwnFolder`,
// and library/ builds its own-record verbs on it.
//
// What an OwnFolder proves. It is opened from a base folder the program was given (the data
// home, a library folder as the settings name it), followed as the system resolves it, and
// then every name below the base one at a time from its parent with O_NOFOLLOW: a link planted
// at `.orrerium`, at `outbox` or anywhere on the way is refused (ELOOP), never followed, so a
// write or removal meant for the program's own folder can never land in a folder of the
// user's. Everything inside is then made, renamed and removed relative to the held descriptor.
//
// What it refuses. A name with a "/" or "..": one name at a time. A folder, device or pipe
// where a file is written or removed. Replacing anything but a plain file. Removing a folder
// that is not empty (`remove_empty_folder`) or a tree that is not the program's own scratch or
// staging (`remove_tree` is for those alone: it removes what it finds inside, links as links,
// never what they lead to).
//
// Synchronous, safe on any thread; errors are sentences ending in the system's words.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace platform {

class OwnFolder {
  public:
    OwnFolder() = default;
    ~OwnFolder();
    OwnFolder(OwnFolder&& other) noexcept;
    OwnFolder& operator=(OwnFolder&& other) noexcept;
    OwnFolder(const OwnFolder&) = delete;
    OwnFolder& operator=(const OwnFolder&) = delete;

    // `base` as the system resolves it (never made here: a library folder that is gone is not
    // made again by a record; the data home is made at launch), then each name of `relative` opened from its parent without
    // following a link, made when missing and `make` (mode 0755, or 0700 when `private_folder`).
    // The error names the folder; `code()` of the answer's error is not kept, see `open_code`.
    static Result<OwnFolder> open(const std::filesystem::path& base, const std::filesystem::path& relative = {},
                                  bool make = false, bool private_folder = false);
    // The same, answering the system's error number (ENOENT: not there and not made; ELOOP or
    // ENOTDIR: a link or a file at one of the names below the base).
    static int open_code(OwnFolder& out, const std::filesystem::path& base, const std::filesystem::path& relative,
                         bool make, bool private_folder = false);

    bool held() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path path_of(std::string_view name) const { return path_ / std::string(name); }

    // The folder `relative` below this one, each name opened without following a link, made
    // when missing and `make`.
    Result<OwnFolder> folder(const std::filesystem::path& relative, bool make = false,
                             bool private_folder = false) const;
    // Makes `name` as a new folder inside this one and holds it: never one already there (a
    // name taken, a link included, is refused with "already there"), so a scratch or staging
    // folder the program fills and later removes whole is always the very one it made, never
    // a folder someone prepared under a name it could foresee. Mode 0755, or 0700 when
    // `private_folder`.
    Result<OwnFolder> make_new_folder(std::string_view name, bool private_folder = false) const;
    // What stands at `name`, a link not followed; none with errno set.
    std::optional<struct stat> look(std::string_view name) const;
    // The bytes of the program's own small file `name`, read through this folder: only an
    // ordinary file with no other name, never through a link, and none of it when it holds more
    // than `max_bytes`. None, with errno set, otherwise (ENOENT when nothing is there; ELOOP for
    // a link; EINVAL for anything but an ordinary file or one with a second name; EFBIG when too
    // large), so that a link or a second name planted at the program's name (in a library on a
    // drive others write to) never has another file's bytes read as the program's own.
    std::optional<std::string> read_file(std::string_view name, std::size_t max_bytes) const;
    // The names directly inside, "." and ".." left out, in byte order; empty when unreadable.
    std::vector<std::string> names() const;

    // Writes the whole file `name` anew: a temporary `<name>.<token>.tmp` created exclusively,
    // written and forced to disk, renamed over `name` (nothing there, or a plain file, or a link,
    // which is replaced itself, never followed), the folder forced to disk. A folder at `name`
    // is refused. On a failure the temporary is gone and `name` as it was.
    Status write_file(std::string_view name, std::string_view bytes, bool private_file = false) const;
    // Creates `name` new only (anything there, a link included, is refused with "already there")
    // with `bytes`, forced to disk.
    Status write_new_file(std::string_view name, std::string_view bytes, bool private_file = false) const;
    // Opens the program's file `name` for writing (`flags`: O_WRONLY or O_RDWR with O_APPEND or
    // O_TRUNC as wanted), made when missing with O_CREAT in `flags`; never through a link, and
    // only an ordinary file (a device or pipe is refused with EINVAL): its descriptor, or -1
    // with errno set.
    int open_for_writing(std::string_view name, int flags, mode_t mode = 0644) const;
    // Appends `bytes` to `name` (made when missing) in one write, forced to disk when `synced`.
    Status append(std::string_view name, std::string_view bytes, mode_t mode = 0644, bool synced = false) const;
    // Creates `name` as a new file only, its descriptor (O_CREAT | O_EXCL | O_NOFOLLOW with
    // `flags`), or -1 with errno set.
    int create_new(std::string_view name, int flags, mode_t mode = 0644) const;

    // Removes the file `name`: an ordinary file, or a link standing there (the link itself, never
    // what it leads to). A folder or anything else is refused. True when something was removed,
    // false when nothing was there.
    Result<bool> remove_file(std::string_view name) const;
    // The same, only while `keep` is false for what stands there (its lstat), for callers that
    // remove by what a file is (a name pattern, a size) and must not remove something else.
    Result<bool> remove_file_if(std::string_view name, const std::function<bool(const struct stat&)>& keep) const;
    // Removes the Unix socket `name` the program binds in this folder (one a run that ended left
    // behind, or its own when it stops listening): only a socket; a file, a link or a folder
    // there is refused and stays. True when a socket was removed, false when nothing was there.
    Result<bool> remove_socket(std::string_view name) const;
    // Removes the empty folder `name` (not a link); false when nothing was there or it is not
    // empty (its files stay).
    Result<bool> remove_empty_folder(std::string_view name) const;
    // Removes the program's own scratch or staging folder `name` and everything below it, through
    // descriptors, never following a link (a link inside is removed as a link). A link or a file
    // at `name` itself is removed as that; false when nothing was there.
    Result<bool> remove_tree(std::string_view name) const;
    // Renames `from` over `to` inside this folder: only the program's own files, rewritten whole.
    // A folder at `to` is refused.
    Status rename_replacing(std::string_view from, std::string_view to) const;
    // Renames `from` to `to` inside this folder, or into `into` when given, without replacing
    // anything: 0 or the system's error number (EEXIST when taken).
    int rename_no_replace(std::string_view from, std::string_view to, const OwnFolder* into = nullptr) const;
    // Makes the link `name` leading to `target` (the program's own pointer, such as the current
    // version), replacing a link of that name; anything else there is refused.
    Status place_link(std::string_view name, const std::filesystem::path& target) const;
    // Forces the folder's entries to disk.
    Status sync() const;

  private:
    OwnFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int folder_code(OwnFolder& out, const std::filesystem::path& relative, bool make, bool private_folder,
                    std::filesystem::path& failed) const;
    int fd_ = -1;
    std::filesystem::path path_;
};

// Replaces what the program's own file, open for writing at `fd`, holds with `bytes`, keeping the
// file itself (its inode): cut to nothing, then written from its start. Only for a file whose
// identity matters more than a whole replacement's safety: a lock file held with `flock`, which
// says who holds it, is rewritten only by its holder and read only as a hint.
Status rewrite_held_file(int fd, std::string_view bytes);

// The one name a file of `folder` may be written or removed under: a single name, no "/",
// not "." or "..", not empty.
bool plain_name(std::string_view name);

}  // namespace platform
