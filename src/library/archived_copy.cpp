/*
 * Looks up one duplicates row, checks that it records enough to identify a file, then has
 * file_guard open and prove the file at that path. If the proof carries no hash, the content is
 * hashed here and compared with the row's. Each failure comes back as a Refusal, and a success
 * hands the caller the proven file.
 */
#include "library/archived_copy.h"

#include <filesystem>
#include <string>

#include <fmt/format.h>

namespace archived_copy {

namespace {

file_guard::Refusal row_refusal(file_guard::Act act, int64_t id, std::string what) {
    return file_guard::Refusal{file_guard::Refusal::Kind::Catalog,
                               fmt::format("Orrerium did not {} the file of archived duplicate {}: {}. Nothing was "
                                           "changed.",
                                           file_guard::act_verb(act), id, what),
                               what};
}

}  // namespace

file_guard::Guarded<file_guard::Proven> prove(catalog::Connection& conn, const file_guard::Roots& roots,
                                              int64_t duplicate_id, file_guard::Act act) {
    auto st = conn.prepare(
        "SELECT original_name, archive_path, size, COALESCE(hash,''), COALESCE(raw_linked,0) FROM duplicates WHERE id=?1");
    if (!st) return std::unexpected(row_refusal(act, duplicate_id, "its row could not be read (" + st.error() + ")"));
    st->bind(1, duplicate_id);
    auto row = st->step();
    if (!row) return std::unexpected(row_refusal(act, duplicate_id, "its row could not be read (" + row.error() + ")"));
    // A null archive_path is refused in the same words as a missing row.
    if (!*row || st->is_null(1)) return std::unexpected(row_refusal(act, duplicate_id, "the row is no longer there"));
    const std::string name = st->is_null(0) ? std::string() : st->column_text(0);
    const std::string archive_path = st->column_text(1);
    const int64_t size = st->column_int(2);
    const std::string hash = st->column_text(3);
    const bool linked = st->column_int(4) != 0;
    // The values are copied out by now, so the reset ends the read before the slower work on the
    // file.
    st->reset();
    // A NUL would cut the path short in a system call, and a negative size would turn into a huge
    // one in the unsigned cast below.
    if (archive_path.empty() || archive_path.find('\0') != std::string::npos || size < 0 || hash.empty())
        return std::unexpected(row_refusal(act, duplicate_id, "its row records no content to prove it by"));

    const std::filesystem::path path(archive_path);
    file_guard::Roots where = roots;
    // Only an absolute path widens the roots, and only in this call's copy. A linked /a/b/x.dng
    // adds /a/b.
    if (path.is_absolute()) {
        where.others.push_back(roots.library);
        if (linked) where.others.push_back(path.parent_path());
    }
    auto proven = file_guard::prove_file(where, archive_path, static_cast<uint64_t>(size), hash, act, name);
    if (!proven) return proven;
    // A read may be proven by its length alone: the copy's details are its only as its bytes.
    if (proven->hash().empty()) {
        auto holds = proven->content_hash();
        if (!holds) return std::unexpected(std::move(holds.error()));
        if (*holds != hash) {
            const std::string what = "it holds other bytes than the archived copy recorded";
            return std::unexpected(file_guard::Refusal{
                file_guard::Refusal::Kind::Content,
                fmt::format("Orrerium did not {} {}: {}. Nothing was changed.", file_guard::act_verb(act), archive_path,
                            what),
                what});
        }
    }
    return proven;
}

}  // namespace archived_copy
