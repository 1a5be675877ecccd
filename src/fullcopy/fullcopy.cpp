#include "fullcopy/fullcopy.h"

#include <system_error>

#include "catalog/sqlite.h"
#include "core/filekinds.h"

namespace fullcopy {

namespace fs = std::filesystem;

std::optional<fs::path> existing_full_copy(catalog::Connection& conn, const fs::path& library_root, int64_t photo_id) {
    std::optional<std::string> rel;
    {
        auto st = conn.prepare("SELECT rel_path FROM artifacts WHERE photo_id=?1 AND tier='full'");
        if (!st) return std::nullopt;
        st->bind(1, photo_id);
        auto row = st->step();
        if (!row || !*row) return std::nullopt;
        rel = st->column_opt_text(0);
    }
    if (!rel) return std::nullopt;
    const fs::path copy = library_root / *rel;
    if (core::is_plain_file(copy)) return copy;
    if (auto del = conn.prepare("DELETE FROM artifacts WHERE photo_id=?1 AND tier='full'")) {
        del->bind(1, photo_id);
        (void)del->run();
    }
    return std::nullopt;
}

}  // namespace fullcopy
