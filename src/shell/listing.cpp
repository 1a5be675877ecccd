#include "shell/listing.h"

#include "core/utf8.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "platform/volumes.h"
#include "shell/server.h"
#include "core/text.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMediaRoots[] = {"/media", "/run/media", "/mnt"};

bool inside(const fs::path& candidate, const fs::path& root) {
    const std::string& c = candidate.native();
    const std::string& r = root.native();
    if (c == r) return true;
    if (r == "/") return true;
    return c.size() > r.size() && c.compare(0, r.size(), r) == 0 && c[r.size()] == '/';
}

const fs::path* root_holding(const fs::path& candidate, const std::vector<fs::path>& roots) {
    const fs::path* best = nullptr;
    for (const auto& root : roots)
        if (inside(candidate, root) && (!best || root.native().size() > best->native().size())) best = &root;
    return best;
}

// Folders first, then files; by name without regard to letter case, then exactly.
bool listed_before(const ListedEntry& a, const ListedEntry& b) {
    if (a.folder != b.folder) return a.folder;
    auto la = core::ascii_lower(a.name), lb = core::ascii_lower(b.name);
    if (la != lb) return la < lb;
    return a.name < b.name;
}

std::string user_name() {
    if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_name) return entry->pw_name;
    return {};
}

// The kernel's own views and the run-time folders, which hold nothing a user picks.
bool kernel_view(const fs::path& canonical) {
    if (inside(canonical, "/run/media")) return false;
    for (const char* view : {"/proc", "/sys", "/dev", "/run"})
        if (inside(canonical, view)) return true;
    return false;
}

void add_folders_below(const fs::path& folder, std::vector<ListedPlace>& places) {
    std::error_code ec;
    std::vector<ListedPlace> found;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!valid_utf8(name) || name.starts_with('.')) continue;
        std::error_code kind_ec;
        if (!it->is_directory(kind_ec)) continue;
        found.push_back({name, it->path().string()});
    }
    std::ranges::sort(found, {}, &ListedPlace::name);
    places.insert(places.end(), found.begin(), found.end());
}

}  // namespace

bool valid_utf8(std::string_view text) { return core::utf8_valid(text); }

std::vector<fs::path> listing_roots(const char* home, const std::vector<fs::path>& mounts) {
    std::vector<fs::path> roots;
    auto add = [&](const fs::path& place) {
        std::error_code ec;
        fs::path canonical = fs::canonical(place, ec);
        if (ec || !fs::is_directory(canonical, ec)) return;
        if (std::ranges::find(roots, canonical) == roots.end()) roots.push_back(std::move(canonical));
    };
    if (home && *home == '/') add(home);
    for (const char* media : kMediaRoots) add(media);
    // Drives mounted elsewhere (/srv/photos, /data, a second disk) hold the user's files too;
    // the system's own top folder and the kernel's views are never one of them, a mount
    // point that is not a plain absolute path is taken for none, and a drive already inside
    // a place adds nothing.
    for (const fs::path& mount : mounts) {
        if (!mount.is_absolute() || std::ranges::any_of(mount, [](const fs::path& part) { return part == ".."; })) continue;
        std::error_code ec;
        const fs::path canonical = fs::canonical(mount, ec);
        if (ec || canonical == "/" || kernel_view(canonical) || root_holding(canonical, roots)) continue;
        add(canonical);
    }
    // The system's own file system, last: folders on it such as /srv/photos or /data hold the
    // user's files as often as a drive of their own does. Only the kernel's views stay out
    // (list_folder refuses them), and "/" itself is never a folder to choose (the picker says
    // so, and an import refuses it).
    add("/");
    return roots;
}

std::vector<fs::path> mounted_drives(const platform::VolumeRoots& roots) {
    std::vector<fs::path> mounts;
    for (const auto& drive : platform::connected_drives(roots)) mounts.emplace_back(drive.mount_point);
    return mounts;
}

std::vector<ListedPlace> listing_places(const std::vector<fs::path>& roots, const fs::path& home) {
    std::vector<ListedPlace> places;
    const std::string me = user_name();
    for (const auto& root : roots) {
        if (root == home) {
            places.insert(places.begin(), ListedPlace{"Home", root.string()});
            continue;
        }
        // Desktops mount removable media under /media/<user>/ or /run/media/<user>/;
        // /mnt holds the volumes themselves.
        const bool media = std::ranges::any_of(kMediaRoots, [&](const char* m) {
            std::error_code ec;
            return fs::canonical(m, ec) == root;
        });
        if (root == "/") places.push_back(ListedPlace{"Computer", root.string()});
        else if (!media) places.push_back(ListedPlace{root.filename().string(), root.string()});
        else if (!me.empty() && fs::is_directory(root / me)) add_folders_below(root / me, places);
        else add_folders_below(root, places);
    }
    return places;
}

std::expected<Listing, ListingRefusal> list_folder(const std::string& requested, const std::vector<fs::path>& roots) {
    if (requested.empty() || requested.front() != '/')
        return std::unexpected(ListingRefusal{400, "Orrerium lists a folder only by its full path, starting with /."});
    if (requested.find('\0') != std::string::npos)
        return std::unexpected(ListingRefusal{400, "Orrerium cannot list a folder whose path holds a NUL character."});
    if (!valid_utf8(requested))
        return std::unexpected(ListingRefusal{400, "Orrerium cannot list a folder whose path is not valid UTF-8."});

    std::error_code ec;
    const fs::path folder = fs::canonical(requested, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
            return std::unexpected(ListingRefusal{404, fmt::format("Orrerium could not find the folder {}.", requested)});
        return std::unexpected(
            ListingRefusal{403, fmt::format("Orrerium could not open the folder {}: {}", requested, ec.message())});
    }
    // The check runs on the canonical path, so a link that leads outside is refused too.
    const fs::path* root = root_holding(folder, roots);
    if (!root)
        return std::unexpected(ListingRefusal{
            403, "Orrerium shows only folders inside your home folder and on drives that are mounted (such as those "
                 "under /media or /mnt)."});
    if (kernel_view(folder))
        return std::unexpected(ListingRefusal{
            403, fmt::format("{} is one of the system's own folders (/proc, /sys, /dev and /run), which hold no "
                             "photos. Orrerium does not list them.",
                             requested)});
    if (!fs::is_directory(folder, ec))
        return std::unexpected(ListingRefusal{400, fmt::format("{} is a file, not a folder.", requested)});

    Listing listing;
    listing.path = folder.string();
    if (folder != *root) listing.parent = folder.parent_path().string();

    fs::directory_iterator it(folder, ec);
    if (ec)
        return std::unexpected(
            ListingRefusal{403, fmt::format("Orrerium could not read the folder {}: {}", listing.path, ec.message())});
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!valid_utf8(name)) {
            ++listing.skipped;
            continue;
        }
        ListedEntry entry{std::move(name), false, std::nullopt};
        std::error_code kind_ec;
        // Follows links, as a file chooser does; a dangling link is left out.
        const fs::file_status status = it->status(kind_ec);
        if (kind_ec || !fs::exists(status)) continue;
        if (fs::is_directory(status)) {
            // The kernel's views are left out of the top folder's list: opening one is refused.
            if (kernel_view(folder / entry.name)) continue;
            entry.folder = true;
        } else if (fs::is_regular_file(status)) {
            std::error_code size_ec;
            auto size = it->file_size(size_ec);
            if (!size_ec) entry.size = size;
        } else {
            continue;  // sockets, devices and pipes are nothing a user picks
        }
        listing.entries.push_back(std::move(entry));
    }
    if (ec)
        return std::unexpected(
            ListingRefusal{403, fmt::format("Orrerium could not read the folder {}: {}", listing.path, ec.message())});
    std::ranges::sort(listing.entries, listed_before);
    return listing;
}

void to_json(core::Json& j, const ListedEntry& entry) {
    j = core::Json{{"name", entry.name}, {"kind", entry.folder ? "folder" : "file"}};
    j["size"] = core::or_null(entry.size);
}

void to_json(core::Json& j, const ListedPlace& place) { j = core::Json{{"name", place.name}, {"path", place.path}}; }

void to_json(core::Json& j, const Listing& listing) {
    j = core::Json{{"path", listing.path}};
    j["parent"] = core::or_null(listing.parent);
    j["entries"] = listing.entries;
    j["skipped"] = listing.skipped;
}

void install_listing_routes(Server& server) {
    server.get("/shell/list", [](const Request& req, Response& res) {
        const char* home = std::getenv("HOME");
        const auto roots = listing_roots(home, mounted_drives(platform::volume_roots()));
        std::string requested = req.has_param("path") ? req.get_param_value("path") : std::string{};
        if (requested.empty()) {
            if (!home || *home != '/') {
                answer_json(res, 404, "Orrerium could not find your home folder.");
                return;
            }
            requested = home;
        }
        auto listing = list_folder(requested, roots);
        if (!listing) {
            answer_json(res, listing.error().status, listing.error().sentence);
            return;
        }
        core::Json body = *listing;
        std::error_code ec;
        const fs::path home_path = home ? fs::canonical(home, ec) : fs::path{};
        body["places"] = listing_places(roots, ec ? fs::path{} : home_path);
        answer_json(res, 200, body);
    });
}

}  // namespace shell
