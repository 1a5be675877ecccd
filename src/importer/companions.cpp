#include "importer/companions.h"

#include "app/utf8.h"

namespace importer {

std::optional<int64_t> companion_owner(db::Connection& conn, const std::filesystem::path& path) {
    auto st = conn.prepare("SELECT photo_id FROM photo_companions\n"
                           "          WHERE path=?1 AND staged=0 LIMIT 1");
    if (!st) return std::nullopt;
    st->bind(1, lib::utf8_lossy(path.string()));
    auto row = st->step();
    if (!row || !*row || st->is_null(0)) return std::nullopt;
    return st->column_int(0);
}

}  // namespace importer
