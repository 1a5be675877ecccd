#include "fullcopy/fullcopy.h"

#include "catalog/sqlite.h"
#include "fullcopy/camera_jpeg.h"
#include "library/file_guard.h"

namespace fullcopy {

namespace fs = std::filesystem;

namespace {

// The recorded copy proven to be the bytes its row records. A row whose file is gone is removed;
// a file there that is not the copy (other bytes, another length, a link) keeps its row and is
// no copy: nothing of it is touched.
std::optional<fs::path> proven_copy(catalog::Connection& conn, const file_guard::Roots& roots, int64_t photo_id) {
    auto row = file_guard::read_artifact(conn, photo_id, "full");
    if (!row) return std::nullopt;
    auto proven = file_guard::prove_artifact(roots, *row, file_guard::Act::Render);
    if (proven) return proven->path();
    if (proven.error().kind == file_guard::Refusal::Kind::Missing)
        if (auto del = conn.prepare("DELETE FROM artifacts WHERE photo_id=?1 AND tier='full'")) {
            del->bind(1, photo_id);
            (void)del->run();
        }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> existing_full_copy(catalog::Connection& conn, const fs::path& library_root,
                                           const settings::Settings& s, int64_t photo_id) {
    return proven_copy(conn, file_guard::Roots::of(library_root, s), photo_id);
}

std::optional<fs::path> existing_full_copy(catalog::Connection& conn, const fs::path& library_root, int64_t photo_id) {
    // Without the settings, a copy recorded whole (in a RAW vault outside the library) is looked
    // for in its own folder.
    file_guard::Roots roots = file_guard::Roots::library_only(library_root);
    if (auto row = file_guard::read_artifact(conn, photo_id, "full")) {
        const fs::path stored(row->rel_path);
        if (stored.is_absolute() && stored.has_parent_path()) roots.others.push_back(stored.parent_path());
    }
    return proven_copy(conn, roots, photo_id);
}

bool copy_shows_photo_now(catalog::Connection& conn, int64_t photo_id, std::string_view rel_path) {
    if (!is_camera_jpeg_row(rel_path)) return true;
    auto st = conn.prepare(
        "SELECT COALESCE(p.orientation, 1), r.previous_orientation, r.applied_orientation FROM photos p "
        "LEFT JOIN photo_rotation r ON r.photo_id = p.id WHERE p.id=?1");
    if (!st) return false;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return false;
    if (st->is_null(2)) return true;  // no turn applied
    const auto normal = [](int64_t o) { return o >= 1 && o <= 8 ? o : int64_t{1}; };
    const int64_t before = st->is_null(1) ? 1 : st->column_int(1);
    return normal(st->column_int(0)) == normal(before);
}

}  // namespace fullcopy
