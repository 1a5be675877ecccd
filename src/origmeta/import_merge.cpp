/*
 * Records which photo columns an import merge changed, and puts the old values back when that
 * import is undone. Snapshots of a photo's carried columns, taken as JSON, supply the before and
 * after values stored per batch, photo and field. The undo takes a fresh snapshot and restores a
 * field only while it still equals the recorded after value, so later edits survive. The before
 * snapshot therefore has to be read ahead of the merge and the after snapshot behind it.
 */
#include "origmeta/import_merge.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "metadata/file_meta.h"

namespace origmeta {

namespace {

// The order here, carried columns and then derived ones, is the order in which merge_field_values
// reads the result by position; change both together.
std::string column_list() {
    std::string out;
    auto add = [&](std::string_view c) {
        if (!out.empty()) out += ", ";
        out += c;
    };
    for (auto c : metadata::kCarriedColumns) add(c);
    for (auto c : metadata::kCarriedDerivedColumns) add(c);
    return out;
}

core::Json value_at(const catalog::Statement& st, int col) {
    switch (st.column_type(col)) {
        case SQLITE_INTEGER: return st.column_int(col);
        case SQLITE_FLOAT: return st.column_double(col);
        case SQLITE_TEXT: return st.column_text(col);
        // NULL becomes JSON null, and so does a blob.
        default: return nullptr;
    }
}

void bind_json(catalog::Statement& st, int index, const core::Json& v) {
    // The integer test comes first because is_number also holds for integers, which would
    // otherwise be bound as doubles.
    if (v.is_number_integer()) st.bind(index, v.get<int64_t>());
    else if (v.is_number()) st.bind(index, v.get<double>());
    else if (v.is_string()) st.bind(index, v.get<std::string>());
    else st.bind(index, std::optional<int64_t>{});
}

}  // namespace

// An empty map means the photo was not found or could not be read; a column that is NULL still has
// an entry, holding JSON null.
FieldValues merge_field_values(catalog::Connection& conn, int64_t photo_id) {
    FieldValues out;
    auto st = conn.prepare(fmt::format("SELECT {} FROM photos WHERE id=?1", column_list()));
    if (!st) return out;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return out;
    int col = 0;
    for (auto c : metadata::kCarriedColumns) out[std::string(c)] = value_at(*st, col++);
    for (auto c : metadata::kCarriedDerivedColumns) out[std::string(c)] = value_at(*st, col++);
    return out;
}

// Without a positive batch id nothing is recorded and the call still succeeds. No transaction is
// opened here, so rows written before a failure stay unless the caller rolls them back.
Status note_import_merge(catalog::Connection& conn, int64_t batch_id, int64_t photo_id,
                         const std::vector<std::string>& fields, const FieldValues& before, const FieldValues& after) {
    if (batch_id <= 0 || fields.empty()) return {};
    // On a repeat within one batch the first before value is kept and only the after value moves.
    // If a rating goes from null to 3 and then to 5, the row holds null and 5, and the undo
    // returns it to null.
    auto st = conn.prepare(
        "INSERT INTO import_merged_fields(batch_id, photo_id, field, before_json, after_json) VALUES (?1,?2,?3,?4,?5) "
        "ON CONFLICT(batch_id, photo_id, field) DO UPDATE SET after_json=excluded.after_json");
    if (!st) return fail(std::move(st.error()));
    for (const std::string& field : fields) {
        if (!metadata::is_carried_column(field)) continue;
        const auto b = before.find(field);
        const auto a = after.find(field);
        if (b == before.end() || a == after.end()) continue;
        st->reset();
        st->bind(1, batch_id).bind(2, photo_id).bind(3, field).bind(4, b->second.dump()).bind(5, a->second.dump());
        if (auto ok = st->run(); !ok) return ok;
    }
    return {};
}

// Returns how many photos got at least one value back, not how many fields; photos in files_kept
// are left as they are.
Result<int64_t> undo_import_merges(catalog::Connection& conn, int64_t batch_id, const std::set<int64_t>& files_kept) {
    struct Row {
        int64_t photo = 0;
        std::string field;
        core::Json before, after;
    };
    // All rows are read into memory first, so the SELECT is finished before the loop changes
    // photos and the batch's rows are deleted.
    std::vector<Row> rows;
    {
        auto st = conn.prepare(
            "SELECT photo_id, field, before_json, after_json FROM import_merged_fields WHERE batch_id=?1 "
            "ORDER BY photo_id, field");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, batch_id);
        for (;;) {
            auto more = st->step();
            if (!more) return fail(std::move(more.error()));
            if (!*more) break;
            // With exceptions turned off, text that is not valid JSON parses to a discarded value,
            // and the loop below skips that row.
            rows.push_back({st->column_int(0), st->column_text(1),
                            core::Json::parse(st->column_text(2), nullptr, false),
                            core::Json::parse(st->column_text(3), nullptr, false)});
        }
    }
    if (rows.empty()) return int64_t{0};

    auto unit = catalog::Savepoint::begin(conn);
    if (!unit) return fail(std::move(unit.error()));
    std::set<int64_t> put_back;
    FieldValues now;
    int64_t now_of = 0;
    for (const Row& r : rows) {
        // Only the merge's own columns are ever written, whatever the row names.
        if (!metadata::is_carried_column(r.field) || r.before.is_discarded() || r.after.is_discarded()) continue;
        if (files_kept.contains(r.photo)) continue;
        // Rows come sorted by photo, so one snapshot serves all fields of a photo.
        if (now_of != r.photo) {
            now = merge_field_values(conn, r.photo);
            now_of = r.photo;
        }
        const auto it = now.find(r.field);
        if (it == now.end() || it->second != r.after) continue;  // changed since: the user's value stays
        // A column name cannot be a bound parameter, so it is formatted into the SQL; the
        // is_carried_column check above is what limits it to known columns.
        auto up = conn.prepare(fmt::format("UPDATE photos SET {}=?1 WHERE id=?2", r.field));
        if (!up) return fail(std::move(up.error()));
        bind_json(*up, 1, r.before);
        up->bind(2, r.photo);
        if (auto ok = up->run(); !ok) return fail(std::move(ok.error()));
        // Where the value came from goes with it: the declined copies of this import.
        auto prov = conn.prepare(
            "DELETE FROM meta_provenance WHERE photo_id=?1 AND field=?2 AND from_path IN (SELECT source_path FROM "
            "import_declined WHERE run_id=?3 AND matched_photo_id=?1)");
        if (!prov) return fail(std::move(prov.error()));
        prov->bind(1, r.photo).bind(2, r.field).bind(3, batch_id);
        if (auto ok = prov->run(); !ok) return fail(std::move(ok.error()));
        put_back.insert(r.photo);
    }
    // Rows that were skipped go too, so a second undo of the same batch finds nothing and returns
    // 0.
    auto forget = conn.prepare("DELETE FROM import_merged_fields WHERE batch_id=?1");
    if (!forget) return fail(std::move(forget.error()));
    forget->bind(1, batch_id);
    if (auto ok = forget->run(); !ok) return fail(std::move(ok.error()));
    // Released last, so restored values, provenance and the forgotten rows take effect together.
    if (auto ok = unit->release(); !ok) return fail(std::move(ok.error()));
    return static_cast<int64_t>(put_back.size());
}

}  // namespace origmeta
