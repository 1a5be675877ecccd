// A read-only look into the user's own folders, for the page's folder and file picker when
// it runs in an ordinary browser tab (there is no native file chooser there). The home folder,
// mounted media and every other mounted file system can be listed, never the kernel's views;
// nothing is ever written.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/volumes.h"

namespace shell {

class Server;

struct ListedEntry {
    std::string name;
    bool folder = false;
    std::optional<std::uintmax_t> size;  // files only
};

struct ListedPlace {
    std::string name;
    std::string path;
};

struct Listing {
    std::string path;                   // canonical
    std::optional<std::string> parent;  // absent at the top of an allowed place
    std::vector<ListedEntry> entries;   // folders first, then files, each by name
    std::size_t skipped = 0;            // names that are not valid UTF-8
};

struct ListingRefusal {
    int status = 400;
    std::string sentence;
};

// The folders whose contents may be listed: the home folder, the media mount folders, the
// given drives' mount points outside them, and last the system's top folder "/" (so that
// /srv or /data on the system's own disk are reachable too), canonical and existing. The
// kernel's views in /proc, /sys, /dev and /run are never listed (list_folder refuses them).
std::vector<std::filesystem::path> listing_roots(const char* home, const std::vector<std::filesystem::path>& mounts = {});

// The mount points of every mounted file system that holds the user's files, read from the
// mount table under `roots` (platform::connected_drives).
std::vector<std::filesystem::path> mounted_drives(const platform::VolumeRoots& roots);

// The places a picker starts from: the home folder, each mounted volume under the roots other
// than the home folder, and "Computer" for the system's top folder.
std::vector<ListedPlace> listing_places(const std::vector<std::filesystem::path>& roots,
                                        const std::filesystem::path& home);

// Lists one folder, after canonicalising it, when it lies inside one of `roots`.
std::expected<Listing, ListingRefusal> list_folder(const std::string& requested,
                                                   const std::vector<std::filesystem::path>& roots);

bool valid_utf8(std::string_view text);

void to_json(core::Json& j, const ListedEntry& entry);
void to_json(core::Json& j, const ListedPlace& place);
void to_json(core::Json& j, const Listing& listing);

// GET /shell/list?path=<folder>: the listing of that folder, with the starting places.
// Without a path: the home folder. Refusals are JSON sentences with 400, 403 or 404.
void install_listing_routes(Server& server);

}  // namespace shell
