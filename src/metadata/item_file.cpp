#include "metadata/item_file.h"

#include <filesystem>
#include <string>

#include "library/archived_copy.h"

namespace metadata {

std::optional<metadata::CarriedMeta> locate_item_file(catalog::Connection& conn, const file_guard::Roots& roots,
                                                      int64_t duplicate_id) {
    auto st = conn.prepare("SELECT original_name, archive_path FROM duplicates WHERE id=?1");
    if (!st) return std::nullopt;
    st->bind(1, duplicate_id);
    auto row = st->step();
    if (!row || !*row || st->is_null(0) || st->is_null(1)) return std::nullopt;
    const std::string name = st->column_text(0);
    const std::string archive_path = st->column_text(1);
    st->reset();

    // Only the archived copy itself gives its details: another file at its place (a stranger's
    // picture, a link, a folder, a pipe) gives nothing.
    auto proven = archived_copy::prove(conn, roots, duplicate_id, file_guard::Act::Read);
    if (!proven) return std::nullopt;

    const std::filesystem::path path(archive_path);
    auto donor = metadata::meta_sql_params(metadata::read_metadata(proven->path(), path), name, archive_path);
    // What was read is the copy's only while its name still leads to the file proven, unchanged.
    if (!proven->still_the_same()) return std::nullopt;
    donor.from_kind = "duplicate";
    donor.from_id = duplicate_id;
    return donor;
}

}  // namespace metadata
