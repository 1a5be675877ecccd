#include "library/photo_place.h"

namespace library {

Status point_photo_at(catalog::Connection& conn, int64_t photo_id, const std::string& rel_path) {
    auto st = conn.prepare("UPDATE photos SET rel_path=?1 WHERE id=?2");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, rel_path).bind(2, photo_id);
    if (auto done = st->run(); !done) return done;
    if (conn.changes() != 1) return fail(std::string("the photo is no longer in the catalog"));
    auto art = conn.prepare(
        "INSERT INTO artifacts(photo_id, tier, rel_path, bytes) "
        "SELECT id, 'original_copy', ?2, MAX(size, 0) FROM photos WHERE id=?1 "
        "ON CONFLICT(photo_id, tier) DO UPDATE SET rel_path=excluded.rel_path, bytes=excluded.bytes");
    if (!art) return fail(std::move(art.error()));
    art->bind(1, photo_id).bind(2, rel_path);
    return art->run();
}

}  // namespace library
