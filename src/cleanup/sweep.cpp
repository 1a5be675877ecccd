#include "cleanup/sweep.h"

#include <sqlite3.h>

namespace cleanup {

std::vector<CompanionFile> list_companions(catalog::Connection& conn, int64_t photo_id) {
    std::vector<CompanionFile> out;
    auto st = conn.prepare("SELECT kind, path, id, COALESCE(bytes, 0), COALESCE(hash, '') FROM photo_companions WHERE photo_id=?1 AND "
        "staged=0 ORDER BY id");
    if (!st) return out;
    st->bind(1, photo_id);
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_TEXT) continue;
        std::string kind = st->column_text(0);
        if (kind != "xside" && kind != "export" && kind != "thumb" && kind != "edit") continue;
        out.push_back({std::move(kind), std::filesystem::path(st->column_text(1)), st->column_int(2), st->column_int(3),
                       st->column_text(4)});
    }
    return out;
}

}  // namespace cleanup
