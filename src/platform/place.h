// A place as the system knows it: the chain of folders a path leads through, each folder by
// its device and inode, so that a drive mounted twice, a bind mount of the user's Pictures or a
// share reached by two names is one folder here, under whichever name it is reached.
//
// A place is the chain of folders its path leads through, from the top of the system down:
// each folder that exists with its device and inode, then the names that do not exist yet
// (compared as text below the nearest folder that does). Links are resolved before the test,
// so the chain is where a write through the path would land. An open folder gives its chain
// from its descriptor, walking up through "..": where the folder really is, whatever path
// led to it and whatever was renamed along that path since.
//
// The one implementation of "is this place inside that one": the library's checks
// (library/folder_identity.h) and the settings' place rules are built on it. Reads the disk
// (a stat per folder of the chain), never changes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// One file or folder as the system knows it.
struct FolderId {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FolderId&) const = default;
};
// What `fd` is open on; none when the system cannot say.
std::optional<FolderId> folder_id(int fd);
// What `path` leads to (links followed); none when nothing is there.
std::optional<FolderId> folder_id(const std::filesystem::path& path);

// Where `path` lies on its file system's own mount, when it is reached through a bind mount of
// a folder below that file system's top (a folder of the library or of a vault shown again at
// another path): the chain of such a path leads through the second name only and never meets
// the folders above the one bound, so a test of whether it lies inside one of them must also be
// asked of this path. None when the path is reached the usual way (or the system's mount table
// cannot be read). Reads /proc/self/mountinfo.
std::optional<std::filesystem::path> main_mount_path(const std::filesystem::path& path);

class Place {
  public:
    Place() = default;
    // The place `path` leads to. A relative path has no place (it lies within nothing).
    static Place of(const std::filesystem::path& path);
    // The place of the open folder `fd`, walked up from the descriptor itself.
    static Place of_open_folder(int fd);

    // The names of this place below `outer`: empty when it is `outer` itself, none when it does
    // not lie within it.
    std::optional<std::vector<std::string>> names_below(const Place& outer) const;
    // This place is `outer` or lies inside it.
    bool within(const Place& outer) const { return names_below(outer).has_value(); }
    // Both are the same folder (or the same name still to be made in the same folder).
    bool same_as(const Place& other) const;
    bool empty() const { return steps_.empty(); }
    // The place itself, when it exists.
    std::optional<FolderId> id() const;
    // Where the path led, in comparable text (empty for "/" and for an open folder's place).
    const std::string& resolved() const { return resolved_; }

  private:
    struct Step {
        std::string name;             // empty for "/" and along an open folder's chain
        std::optional<FolderId> id;  // none for a name that does not exist yet
    };
    std::vector<Step> steps_;  // from the top of the system down
    std::string resolved_;
};

}  // namespace platform
