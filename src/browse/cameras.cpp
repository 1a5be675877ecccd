/*
 * Lists the cameras and lenses recorded in the catalog with their counts, and offers both lists as
 * commands. A command takes the library root from the call's state, opens a catalog connection and
 * passes it to a counting function, which gives `collect` two queries and a row reader. One reader
 * serves either query, so both must yield the same columns in the same order. A failure at any of
 * these steps ends the call with that step's error.
 */
#include "browse/cameras.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "catalog/list_tally.h"
#include "stats/stats.h"

namespace cameras {

void to_json(core::Json& j, const CameraCount& c) {
    j = core::Json::object();
    j["make"] = c.make;
    j["model"] = c.model;
    j["count"] = c.count;
}

void to_json(core::Json& j, const LensCount& l) {
    j = core::Json::object();
    j["lens"] = l.lens;
    j["count"] = l.count;
}

namespace {

// SQLite columns can hold values of other types than declared, and its text and integer reads
// convert them silently. Comparing the storage class first turns that into an error: a number in
// column 0 gives "column 0 is not text". NULL is refused too.
Status expect(const catalog::Statement& st, int col, int type, const char* wanted) {
    if (st.column_type(col) == type) return {};
    return fail(fmt::format("column {} is not {}", col, wanted));
}

// Steps the query to its end, reading each row as it comes. The list tally answers while its
// triggers keep it (checked in the same read as the list), else the photos are counted.
template <class T, class ReadRow>
Result<std::vector<T>> collect(catalog::Connection& conn, const std::string& from_tally, const std::string& from_photos,
                               ReadRow read_row) {
    // Holds the tally check and the list in one read transaction, so a write from another
    // connection cannot fall between them. If the savepoint cannot be opened, the list is still
    // read, without that guarantee.
    const bool snapshot = conn.exec("SAVEPOINT list_counts").has_value();
    struct End {
        catalog::Connection& conn;
        bool open;
        // `end` is declared before the statement, so on return the statement is destroyed first
        // and the savepoint released after it.
        ~End() {
            if (open) (void)conn.exec("RELEASE list_counts");
        }
    } end{conn, snapshot};
    auto trusted = catalog::list_tally_trusted(conn);
    // A check that fails counts as a "no": the photos are then counted instead of the call
    // failing.
    auto st = conn.prepare(trusted && *trusted ? from_tally : from_photos);
    if (!st) return fail(st.error());
    std::vector<T> out;
    for (;;) {
        auto more = st->step();
        if (!more) return fail(more.error());
        if (!*more) return out;
        auto row = read_row(*st);
        if (!row) return fail(row.error());
        out.push_back(std::move(*row));
    }
}

}  // namespace

Result<std::vector<CameraCount>> camera_counts(catalog::Connection& conn) {
    return collect<CameraCount>(
        conn,
        fmt::format("SELECT k1, k2, n FROM {} WHERE facet = {} AND n > 0 ORDER BY n DESC, k1, k2", catalog::kListTally,
                    catalog::kListCamera),
        "SELECT camera_make, camera_model, COUNT(*) c FROM photos WHERE camera_make IS NOT NULL AND camera_make <> '' "
        "GROUP BY camera_make, camera_model ORDER BY c DESC, camera_make, camera_model",
        [](const catalog::Statement& st) -> Result<CameraCount> {
            if (auto ok = expect(st, 0, SQLITE_TEXT, "text"); !ok) return fail(ok.error());
            // Only the model may be NULL: a row of (A, NULL, 12) becomes make A, an empty model
            // and count 12.
            if (!st.is_null(1))
                if (auto ok = expect(st, 1, SQLITE_TEXT, "text"); !ok) return fail(ok.error());
            if (auto ok = expect(st, 2, SQLITE_INTEGER, "an integer"); !ok) return fail(ok.error());
            return CameraCount{st.column_text(0), st.is_null(1) ? std::string() : st.column_text(1), st.column_int(2)};
        });
}

Result<std::vector<LensCount>> lens_counts(catalog::Connection& conn) {
    return collect<LensCount>(conn,
                              fmt::format("SELECT k1, n FROM {} WHERE facet = {} AND n > 0 ORDER BY n DESC, k1",
                                          catalog::kListTally, catalog::kListLens),
                              "SELECT lens_model, COUNT(*) c FROM photos WHERE lens_model IS NOT NULL AND lens_model <> '' "
                              "GROUP BY lens_model ORDER BY c DESC, lens_model",
                              [](const catalog::Statement& st) -> Result<LensCount> {
                                  // No NULL case here, since the photo query filters such rows
                                  // out; one coming from the tally would fail the list.
                                  if (auto ok = expect(st, 0, SQLITE_TEXT, "text"); !ok) return fail(ok.error());
                                  if (auto ok = expect(st, 1, SQLITE_INTEGER, "an integer"); !ok) return fail(ok.error());
                                  return LensCount{st.column_text(0), st.column_int(1)};
                              });
}

Result<std::vector<CameraCount>> distinct_cameras(command::CallContext& ctx) {
    auto root = stats::library_root_or_err(ctx.state);
    if (!root) return fail(root.error());
    auto conn = catalog::open_catalog(*root);
    if (!conn) return fail(conn.error());
    return camera_counts(*conn);
}

Result<std::vector<LensCount>> distinct_lenses(command::CallContext& ctx) {
    auto root = stats::library_root_or_err(ctx.state);
    if (!root) return fail(root.error());
    auto conn = catalog::open_catalog(*root);
    if (!conn) return fail(conn.error());
    return lens_counts(*conn);
}

void register_commands(command::CommandTable& table) {
    table.bind<&distinct_cameras>("distinct_cameras");
    table.bind<&distinct_lenses>("distinct_lenses");
}

}  // namespace cameras
