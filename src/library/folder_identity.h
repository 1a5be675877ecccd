// The one test of whether a place is inside another (the library, the data home, the
// protected copy, the duplicates archive, a folder of the program's own): judged by what the
// folders are, not by how their paths are written. A folder is its device and inode as the
// system reports them, so a drive mounted twice, a bind mount of the user's Pictures or a share
// reached by two names is one folder here, under whichever name it is reached.
//
// A place is the chain of folders its path leads through, from the top of the system down:
// each folder that exists with its device and inode, then the names that do not exist yet
// (compared as text below the nearest folder that does). Links are resolved before the test,
// so the chain is where a write through the path would land. An open folder gives its chain
// from its descriptor, walking up through "..": where the folder really is, whatever path
// led to it and whatever was renamed along that path since.
//
// Reads the disk (a stat per folder of the chain), never changes it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/mounts.h"
#include "platform/place.h"

namespace library {

// The place itself, its chain and the test, live in platform/place.h (the one implementation);
// here they keep the names the library's checks use.
using FolderId = platform::FolderId;
using platform::folder_id;
using Place = platform::Place;

// A place a check refuses, with the text it names it by.
struct NamedPlace {
    Place place;
    std::string shown;
};
// The first of `places` that holds `inner` (is it, or lies above it); none when none does.
const NamedPlace* first_holding(const std::vector<NamedPlace>& places, const Place& inner);

// A few places (the library's folders, say) that many paths are tested against, one after the
// other: each path's own folder is judged once, and then remembered for the next path in it.
// One thread at a time.
class PlaceSet {
  public:
    PlaceSet() = default;
    explicit PlaceSet(const std::vector<std::filesystem::path>& folders);
    explicit PlaceSet(const std::vector<std::string>& folders);
    // `p` is one of the places or lies inside one, judged where it leads.
    bool holds(const std::filesystem::path& p) const;
    bool empty() const { return places_.empty(); }

  private:
    void add(const std::filesystem::path& folder);
    bool holds_place(const Place& p) const;
    std::vector<Place> places_;
    std::vector<FolderId> ids_;  // of the places that exist
    mutable std::vector<std::pair<std::string, bool>> memo_;  // a folder as written, and whether it is held
};

// Whether `inner`, a folder below `outer` by its names, lies on the mount `outer` lies on,
// by the system's mount table: a folder mounted at one of its names (a bind mount of a
// library folder, another drive) does not, though its device may be the same. True when the
// table or a path cannot be read (nothing more is known than the folders themselves). A loop
// over many folders passes the table it read once.
bool on_mount_of(const std::filesystem::path& inner, const std::filesystem::path& outer,
                 const std::vector<platform::MountEntry>* table = nullptr);

// `inner` is `outer` or lies inside it, both judged where their paths lead.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);
// Either of the two is the other or lies inside it.
bool overlap(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace library
