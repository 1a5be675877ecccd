/*
 * Answers four read commands on the library's catalog and writes their rows as JSON. Each command
 * opens its own connection, hands it to a reader that needs nothing else, and passes a failure
 * back as text. The two list readers share the loop in `collect`, which gives each row to a mapper
 * that reads columns by position, so a SELECT and its mapper must change together. The lifetime
 * counters differ: once the catalog is open, a failed read there becomes 0 instead of an error.
 */
#include "stats/overview.h"

#include <algorithm>

#include "catalog/catalog.h"
#include "catalog/rows.h"
#include "catalog/shared.h"
#include "settings/settings.h"

namespace overview {

namespace {

constexpr const char* kNoLibrary = "no library configured";

// The library folder copied out of the settings and its catalog opened, or the refusal.
Result<catalog::Connection> open_library(command::CallContext& ctx) {
    // The check and the use below work on one copy, so a settings change in between cannot swap or
    // clear the root.
    const settings::Settings s = ctx.state.settings_copy();
    if (!s.library_root) return fail(kNoLibrary);
    return catalog::open_catalog(*s.library_root);
}

// Declares `var` holding the column's value, or returns the column's error from the enclosing
// function. It expands to several statements and also leaves `var_r` in scope, so it cannot be the
// body of an unbraced `if`, and each name can be used once per scope.
#define TRY_ROW(var, expr)                      \
    auto var##_r = (expr);                      \
    if (!var##_r) return fail(var##_r.error()); \
    auto var = std::move(*var##_r)

// Positions follow the SELECT in `read_import_folders`; 4 to 6 are its three subqueries. The two
// dates are read as optional, and an error in any column refuses the whole row.
Result<ImportFolderRow> folder_row(const catalog::Statement& st) {
    ImportFolderRow r;
    TRY_ROW(id, catalog::rows::integer(st, 0));
    TRY_ROW(path, catalog::rows::text(st, 1));
    TRY_ROW(first, catalog::rows::opt_text(st, 2));
    TRY_ROW(last, catalog::rows::opt_text(st, 3));
    TRY_ROW(photos, catalog::rows::integer(st, 4));
    TRY_ROW(orig, catalog::rows::integer(st, 5));
    TRY_ROW(derived, catalog::rows::integer(st, 6));
    r.id = id;
    r.path = std::move(path);
    r.first_import_at = std::move(first);
    r.last_import_at = std::move(last);
    r.photos = photos;
    r.original_bytes = orig;
    r.derived_bytes = derived;
    return r;
}

// Positions follow the SELECT in `read_batches`, not the order of the struct's fields: the
// declined count is column 15, and the two live figures from the joined subquery are 16 and 17. A
// column added in the middle of the SELECT shifts every number after it.
Result<BatchRow> batch_row(const catalog::Statement& st) {
    BatchRow r;
    TRY_ROW(id, catalog::rows::integer(st, 0));
    TRY_ROW(sources, catalog::rows::text(st, 1));
    TRY_ROW(status, catalog::rows::text(st, 2));
    TRY_ROW(total, catalog::rows::integer(st, 3));
    TRY_ROW(new_count, catalog::rows::integer(st, 4));
    TRY_ROW(dup_count, catalog::rows::integer(st, 5));
    TRY_ROW(error_count, catalog::rows::integer(st, 6));
    TRY_ROW(errors_json, catalog::rows::text(st, 7));
    TRY_ROW(summary, catalog::rows::text(st, 8));
    TRY_ROW(size, catalog::rows::integer(st, 9));
    TRY_ROW(archived, catalog::rows::integer(st, 10));
    TRY_ROW(started, catalog::rows::text(st, 11));
    TRY_ROW(finished, catalog::rows::opt_text(st, 12));
    TRY_ROW(mode, catalog::rows::opt_text(st, 13));
    TRY_ROW(lightroom, catalog::rows::opt_text(st, 14));
    TRY_ROW(declined, catalog::rows::integer(st, 15));
    TRY_ROW(photos_now, catalog::rows::integer(st, 16));
    TRY_ROW(photo_bytes, catalog::rows::integer(st, 17));
    r.declined_count = declined;
    r.photos_now = photos_now;
    r.photo_bytes = photo_bytes;
    r.id = id;
    r.sources = std::move(sources);
    r.status = std::move(status);
    r.total = total;
    r.new_count = new_count;
    r.dup_count = dup_count;
    r.error_count = error_count;
    r.errors_json = std::move(errors_json);
    r.error_summary_json = std::move(summary);
    r.size_bytes = size;
    r.archived = archived != 0;
    r.started_at = std::move(started);
    r.finished_at = std::move(finished);
    r.transfer_mode = std::move(mode);
    r.lightroom_json = std::move(lightroom);
    return r;
}

// Every row of `st` through `map`; the first failure ends the read with `prefix`.
template <class Row, class Map>
Result<std::vector<Row>> collect(catalog::Statement& st, Map map, const char* prefix) {
    // A failure drops the rows gathered so far, so the caller gets the complete list or an error,
    // never a silently shortened one. No rows at all is a success with an empty list.
    std::vector<Row> out;
    for (;;) {
        auto more = st.step();
        if (!more) return fail(prefix + more.error());
        if (!*more) break;
        auto row = map(st);
        if (!row) return fail(prefix + row.error());
        out.push_back(std::move(*row));
    }
    return out;
}

}  // namespace

void to_json(core::Json& j, const ConflictsSummary& s) {
    j = core::Json::object();
    j["to_review"] = s.to_review;
    j["open_groups"] = s.open_groups;
    j["reclaimable_bytes"] = s.reclaimable_bytes;
    j["archived"] = s.archived;
}

void to_json(core::Json& j, const ImportFolderRow& r) {
    j = core::Json::object();
    j["id"] = r.id;
    j["path"] = r.path;
    j["photos"] = r.photos;
    j["original_bytes"] = r.original_bytes;
    j["derived_bytes"] = r.derived_bytes;
    j["first_import_at"] = core::or_null(r.first_import_at);
    j["last_import_at"] = core::or_null(r.last_import_at);
}

void to_json(core::Json& j, const BatchRow& r) {
    j = core::Json::object();
    j["id"] = r.id;
    j["sources"] = r.sources;
    j["status"] = r.status;
    j["total"] = r.total;
    j["new_count"] = r.new_count;
    j["dup_count"] = r.dup_count;
    j["declined_count"] = r.declined_count;
    j["error_count"] = r.error_count;
    // This and the next field go out as strings holding JSON text, not as nested arrays, so
    // whoever receives the object has to parse them once more.
    j["errors_json"] = r.errors_json;
    j["error_summary_json"] = r.error_summary_json;
    j["size_bytes"] = r.size_bytes;
    j["archived"] = r.archived;
    j["started_at"] = r.started_at;
    j["finished_at"] = core::or_null(r.finished_at);
    j["transfer_mode"] = core::or_null(r.transfer_mode);
    j["lightroom_json"] = core::or_null(r.lightroom_json);
    j["photos_now"] = r.photos_now;
    j["photo_bytes"] = r.photo_bytes;
}

CounterList lifetime_counter_values(catalog::Connection& conn) {
    CounterList out;
    // Prepared once for all the keys. If that fails, the loop still runs and gives every key its
    // 0, which keeps the list's length and order fixed.
    auto st = conn.prepare("SELECT value FROM counters WHERE key=?1");
    for (const char* key : kCounterKeys) {
        int64_t value = 0;
        if (st) {
            // The step for the previous key left the statement in use, and SQLite refuses a new
            // binding until it is reset.
            st->reset();
            st->bind(1, key);
            auto row = st->step();
            // The type is tested because SQLite would convert on reading: a counter stored as the
            // text '12' would come back as 12, but here it counts 0.
            if (row && *row && st->column_type(0) == SQLITE_INTEGER) value = st->column_int(0);
        }
        out.emplace_back(key, value);
    }
    return out;
}

Result<ConflictsSummary> read_conflicts_summary(catalog::Connection& conn) {
    ConflictsSummary s;
    auto review = conn.query_int("SELECT COUNT(*) FROM review_queue");
    if (!review) return fail(review.error());
    s.to_review = review->value_or(0);

    // SUM over no rows is NULL in SQL, so COALESCE makes it 0 when no group is open.
    auto groups = conn.prepare("SELECT COUNT(*), COALESCE(SUM(wasted), 0) FROM dup_groups WHERE resolved_at IS NULL");
    if (!groups) return fail(groups.error());
    auto row = groups->step();
    if (!row) return fail(row.error());
    if (*row) {
        s.open_groups = groups->column_int(0);
        // The floor is put under the sum, not under each group: wasted values 10 and -4 give 6,
        // while 3 and -5 give 0.
        s.reclaimable_bytes = std::max<int64_t>(groups->column_int(1), 0);
    }

    auto archived = conn.query_int("SELECT COUNT(*) FROM duplicates");
    if (!archived) return fail(archived.error());
    s.archived = archived->value_or(0);
    return s;
}

Result<std::vector<ImportFolderRow>> read_import_folders(catalog::Connection& conn) {
    // Each figure has its own subquery because one join of photos and artifacts would repeat a
    // photo's bytes for every artifact it has. It also keeps folders without photos in the list,
    // with zeros. The `original_copy` tier is left out of the derived bytes, being the photo's own
    // file. A folder with neither date sorts last, as SQLite places NULL below every value, and
    // equal dates fall back to the higher id.
    auto st = conn.prepare(
        "SELECT f.id, f.path, f.first_import_at, f.last_import_at,"
        " (SELECT COUNT(*) FROM photos p WHERE p.folder_id=f.id),"
        " (SELECT COALESCE(SUM(" + std::string(catalog::kLibraryCopyBytesSql) + "),0) FROM photos p"
        "  WHERE p.folder_id=f.id),"
        " (SELECT COALESCE(SUM(a.bytes),0) FROM artifacts a JOIN photos p ON p.id=a.photo_id"
        "  WHERE p.folder_id=f.id AND a.tier<>'original_copy')"
        " FROM folders f ORDER BY COALESCE(f.last_import_at, f.first_import_at) DESC, f.id DESC");
    if (!st) return fail(st.error());
    return collect<ImportFolderRow>(*st, folder_row, "Orrerium could not read your import folders: ");
}

Result<std::vector<BatchRow>> read_batches(catalog::Connection& conn) {
    // The LEFT JOIN keeps a batch whose photos are all gone; its live figures are then NULL and
    // become 0. The other COALESCEs serve the same end, since `batch_row` reads those columns as
    // plain values, not optional ones. `new_count` is what the batch row recorded, whereas the
    // live count is taken from `photos` at each read, so the two may differ.
    auto st = conn.prepare(
        "SELECT b.id, b.sources, b.status, b.total, b.new_count, b.dup_count, b.error_count, b.errors_json,"
        " COALESCE(b.error_summary_json,'[]'), COALESCE(b.size_bytes,0),"
        " COALESCE(b.archived,0), b.started_at, b.finished_at, b.transfer_mode, b.lightroom_json,"
        " COALESCE(b.declined_count,0), COALESCE(live.photos,0), COALESCE(live.bytes,0) FROM batches b"
        // The same measure as a folder's: its photos now, and the bytes of their library copies.
        " LEFT JOIN (SELECT p.batch_id AS batch, COUNT(*) AS photos, COALESCE(SUM(" +
        std::string(catalog::kLibraryCopyBytesSql) +
        "),0) AS bytes FROM photos p WHERE p.batch_id IS NOT NULL GROUP BY p.batch_id) live ON live.batch=b.id"
        " ORDER BY b.id DESC LIMIT 200");
    if (!st) return fail(st.error());
    return collect<BatchRow>(*st, batch_row, "Orrerium could not read your import history: ");
}

Result<ConflictsSummary> conflicts_summary(command::CallContext& ctx) {
    auto conn = open_library(ctx);
    if (!conn) return fail(conn.error());
    return read_conflicts_summary(*conn);
}

Result<std::vector<ImportFolderRow>> list_folders(command::CallContext& ctx) {
    auto conn = open_library(ctx);
    if (!conn) return fail(conn.error());
    return read_import_folders(*conn);
}

Result<std::vector<BatchRow>> list_batches(command::CallContext& ctx) {
    // The root comes from the settings module here rather than through `open_library`, so the
    // refusal without a library is worded there.
    auto root = settings::library_root_or_refuse(ctx.state);
    if (!root) return fail(root.error());
    auto conn = catalog::open_catalog(*root);
    if (!conn) return fail(conn.error());
    return read_batches(*conn);
}

Result<core::Json> lifetime_counters(command::CallContext& ctx) {
    auto conn = open_library(ctx);
    if (!conn) return fail(conn.error());
    core::Json out = core::Json::array();
    // Pairs are written as arrays such as ["imports_ever_run", 0], which keeps the order of
    // `kCounterKeys`.
    for (auto& [key, value] : lifetime_counter_values(*conn)) out.push_back(core::Json::array({key, value}));
    return out;
}

void register_commands(command::CommandTable& table) {
    table.bind<&conflicts_summary>("conflicts_summary");
    table.bind<&list_folders>("list_folders");
    table.bind<&list_batches>("list_batches");
    table.bind<&lifetime_counters>("lifetime_counters");
}

}  // namespace overview
