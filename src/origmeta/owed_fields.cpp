/*
 * Gathers the merged fields still owed to photo files in one pass over an ordered query: sorting
 * by photo lets each row be grouped by looking only at the last entry, and sorting by provenance
 * id puts a field's earliest source first.
 */
#include "origmeta/owed_fields.h"

namespace origmeta {

std::vector<OwedFields> load_meta_fields(catalog::Connection& conn, int64_t photo_limit) {
    std::vector<OwedFields> out;
    auto st = conn.prepare(
        "SELECT p.photo_id, p.field, p.from_kind, p.from_name, p.from_path FROM meta_provenance p "
        "WHERE p.field IN ('description','title','keywords','rating','label','artist','copyright','taken_at','gps_lat') "
        "AND EXISTS (SELECT 1 FROM photos ph WHERE ph.id = p.photo_id) "
        "AND NOT EXISTS (SELECT 1 FROM original_meta_writes w WHERE w.photo_id = p.photo_id AND w.field = p.field) "
        "ORDER BY p.photo_id, p.id");
    if (!st) return {};
    while (true) {
        auto row = st->step();
        if (!row) return {};
        if (!*row) break;
        const int64_t photo = st->column_int(0);
        if (out.empty() || out.back().photo_id != photo) {
            // Tested only when a new photo begins, so the last photo admitted still gets all its
            // rows: with a limit of 2 and rows for photos 4, 4, 7, 9, the row of 9 ends the loop.
            if (photo_limit > 0 && static_cast<int64_t>(out.size()) >= photo_limit) break;
            out.push_back(OwedFields{photo, {}});
        }
        OwedField f{st->column_text(1), st->column_text(2), st->column_text(3), st->column_text(4)};
        auto& fields = out.back().fields;
        // Only the first provenance row of a field counts: later merges of it are not written.
        bool seen = false;
        for (const auto& g : fields) seen = seen || g.field == f.field;
        if (!seen) fields.push_back(std::move(f));
    }
    return out;
}

}  // namespace origmeta
