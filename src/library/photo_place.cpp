/*
 * Keeps a photo's row and its original_copy artifact naming one path, and finds the photo from a
 * path. The lookup compares stored text exactly, so it first gathers the spellings a row could
 * hold and then queries them in turn.
 */
#include "library/photo_place.h"

#include <algorithm>
#include <vector>

#include "library/folder_identity.h"
#include "library/folders.h"

namespace library {

namespace fs = std::filesystem;

Status point_photo_at(catalog::Connection& conn, int64_t photo_id, const std::string& rel_path) {
    auto st = conn.prepare("UPDATE photos SET rel_path=?1 WHERE id=?2");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, rel_path).bind(2, photo_id);
    if (auto done = st->run(); !done) return done;
    // An UPDATE that matches no row still succeeds, so only the count reveals a missing photo; a
    // row already holding this path counts as 1.
    if (conn.changes() != 1) return fail(std::string("the photo is no longer in the catalog"));
    // The upsert needs photo_id and tier to be unique together. A negative size is stored as 0, a
    // NULL one stays NULL.
    auto art = conn.prepare(
        "INSERT INTO artifacts(photo_id, tier, rel_path, bytes) "
        "SELECT id, 'original_copy', ?2, MAX(size, 0) FROM photos WHERE id=?1 "
        "ON CONFLICT(photo_id, tier) DO UPDATE SET rel_path=excluded.rel_path, bytes=excluded.bytes");
    if (!art) return fail(std::move(art.error()));
    // The numbering is the reverse of the UPDATE's: here ?1 is the photo and ?2 the path.
    art->bind(1, photo_id).bind(2, rel_path);
    return art->run();
}

Result<std::optional<int64_t>> photo_naming(catalog::Connection& conn, const settings::Settings& s,
                                            const fs::path& library_root, const fs::path& p) {
    std::vector<std::string> stored{rel_path_under(library_root, p)};
    // Below a filing folder the row names the file by that folder's path as the settings give
    // it, whatever path led here: the folder is found among the path's own folders by identity.
    const fs::path name = p.filename();
    const Place folder_of_p = Place::of(p.parent_path());
    if (!name.empty() && !folder_of_p.empty())
        for (const auto& filing : filing_folders(s)) {
            const auto names = folder_of_p.names_below(Place::of(filing.folder));
            if (!names) continue;
            fs::path below = filing.folder;
            // With filing folder /vault also reachable as /alias, /alias/2024/a.dng gives the
            // names {2024} and is looked up as /vault/2024/a.dng.
            for (const auto& n : *names) below /= n;
            const std::string form = rel_path_under(library_root, below / name);
            if (std::find(stored.begin(), stored.end(), form) == stored.end()) stored.push_back(form);
        }
    for (const auto& form : stored) {
        auto st = conn.prepare("SELECT id FROM photos WHERE rel_path=?1 LIMIT 1");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, form);
        auto row = st->step();
        // A failed read ends the search, so it is never mistaken for "no photo names it".
        if (!row) return fail(std::move(row.error()));
        if (*row) return std::optional<int64_t>{st->column_int(0)};
    }
    return std::optional<int64_t>{};
}

}  // namespace library
