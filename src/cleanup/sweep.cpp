/*
 * Reads which companion files a photo has from the catalog, and tells whether a photo sent to the
 * Trash has a file in the library again, by asking the catalog first and then `file_guard`.
 */
#include "cleanup/sweep.h"

#include <sqlite3.h>

#include <fmt/format.h>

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
        // The types are tested before the text is read, so a row whose kind or path is NULL or a
        // blob is skipped and the rest still listed.
        if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_TEXT) continue;
        std::string kind = st->column_text(0);
        if (kind != "xside" && kind != "export" && kind != "thumb" && kind != "edit") continue;
        out.push_back({std::move(kind), std::filesystem::path(st->column_text(1)), st->column_int(2), st->column_int(3),
                       st->column_text(4)});
    }
    return out;
}

std::optional<std::string> recycled_photo_back(catalog::Connection& conn, const file_guard::Roots& roots,
                                               int64_t photo_id) {
    // A photo whose rows are gone too stands nowhere.
    auto row = conn.query_int("SELECT COUNT(*) FROM photos WHERE id=?1", photo_id);
    if (!row) return fmt::format("the catalog could not say where it is now ({})", row.error());
    if (!*row || **row == 0) return std::nullopt;
    auto live = file_guard::prove_photo(conn, roots, photo_id, file_guard::Act::Examine);
    if (live) return fmt::format("it is in the library again at {}", live->path().string());
    // Missing is the one refusal that counts as gone. Any other, like a failed query above,
    // returns a text, so doubt keeps the photo's rows and files.
    if (live.error().kind == file_guard::Refusal::Kind::Missing) return std::nullopt;
    return fmt::format("the place its row names now is not known to be empty ({})", live.error().what);
}

}  // namespace cleanup
