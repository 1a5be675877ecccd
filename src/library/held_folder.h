// A folder the program writes into, held open from the moment it was proven to be a place the
// program may write: every file, temporary and folder made below it is created, renamed and
// removed relative to the descriptor (openat, renameat2 without replacing, mkdirat), so a
// folder along its path renamed aside or swapped for a link later cannot lead a write into
// the library or anywhere else. Each folder below is made and opened from its parent without
// following a link, so a link planted at one of its names is refused, not followed.
//
// The path it is known by is kept for the sentences, manifests and records that name it; it
// is never used to reach the folder again.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "library/folder_identity.h"

namespace library {

class HeldFolder {
  public:
    HeldFolder() = default;
    ~HeldFolder();
    HeldFolder(HeldFolder&& other) noexcept;
    HeldFolder& operator=(HeldFolder&& other) noexcept;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    // Takes ownership of `fd`, a descriptor open on a folder, known as `shown`.
    static HeldFolder adopt(int fd, std::filesystem::path shown);
    // The folder `path` names right now, its last name not followed when it is a link: the
    // descriptor, or the system's error number.
    static std::expected<HeldFolder, int> open(const std::filesystem::path& path);

    bool held() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    // `name` inside it, as sentences and records name it.
    std::filesystem::path path_of(std::string_view name) const { return path_ / std::string(name); }
    // From now on named `shown` in sentences and records (the folder held stays the same).
    void known_as(std::filesystem::path shown) { path_ = std::move(shown); }
    // Where the held folder really is (walked up from its descriptor).
    Place place() const { return Place::of_open_folder(fd_); }
    std::optional<FolderId> id() const { return folder_id(fd_); }
    // Another descriptor on the same folder, for work on another thread that outlives this one.
    std::expected<HeldFolder, int> again() const;

    // The folder `relative` below this one (plain names; "." and empty names skipped, ".." and
    // a root refused), each name made when missing and `make`, each opened from its parent
    // without following a link. The folder, or the system's error number (ELOOP or ENOTDIR for
    // a link or a file at one of the names).
    std::expected<HeldFolder, int> folder(const std::filesystem::path& relative, bool make = true) const;

    // What stands at `name`, a link not followed; none with errno set.
    std::optional<struct stat> look(std::string_view name) const;
    // The names in it ("." and ".." left out), listed through the descriptor, in no order;
    // the system's error number when it cannot be listed.
    std::expected<std::vector<std::string>, int> names() const;
    // Nothing stands at `name` (and the folder could be asked).
    bool is_free(std::string_view name) const;
    // Creates `name` as a new file only (O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC with
    // `flags`): its descriptor, or -1 with errno set (EEXIST for anything there, a link too).
    int create(std::string_view name, int flags, mode_t mode = 0644) const;
    // Opens the file at `name` for reading, never through a link: -1 with errno set otherwise.
    int open_file(std::string_view name, int flags = O_RDONLY) const;
    // Opens the ordinary file at `name` to append to it (and to read it when `read_too`), never
    // through a link and never making it: -1 with errno set otherwise (EINVAL for a folder, a
    // device or a pipe).
    int open_to_append(std::string_view name, bool read_too = false) const;
    // Renames `from` to `to` inside this folder without replacing anything: 0 or the system's
    // error number (EEXIST when `to` is taken).
    int rename_no_replace(std::string_view from, std::string_view to) const;
    // Renames `from` over `to`: only for the one file the user confirmed replacing.
    int rename_replacing(std::string_view from, std::string_view to) const;
    // Removes the file `name` (never a folder): 0 or the system's error number.
    int remove(std::string_view name) const;
    // Forces the folder's entries to disk.
    Status sync() const;
    // `name` when nothing stands there, else the first free of <stem>_0001<ext> …
    // <stem>_99999<ext>, else <stem>_<n><ext> for growing n. The caller still creates without
    // replacing: the name may be taken between this look and the creation.
    std::string free_name(std::string_view name) const;

  private:
    HeldFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::filesystem::path path_;
};

// The names in the folder the descriptor `folder` holds (an O_PATH one too), "." and ".." left
// out, listed through a descriptor of their own, in no order; the system's error number when
// it cannot be listed.
std::expected<std::vector<std::string>, int> names_in_folder(int folder);

}  // namespace library
