#include "browse/grid_seek.h"

#include <sqlite3.h>

#include <algorithm>

#include <fmt/format.h>

#include "catalog/grid_tally.h"

namespace grid_seek {

namespace {

using photo_filter::Param;
using photo_filter::PhotoFilter;

constexpr std::string_view kGridOrder = " ORDER BY p.taken_at DESC, p.id DESC";
// What the tile indexes hold besides the still photos: a text capture time, which every photo
// has whenever the tally is trusted, so that saying so changes no answer.
constexpr std::string_view kTextTime = " AND typeof(p.taken_at) = 'text'";

// The tally facet that holds exactly a filter's photos before its dates, the keys to read
// it by, and the index that walks those photos in grid order holding every column of a tile.
struct Facet {
    int64_t id;
    std::string k1, k2;
    const char* index;
};

std::optional<Facet> facet_of(const PhotoFilter& f) {
    const bool other = f.iso_min || f.iso_max || f.rating_min || f.has_gps || f.is_raw || f.folder_id || f.batch_id ||
                       f.text || f.photo_text || f.has_text;
    if (other) return std::nullopt;
    const bool camera = f.camera_make || f.camera_model;
    if (camera && f.lens_model) return std::nullopt;
    if (camera) {
        // A make with its model, or a make alone (the cameras whose photos name no model are
        // listed so); a model without its make has no index.
        if (!f.camera_make) return std::nullopt;
        if (!f.camera_model) return Facet{catalog::kTallyMake, *f.camera_make, "", "idx_photos_make_taken"};
        return Facet{catalog::kTallyCamera, *f.camera_make, *f.camera_model, "idx_photos_camera_tiles"};
    }
    if (f.lens_model) return Facet{catalog::kTallyLens, *f.lens_model, "", "idx_photos_lens_tiles"};
    return Facet{catalog::kTallyAll, "", "", "idx_photos_grid_tiles"};
}

// Whether the triggers that keep the tally are all there and every counted photo has a text
// capture time (the grid orders any other kind apart from the days).
bool tally_trusted(catalog::Connection& conn) {
    auto st = conn.prepare(fmt::format(
        "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'photos' AND name IN "
        "(?1, ?2, ?3)), EXISTS (SELECT 1 FROM {} WHERE facet = ?4)",
        catalog::kGridTally));
    if (!st) return false;
    st->bind(1, catalog::kGridTallyTriggers[0]).bind(2, catalog::kGridTallyTriggers[1]);
    st->bind(3, catalog::kGridTallyTriggers[2]).bind(4, catalog::kTallyUnordered);
    auto row = st->step();
    if (!row || !*row) return false;
    return st->column_int(0) == 3 && st->column_int(1) == 0;
}

// The day of a capture-time bound: its first bytes, as the tally cuts taken_at. A photo of a
// later day is later than the bound, one of an earlier day earlier; only the photos of the
// bound's own day must be compared one by one.
std::string day_of(const std::string& moment) { return moment.substr(0, catalog::kTallyDayBytes); }

void bind_all(catalog::Statement& st, const std::vector<Param>& params) { photo_filter::bind_params(st, params); }

// The filter's condition for the photos before the day `later` (when there is one). There a
// To date's bound on taken_at is implied by `taken_at < later`, since every day the walk passed
// lies at or before the To date's day, and it is left out: with both bounds on the index's
// capture time SQLite may start the range at the To date and step over every photo of the
// days the tally already counted. The To date's year and month bound stays, as the capture
// text does not imply it.
photo_filter::Where where_before(const PhotoFilter& filter, const std::optional<std::string>& later) {
    if (!later || !filter.date_to) return photo_filter::build_filter_where(filter);
    PhotoFilter earlier = filter;
    earlier.date_to.reset();
    photo_filter::Where w = photo_filter::build_filter_where(earlier);
    if (auto ym = photo_filter::parse_year_month(*filter.date_to)) {
        w.text += " AND (p.year, p.month) <= (?, ?)";
        w.params.emplace_back(ym->first);
        w.params.emplace_back(ym->second);
    }
    return w;
}

// The matching photos of one day, counted in the catalog: for a day where a date bound cuts.
// `later` is the next later day the tally holds for the facet, if any. The count's range on
// the index's capture time has one lower bound: with both the From date's and the day's,
// SQLite may start the range at the From date and step over every photo between it and the
// day. On a day after the From date's day the From bound on taken_at is implied by the day's
// (the day's text is greater than the From moment's), and on the From date's own day the
// day's bound is implied by the From moment; the From date's year and month bound stays.
std::optional<int64_t> count_day(catalog::Connection& conn, const Facet& facet, const PhotoFilter& filter,
                                 const std::string& day, const std::optional<std::string>& later) {
    const bool on_from_day = filter.date_from && day == day_of(*filter.date_from + " 00:00:00");
    PhotoFilter within = filter;
    std::optional<std::pair<int64_t, int64_t>> from_month;
    if (filter.date_from && !on_from_day) {
        from_month = photo_filter::parse_year_month(*filter.date_from);
        within.date_from.reset();
    }
    photo_filter::Where where = where_before(within, later);
    if (from_month) {
        where.text += " AND (p.year, p.month) >= (?, ?)";
        where.params.emplace_back(from_month->first);
        where.params.emplace_back(from_month->second);
    }
    std::vector<Param> params = where.params;
    std::string sql =
        fmt::format("SELECT COUNT(*) FROM photos p INDEXED BY {} WHERE {}{}", facet.index, where.text, kTextTime);
    if (!on_from_day) {
        sql += " AND p.taken_at >= ?";
        params.emplace_back(day);
    }
    if (later) {
        sql += " AND p.taken_at < ?";
        params.emplace_back(*later);
    }
    auto st = conn.prepare(sql);
    if (!st) return std::nullopt;
    bind_all(*st, params);
    auto row = st->step();
    if (!row || !*row || st->column_type(0) != SQLITE_INTEGER) return std::nullopt;
    return st->column_int(0);
}

// A read transaction that ends in a rollback however the reading ends (nothing is written).
struct Snapshot {
    catalog::Connection& conn;
    bool open;
    explicit Snapshot(catalog::Connection& c) : conn(c), open(c.exec("BEGIN").has_value()) {}
    ~Snapshot() {
        if (open) (void)conn.exec("ROLLBACK");
    }
};

// The facet that holds exactly the filter's photos, with no date bound to cut its days, while
// the tally is trusted.
std::optional<Facet> whole_facet(catalog::Connection& conn, const PhotoFilter& filter) {
    if (filter.date_from || filter.date_to) return std::nullopt;
    auto facet = facet_of(filter);
    if (!facet || !tally_trusted(conn)) return std::nullopt;
    return facet;
}

}  // namespace

std::optional<int64_t> tally_count(catalog::Connection& conn, const PhotoFilter& filter) {
    Snapshot snapshot(conn);
    const auto facet = whole_facet(conn, filter);
    if (!facet) return std::nullopt;
    auto st = conn.prepare(fmt::format("SELECT COALESCE(SUM(n), 0) FROM {} WHERE facet = ?1 AND k1 = ?2 AND k2 = ?3",
                                       catalog::kGridTally));
    if (!st) return std::nullopt;
    st->bind(1, facet->id).bind(2, facet->k1).bind(3, facet->k2);
    auto row = st->step();
    if (!row || !*row || st->column_type(0) != SQLITE_INTEGER) return std::nullopt;
    return st->column_int(0);
}

std::optional<std::vector<gallery::MonthBucket>> tally_months(catalog::Connection& conn, const PhotoFilter& filter) {
    Snapshot snapshot(conn);
    const auto facet = whole_facet(conn, filter);
    if (!facet) return std::nullopt;
    auto st = conn.prepare(fmt::format("SELECT year, month, SUM(n) FROM {} WHERE facet = ?1 AND k1 = ?2 AND k2 = ?3 "
                                       "GROUP BY year, month HAVING SUM(n) > 0 ORDER BY year DESC, month DESC",
                                       catalog::kGridTally));
    if (!st) return std::nullopt;
    st->bind(1, facet->id).bind(2, facet->k1).bind(3, facet->k2);
    auto months = gallery::collect_months(*st);
    if (!months) return std::nullopt;
    return std::move(*months);
}

PageStatement plain_page(const PhotoFilter& filter, int64_t offset, int64_t limit) {
    photo_filter::Where w = photo_filter::build_filter_where(filter);
    w.params.emplace_back(gallery::clamp_limit(limit));
    w.params.emplace_back(std::max<int64_t>(offset, 0));
    return PageStatement{fmt::format("SELECT {} FROM photos p WHERE {}{} LIMIT ? OFFSET ?", gallery::GRID_TILE_COLUMNS,
                                     w.text, kGridOrder),
                         std::move(w.params)};
}

std::optional<PageStatement> seek_page(catalog::Connection& conn, const PhotoFilter& filter, int64_t offset,
                                       int64_t limit) {
    offset = std::max<int64_t>(offset, 0);
    const auto facet = facet_of(filter);
    if (!facet || !tally_trusted(conn)) return std::nullopt;

    const std::optional<std::string> from = filter.date_from ? std::optional(*filter.date_from + " 00:00:00") : std::nullopt;
    const std::optional<std::string> to = filter.date_to ? std::optional(*filter.date_to + " 23:59:59") : std::nullopt;
    const std::optional<std::string> from_day = from ? std::optional(day_of(*from)) : std::nullopt;
    const std::optional<std::string> to_day = to ? std::optional(day_of(*to)) : std::nullopt;

    // The days of the facet's photos that can hold a match, latest first: none after the last
    // day `to` allows or before the first day `from` allows, and only the year and month the
    // filter's own (year, month) bounds pass, compared exactly as the filter compares them.
    std::string sql = fmt::format("SELECT day, n FROM {} WHERE facet = ? AND k1 = ? AND k2 = ?", catalog::kGridTally);
    std::vector<Param> params{facet->id, facet->k1, facet->k2};
    if (to_day) {
        sql += " AND day <= ?";
        params.emplace_back(*to_day);
    }
    if (from_day) {
        sql += " AND day >= ?";
        params.emplace_back(*from_day);
    }
    if (filter.date_from)
        if (auto ym = photo_filter::parse_year_month(*filter.date_from)) {
            sql += " AND (year, month) >= (?, ?)";
            params.emplace_back(ym->first);
            params.emplace_back(ym->second);
        }
    if (filter.date_to)
        if (auto ym = photo_filter::parse_year_month(*filter.date_to)) {
            sql += " AND (year, month) <= (?, ?)";
            params.emplace_back(ym->first);
            params.emplace_back(ym->second);
        }
    // The key's order holds a day's rows (one for each year and month its photos carry) side
    // by side, latest day first: they are summed here as they come, which costs far less than
    // having SQLite group them.
    sql += " ORDER BY day DESC";
    auto days = conn.prepare(sql);
    if (!days) return std::nullopt;
    bind_all(*days, params);

    int64_t before = 0;                // matching photos on the days already passed
    std::optional<std::string> later;  // the last day passed
    // The next day's first row, read while summing the day before it.
    std::optional<std::pair<std::string, int64_t>> ahead;
    bool ended = false;
    auto next_row = [&]() -> std::optional<bool> {
        auto row = days->step();
        if (!row) return std::nullopt;
        if (!*row) return false;
        if (days->column_type(0) != SQLITE_TEXT || days->column_type(1) != SQLITE_INTEGER) return std::nullopt;
        ahead.emplace(days->column_text(0), days->column_int(1));
        return true;
    };
    if (auto first = next_row(); !first) return std::nullopt;
    else ended = !*first;
    for (;;) {
        if (ended) return PageStatement{};  // past the last matching photo
        std::string day = std::move(ahead->first);
        int64_t n = ahead->second;
        for (;;) {
            auto more = next_row();
            if (!more) return std::nullopt;
            if (!*more) {
                ended = true;
                break;
            }
            if (ahead->first != day) break;
            n += ahead->second;
        }
        if ((from_day && day == *from_day) || (to_day && day == *to_day)) {
            auto counted = count_day(conn, *facet, filter, day, later);
            if (!counted) return std::nullopt;
            n = *counted;
        }
        if (n > offset - before) {
            const photo_filter::Where where = where_before(filter, later);
            PageStatement page;
            page.sql = fmt::format("SELECT {} FROM photos p INDEXED BY {} WHERE {}{}", gallery::GRID_TILE_COLUMNS,
                                   facet->index, where.text, kTextTime);
            page.params = where.params;
            if (later) {
                page.sql += " AND p.taken_at < ?";
                page.params.emplace_back(*later);
            }
            page.sql += std::string(kGridOrder) + " LIMIT ? OFFSET ?";
            page.params.emplace_back(gallery::clamp_limit(limit));
            page.params.emplace_back(offset - before);
            return page;
        }
        before += n;
        later = std::move(day);
    }
}

Result<std::vector<gallery::PhotoTile>> page_tiles(catalog::Connection& conn, const PhotoFilter& filter,
                                                   int64_t offset, int64_t limit, const gallery::TilePlaces& places,
                                                   std::string_view read_failure) {
    // One snapshot for the tally and the page; nothing is written, so the end is a rollback.
    const bool snapshot = conn.exec("BEGIN").has_value();
    struct End {
        catalog::Connection& conn;
        bool open;
        ~End() {
            if (open) (void)conn.exec("ROLLBACK");
        }
    } end{conn, snapshot};

    std::optional<catalog::Statement> st;
    if (auto seek = seek_page(conn, filter, offset, limit)) {
        if (seek->sql.empty()) return std::vector<gallery::PhotoTile>{};
        if (auto prepared = conn.prepare(seek->sql)) {
            bind_all(*prepared, seek->params);
            st = std::move(*prepared);
        }
    }
    if (!st) {
        const PageStatement plain = plain_page(filter, offset, limit);
        auto prepared = conn.prepare(plain.sql);
        if (!prepared) return fail(prepared.error());
        bind_all(*prepared, plain.params);
        st = std::move(*prepared);
    }
    auto tiles = gallery::grid_tiles_of(conn, *st, places);
    if (!tiles) return fail(std::string(read_failure) + tiles.error());
    return tiles;
}

}  // namespace grid_seek
