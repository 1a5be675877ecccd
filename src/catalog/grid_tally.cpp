#include "catalog/grid_tally.h"

#include <cctype>
#include <string>

#include <fmt/format.h>

namespace catalog {

namespace {

// One facet a photo row `R` (NEW or OLD) is counted under: when it counts there, and its keys.
struct TallyFacet {
    int64_t id;
    const char* when;
    const char* k1;
    const char* k2;
    const char* day;
};

// The first bytes of the text (SQLite's substr of an empty blob is NULL, hence the COALESCE).
constexpr const char* kTextDay = "COALESCE(CAST(substr(CAST(R.taken_at AS BLOB), 1, 10) AS TEXT), '')";
constexpr const char* kOrdered = "R.is_video = 0 AND typeof(R.taken_at) = 'text'";

const TallyFacet kTallyFacets[] = {
    {kTallyAll, "", "''", "''", kTextDay},
    {kTallyCamera, " AND R.camera_make IS NOT NULL AND R.camera_model IS NOT NULL", "R.camera_make", "R.camera_model",
     kTextDay},
    {kTallyLens, " AND R.lens_model IS NOT NULL", "R.lens_model", "''", kTextDay},
    {kTallyMake, " AND R.camera_make IS NOT NULL", "R.camera_make", "''", kTextDay},
};

std::string with_row(std::string sql, std::string_view row) {
    std::string out;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        if (sql.compare(i, 2, "R.") == 0 && (i == 0 || !(std::isalnum(static_cast<unsigned char>(sql[i - 1])) ||
                                                          sql[i - 1] == '_'))) {
            out += row;
            out += '.';
            ++i;
        } else {
            out += sql[i];
        }
    }
    return out;
}

// The statements that count the row `R` in (+1) or out (-1) of every facet it belongs to.
std::string tally_statements(int sign) {
    std::string sql;
    auto each = [&](int64_t id, const std::string& when, const char* k1, const char* k2, const char* day,
                    const char* year, const char* month) {
        if (sign > 0) {
            sql += fmt::format(
                "INSERT INTO photo_grid_tally(facet, k1, k2, day, year, month, n) SELECT {0}, {1}, {2}, {3}, {5}, {6}, 1 "
                "WHERE {4} ON CONFLICT(facet, k1, k2, day, year, month) DO UPDATE SET n = n + 1;\n",
                id, k1, k2, day, when, year, month);
        } else {
            const std::string key = fmt::format(
                "facet = {0} AND k1 IS {1} AND k2 IS {2} AND day IS {3} AND year IS {4} AND month IS {5}", id, k1,
                k2, day, year, month);
            sql += fmt::format("UPDATE photo_grid_tally SET n = n - 1 WHERE {} AND {};\n", when, key);
            sql += fmt::format("DELETE FROM photo_grid_tally WHERE {} AND {} AND n <= 0;\n", when, key);
        }
    };
    for (const auto& f : kTallyFacets) each(f.id, std::string(kOrdered) + f.when, f.k1, f.k2, f.day, "R.year", "R.month");
    // Photos without a text capture time are only counted, to tell readers the days do not hold them.
    each(kTallyUnordered, "R.is_video = 0 AND typeof(R.taken_at) <> 'text'", "''", "''", "''", "0", "0");
    return sql;
}

}  // namespace

Status build_grid_tally(Connection& c) {
    // The table keeps its rows in key order with their counts, so a facet's days are read
    // from a few pages.
    std::string sql =
        "DROP TRIGGER IF EXISTS photos_grid_tally_ai;\n"
        "DROP TRIGGER IF EXISTS photos_grid_tally_ad;\n"
        "DROP TRIGGER IF EXISTS photos_grid_tally_au;\n"
        "CREATE TABLE IF NOT EXISTS photo_grid_tally(\n"
        "  facet INTEGER NOT NULL,\n"
        "  k1 TEXT NOT NULL,\n"
        "  k2 TEXT NOT NULL,\n"
        "  day TEXT NOT NULL,\n"
        "  year INTEGER NOT NULL,\n"
        "  month INTEGER NOT NULL,\n"
        "  n INTEGER NOT NULL,\n"
        "  PRIMARY KEY(facet, k1, k2, day, year, month)\n"
        ") WITHOUT ROWID;\n"
        "DELETE FROM photo_grid_tally;\n";
    // The counts of the photos already there, grouped exactly as the triggers key them.
    for (const auto& f : kTallyFacets) {
        const std::string where = with_row(std::string(kOrdered) + f.when, "p");
        const std::string k1 = with_row(f.k1, "p"), k2 = with_row(f.k2, "p"), day = with_row(f.day, "p");
        sql += fmt::format(
            "INSERT INTO photo_grid_tally(facet, k1, k2, day, year, month, n) SELECT {0}, {1}, {2}, {3}, p.year, "
            "p.month, COUNT(*) FROM photos p WHERE {4} GROUP BY {1}, {2}, {3}, p.year, p.month;\n",
            f.id, k1, k2, day, where);
    }
    sql += fmt::format(
        "INSERT INTO photo_grid_tally(facet, k1, k2, day, year, month, n) SELECT {}, '', '', '', 0, 0, COUNT(*) "
        "FROM photos p WHERE p.is_video = 0 AND typeof(p.taken_at) <> 'text' HAVING COUNT(*) > 0;\n",
        kTallyUnordered);
    // A row is counted by the columns the facets read; an update of any other column leaves
    // the tally alone.
    sql += "CREATE TRIGGER photos_grid_tally_ai AFTER INSERT ON photos BEGIN\n" + with_row(tally_statements(+1), "NEW") +
           "END;\n";
    sql += "CREATE TRIGGER photos_grid_tally_ad AFTER DELETE ON photos BEGIN\n" + with_row(tally_statements(-1), "OLD") +
           "END;\n";
    sql += "CREATE TRIGGER photos_grid_tally_au AFTER UPDATE OF taken_at, year, month, is_video, camera_make, "
           "camera_model, lens_model ON photos BEGIN\n" +
           with_row(tally_statements(-1), "OLD") + with_row(tally_statements(+1), "NEW") + "END;\n";
    return c.exec(sql);
}

}  // namespace catalog
