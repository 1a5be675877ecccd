/*
 * Reads the place, length and hash recorded in one catalog row and hands them to the file guard,
 * which checks the file against them. Both public proofs go through prove_row_file and differ only
 * in the query, the noun used in messages and the id. The roots from removal_roots come first,
 * since each proof needs them. A catalog failure comes back as a refusal of kind Catalog, before
 * any file is looked at.
 */
#include "recycle/row_proof.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "settings/folders.h"

namespace recycle {

namespace fs = std::filesystem;

namespace {

// The reason is worded twice: as a full sentence naming the act and the row, and as the bare cause
// that the refusal carries beside it.
file_guard::Refusal unreadable_row(file_guard::Act act, std::string_view what, int64_t id, std::string_view why) {
    const std::string text = fmt::format("its {} {} could not be read from the catalog ({})", what, id, why);
    return file_guard::Refusal{file_guard::Refusal::Kind::Catalog,
                               fmt::format("Orrerium did not {} the file of {} {}: {}. Nothing was changed.",
                                           file_guard::act_verb(act), what, id, text),
                               text};
}

// The query must bind the id as ?1 and select path, size and hash in that order, because the
// columns are read by position.
file_guard::Guarded<file_guard::Proven> prove_row_file(catalog::Connection& conn, const file_guard::Roots& roots,
                                                       const char* sql, std::string_view what, int64_t id,
                                                       file_guard::Act act) {
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(unreadable_row(act, what, id, st.error()));
    st->bind(1, id);
    auto row = st->step();
    if (!row) return std::unexpected(unreadable_row(act, what, id, row.error()));
    // A step that succeeds without a row means the id is gone, which is refused just like a read
    // error.
    if (!*row) return std::unexpected(unreadable_row(act, what, id, "the row is no longer there"));
    const std::string path = st->column_text(0);
    // A negative size becomes 0, since a plain cast would turn -1 into 18446744073709551615.
    const auto size = static_cast<uint64_t>(std::max<int64_t>(st->column_int(1), 0));
    const std::string hash = st->column_text(2);
    return file_guard::prove_file(roots, path, size, hash, act);
}

}  // namespace

file_guard::Roots removal_roots(const fs::path& root, const settings::Settings* s) {
    settings::Settings with_root = s ? *s : settings::Settings{};
    // Only a blank library root is filled in from `root`; one the settings already name stays.
    if (settings::is_blank(with_root.library_root)) with_root.library_root = root.string();
    auto roots = file_guard::Roots::of(root, with_root);
    roots.others.push_back(root);
    return roots;
}

file_guard::Guarded<file_guard::Proven> prove_archived_duplicate(catalog::Connection& conn,
                                                                 const file_guard::Roots& roots, int64_t duplicate_id,
                                                                 file_guard::Act act) {
    // A NULL hash is read as empty text here, while the held file's query takes its hash column as
    // it stands.
    return prove_row_file(conn, roots, "SELECT archive_path, size, COALESCE(hash,'') FROM duplicates WHERE id=?1",
                          "archived duplicate", duplicate_id, act);
}

file_guard::Guarded<file_guard::Proven> prove_held_file(catalog::Connection& conn, const file_guard::Roots& roots,
                                                        int64_t review_id, file_guard::Act act) {
    return prove_row_file(conn, roots, "SELECT held_rel_path, size, hash FROM review_queue WHERE id=?1",
                          "held review file", review_id, act);
}

}  // namespace recycle
