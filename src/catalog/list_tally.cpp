#include "catalog/list_tally.h"

#include <string>

#include <fmt/format.h>

namespace catalog {

namespace {

// One facet a photo row (NEW or OLD, written as `{r}`) is counted under: when, and its keys.
struct ListFacet {
    int64_t id;
    const char* when;
    const char* k1;
    const char* k2;
};

const ListFacet kListFacets[] = {
    {kListCamera, "{r}.camera_make IS NOT NULL AND {r}.camera_make <> ''", "{r}.camera_make", "{r}.camera_model"},
    {kListLens, "{r}.lens_model IS NOT NULL AND {r}.lens_model <> ''", "{r}.lens_model", "NULL"},
};

std::string of_row(const char* text, std::string_view row) { return fmt::format(fmt::runtime(text), fmt::arg("r", row)); }

// The statements that count the row `row` in (+1) or out (-1) of every facet it belongs to.
// Keys are matched with IS, which finds a NULL model as GROUP BY puts it together.
std::string tally_statements(int sign, std::string_view row) {
    std::string sql;
    for (const auto& f : kListFacets) {
        const std::string when = of_row(f.when, row), k1 = of_row(f.k1, row), k2 = of_row(f.k2, row);
        const std::string key = fmt::format("facet = {} AND k1 IS {} AND k2 IS {}", f.id, k1, k2);
        if (sign > 0) {
            sql += fmt::format(
                "INSERT INTO photo_list_tally(facet, k1, k2, n) SELECT {0}, {1}, {2}, 0 WHERE {3} AND NOT EXISTS "
                "(SELECT 1 FROM photo_list_tally WHERE {4});\n",
                f.id, k1, k2, when, key);
            sql += fmt::format("UPDATE photo_list_tally SET n = n + 1 WHERE {} AND {};\n", when, key);
        } else {
            sql += fmt::format("UPDATE photo_list_tally SET n = n - 1 WHERE {} AND {};\n", when, key);
            sql += fmt::format("DELETE FROM photo_list_tally WHERE {} AND {} AND n <= 0;\n", when, key);
        }
    }
    return sql;
}

}  // namespace

Status build_list_tally(Connection& c) {
    std::string sql =
        "DROP TRIGGER IF EXISTS photos_list_tally_ai;\n"
        "DROP TRIGGER IF EXISTS photos_list_tally_ad;\n"
        "DROP TRIGGER IF EXISTS photos_list_tally_au;\n"
        "CREATE TABLE IF NOT EXISTS photo_list_tally(\n"
        "  facet INTEGER NOT NULL,\n"
        "  k1,\n"
        "  k2,\n"
        "  n INTEGER NOT NULL\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_photo_list_tally_key ON photo_list_tally(facet, k1, k2);\n"
        "DELETE FROM photo_list_tally;\n";
    // The counts of the photos already there, grouped exactly as the lists group them.
    for (const auto& f : kListFacets) {
        const std::string when = of_row(f.when, "p"), k1 = of_row(f.k1, "p"), k2 = of_row(f.k2, "p");
        sql += fmt::format(
            "INSERT INTO photo_list_tally(facet, k1, k2, n) SELECT {0}, {1}, {2}, COUNT(*) FROM photos p WHERE {3} "
            "GROUP BY {1}, {2};\n",
            f.id, k1, k2, when);
    }
    // A row is counted by the columns the facets read; an update of any other column leaves
    // the tally alone.
    sql += "CREATE TRIGGER photos_list_tally_ai AFTER INSERT ON photos BEGIN\n" + tally_statements(+1, "NEW") + "END;\n";
    sql += "CREATE TRIGGER photos_list_tally_ad AFTER DELETE ON photos BEGIN\n" + tally_statements(-1, "OLD") + "END;\n";
    sql += "CREATE TRIGGER photos_list_tally_au AFTER UPDATE OF camera_make, camera_model, lens_model ON photos BEGIN\n" +
           tally_statements(-1, "OLD") + tally_statements(+1, "NEW") + "END;\n";
    return c.exec(sql);
}

Result<bool> list_tally_trusted(Connection& c) {
    auto st = c.prepare(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'photos' AND name IN (?1, ?2, ?3)");
    if (!st) return fail(st.error());
    st->bind(1, kListTallyTriggers[0]).bind(2, kListTallyTriggers[1]).bind(3, kListTallyTriggers[2]);
    auto row = st->step();
    if (!row) return fail(row.error());
    return *row && st->column_int(0) == 3;
}

}  // namespace catalog
