#include "browse/gallery.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "backfill/backfill.h"
#include "browse/grid_seek.h"
#include "browse/photo_filter.h"
#include "catalog/catalog.h"
#include "catalog/readers.h"
#include "core/filekinds.h"
#include "core/utf8.h"
#include "imaging/decode.h"
#include "settings/folders.h"
#include "settings/published.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "stats/stats.h"

namespace gallery {

namespace fs = std::filesystem;

int64_t clamp_limit(int64_t limit) { return std::clamp<int64_t>(limit, 1, kMaxPage); }

void to_json(core::Json& j, const PhotoTile& t) {
    // Built in its key order at once: a page writes a few hundred of these.
    core::Json::object_t o;
    o.reserve(11);
    o.emplace_back("id", t.id);
    o.emplace_back("name", t.name);
    o.emplace_back("taken_at", t.taken_at);
    o.emplace_back("year", t.year);
    o.emplace_back("month", t.month);
    o.emplace_back("is_video", t.is_video);
    o.emplace_back("thumb", core::or_null(t.thumb));
    o.emplace_back("full", t.full);
    o.emplace_back("view_path", core::or_null(t.view_path));
    o.emplace_back("size", t.size);
    o.emplace_back("raw_linked", t.raw_linked);
    j = std::move(o);
}

void to_json(core::Json& j, const MonthBucket& m) {
    j = core::Json::object();
    j["year"] = m.year;
    j["month"] = m.month;
    j["count"] = m.count;
}

namespace {

// The places last worked out, with what they were worked out from. Judging each folder's place
// (links followed, the mount table read, every system folder looked at) cost a page of the grid
// nearly a millisecond, asked several times a second while the user scrolls; the answer is kept
// for as long as a scroll lasts and worked out again after that, or at once for other settings.
struct KeptPlaces {
    std::string from;
    std::chrono::steady_clock::time_point at;
    TilePlaces places;
};
constexpr auto kPlacesKept = std::chrono::seconds(1);
std::mutex g_places_mutex;
std::optional<KeptPlaces> g_places;

}  // namespace

Result<TilePlaces> tile_places(const settings::Settings& s) {
    auto root = stats::library_root_or_err(s);
    if (!root) return fail(root.error());
    const fs::path data_home = settings::Places::from_process().data_home();
    // What the folders are worked out from: the settings that name them, and the data home.
    std::string from;
    for (const auto* field : {&s.library_root, &s.archive_dir, &s.raw_vault_dir, &s.memes_dir, &s.memes_archive_dir,
                              &s.video_folder_dir}) {
        from += field->has_value() ? "+" + **field : std::string("-");
        from += '\0';
    }
    from += data_home.native();
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(g_places_mutex);
        if (g_places && g_places->from == from && now - g_places->at < kPlacesKept) return g_places->places;
    }
    TilePlaces places;
    places.root = *root;
    places.thumbs = settings::thumbs_dir(s).value_or(*root / ".orrerium" / "thumbs");
    for (const auto& folder : settings::asset_folders(s, data_home)) places.scope.push_back(folder.lexically_normal());
    std::lock_guard lock(g_places_mutex);
    g_places = KeptPlaces{std::move(from), now, places};
    return places;
}

// ---- reading rows

namespace {

std::string storage_class(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "an integer";
        case SQLITE_FLOAT: return "a real number";
        case SQLITE_TEXT: return "text";
        case SQLITE_BLOB: return "a blob";
        default: return "NULL";
    }
}

// The conversion refusals of the row readers: which column, what it should hold and what
// it holds.
std::string mismatch(const catalog::Statement& row, int col, std::string_view wanted) {
    return fmt::format("column {} holds {} where {} is expected", col, storage_class(row.column_type(col)), wanted);
}

Result<int64_t> integer(const catalog::Statement& row, int col) {
    if (row.column_type(col) != SQLITE_INTEGER) return fail(mismatch(row, col, "an integer"));
    return row.column_int(col);
}

Result<int32_t> integer32(const catalog::Statement& row, int col) {
    auto v = integer(row, col);
    if (!v) return fail(v.error());
    if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max())
        return fail(fmt::format("column {} holds {}, which does not fit a 32-bit integer", col, *v));
    return static_cast<int32_t>(*v);
}

Result<std::string> text(const catalog::Statement& row, int col) {
    if (row.column_type(col) != SQLITE_TEXT) return fail(mismatch(row, col, "text"));
    return row.column_text(col);
}

Result<std::optional<std::string>> opt_text(const catalog::Statement& row, int col) {
    if (row.column_type(col) == SQLITE_NULL) return std::optional<std::string>();
    auto t = text(row, col);
    if (!t) return fail(t.error());
    return std::optional<std::string>(std::move(*t));
}

}  // namespace

namespace {

// Columns 0 to 11 of a tile row.
Status read_tile_photo(const catalog::Statement& row, TileRow& r) {
    auto id = integer(row, 0);
    if (!id) return fail(id.error());
    r.id = *id;
    auto name = text(row, 1);
    if (!name) return fail(name.error());
    r.original_name = std::move(*name);
    auto taken = text(row, 2);
    if (!taken) return fail(taken.error());
    r.taken_at = std::move(*taken);
    auto year = integer32(row, 3);
    if (!year) return fail(year.error());
    r.year = *year;
    auto month = integer(row, 4);
    if (!month) return fail(month.error());
    r.month = static_cast<uint32_t>(*month);
    auto video = integer(row, 5);
    if (!video) return fail(video.error());
    r.is_video = *video != 0;
    auto has_thumb = integer(row, 6);
    if (!has_thumb) return fail(has_thumb.error());
    r.has_thumb = *has_thumb != 0;
    auto hash = text(row, 7);
    if (!hash) return fail(hash.error());
    r.hash = std::move(*hash);
    auto rel = text(row, 8);
    if (!rel) return fail(rel.error());
    r.rel_path = std::move(*rel);
    auto size = integer(row, 9);
    if (!size) return fail(size.error());
    r.size = *size;
    auto linked = integer(row, 10);
    if (!linked) return fail(linked.error());
    r.raw_linked = *linked != 0;
    auto abs = opt_text(row, 11);
    if (!abs) return fail(abs.error());
    r.original_abs_path = std::move(*abs);
    return {};
}

bool shows_raw(const TileRow& r) {
    return r.raw_linked || decode::is_raw_extension(false, core::lower_after_last_dot(r.original_name));
}

// A RAW photo's copies (hq, daily, full) as TILE_COLUMNS reads them into its columns 12, 13
// and 15: each a path, or why its value cannot be one.
struct RawCopies {
    std::optional<std::string> problem[3];  // hq, daily, full

    Status read(catalog::Statement& lookup, TileRow& r) {
        lookup.reset();
        lookup.bind(1, r.id);
        for (;;) {
            auto more = lookup.step();
            if (!more) return fail(more.error());
            if (!*more) return {};
            const std::string tier = lookup.column_text(0);
            const int k = tier == "hq" ? 0 : tier == "daily" ? 1 : 2;
            const int type = lookup.column_type(1);
            if (type == SQLITE_NULL) continue;
            if (type != SQLITE_TEXT) {
                problem[k] = fmt::format("column {} holds {} where text is expected", k == 0 ? 12 : k == 1 ? 13 : 15,
                                         storage_class(type));
                continue;
            }
            (k == 0 ? r.hq : k == 1 ? r.daily : r.full) = lookup.column_text(1);
        }
    }
};

}  // namespace

Result<TileRow> read_tile_row(const catalog::Statement& row) {
    TileRow r;
    if (auto head = read_tile_photo(row, r); !head) return fail(head.error());
    std::optional<std::string>* optional_texts[] = {&r.hq, &r.daily, &r.thumb, &r.full};
    for (int k = 0; k < 4; ++k) {
        auto t = opt_text(row, 12 + k);
        if (!t) return fail(t.error());
        *optional_texts[k] = std::move(*t);
    }
    return r;
}

Result<std::vector<TileRow>> collect_tile_rows(catalog::Statement& query) {
    std::vector<TileRow> rows;
    for (;;) {
        auto more = query.step();
        if (!more) return fail(more.error());
        if (!*more) return rows;
        auto row = read_tile_row(query);
        if (!row) return fail(row.error());
        rows.push_back(std::move(*row));
    }
}

// ---- building tiles

namespace {

bool blank(const std::optional<std::string>& t) { return !t || core::trim_white_space(*t).empty(); }

// A full path whose text is already in normal form: no empty, "." or ".." name and no
// separator at the end, so that its names are the pieces between its slashes.
bool plain_absolute(std::string_view t) {
    if (t.empty() || t.front() != '/') return false;
    if (t.size() == 1) return true;
    if (t.back() == '/') return false;
    for (std::size_t start = 1; start <= t.size();) {
        const std::size_t end = std::min(t.find('/', start), t.size());
        const std::string_view name = t.substr(start, end - start);
        if (name.empty() || name == "." || name == "..") return false;
        start = end + 1;
    }
    return true;
}

// Whether a path the page would load lies inside one of its folders, by its names alone:
// "." and ".." are resolved in the text, links are not followed (the asset protocol checks
// the real file again when it is asked for it).
bool inside_scope(std::string_view text, const std::vector<fs::path>& scope) {
    // Most paths are plain, and so are the folders: a comparison of their texts says what
    // comparing their names one by one would, a page of tiles asking it thousands of times.
    if (plain_absolute(text)) {
        bool all_plain = true;
        for (const auto& folder : scope) {
            const std::string_view f = folder.native();
            if (!plain_absolute(f)) {
                all_plain = false;
                break;
            }
            if (f.size() == 1 ? text.size() > 1
                              : text.size() > f.size() + 1 && text.starts_with(f) && text[f.size()] == '/')
                return true;
        }
        if (all_plain) return false;
    }
    const fs::path p{std::string(text)};
    if (!p.is_absolute()) return false;
    const fs::path normal = p.lexically_normal();
    for (const auto& folder : scope) {
        const fs::path rel = normal.lexically_relative(folder);
        if (rel.empty() || rel == ".") continue;
        if (*rel.begin() == "..") continue;
        return true;
    }
    return false;
}

// `root / stored` as the path's own operator writes it: a full path stands alone, and a
// separator goes between the two unless the first is empty or ends with one.
std::string joined(const std::string& root, std::string_view stored) {
    if (!stored.empty() && stored.front() == '/') return std::string(stored);
    std::string out;
    out.reserve(root.size() + 1 + stored.size());
    out = root;
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(stored);
    return out;
}

std::string path_text(std::string_view native) {
    for (const char c : native)
        if (static_cast<unsigned char>(c) >= 0x80) return core::utf8_lossy(native);
    return std::string(native);
}

// Whether the thumbnail at `stored` is named for content `hash`: its file name is the hash, then
// a dot (bucketed_path's name, or a name of its own beside it). A row with no content names none.
bool names_own_content(std::string_view stored, std::string_view hash) {
    if (core::trim_white_space(hash).empty()) return false;
    const std::size_t slash = stored.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? stored : stored.substr(slash + 1);
    return name.size() > hash.size() && name.starts_with(hash) && name[hash.size()] == '.';
}

// The library file a stored path names, when the page may load it.
std::optional<std::string> loadable(const TilePlaces& places, const std::string& stored) {
    std::string p = joined(places.root.native(), stored);
    if (!inside_scope(p, places.scope)) return std::nullopt;
    return p;
}

}  // namespace

PhotoTile tile_from_row(const TilePlaces& places, const TileRow& row) {
    PhotoTile t;
    t.id = row.id;
    t.name = row.original_name;
    t.taken_at = row.taken_at;
    t.year = row.year;
    t.month = row.month;
    t.is_video = row.is_video;
    t.size = row.size;
    t.raw_linked = row.raw_linked;

    // 1. The thumbnail: only the one its row records, and only as named for the photo's own
    // content (alone, or with a token of its own after a dot), which the page's server sends
    // only as a row of that content proves it. A file at the content's name without a row is
    // not the photo's (another program's, or a thumbnail of other bytes renamed there), and a
    // row without a content, or one naming another content's thumbnail, has no thumbnail of its
    // own to show: the tile shows none.
    if (row.has_thumb && !blank(row.thumb) && names_own_content(*row.thumb, row.hash))
        if (auto thumb = loadable(places, *row.thumb)) t.thumb = path_text(*thumb);

    // 2. The photo's own file.
    bool own = false;
    if (row.raw_linked) {
        t.full = row.original_abs_path ? core::utf8_lossy(*row.original_abs_path) : std::string();
    } else {
        const std::string file = joined(places.root.native(), row.rel_path);
        t.full = path_text(file);
        own = inside_scope(file, places.scope);
    }

    // 3.-4. The best picture to show large: the file itself, or for a RAW file its largest
    // decoded copy, else its thumbnail.
    const bool raw = row.raw_linked || decode::is_raw_extension(false, core::lower_after_last_dot(row.original_name));
    if (!raw) {
        if (own) t.view_path = t.full;
        return t;
    }
    std::optional<std::string> view;
    if (!blank(row.full)) view = loadable(places, *row.full);
    if (!view && row.hq) view = loadable(places, *row.hq);
    if (!view && row.daily) view = loadable(places, *row.daily);
    if (view) t.view_path = path_text(*view);
    else t.view_path = t.thumb;
    return t;
}

Result<std::vector<PhotoTile>> grid_tiles_of(catalog::Connection& conn, catalog::Statement& query,
                                             const TilePlaces& places) {
    std::optional<catalog::Statement> lookup;
    std::vector<PhotoTile> tiles;
    for (;;) {
        auto more = query.step();
        if (!more) return fail(more.error());
        if (!*more) return tiles;
        TileRow r;
        if (auto head = read_tile_photo(query, r); !head) return fail(head.error());
        RawCopies copies;
        if (shows_raw(r)) {
            if (!lookup) {
                auto prepared = conn.prepare(
                    "SELECT tier, rel_path FROM artifacts a INDEXED BY idx_artifacts_tile WHERE a.photo_id = ?1 AND "
                    "a.tier IN ('daily', 'full', 'hq')");
                if (!prepared) return fail(prepared.error());
                lookup = std::move(*prepared);
            }
            if (auto read = copies.read(*lookup, r); !read) return fail(read.error());
        }
        // The columns' own order decides which damaged value is named.
        if (copies.problem[0]) return fail(*copies.problem[0]);
        if (copies.problem[1]) return fail(*copies.problem[1]);
        auto thumb = opt_text(query, 14);
        if (!thumb) return fail(thumb.error());
        r.thumb = std::move(*thumb);
        if (copies.problem[2]) return fail(*copies.problem[2]);
        tiles.push_back(tile_from_row(places, r));
    }
}

Result<std::vector<PhotoTile>> tiles_of(catalog::Statement& query, const TilePlaces& places) {
    auto rows = collect_tile_rows(query);
    if (!rows) return fail(rows.error());
    std::vector<PhotoTile> tiles;
    tiles.reserve(rows->size());
    for (const auto& row : *rows) tiles.push_back(tile_from_row(places, row));
    return tiles;
}

std::optional<PhotoTile> take_tile(std::unordered_map<int64_t, PhotoTile>& tiles, int64_t id) {
    auto node = tiles.extract(id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

std::vector<PhotoTile> tiles_in_id_order(std::span<const int64_t> ids, std::unordered_map<int64_t, PhotoTile>& tiles) {
    std::vector<PhotoTile> out;
    for (int64_t id : ids)
        if (auto tile = take_tile(tiles, id)) out.push_back(std::move(*tile));
    return out;
}

core::Json tiles_to_json(std::vector<PhotoTile>&& tiles) {
    core::Json::array_t out;
    out.reserve(tiles.size());
    for (auto& t : tiles) {
        core::Json::object_t o;
        o.reserve(11);
        o.emplace_back("id", t.id);
        o.emplace_back("name", std::move(t.name));
        o.emplace_back("taken_at", std::move(t.taken_at));
        o.emplace_back("year", t.year);
        o.emplace_back("month", t.month);
        o.emplace_back("is_video", t.is_video);
        o.emplace_back("thumb", t.thumb ? core::Json(std::move(*t.thumb)) : core::Json());
        o.emplace_back("full", std::move(t.full));
        o.emplace_back("view_path", t.view_path ? core::Json(std::move(*t.view_path)) : core::Json());
        o.emplace_back("size", t.size);
        o.emplace_back("raw_linked", t.raw_linked);
        out.emplace_back(std::move(o));
    }
    tiles.clear();
    return out;
}

core::Json tiles_to_json(const std::vector<PhotoTile>& tiles) {
    core::Json::array_t out;
    out.reserve(tiles.size());
    for (const auto& t : tiles) out.emplace_back(t);
    return out;
}

Result<core::Json> respond_tiles(Result<std::vector<PhotoTile>> tiles) {
    if (!tiles) return fail(std::move(tiles.error()));
    return tiles_to_json(std::move(*tiles));
}

// ---- months

Result<MonthBucket> read_month_row(const catalog::Statement& row) {
    auto year = integer32(row, 0);
    if (!year) return fail(year.error());
    auto month = integer(row, 1);
    if (!month) return fail(month.error());
    auto count = integer(row, 2);
    if (!count) return fail(count.error());
    return MonthBucket{*year, static_cast<uint32_t>(*month), *count};
}

Result<std::vector<MonthBucket>> collect_months(catalog::Statement& query) {
    std::vector<MonthBucket> months;
    for (;;) {
        auto more = query.step();
        if (!more) return fail(more.error());
        if (!*more) return months;
        auto m = read_month_row(query);
        if (!m) return fail(m.error());
        months.push_back(*m);
    }
}

// ---- commands

Result<int64_t> gallery_count(command::CallContext& ctx) {
    auto root = stats::library_root_or_err(ctx.state);
    if (!root) return fail(root.error());
    auto loan = catalog::borrow_reader(*root);
    if (!loan) return fail(loan.error());
    catalog::Connection& conn = **loan;
    // The grid tally holds the count of every still photo: a few rows instead of a million.
    if (auto n = grid_seek::tally_count(conn, photo_filter::PhotoFilter{})) return *n;
    auto st = conn.prepare(fmt::format("SELECT COUNT(*) FROM photos p WHERE {}", PHOTOS_ONLY));
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("the photo count returned no row");
    auto n = integer(*st, 0);
    if (!n) return fail(n.error());
    return *n;
}

Result<core::Json> gallery_page(command::CallContext& ctx, int64_t offset, int64_t limit) {
    auto places = tile_places(ctx.state.settings_copy());
    if (!places) return fail(places.error());
    auto loan = catalog::borrow_reader(places->root);
    if (!loan) return fail(loan.error());
    catalog::Connection& conn = **loan;
    // The unfiltered grid is the empty filter's: the same photos in the same order.
    auto tiles = grid_seek::page_tiles(conn, photo_filter::PhotoFilter{}, offset, limit, *places,
                                       "Orrerium could not read this page of your library: ");
    if (!tiles) return fail(tiles.error());
    return tiles_to_json(std::move(*tiles));
}

Result<std::vector<MonthBucket>> gallery_months(command::CallContext& ctx) {
    auto root = stats::library_root_or_err(ctx.state);
    if (!root) return fail(root.error());
    auto loan = catalog::borrow_reader(*root);
    if (!loan) return fail(loan.error());
    catalog::Connection& conn = **loan;
    if (auto months = grid_seek::tally_months(conn, photo_filter::PhotoFilter{})) return std::move(*months);
    auto st = conn.prepare(fmt::format("SELECT year, month, COUNT(*) FROM photos p WHERE {}\n"
                                       "             GROUP BY year, month ORDER BY year DESC, month DESC",
                                       PHOTOS_ONLY));
    if (!st) return fail(st.error());
    auto months = collect_months(*st);
    if (!months) return fail("Orrerium could not read the months in your library: " + months.error());
    return months;
}

Result<std::vector<std::string>> raw_extensions(command::CallContext&) {
    return std::vector<std::string>(core::kRawExtensions.begin(), core::kRawExtensions.end());
}

void register_commands(command::CommandTable& table) {
    table.bind<&raw_extensions>("raw_extensions");
    table.bind<&gallery_count>("gallery_count");
    table.bind<&gallery_page>("gallery_page");
    table.bind<&gallery_months>("gallery_months");
}

}  // namespace gallery
