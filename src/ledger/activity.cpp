/*
 * Answers questions about recorded photo events and turns the answers into JSON for the command
 * table. Each command opens the catalog of the configured library and hands it to a function
 * ending in `_in`, which does the querying on whatever connection it is given. Full event rows
 * share one column list and one reader that maps columns by position, so the two have to change
 * together. The feed also needs a thumbnail lookup, made from a maker that is installed separately
 * and shared between threads under a mutex; until one is installed, entries carry no thumbnail.
 */
#include "ledger/activity.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "command/call_context.h"
#include "catalog/catalog.h"
#include "ledger/ledger.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace ledger {

namespace {

// The column order is a contract with read_activity_rows, which reads positions 0 (id) to 11 (at).
// A column inserted in the middle shifts every later one into the wrong field.
constexpr const char* kSelect =
    "SELECT id, photo_id, hash, kind, from_path, to_path, reason,\n"
    "     job_id, batch_id, ref_table, ref_id, at FROM photo_events";

// Largest page of the feed. A larger request is cut down to this, not refused.
constexpr int64_t kFeedMaxLimit = 200;
constexpr int64_t kBatchMaxLimit = 2000;

// The tail becomes SQL text as it stands, so callers pass fixed clauses with placeholders and bind
// the values afterwards.
std::string select_with(std::string_view tail) { return fmt::format("{} {}", kSelect, tail); }


// Fills an object the caller has already created, so an activity entry can add its thumb beside
// the row's own keys instead of nesting the row.
void put_row(core::Json& j, const PhotoEventRow& r) {
    j["id"] = r.id;
    j["photo_id"] = core::or_null(r.photo_id);
    j["hash"] = core::or_null(r.hash);
    j["kind"] = r.kind;
    j["from_path"] = core::or_null(r.from_path);
    j["to_path"] = core::or_null(r.to_path);
    j["reason"] = r.reason;
    j["job_id"] = core::or_null(r.job_id);
    j["batch_id"] = core::or_null(r.batch_id);
    j["ref_table"] = core::or_null(r.ref_table);
    j["ref_id"] = core::or_null(r.ref_id);
    j["at"] = r.at;
}

// The anchor hash of a photo: its row's hash, else the first hash its events recorded.
std::optional<std::string> anchor_hash(catalog::Connection& conn, int64_t photo_id) {
    // A failed query, a photo whose row is gone and a row without a hash all fall through to the
    // events below; none of them is reported as an error.
    if (auto st = conn.prepare("SELECT hash FROM photos WHERE id=?1")) {
        st->bind(1, photo_id);
        // step() can fail or find nothing: the first test covers the error, the second asks
        // whether there is a row to read.
        if (auto row = st->step(); row && *row)
            if (auto h = st->column_opt_text(0)) return h;
    }
    if (auto st = conn.prepare("SELECT hash FROM photo_events WHERE photo_id=?1 AND hash IS NOT NULL\n"
                               "                 ORDER BY id LIMIT 1")) {
        st->bind(1, photo_id);
        if (auto row = st->step(); row && *row) return st->column_opt_text(0);
    }
    // Without an anchor the history is still answered, from the photo's id alone.
    return std::nullopt;
}

// Guards lookup_maker, which install_thumbnail_lookup replaces and activity_feed copies.
std::mutex lookup_mutex;
ThumbnailLookupMaker lookup_maker;

Result<catalog::Connection> open_library(command::CallContext& ctx) {
    auto root = settings::library_root_or_refuse(ctx.state);
    if (!root) return fail(root.error());
    return catalog::open_catalog(*root);
}

}  // namespace

void to_json(core::Json& j, const PhotoEventRow& r) {
    j = core::Json::object();
    put_row(j, r);
}

core::Json photo_event_rows(const std::vector<PhotoEventRow>& rows) {
    core::Json out = core::Json::array();
    for (const auto& r : rows) out.push_back(r);
    return out;
}

void to_json(core::Json& j, const ActivityEntry& e) {
    j = core::Json::object();
    put_row(j, e.row);
    j["thumb"] = core::or_null(e.thumb);
}

void to_json(core::Json& j, const ActivityPage& p) {
    j = core::Json::object();
    j["rows"] = core::Json::array();
    for (const auto& e : p.rows) j["rows"].push_back(e);
    j["next_before_id"] = core::or_null(p.next_before_id);
}

void to_json(core::Json& j, const BatchEventsPage& p) {
    j = core::Json::object();
    j["total"] = p.total;
    j["events"] = photo_event_rows(p.events);
}

// Expects the statement to select exactly the columns of kSelect, with its parameters already
// bound.
Result<std::vector<PhotoEventRow>> read_activity_rows(catalog::Statement& stmt, const std::string& what) {
    std::vector<PhotoEventRow> rows;
    while (true) {
        auto more = stmt.step();
        if (!more) return fail(fmt::format("Orrerium could not read {}: {}", what, more.error()));
        if (!*more) break;
        // Filled by position: the order here must match both the fields of PhotoEventRow and the
        // columns of kSelect.
        rows.push_back(PhotoEventRow{stmt.column_int(0), stmt.column_opt_int(1), stmt.column_opt_text(2),
                                     stmt.column_text(3), stmt.column_opt_text(4), stmt.column_opt_text(5),
                                     stmt.column_text(6), stmt.column_opt_int(7), stmt.column_opt_int(8),
                                     stmt.column_opt_text(9), stmt.column_opt_int(10), stmt.column_text(11)});
    }
    return rows;
}

// Merges two queries: events carrying the photo's id, and events carrying its anchor hash, which
// may name another photo or none. With ids 3 and 7 from the first and 3 and 5 from the second, the
// result is 3, 5, 7.
Result<std::vector<PhotoEventRow>> photo_history_in(catalog::Connection& conn, int64_t photo_id) {
    const auto hash = anchor_hash(conn, photo_id);
    const std::string what = "this photo's history";

    auto by_id = conn.prepare(select_with("WHERE photo_id=?1 ORDER BY id"));
    if (!by_id) return fail(by_id.error());
    by_id->bind(1, photo_id);
    auto rows = read_activity_rows(*by_id, what);
    if (!rows) return fail(rows.error());
    // Ids already in the result. An event that matches by both id and hash would otherwise appear
    // twice.
    std::set<int64_t> seen;
    for (const auto& r : *rows) seen.insert(r.id);

    if (hash) {
        auto by_hash = conn.prepare(select_with("WHERE hash=?1 ORDER BY id"));
        if (!by_hash) return fail(by_hash.error());
        by_hash->bind(1, *hash);
        auto more = read_activity_rows(*by_hash, what);
        if (!more) return fail(more.error());
        for (auto& r : *more)
            if (seen.insert(r.id).second) rows->push_back(std::move(r));
    }
    // The hash matches were appended behind the id matches, so the two ordered lists need one sort
    // to become a single timeline.
    std::sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return rows;
}

// Out-of-range paging is corrected, not refused: a limit of 0 becomes 1, 5000 becomes 2000, and a
// negative offset becomes 0.
Result<BatchEventsPage> batch_events_in(catalog::Connection& conn, int64_t batch_id, int64_t limit, int64_t offset) {
    const int64_t effective_limit = std::clamp<int64_t>(limit, 1, kBatchMaxLimit);
    const int64_t effective_offset = offset > 0 ? offset : 0;
    const std::string what = "this import's activity";

    BatchEventsPage page;
    {
        // Counts the whole import, whatever the limit and offset, so a caller can tell how many
        // events lie beyond the page.
        auto count = conn.prepare("SELECT COUNT(*) FROM photo_events WHERE batch_id=?1");
        if (!count) return fail(fmt::format("Orrerium could not read {}: {}", what, count.error()));
        count->bind(1, batch_id);
        auto row = count->step();
        if (!row) return fail(fmt::format("Orrerium could not read {}: {}", what, row.error()));
        page.total = *row ? count->column_int(0) : 0;
    }
    auto st = conn.prepare(select_with("WHERE batch_id=?1 ORDER BY id LIMIT ?2 OFFSET ?3"));
    if (!st) return fail(st.error());
    st->bind(1, batch_id).bind(2, effective_limit).bind(3, effective_offset);
    auto events = read_activity_rows(*st, what);
    if (!events) return fail(events.error());
    page.events = std::move(*events);
    return page;
}

// A kind without events in this import gets no key at all, so a reader must take a missing key as
// zero.
Result<core::Json> batch_event_counts_in(catalog::Connection& conn, int64_t batch_id) {
    auto st = conn.prepare("SELECT kind, COUNT(*) FROM photo_events WHERE batch_id=?1 GROUP BY kind");
    if (!st) return fail(st.error());
    st->bind(1, batch_id);
    std::vector<std::pair<std::string, int64_t>> counts;
    while (true) {
        auto more = st->step();
        if (!more) return fail(fmt::format("Orrerium could not read this import's activity counts: {}", more.error()));
        if (!*more) break;
        counts.emplace_back(st->column_text(0), st->column_int(1));
    }
    // Grouping yields each kind once, so comparing the pairs orders them by kind text.
    std::sort(counts.begin(), counts.end());
    core::Json out = core::Json::object();
    for (auto& [kind, n] : counts) out[kind] = n;
    return out;
}

Result<ActivityPage> activity_feed_in(catalog::Connection& conn, const ThumbnailLookup& thumb_of,
                                      const ActivityFilter& filter, std::optional<int64_t> before_id, int64_t limit) {
    // An unknown kind is refused here; the query would otherwise just find nothing and look like
    // an empty feed.
    if (filter.kind && !kind_from_text(*filter.kind))
        return fail(fmt::format("'{}' is not one of the ten recognised activity kinds", *filter.kind));

    // Values are only ever bound as parameters; the conditions themselves are fixed texts.
    std::vector<std::string> conditions;
    // Grows in step with the conditions: each plain "?" takes the next number, so a value pushed
    // out of order would be bound to the wrong condition.
    std::vector<std::variant<int64_t, std::string>> params;
    // Strictly less, because the cursor is the id of the last row already shown.
    if (before_id) conditions.push_back("id < ?"), params.emplace_back(*before_id);
    if (filter.kind) conditions.push_back("kind = ?"), params.emplace_back(*filter.kind);
    if (filter.batch_id) conditions.push_back("batch_id = ?"), params.emplace_back(*filter.batch_id);
    // date() cuts both sides to the calendar day, so since and until include the whole of the days
    // they name. A text SQLite cannot read as a date gives NULL, which matches no row.
    if (filter.since) conditions.push_back("date(at) >= date(?)"), params.emplace_back(*filter.since);
    if (filter.until) conditions.push_back("date(at) <= date(?)"), params.emplace_back(*filter.until);
    std::string where;
    if (!conditions.empty()) where = "WHERE " + fmt::format("{}", fmt::join(conditions, " AND ")) + " ";

    const int64_t effective_limit = std::clamp<int64_t>(limit, 1, kFeedMaxLimit);
    auto st = conn.prepare(select_with(where + "ORDER BY id DESC LIMIT ?"));
    if (!st) return fail(st.error());
    int index = 1;
    for (const auto& p : params) std::visit([&](const auto& v) { st->bind(index++, v); }, p);
    // The limit's placeholder comes last, so it takes the index after the filters: 3 when two are
    // set. One row more than wanted is asked for, to learn whether another page exists.
    st->bind(index, effective_limit + 1);
    auto rows = read_activity_rows(*st, "the activity feed");
    if (!rows) return fail(rows.error());

    ActivityPage page;
    // With a limit of 50, a 51st row proves there is more: it is dropped and the 50th id becomes
    // the cursor. Exactly 50 rows leave the cursor empty, which marks the last page.
    if (static_cast<int64_t>(rows->size()) > effective_limit) {
        rows->resize(static_cast<size_t>(effective_limit));
        page.next_before_id = rows->back().id;
    }
    page.rows.reserve(rows->size());
    for (auto& r : *rows) {
        // An empty lookup must not be called, as an empty std::function throws. The lookup also
        // has to run before the row is moved into its entry on the next line.
        auto thumb = thumb_of ? thumb_of(conn, r) : std::nullopt;
        page.rows.push_back(ActivityEntry{std::move(r), std::move(thumb)});
    }
    return page;
}

// A later call replaces the earlier maker; a feed request that has already copied the old one
// finishes with it.
void install_thumbnail_lookup(ThumbnailLookupMaker make) {
    std::lock_guard lock(lookup_mutex);
    lookup_maker = std::move(make);
}

Result<std::vector<PhotoEventRow>> photo_history(command::CallContext& ctx, int64_t photo_id) {
    auto conn = open_library(ctx);
    if (!conn) return fail(conn.error());
    return photo_history_in(*conn, photo_id);
}

Result<BatchEventsPage> batch_events(command::CallContext& ctx, int64_t batch_id, int64_t limit, int64_t offset) {
    auto conn = open_library(ctx);
    if (!conn) return fail(conn.error());
    return batch_events_in(*conn, batch_id, limit, offset);
}

Result<core::Json> batch_event_counts(command::CallContext& ctx, int64_t batch_id) {
    auto conn = open_library(ctx);
    if (!conn) return fail(conn.error());
    return batch_event_counts_in(*conn, batch_id);
}

// Takes one copy of the settings, so the library opened and the thumbnail lookup made for it rest
// on the same values even if the settings change meanwhile.
Result<ActivityPage> activity_feed(command::CallContext& ctx, ActivityFilter filter, std::optional<int64_t> before_id,
                                   int64_t limit) {
    const auto settings = ctx.state.settings_copy();
    if (!settings.library_root) return fail("no library configured");
    const std::filesystem::path root = *settings.library_root;
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(conn.error());
    ThumbnailLookupMaker make;
    {
        // Only the copy is made under the lock; the maker and its lookup run after it is released,
        // so a slow lookup does not hold up an install or another feed request.
        std::lock_guard lock(lookup_mutex);
        make = lookup_maker;
    }
    return activity_feed_in(*conn, make ? make(root, settings) : ThumbnailLookup(), filter, before_id, limit);
}

void register_commands(command::CommandTable& table) {
    table.bind<&photo_history>("photo_history");
    table.bind<&batch_events>("batch_events");
    table.bind<&batch_event_counts>("batch_event_counts");
    table.bind<&activity_feed>("activity_feed");
}

}  // namespace ledger

namespace command {

// Checks types only; whether the kind is a known one is decided in activity_feed_in. Keys other
// than the four are ignored, and the first unreadable value ends the reading with its error.
Result<ledger::ActivityFilter> ArgCodec<ledger::ActivityFilter>::read(const core::Json& v) {
    if (!v.is_object()) return fail(fmt::format("invalid type: {}, expected an activity filter", core::describe_json_value(v)));
    ledger::ActivityFilter out;
    // A missing key and an explicit null both succeed and leave the field unset.
    auto text = [&](const char* key, std::optional<std::string>& field) -> Status {
        auto it = v.find(key);
        if (it == v.end() || it->is_null()) return {};
        auto read = ArgCodec<std::string>::read(*it);
        if (!read) return fail(read.error());
        field = std::move(*read);
        return {};
    };
    if (auto s = text("kind", out.kind); !s) return fail(s.error());
    if (auto it = v.find("batch_id"); it != v.end() && !it->is_null()) {
        auto read = ArgCodec<int64_t>::read(*it);
        if (!read) return fail(read.error());
        out.batch_id = *read;
    }
    if (auto s = text("since", out.since); !s) return fail(s.error());
    if (auto s = text("until", out.until); !s) return fail(s.error());
    return out;
}

}  // namespace command
