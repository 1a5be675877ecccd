/*
 * Tells whether one path lies inside another by turning both into a Place and asking `within`.
 * PlaceSet does this for many paths, cheapest test first: the path's own device and inode, then
 * the remembered answer for its parent folder, then a new Place. on_mount_of compares mount ids
 * instead, since a bind mount can keep the same device.
 */
#include "library/folder_identity.h"

#include <sys/stat.h>

#include <algorithm>

namespace library {

namespace fs = std::filesystem;

namespace {

FolderId id_of(const struct stat& st) { return FolderId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}; }

}  // namespace

const NamedPlace* first_holding(const std::vector<NamedPlace>& places, const Place& inner) {
    for (const auto& place : places)
        if (inner.within(place.place)) return &place;
    return nullptr;
}

PlaceSet::PlaceSet(const std::vector<fs::path>& folders) {
    for (const auto& f : folders) add(f);
}

PlaceSet::PlaceSet(const std::vector<std::string>& folders) {
    for (const auto& f : folders) add(fs::path(f));
}

void PlaceSet::add(const fs::path& folder) {
    if (folder.empty()) return;
    Place place = Place::of(folder);
    if (place.empty()) return;
    // Read before the move below empties `place`. A folder without an id adds nothing here, so the
    // indexes of `ids_` and `places_` need not match.
    if (const auto id = place.id()) ids_.push_back(*id);
    places_.push_back(std::move(place));
}

bool PlaceSet::holds_place(const Place& p) const {
    return std::any_of(places_.begin(), places_.end(), [&](const Place& place) { return p.within(place); });
}

bool PlaceSet::holds(const fs::path& p) const {
    if (places_.empty() || p.empty()) return false;
    struct stat st {};
    // A link, or a name that does not exist: judged whole, where it leads.
    if (!p.is_absolute() || ::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return holds_place(Place::of(p));
    // Finds a path that is itself a held place, which the parent test below would miss: with
    // /a/lib held, the parent of /a/lib is /a, not held.
    if (std::find(ids_.begin(), ids_.end(), id_of(st)) != ids_.end()) return true;
    const std::string folder = p.parent_path().string();
    if (folder == p.string()) return false;  // the top of the system, which is no place here
    for (const auto& [text, held] : memo_)
        if (text == folder) return held;
    const bool held = holds_place(Place::of(fs::path(folder)));
    // Drops the oldest answer, so the linear search above never passes 64 entries.
    if (memo_.size() >= 64) memo_.erase(memo_.begin());
    memo_.emplace_back(folder, held);
    return held;
}

bool on_mount_of(const fs::path& inner, const fs::path& outer, const std::vector<platform::MountEntry>* table) {
    std::error_code ec;
    const fs::path top = fs::canonical(outer, ec);
    if (ec) return true;
    // With `outer` /lib leading to /mnt/x, `inner` /lib/2020/05 gives 2020/05, looked up as
    // /mnt/x/2020/05.
    const fs::path below = inner.lexically_normal().lexically_relative(outer.lexically_normal());
    if (below.empty() || *below.begin() == "..") return true;
    std::vector<platform::MountEntry> read;
    if (!table) {
        if (auto now = platform::read_mount_table()) read = std::move(*now);
        // `read` is declared outside this block because `table` points to it until the end; a
        // failed read leaves it empty.
        table = &read;
    }
    if (table->empty()) return true;
    const auto of_outer = platform::mount_holding(*table, top.string());
    const auto of_inner = platform::mount_holding(*table, (top / below).lexically_normal().string());
    return !of_outer || !of_inner || of_outer->mount_id == of_inner->mount_id;
}

bool is_within(const fs::path& inner, const fs::path& outer) { return Place::of(inner).within(Place::of(outer)); }

bool overlap(const fs::path& a, const fs::path& b) {
    const Place pa = Place::of(a), pb = Place::of(b);
    return pa.within(pb) || pb.within(pa);
}

}  // namespace library
