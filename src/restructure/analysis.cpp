/*
 * Works out which photos a reorganisation of the library would move, which ones it cannot, and
 * whether the disk has room, without moving a file itself. Both analyses, one for category home
 * folders and one for dated folders, walk the catalog through for_each_photo, which reads pages by
 * rising id and hands over one photo at a time. A classifier gives each photo a verdict from its
 * recorded path, the settings and, where a move is due, the disk, and the visitor adds that
 * verdict to the report. Photos that an interrupted run already moved are recognised by content in
 * moving_place and find_moved_file. The refusal check for the layout setting uses the same walk
 * but judges recorded paths alone.
 */
#include "restructure/analysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <system_error>

#include "core/filekinds.h"
#include "core/text.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/protected_copy.h"
#include "settings/folders.h"
#include "settings/published.h"

namespace restructure {

namespace fs = std::filesystem;

namespace {

// The names of a path, a trailing separator dropped.
std::vector<fs::path> parts_of(const fs::path& p) {
    // Iterating "/lib/a/" yields "/", "lib", "a" and an empty last name. Dropping the empty one
    // makes it compare equal to "/lib/a".
    std::vector<fs::path> out(p.begin(), p.end());
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

// Rejects names that would not be one real folder level: the root "/", which a path iterates as a
// name of its own, and the dot entries.
bool ordinary_name(const fs::path& name) {
    const std::string s = name.string();
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

// An absolute recorded path stands as it is, so a photo may lie outside root. An empty one gives
// root itself, which is why callers test for a blank path before trusting the result.
fs::path library_file(const fs::path& root, const std::string& rel) {
    const fs::path r(rel);
    return r.is_absolute() ? r : root / r;
}

// A file that is a plain file itself: a folder or a symbolic link does not count, and
// neither does a path that cannot be looked at.
bool regular_file_here(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    return !ec && fs::is_regular_file(st);
}

// A photo not yet filed in `folder`: still at its recorded place, so it moves; already in
// `folder` (an earlier run moved the file and stopped before the catalog followed); or gone.
template <class Place>
Place moving_place(Place place, const fs::path& folder, const PhotoRow& photo, typename Place::Kind to_move,
                   typename Place::Kind found_there) {
    // The recorded place is tried first, so the folder is searched by content only when no plain
    // file is there. A copy already in the folder does not stop a photo from counting as still to
    // move.
    if (regular_file_here(place.current)) {
        place.kind = to_move;
    } else if (auto found = find_moved_file(folder, photo)) {
        place.kind = found_there;
        place.found = *found;
    } else {
        place.kind = Place::Kind::Missing;
    }
    return place;
}

// What cannot be moved and whether the rest fits: the fields both analyses end with.
template <class Analysis>
void put_cannot_and_room(core::Json& j, const Analysis& a) {
    j["cannot_move"] = a.cannot_move;
    j["cannot"] = cannot_json(a.cannot);
    j["bytes_required"] = a.bytes_required;
    j["free_bytes"] = a.free_bytes;
    j["fits"] = a.fits;
}

// Counts a verdict into its row of `cannot`, in the order the reasons first occur.
struct CannotTally {
    std::vector<CannotRow> rows;
    void add(const std::string& reason, const fs::path& sample) {
        auto it = std::find_if(rows.begin(), rows.end(), [&](const CannotRow& r) { return r.reason == reason; });
        if (it == rows.end()) {
            // push_back may reallocate and invalidate the iterator, so it is taken again from the
            // end.
            rows.push_back(CannotRow{reason, 0, {}});
            it = rows.end() - 1;
        }
        ++it->count;
        // Samples stop at the cap while the count goes on, so count can be larger than the list
        // beside it.
        if (it->samples.size() < kMaxSamples) it->samples.push_back(sample.string());
    }
};

// Serves only as the total for progress. A failed query gives 0 instead of stopping the analysis,
// and the condition must match the one in photo_page or the progress would not add up.
uint64_t photos_to_examine(catalog::Connection& conn) {
    auto n = conn.query_int("SELECT COUNT(*) FROM photos WHERE raw_linked = 0");
    if (!n || !*n || **n <= 0) return 0;
    return static_cast<uint64_t>(**n);
}

// Gives -1 when the free space cannot be read, so callers can tell unknown from full. The cap
// comes before the cast because a larger unsigned value would not fit the signed result.
int64_t free_at(const fs::path& p) {
    const auto free = library::free_space_at(p);
    if (!free) return -1;
    return static_cast<int64_t>(std::min<uint64_t>(*free, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
}

// A missing kind and one made only of white space both count as "others", so the folder lookups
// get a non-empty code.
std::string code_of(const PhotoRow& photo) {
    const std::string code = photo.routed_kind ? std::string(core::trim_white_space(*photo.routed_kind)) : "";
    return code.empty() ? "others" : code;
}

}  // namespace

// Continues from the last id seen rather than from an offset, so rows that vanish between two
// pages do not shift the next page past unread photos. The rows are collected before returning,
// which leaves the statement finished when visitors run their own queries on the same connection.
Result<std::vector<PhotoRow>> photo_page(catalog::Connection& conn, int64_t after) {
    auto st = conn.prepare(fmt::format(
        "SELECT {} FROM photos WHERE raw_linked = 0 AND id > ?1 ORDER BY id LIMIT ?2", kPhotoRowColumns));
    if (!st) return fail(st.error());
    st->bind(1, after).bind(2, kPhotoPage);
    std::vector<PhotoRow> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        out.push_back(photo_row_at(*st));
    }
    return out;
}

Status for_each_photo(catalog::Connection& conn, const std::function<Status(PhotoRow&)>& visit,
                      const jobs::PrepareContext* control) {
    const uint64_t total = control ? photos_to_examine(conn) : 0;
    uint64_t examined = 0;
    // Starts after id 0, so only positive ids are visited.
    for (int64_t after = 0;;) {
        auto page = photo_page(conn, after);
        if (!page) return fail(page.error());
        if (page->empty()) return {};
        // The cursor moves on before the visits, and ORDER BY id makes the last row the highest.
        // An empty page is the only successful end.
        after = page->back().id;
        for (auto& photo : *page) {
            if (control) {
                // Progress is reported before the photo is counted, so the first report says 0
                // examined. A value coming back ends the whole walk as a failure, and the callers
                // then return no partial report.
                if (auto stop = jobs::materialize_progress(*control, "preflight", examined, total)) return fail(*stop);
            }
            ++examined;
            if (auto visited = visit(photo); !visited) return visited;
        }
    }
}

core::Json cannot_json(const std::vector<CannotRow>& rows) {
    core::Json list = core::Json::array();
    for (const auto& r : rows) {
        core::Json j = core::Json::object();
        j["reason"] = r.reason;
        j["count"] = r.count;
        j["samples"] = r.samples;
        list.push_back(std::move(j));
    }
    return list;
}

// Compares name by name, not as a string prefix: "/lib/ab" is not within "/lib/a", while
// "/lib/a/x/../b" is, since it is normalised first. A folder counts as within itself, and an empty
// folder holds nothing. The test is purely lexical, so symbolic links are not resolved.
bool path_within(const fs::path& path, const fs::path& folder) {
    const auto inner = parts_of(path.lexically_normal());
    const auto outer = parts_of(folder.lexically_normal());
    if (outer.empty() || inner.size() < outer.size()) return false;
    return std::equal(outer.begin(), outer.end(), inner.begin());
}

// Gives a verdict, not a key: true when the path is refused for lying inside one of the roots in
// keys.
bool norm_path_key(const std::vector<std::string>& keys, const fs::path& path) {
    return library::refuse_inside_roots(keys, path).has_value();
}

// Only the direct parent counts, so a photo in a subfolder of the folder is not yet in it.
bool already_in_folder(const fs::path& path, const fs::path& folder) {
    if (!path.has_parent_path()) return false;
    return parts_of(path.parent_path().lexically_normal()) == parts_of(folder.lexically_normal());
}

std::optional<fs::path> find_moved_file(const fs::path& folder, const PhotoRow& photo) {
    // Without a hash there is nothing to prove a candidate by, and a negative size would turn into
    // a huge length in the unsigned cast below.
    if (photo.hash.empty() || photo.size < 0) return std::nullopt;
    // The listing only names the candidates; each is proven the one way a library file is
    // (opened without following a link, an ordinary file of the photo's length holding its
    // bytes), so that what is taken for the photo here is what its adoption proves again.
    const file_guard::Roots here{folder, {}};
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    // Looks at the folder's own entries without descending. Names are not compared with the
    // recorded one, so a file renamed during the move is still found. With several identical
    // copies the first one listed wins, and that order is unspecified.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        const fs::path name = it->path().filename();
        if (file_guard::prove_file_named(here, name, static_cast<uint64_t>(photo.size), photo.hash,
                                         file_guard::Act::Move))
            return it->path();
    }
    return std::nullopt;
}

// ---- home folder

Result<PhotoPlace> classify_photo_place(catalog::Connection& conn, const settings::Settings& s, const fs::path& root,
                                        const std::vector<std::string>& protected_keys, const PhotoRow& photo) {
    PhotoPlace place;
    place.current = library_file(root, photo.rel_path);
    // The checks below run in order and the first that applies names the reason, so reordering
    // them changes what the report says about a photo.
    const auto cannot = [&](const char* reason) {
        place.kind = PhotoPlace::Kind::Cannot;
        place.reason = reason;
        return place;
    };
    // Must come first: with a blank path, current is the root folder itself and the later checks
    // would judge that instead of a file.
    if (core::trim_white_space(photo.rel_path).empty()) {
        place.kind = PhotoPlace::Kind::NoHome;
        return place;
    }
    if (photo.is_video) return cannot(kConformVideo);
    if (settings::is_blank(s.library_root)) return cannot(kConformOutside);
    const fs::path library(std::string(core::trim_white_space(*s.library_root)));
    if (!path_within(place.current, library)) return cannot(kConformOutside);
    if (path_within(place.current, root / library::kOwnFolderName)) return cannot(kConformWorkingFolder);
    if (norm_path_key(protected_keys, place.current)) return cannot(kConformProtected);

    auto home = organize::category_folder_path(conn, s, code_of(photo), photo.year, photo.month,
                                               organize::day_of_month(photo.taken_at));
    if (!home) return fail(home.error());
    // Two layers: the outer one is a failed lookup, which stops the analysis, and the inner one is
    // a category without a folder, which is a verdict on this photo alone.
    if (!*home) {
        place.kind = PhotoPlace::Kind::NoHome;
        return place;
    }
    place.home = **home;
    // A category may file into a folder outside the library; this run never moves a photo
    // out of it.
    if (!path_within(place.home, library)) return cannot(kConformHomeOutside);
    // Decided from the recorded path alone, so a photo whose file has vanished from its right
    // folder still counts as in place.
    if (already_in_folder(place.current, place.home)) {
        place.kind = PhotoPlace::Kind::InPlace;
        return place;
    }
    return moving_place(place, place.home, photo, PhotoPlace::Kind::ToMove, PhotoPlace::Kind::FoundInHome);
}

core::Json to_json(const ConformReport& r) {
    core::Json j = core::Json::object();
    j["library_path"] = r.library_path;
    j["layout_label"] = r.layout_label;
    j["photos_scanned"] = r.photos_scanned;
    j["conformant"] = r.conformant;
    j["to_move"] = r.to_move;
    j["to_move_bytes"] = r.to_move_bytes;
    j["wrong_folder"] = r.wrong_folder;
    j["wrong_date"] = r.wrong_date;
    core::Json changes = core::Json::array();
    for (const auto& c : r.changes) changes.push_back(core::Json{{"name", c.name}, {"from", c.from}, {"to", c.to}});
    j["changes"] = std::move(changes);
    put_cannot_and_room(j, r);
    return j;
}

// Adds two percent of headroom and drops the fraction: 1025 bytes give 1045.5, so 1045. Nothing to
// move needs no room. The comparison with the maximum comes before the cast because converting an
// out-of-range floating value to an integer is undefined.
int64_t room_for(int64_t largest) {
    if (largest <= 0) return 0;
    const long double wanted = static_cast<long double>(largest) * 1.02L;
    if (wanted >= static_cast<long double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(wanted);
}

Result<ConformReport> analyze_conform(catalog::Connection& conn, const fs::path& root, const settings::Settings& s,
                                      const jobs::PrepareContext* control) {
    ConformReport r;
    r.library_path = s.library_root.value_or(root.string());
    r.layout_label = std::string(organize::LibraryLayout::parse(s.library_layout).label());
    const auto keys = settings::managed_roots_from_settings(s);

    CannotTally tally;
    std::vector<fs::path> missing, no_home;
    int64_t missing_count = 0, no_home_count = 0, largest = 0;
    auto walked = for_each_photo(
        conn,
        [&](const PhotoRow& photo) -> Status {
            ++r.photos_scanned;
            auto place = classify_photo_place(conn, s, root, keys, photo);
            if (!place) return fail(place.error());
            switch (place->kind) {
                case PhotoPlace::Kind::InPlace: ++r.conformant; break;
                case PhotoPlace::Kind::ToMove: {
                    ++r.to_move;
                    r.to_move_bytes += std::max<int64_t>(photo.size, 0);
                    // Room is judged by the largest single file, while to_move_bytes sums them
                    // all. Ten files of 1 GB therefore ask for a little over 1 GB, not 10.
                    largest = std::max(largest, photo.size);
                    auto category = organize::builtin_folder_for_code(conn, s, code_of(photo));
                    // A photo already somewhere under its category's folder is only in the wrong
                    // dated part. When the category folder is unknown or its lookup fails, the
                    // photo counts as being in the wrong folder.
                    if (category && *category && path_within(place->current, **category)) ++r.wrong_date;
                    else ++r.wrong_folder;
                    if (r.changes.size() < kMaxChanges) {
                        const fs::path from =
                            place->current.has_parent_path() ? place->current.parent_path() : place->current;
                        r.changes.push_back({photo.original_name, from.string(), place->home.string()});
                    }
                    break;
                }
                // Still counted as work, but without bytes, a change entry or a wrong_folder or
                // wrong_date count, because the file has already arrived. So to_move can exceed
                // the sum of those two.
                case PhotoPlace::Kind::FoundInHome: ++r.to_move; break;
                case PhotoPlace::Kind::Missing:
                    ++missing_count;
                    if (missing.size() < kMaxSamples) missing.push_back(place->current);
                    break;
                case PhotoPlace::Kind::Cannot: tally.add(place->reason, place->current); break;
                case PhotoPlace::Kind::NoHome:
                    ++no_home_count;
                    if (no_home.size() < kMaxSamples) no_home.push_back(place->current);
                    break;
            }
            return {};
        },
        control);
    if (!walked) return fail(walked.error());

    const auto samples = [](const std::vector<fs::path>& paths) {
        std::vector<std::string> out;
        for (const auto& p : paths) out.push_back(p.string());
        return out;
    };
    // Missing photos come first, then the tallied reasons in the order they first occurred, then
    // those without a home. cannot_move is summed only once all rows are in.
    if (missing_count > 0) r.cannot.push_back({kConformMissing, missing_count, samples(missing)});
    for (auto& row : tally.rows) r.cannot.push_back(std::move(row));
    if (no_home_count > 0) r.cannot.push_back({kConformNoHome, no_home_count, samples(no_home)});
    for (const auto& row : r.cannot) r.cannot_move += row.count;

    r.bytes_required = room_for(largest);
    // Unknown free space becomes 0, so the move does not fit unless it needs no room at all.
    r.free_bytes = std::max<int64_t>(free_at(root), 0);
    r.fits = r.free_bytes >= r.bytes_required;
    return r;
}

// ---- dated folders of two layouts

std::optional<fs::path> place_root(const fs::path& folder, organize::LibraryLayout layout, int32_t year, int32_t month,
                                   int32_t day) {
    const auto dated = parts_of(organize::dated_folder(layout, year, month, day));
    const auto parts = parts_of(folder);
    if (dated.empty() || parts.size() < dated.size()) return std::nullopt;
    const std::size_t lead = parts.size() - dated.size();
    for (std::size_t i = 0; i < dated.size(); ++i) {
        const fs::path& name = parts[lead + i];
        if (!ordinary_name(name) || name != dated[i]) return std::nullopt;
    }
    fs::path out;
    for (std::size_t i = 0; i < lead; ++i) out /= parts[i];
    if (out.empty()) return std::nullopt;
    return out;
}

LayoutPlace classify_for_layout(const PhotoRow& photo, const fs::path& root, organize::LibraryLayout current,
                                organize::LibraryLayout target) {
    LayoutPlace place;
    place.current = library_file(root, photo.rel_path);
    if (core::trim_white_space(photo.rel_path).empty() || !place.current.has_parent_path()) return place;
    const fs::path parent = place.current.parent_path();
    const int32_t day = organize::day_of_month(photo.taken_at);
    // The target layout is tested before the current one, so a folder that fits both counts as
    // already filed. Like the in-place verdict of the other analysis, this does not look at the
    // disk.
    if (place_root(parent, target, photo.year, photo.month, day)) {
        place.kind = LayoutPlace::Kind::AlreadyFiled;
        return place;
    }
    auto found_root = place_root(parent, current, photo.year, photo.month, day);
    if (!found_root) return place;
    place.root = *found_root;
    // Only the dated tail is replaced, so each photo stays under the root it was found in, even
    // when the library has several.
    place.destination = *found_root / organize::dated_folder(target, photo.year, photo.month, day);
    return moving_place(place, place.destination, photo, LayoutPlace::Kind::ToMove, LayoutPlace::Kind::FoundInTarget);
}

core::Json to_json(const LayoutChangePlan& p) {
    core::Json j = core::Json::object();
    j["library_path"] = p.library_path;
    j["current_layout"] = p.current_layout;
    j["current_layout_label"] = p.current_layout_label;
    j["target_layout"] = p.target_layout;
    j["target_layout_label"] = p.target_layout_label;
    j["photos_scanned"] = p.photos_scanned;
    j["already_filed"] = p.already_filed;
    j["to_move"] = p.to_move;
    j["to_move_bytes"] = p.to_move_bytes;
    j["place_roots"] = p.place_roots;
    put_cannot_and_room(j, p);
    return j;
}

Result<LayoutChangePlan> plan_layout_change(catalog::Connection& conn, const fs::path& root, const settings::Settings& s,
                                            organize::LibraryLayout target, const jobs::PrepareContext* control) {
    const auto current = organize::LibraryLayout::parse(s.library_layout);
    LayoutChangePlan p;
    p.library_path = s.library_root.value_or(root.string());
    p.current_layout = std::string(current.value());
    p.current_layout_label = std::string(current.label());
    p.target_layout = std::string(target.value());
    p.target_layout_label = std::string(target.label());

    std::vector<fs::path> roots;
    std::vector<std::string> missing, not_dated;
    int64_t not_dated_count = 0, largest = 0;
    auto walked = for_each_photo(
        conn,
        [&](const PhotoRow& photo) -> Status {
            ++p.photos_scanned;
            const auto place = classify_for_layout(photo, root, current, target);
            switch (place.kind) {
                case LayoutPlace::Kind::AlreadyFiled: ++p.already_filed; break;
                case LayoutPlace::Kind::ToMove: {
                    ++p.to_move;
                    p.to_move_bytes += std::max<int64_t>(photo.size, 0);
                    largest = std::max(largest, photo.size);
                    // Compared by names so that a trailing separator does not list one root twice.
                    const auto same = [&](const fs::path& r) { return parts_of(r) == parts_of(place.root); };
                    if (std::none_of(roots.begin(), roots.end(), same)) roots.push_back(place.root);
                    break;
                }
                case LayoutPlace::Kind::FoundInTarget: ++p.to_move; break;
                case LayoutPlace::Kind::Missing:
                    // Here cannot_move doubles as the counter of missing photos. Photos that are
                    // not dated have their own counter and appear as a row in cannot without being
                    // added to it.
                    ++p.cannot_move;
                    if (missing.size() < kMaxSamples) missing.push_back(place.current.string());
                    break;
                case LayoutPlace::Kind::NotDated:
                    ++not_dated_count;
                    if (not_dated.size() < kMaxSamples) not_dated.push_back(place.current.string());
                    break;
            }
            return {};
        },
        control);
    if (!walked) return fail(walked.error());
    if (p.cannot_move > 0) p.cannot.push_back({kLayoutMissing, p.cannot_move, missing});
    if (not_dated_count > 0) p.cannot.push_back({kLayoutNotDated, not_dated_count, not_dated});
    for (const auto& r : roots) p.place_roots.push_back(r.string());

    p.bytes_required = room_for(largest);
    // Roots may lie on different disks, so the one with the least free space decides: 50 GB and 8
    // GB give 8 GB. Roots whose space cannot be read are passed over, and with none readable the
    // library root is asked, unknown again counting as 0.
    std::optional<int64_t> tightest;
    for (const auto& r : roots) {
        const int64_t free = free_at(r);
        if (free >= 0) tightest = tightest ? std::min(*tightest, free) : free;
    }
    p.free_bytes = tightest ? *tightest : std::max<int64_t>(free_at(root), 0);
    p.fits = p.free_bytes >= p.bytes_required;
    return p;
}

// An empty optional means the setting may change, a text is the reason it may not, and a failure
// means the catalog could not be read. Photos dated under neither layout do not hold the change
// back.
Result<std::optional<std::string>> layout_setting_refusal(catalog::Connection& conn, const fs::path& root,
                                                          organize::LibraryLayout from, organize::LibraryLayout to) {
    if (from == to) return std::optional<std::string>();
    int64_t still = 0;
    auto walked = for_each_photo(conn, [&](const PhotoRow& photo) -> Status {
        if (core::trim_white_space(photo.rel_path).empty()) return {};
        const fs::path path = library_file(root, photo.rel_path);
        if (!path.has_filename() || !path.has_parent_path()) return {};
        const int32_t day = organize::day_of_month(photo.taken_at);
        // Tested first so that a photo whose folder fits both layouts does not count as left
        // behind.
        if (place_root(path.parent_path(), to, photo.year, photo.month, day)) return {};
        if (place_root(path.parent_path(), from, photo.year, photo.month, day)) ++still;
        return {};
    });
    if (!walked) return fail(walked.error());
    if (still == 0) return std::optional<std::string>();
    return std::optional<std::string>(fmt::format(
        "{} photo{} still filed as {}. Changing the folder structure means moving every one of them, which is a "
        "migration rather than a setting \u2014 run Reorganise library (it can be paused and resumed), and this "
        "setting will accept {} once the files have actually moved.",
        still, still == 1 ? " is" : "s are", from.label(), to.label()));
}

}  // namespace restructure
