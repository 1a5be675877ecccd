#include "metadata/item_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "library/transfer.h"

namespace metadata {

std::optional<metadata::CarriedMeta> locate_item_file(catalog::Connection& conn, int64_t duplicate_id) {
    auto st = conn.prepare("SELECT original_name, archive_path FROM duplicates WHERE id=?1");
    if (!st) return std::nullopt;
    st->bind(1, duplicate_id);
    auto row = st->step();
    if (!row || !*row || st->is_null(0) || st->is_null(1)) return std::nullopt;
    const std::string name = st->column_text(0);
    const std::string archive_path = st->column_text(1);
    st->reset();
    if (archive_path.empty() || archive_path.find('\0') != std::string::npos) return std::nullopt;

    // The name itself must be an ordinary file: a link could lead anywhere, and a pipe or a
    // device would block the read or never end.
    struct stat facts {};
    if (::lstat(archive_path.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) return std::nullopt;
    if (!library::FileReader::open(archive_path)) return std::nullopt;

    const std::filesystem::path path(archive_path);
    auto donor = metadata::meta_sql_params(metadata::read_metadata(path, path), name, archive_path);
    donor.from_kind = "duplicate";
    donor.from_id = duplicate_id;
    return donor;
}

}  // namespace metadata
