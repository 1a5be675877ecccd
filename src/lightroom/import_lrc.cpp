/*
 * Creates or completes the `import_lrc` table on demand, and reads single rows from it and from
 * the two queue tables. The notice reader runs the table setup first, so even a lookup may change
 * the schema.
 */
#include "lightroom/import_lrc.h"

namespace lightroom {

Status put_import_lrc(catalog::Connection& conn) {
    if (auto made = conn.exec(
            "CREATE TABLE IF NOT EXISTS import_lrc(kind TEXT NOT NULL, queue_id INTEGER NOT NULL, "
            "image_files_rel TEXT NOT NULL DEFAULT '', signals_json TEXT NOT NULL DEFAULT '[]', "
            "choice TEXT NOT NULL DEFAULT 'pending', bring_all INTEGER NOT NULL DEFAULT 0, "
            "PRIMARY KEY(kind, queue_id))");
        !made)
        return made;
    // Creating with IF NOT EXISTS leaves an existing table as it is, so the column has to be
    // looked for separately; adding it blindly would fail on a table that already has it.
    auto has = conn.query_int("SELECT 1 FROM pragma_table_info('import_lrc') WHERE name='bring_all'");
    if (!has) return fail(std::move(has.error()));
    if (*has) return {};
    return conn.exec("ALTER TABLE import_lrc ADD COLUMN bring_all INTEGER NOT NULL DEFAULT 0");
}

std::optional<ImportLrcChoice> import_lrc_choice(catalog::Connection& conn, std::string_view kind, int64_t queue_id) {
    if (!put_import_lrc(conn)) return std::nullopt;
    auto st = conn.prepare("SELECT image_files_rel, signals_json, choice FROM import_lrc WHERE kind=?1 AND queue_id=?2");
    if (!st) return std::nullopt;
    st->bind(1, kind).bind(2, queue_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return ImportLrcChoice{st->column_text(0), st->column_text(1), st->column_text(2)};
}

std::optional<std::string> queue_row_for_entry(catalog::Connection& conn, std::string_view kind, int64_t entry_id) {
    // The kind only selects one of two fixed statements and never becomes part of the SQL text;
    // the id is bound.
    const char* sql = nullptr;
    if (kind == "folder") sql = "SELECT path FROM import_queue WHERE id=?1";
    else if (kind == "archive") sql = "SELECT path FROM archive_queue WHERE id=?1";
    else return std::nullopt;
    auto st = conn.prepare(sql);
    if (!st) return std::nullopt;
    st->bind(1, entry_id);
    auto row = st->step();
    if (!row || !*row || st->is_null(0)) return std::nullopt;
    return st->column_text(0);
}

}  // namespace lightroom
