#include "metadata/item_file.h"

#include <filesystem>
#include <string>

namespace metadata {

std::optional<metadata::CarriedMeta> locate_item_file(catalog::Connection& conn, const file_guard::Roots& roots,
                                                      int64_t duplicate_id) {
    auto st = conn.prepare(
        "SELECT original_name, archive_path, size, COALESCE(hash,''), COALESCE(raw_linked,0) FROM duplicates WHERE id=?1");
    if (!st) return std::nullopt;
    st->bind(1, duplicate_id);
    auto row = st->step();
    if (!row || !*row || st->is_null(0) || st->is_null(1)) return std::nullopt;
    const std::string name = st->column_text(0);
    const std::string archive_path = st->column_text(1);
    const int64_t size = st->column_int(2);
    const std::string hash = st->column_text(3);
    const bool linked = st->column_int(4) != 0;
    st->reset();
    if (archive_path.empty() || archive_path.find('\0') != std::string::npos || size < 0 || hash.empty())
        return std::nullopt;

    // Only the archived copy itself gives its details: the file standing at its place must hold
    // the length and the content its row records. Another file there (a stranger's picture, a
    // link, a folder, a pipe) gives nothing. A RAW file linked where the photographer keeps it
    // lies in their own folder, which is opened as it is named.
    file_guard::Roots where = roots;
    if (linked && std::filesystem::path(archive_path).is_absolute())
        where.others.push_back(std::filesystem::path(archive_path).parent_path());
    auto proven = file_guard::prove_file(where, archive_path, static_cast<uint64_t>(size), hash, file_guard::Act::Read,
                                         name);
    if (!proven) return std::nullopt;
    if (auto holds = proven->content_hash(); !holds || *holds != hash) return std::nullopt;

    const std::filesystem::path path(archive_path);
    auto donor = metadata::meta_sql_params(metadata::read_metadata(proven->path(), path), name, archive_path);
    // What was read is the copy's only while its name still leads to the file proven, unchanged.
    if (!proven->still_the_same()) return std::nullopt;
    donor.from_kind = "duplicate";
    donor.from_id = duplicate_id;
    return donor;
}

}  // namespace metadata
