/*
 * Measures the library into `stat_library` and reads that measurement back along with the import
 * runs recorded in `stat_imports`. `refresh_library_stats` does the measuring: it totals photos,
 * derived files and the catalog file by bucket, then stores the buckets in one transaction.
 * `import_run_totals` only reads, so `home_stats` shows the last stored measurement, while the
 * refresh command measures first and then reads the same way. `get_stats` uses neither and counts
 * afresh from the tables on each call.
 */
#include "stats/stats.h"

#include <sqlite3.h>

#include <map>
#include <system_error>

#include "catalog/catalog.h"
#include "core/filekinds.h"
#include "catalog/rows.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace stats {

namespace {

using stats_records::DayTotals;
using stats_records::LibraryBucket;
using stats_records::RunRecord;
using stats_records::WindowTotals;

constexpr const char* kNoLibrary = "no library configured";
// `read_run` takes these by position, with `secs` at 4, so the order here and the numbers there
// must change together.
constexpr const char* kRunColumns = "kind, source, files, bytes, secs, outcome, at";

// The screenshots are the photos filed in the Screenshots folder, as that folder counts them:
// a name that says screenshot is only one of the signals the sorting weighs.
std::string_view bucket_of(int64_t is_video, std::string_view original_name, std::string_view routed_kind) {
    // The stored flag decides before the name does, so a row marked as video counts as one
    // whatever its extension.
    if (is_video != 0) return "videos";
    const core::FileKind kind = core::file_kind(original_name);
    // Being filed among the screenshots is not enough: a RAW or video name found there still
    // counts under its own kind. The reverse holds below, where a screenshot-like name filed
    // elsewhere is counted with the photos.
    if (routed_kind == "screenshots" && kind != core::FileKind::raw && kind != core::FileKind::video) return "screenshots";
    switch (kind) {
        case core::FileKind::raw: return "raw";
        case core::FileKind::nonraw: return "photos";
        case core::FileKind::likely_screenshot: return "photos";
        case core::FileKind::video: return "videos";
        case core::FileKind::other: return "other";
    }
    return "photos";
}

// One run row in the order of kRunColumns; none when a column is not of its kind.
std::optional<RunRecord> read_run(const catalog::Statement& st) {
    RunRecord r;
    auto kind = catalog::rows::text(st, 0);
    auto source = catalog::rows::text(st, 1);
    auto files = catalog::rows::integer(st, 2);
    auto bytes = catalog::rows::integer(st, 3);
    auto outcome = catalog::rows::text(st, 5);
    auto at = catalog::rows::text(st, 6);
    if (!kind || !source || !files || !bytes || !outcome || !at) return std::nullopt;
    // A run without a time is valid, so NULL leaves `secs` as the record starts it. A whole number
    // is accepted as well as a fraction, since SQLite may hold either; text or a blob refuses the
    // row.
    const int secs_type = st.column_type(4);
    if (secs_type == SQLITE_FLOAT || secs_type == SQLITE_INTEGER) r.secs = st.column_double(4);
    else if (secs_type != SQLITE_NULL) return std::nullopt;
    r.kind = std::move(*kind);
    r.source = std::move(*source);
    r.files = *files;
    r.bytes = *bytes;
    r.outcome = std::move(*outcome);
    r.at = std::move(*at);
    return r;
}

// The first row of a run query, or none when there is none or it cannot be read.
std::optional<RunRecord> first_run(catalog::Connection& conn, const std::string& sql) {
    // `sql` has to select `kRunColumns`. Only the first row is tried: when it does not read, the
    // answer is none, not the next run in line.
    auto st = conn.prepare(sql);
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return read_run(*st);
}

Status read_overall(catalog::Connection& conn, HomeStats& h) {
    // COUNT(secs) passes over NULLs, so three runs with secs 10, NULL and 5 give 3 recorded, 2
    // timed and 15.0 seconds. TOTAL gives 0.0 where SUM would give NULL, and MIN(at) on an empty
    // table is NULL.
    auto st = conn.prepare(
        "SELECT COUNT(*), COUNT(secs), COALESCE(SUM(files),0), COALESCE(SUM(bytes),0), TOTAL(secs), MIN(at)"
        " FROM stat_imports");
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    h.runs_recorded = st->column_int(0);
    h.runs_timed = st->column_int(1);
    h.files_recorded = st->column_int(2);
    h.bytes_recorded = st->column_int(3);
    h.seconds_timed = st->column_double(4);
    h.running_since = st->column_opt_text(5);
    return {};
}

Status read_fastest(catalog::Connection& conn, HomeStats& h) {
    // The cast keeps the rate fractional: with whole numbers on both sides SQLite would make 7
    // files in 2 seconds 3 instead of 3.5. The WHERE clause keeps untimed runs and a division by
    // zero out.
    auto st = conn.prepare(std::string("SELECT ") + kRunColumns +
                           " FROM stat_imports WHERE secs IS NOT NULL AND secs > 0 AND files > 0"
                           " ORDER BY (CAST(files AS REAL) / secs) DESC LIMIT 3");
    if (!st) return fail(st.error());
    // The list keeps the rows that read; a row that cannot be read is left out.
    for (;;) {
        auto row = st->step();
        // A failed step ends the list just as its end does, so only a failed prepare makes this
        // function fail. The LIMIT counts rows before they are read, so the list can hold fewer
        // than three.
        if (!row || !*row) break;
        if (auto run = read_run(*st)) h.fastest.push_back(std::move(*run));
    }
    return {};
}

std::optional<DayTotals> read_biggest_day(catalog::Connection& conn) {
    // Without any runs there are no groups, hence no row and no biggest day. HAVING does the same
    // for days whose runs brought in no files.
    auto st = conn.prepare(
        "SELECT day, COUNT(*), COALESCE(SUM(files),0), COALESCE(SUM(bytes),0) FROM stat_imports"
        " GROUP BY day HAVING SUM(files) > 0 ORDER BY SUM(files) DESC LIMIT 1");
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    auto day = catalog::rows::text(*st, 0);
    if (!day) return std::nullopt;
    return DayTotals{std::move(*day), st->column_int(1), st->column_int(2), st->column_int(3)};
}

void read_windows(catalog::Connection& conn, HomeStats& h) {
    struct Window {
        const char* label;
        const char* modifier;  // none: every run
    };
    // The windows overlap: a run from two hours ago is counted in all four. The bound is compared
    // as text, which orders correctly only while `at` is stored as local time in the form
    // datetime() writes, `YYYY-MM-DD HH:MM:SS`.
    static constexpr Window kWindows[] = {
        {"24 hours", "-1 day"}, {"7 days", "-7 days"}, {"30 days", "-30 days"}, {"all time", nullptr}};
    for (const Window& w : kWindows) {
        auto st = conn.prepare(w.modifier ? "SELECT COUNT(*), COALESCE(SUM(files),0), COALESCE(SUM(bytes),0)"
                                            " FROM stat_imports WHERE at >= datetime('now','localtime',?1)"
                                          : "SELECT COUNT(*), COALESCE(SUM(files),0), COALESCE(SUM(bytes),0)"
                                            " FROM stat_imports");
        if (!st) continue;  // a window that cannot be counted is left out
        // The all-time query has no parameter, so there is nothing to bind.
        if (w.modifier) st->bind(1, w.modifier);
        auto row = st->step();
        if (!row || !*row) continue;
        h.windows.push_back(WindowTotals{w.label, st->column_int(0), st->column_int(1), st->column_int(2)});
    }
}

Status read_library(catalog::Connection& conn, HomeStats& h) {
    auto st = conn.prepare("SELECT bucket, files, bytes, measured_at FROM stat_library");
    if (!st) return fail(st.error());
    // Rows arrive in no set order, so they are gathered by name first and listed in the
    // vocabulary's order at the end. The transparent comparison lets that last loop look names up
    // without building a string for each.
    std::map<std::string, LibraryBucket, std::less<>> rows;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto bucket = catalog::rows::text(*st, 0);
        if (!bucket) return fail("Orrerium could not read the library measurement: " + bucket.error());
        // Tested before the other columns are read, so a row under an unknown name neither fails
        // the read nor sets the time of measurement.
        if (std::find(bucket_vocabulary.begin(), bucket_vocabulary.end(), *bucket) == bucket_vocabulary.end())
            continue;
        auto files = catalog::rows::integer(*st, 1);
        auto bytes = catalog::rows::integer(*st, 2);
        auto measured = catalog::rows::text(*st, 3);
        if (!files || !bytes || !measured)
            return fail("Orrerium could not read the library measurement: " +
                        (!files ? files.error() : !bytes ? bytes.error() : measured.error()));
        h.library_measured_at = std::move(*measured);
        rows[*bucket] = LibraryBucket{*bucket, *files, *bytes};
    }
    // A bucket without a stored row is left out instead of shown as 0, so a library that was never
    // measured gives an empty list.
    for (auto name : bucket_vocabulary)
        if (auto it = rows.find(name); it != rows.end()) h.library.push_back(it->second);
    return {};
}

}  // namespace

void to_json(core::Json& j, const HomeStats& h) {
    j = core::Json::object();
    core::Json counters = core::Json::array();
    for (const auto& [key, value] : h.counters) counters.push_back(core::Json::array({key, value}));
    j["counters"] = std::move(counters);
    j["running_since"] = core::or_null(h.running_since);
    j["runs_recorded"] = h.runs_recorded;
    j["runs_timed"] = h.runs_timed;
    j["files_recorded"] = h.files_recorded;
    j["bytes_recorded"] = h.bytes_recorded;
    j["seconds_timed"] = h.seconds_timed;
    j["last"] = core::or_null(h.last);
    j["fastest"] = h.fastest;
    j["biggest_run"] = core::or_null(h.biggest_run);
    j["biggest_day"] = core::or_null(h.biggest_day);
    j["windows"] = h.windows;
    j["library"] = h.library;
    j["library_measured_at"] = core::or_null(h.library_measured_at);
}

Result<std::filesystem::path> library_root_or_err(const command::State& state) {
    return library_root_or_err(state.settings_copy());
}

Result<std::filesystem::path> library_root_or_err(const settings::Settings& s) {
    if (!s.library_root) return fail(kNoLibrary);
    return std::filesystem::path(*s.library_root);
}

void to_json(core::Json& j, const LibraryTotals& t) {
    j = core::Json::object();
    j["photos"] = t.photos;
    j["duplicates"] = t.duplicates;
    j["batches"] = t.batches;
    j["library_bytes"] = t.library_bytes;
    j["catalog_bytes"] = t.catalog_bytes;
    j["staging_files"] = t.staging_files;
}

int64_t count_folder_entries(const std::optional<std::filesystem::path>& folder) {
    if (!folder) return 0;
    std::error_code ec;
    // With the error code a missing or unreadable folder gives 0 instead of throwing. The listing
    // does not descend: a subfolder counts as one entry, whatever it holds.
    std::filesystem::directory_iterator it(*folder, ec);
    if (ec) return 0;
    // The listing alone is counted: an entry that cannot be examined (a dangling link, a file
    // without permissions) is still an entry left behind in the folder.
    int64_t count = 0;
    // A listing that breaks off part-way returns the count reached so far.
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        ++count;
    }
    return count;
}

Status refresh_library_stats(catalog::Connection& conn, const std::filesystem::path& library_root) {
    std::map<std::string_view, LibraryBucket> buckets;
    // Every bucket starts at zero and is written even when nothing falls into it, so one that has
    // emptied since the last measurement loses its old figures. A name that `bucket_of` returns
    // must be in the vocabulary, because the write loop visits no other key.
    for (auto name : bucket_vocabulary) buckets[name] = LibraryBucket{std::string(name), 0, 0};

    {
        auto st = conn.prepare("SELECT size, is_video, original_name, COALESCE(routed_kind,'') FROM photos");
        if (!st) return fail(st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            LibraryBucket& b = buckets[bucket_of(st->column_int(1), st->column_text(2), st->column_text(3))];
            b.files += 1;
            // The photo is counted whatever its size, but only a positive size adds bytes: sizes
            // 500, 0 and -1 give 3 files and 500 bytes.
            if (const int64_t size = st->column_int(0); size >= 1) b.bytes += size;
        }
    }

    // A catalog that cannot count its derived files still measures everything else. The row of
    // a photo's own file (tier original_copy) is the photo, counted above: counting it again
    // as a preview doubled the library in "Previews" and "Everything".
    if (auto st = conn.prepare("SELECT COUNT(*), COALESCE(SUM(bytes),0) FROM artifacts WHERE tier <> 'original_copy'")) {
        if (auto row = st->step(); row && *row) {
            buckets["derived"].files = st->column_int(0);
            buckets["derived"].bytes = st->column_int(1);
        }
    }

    std::error_code ec;
    const auto catalog_size = std::filesystem::file_size(catalog::catalog_path(library_root), ec);
    // A size that cannot be read leaves this bucket at 0 files and 0 bytes, and the measurement
    // goes on.
    if (!ec && catalog_size > 0) {
        buckets["catalog"].files = 1;
        buckets["catalog"].bytes = static_cast<int64_t>(catalog_size);
    }

    // One time for all seven rows, so that any row tells when the measurement was taken.
    auto now = conn.query_text("SELECT datetime('now','localtime')");
    if (!now) return fail(now.error());
    // Opened only now, after the scans, so it spans just the writes. The commit comes after the
    // last bucket; a failure on the way returns without reaching it, which keeps new and old
    // figures from being mixed.
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    auto upsert = conn.prepare(
        "INSERT INTO stat_library(bucket, files, bytes, measured_at) VALUES (?1, ?2, ?3, ?4)"
        " ON CONFLICT(bucket) DO UPDATE SET files=excluded.files, bytes=excluded.bytes,"
        " measured_at=excluded.measured_at");
    if (!upsert) return fail(upsert.error());
    for (auto name : bucket_vocabulary) {
        const LibraryBucket& b = buckets[name];
        upsert->reset();
        upsert->bind(1, b.bucket).bind(2, b.files).bind(3, b.bytes).bind(4, now->value_or(""));
        if (auto ok = upsert->run(); !ok) return fail(ok.error());
    }
    return tx->commit();
}

// The overall totals, the fastest runs and the library measurement can fail the whole answer. The
// last run, the biggest run, the biggest day and the windows are simply missing when they cannot
// be read, and the counters fall back to 0.
Result<HomeStats> import_run_totals(catalog::Connection& conn) {
    HomeStats h;
    h.counters = overview::lifetime_counter_values(conn);
    if (auto ok = read_overall(conn, h); !ok) return fail(ok.error());
    h.last = first_run(conn, std::string("SELECT ") + kRunColumns + " FROM stat_imports ORDER BY id DESC LIMIT 1");
    if (auto ok = read_fastest(conn, h); !ok) return fail(ok.error());
    // Equal file counts are settled by bytes: of two runs with 100 files, the one that moved more
    // data wins.
    h.biggest_run = first_run(conn, std::string("SELECT ") + kRunColumns +
                                        " FROM stat_imports WHERE files > 0 ORDER BY files DESC, bytes DESC LIMIT 1");
    h.biggest_day = read_biggest_day(conn);
    read_windows(conn, h);
    if (auto ok = read_library(conn, h); !ok) return fail(ok.error());
    return h;
}

Result<LibraryTotals> get_stats(command::CallContext& ctx) {
    // The library root and the staging folder both come from this one copy, so they belong to the
    // same settings even if these change during the call.
    const settings::Settings s = ctx.state.settings_copy();
    auto root = library_root_or_err(s);
    if (!root) return fail(root.error());
    auto conn = catalog::open_catalog(*root);
    if (!conn) return fail(conn.error());

    // A count that cannot be taken shows as 0 rather than hiding the other totals.
    auto count = [&](std::string_view sql) -> int64_t {
        auto v = conn->query_int(sql);
        return v ? v->value_or(0) : 0;
    };
    LibraryTotals t;
    t.photos = count("SELECT COUNT(*) FROM photos");
    t.library_bytes = count("SELECT COALESCE(SUM(size),0) FROM photos");
    t.duplicates = count("SELECT COUNT(*) FROM duplicates");
    t.batches = count("SELECT COUNT(*) FROM batches");

    std::error_code ec;
    const auto catalog_size = std::filesystem::file_size(catalog::catalog_path(*root), ec);
    // The error has to be tested before the cast: on failure `file_size` returns the largest
    // unsigned value, which would turn into -1.
    t.catalog_bytes = ec ? 0 : static_cast<int64_t>(catalog_size);

    t.staging_files = count_folder_entries(settings::staging_folder(s));
    return t;
}

Result<HomeStats> refresh_library_stats_command(command::CallContext& ctx) {
    auto root = library_root_or_err(ctx.state);
    if (!root) return fail(root.error());
    auto conn = catalog::open_catalog(*root);
    if (!conn) return fail(conn.error());
    // The new figures are committed before the totals are read, so the answer already contains
    // them. If measuring fails, the error is returned and no totals are read.
    if (auto ok = refresh_library_stats(*conn, *root); !ok) return fail(ok.error());
    return import_run_totals(*conn);
}

Result<HomeStats> home_stats(command::CallContext& ctx) {
    auto root = library_root_or_err(ctx.state);
    if (!root) return fail(root.error());
    auto conn = catalog::open_catalog(*root);
    if (!conn) return fail(conn.error());
    return import_run_totals(*conn);
}

void register_commands(command::CommandTable& table) {
    table.bind<&get_stats>("get_stats");
    // Bound without the `_command` suffix, which only sets the function apart from the one that
    // does the measuring.
    table.bind<&refresh_library_stats_command>("refresh_library_stats");
    table.bind<&home_stats>("home_stats");
}

}  // namespace stats
