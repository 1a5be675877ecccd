#include "importer/review.h"

#include <system_error>

#include "fullcopy/fullcopy.h"
#include "jobs/gate.h"
#include "recycle/recycle.h"

namespace review {

namespace fs = std::filesystem;

Result<std::string> check_photo_unchanged(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare("SELECT hash FROM photos WHERE id=?1");
    if (!st) return fail(st.error());
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("photo " + std::to_string(photo_id) + " is no longer in the catalog");
    return st->column_text(0);
}

void remove_replaced_full_copy(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& s,
                               int64_t now_in_library, int64_t replaced) {
    if (now_in_library != replaced) {
        if (auto st = conn.prepare("SELECT rel_path FROM artifacts WHERE photo_id=?1 AND tier='full'")) {
            st->bind(1, replaced);
            if (auto row = st->step(); row && *row && !st->is_null(0)) {
                const fs::path copy = library_root / st->column_text(0);
                std::error_code ec;
                // A folder or a link there is not a copy the program made.
                if (fs::is_regular_file(fs::symlink_status(copy, ec))) (void)recycle::recycle_path_guarded(copy);
            }
        }
        for (const char* sql : {"DELETE FROM artifacts WHERE photo_id=?1 AND tier='full'",
                                "DELETE FROM working_copy_decisions WHERE photo_id=?1"}) {
            auto st = conn.prepare(sql);
            if (!st) continue;
            st->bind(1, replaced);
            (void)st->run();
        }
    }
    const bool below_floor = !jobs::check_disk_floor(s.governor, library_root).has_value();
    (void)fullcopy::apply_policy(conn, library_root, s, now_in_library, std::nullopt, below_floor);
}

}  // namespace review
