#include "tags/autotag.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "core/filekinds.h"
#include "imaging/resample.h"

namespace autotag {

namespace fs = std::filesystem;

namespace {

// A working copy good enough for the model: a plain file (a link is not followed) whose
// stored size is known and large enough.
bool copy_serves(const fs::path& copy, uint32_t min_side) {
    if (!core::is_plain_file(copy)) return false;
    const auto size = imaging::jpeg_stored_size(copy);
    return size && std::min(size->first, size->second) >= min_side;
}

}  // namespace

fs::path pick_tagging_source(catalog::Connection& conn, const fs::path& library_root, int64_t photo_id,
                             const fs::path& photo_file, uint32_t min_side) {
    auto st = conn.prepare("SELECT tier, rel_path FROM artifacts WHERE photo_id=?1 AND tier IN ('screen','thumb')");
    if (!st) return photo_file;
    st->bind(1, photo_id);
    std::optional<fs::path> screen, thumb;
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_TEXT) continue;
        const std::string rel = st->column_text(1);
        if (rel.empty()) continue;
        // A copy kept outside the library (beside the RAW vault) is recorded by its full path.
        const fs::path copy = library_root / rel;
        if (!core::is_plain_file(copy)) continue;
        (st->column_text(0) == "screen" ? screen : thumb) = copy;
    }
    if (screen && copy_serves(*screen, min_side)) return *screen;
    if (thumb && copy_serves(*thumb, min_side)) return *thumb;
    return photo_file;
}

std::optional<int64_t> resume_checkpoint(catalog::Connection& conn, int64_t job_id) {
    auto st = conn.prepare("SELECT checkpoint FROM jobs WHERE id=?1");
    if (!st) return std::nullopt;
    st->bind(1, job_id);
    auto row = st->step();
    if (!row || !*row || st->column_type(0) != SQLITE_INTEGER) return std::nullopt;
    return st->column_int(0);
}

}  // namespace autotag
