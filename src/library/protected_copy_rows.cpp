#include "library/protected_copy_rows.h"

#include <vector>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "library/file_guard.h"
#include "library/protected_copy.h"

namespace library {

std::optional<std::string> refuse_protected_copy_file(catalog::Connection& conn, int64_t photo_id,
                                                      const std::filesystem::path& path) {
    if (auto refused = refuse_inside_protected_copy(path)) return refused;
    const auto unknown = [&](const std::string& why) {
        return fmt::format("Orrerium could not tell whether {} belongs to the protected copy ({}), so it was left as "
                           "it is.",
                           core::utf8_lossy(path.string()), why);
    };
    auto st = conn.prepare("SELECT vault_path FROM originals_files WHERE photo_id=?1 AND vault_path IS NOT NULL");
    if (!st) return unknown(st.error());
    st->bind(1, photo_id);
    std::vector<std::string> recorded;
    for (;;) {
        auto row = st->step();
        if (!row) return unknown(row.error());
        if (!*row) break;
        const std::string file(core::trim_white_space(st->column_text(0)));
        if (!file.empty()) recorded.push_back(core::normalize_path(std::filesystem::path(file)));
    }
    // Each recorded file stands as a root of its own: the place is it, under whatever name.
    return refuse_inside_roots(recorded, path);
}

Result<bool> protected_copy_holds(catalog::Connection& conn, int64_t photo_id, const std::filesystem::path& copy,
                                  uint64_t size, std::string_view hash) {
    if (hash.empty() || !copy.has_parent_path() || !copy.has_filename()) return false;
    std::string recorded;
    {
        auto st = conn.prepare("SELECT COALESCE(proven_identity, '') FROM originals_files WHERE photo_id=?1 AND "
                               "vault_path=?2");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, photo_id).bind(2, copy.string());
        auto row = st->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return false;
        recorded = st->column_text(0);
    }
    // The copy's folder is reached as the system resolves it (the drive's mount, the user's own
    // links above the copy root); the copy itself only as the file at its name.
    auto opened = file_guard::open_recorded(file_guard::Roots::library_only(copy.parent_path()),
                                            copy.filename().string(), file_guard::Act::Read, copy.string());
    if (!opened || opened->size() != size) return false;
    // Kept with the bytes it was proven to hold: a row that comes to record other bytes for the
    // copy is proven again, whatever its file's identity.
    const std::string now = file_guard::identity_record(opened->identity()) + " " + std::string(hash);
    if (!recorded.empty() && recorded == now) return true;
    auto read = opened->content_hash();
    if (!read || *read != hash) return false;
    // Bytes that changed while they were read prove nothing of what the file holds now.
    if (!opened->unchanged()) return false;
    auto st = conn.prepare("UPDATE originals_files SET proven_identity=?1 WHERE photo_id=?2 AND vault_path=?3 AND "
                           "bytes=?4");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, now).bind(2, photo_id).bind(3, copy.string()).bind(4, static_cast<int64_t>(size));
    // A copy found holding its bytes is held whether or not the catalog takes the note of it:
    // only the next look reads it whole again.
    (void)st->run();
    return true;
}

Result<int64_t> record_protected_copy_bytes(catalog::Connection& conn, const ProtectedCopyRows& rows,
                                            std::string_view content_hash, uint64_t size) {
    if (!rows.photo_id && !rows.vault_path) return fail("no protected copy's row was named");
    if (content_hash.empty()) return fail("the bytes written into the protected copy were not told");
    auto st = conn.prepare(
        "UPDATE originals_files SET bytes=?1, content_hash=?2, proven_identity=NULL WHERE (?3 IS NULL OR "
        "photo_id=?3) AND (?4 IS NULL OR vault_path=?4)");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, static_cast<int64_t>(size)).bind(2, std::string(content_hash));
    if (rows.photo_id) st->bind(3, *rows.photo_id);
    else st->bind_null(3);
    if (rows.vault_path) st->bind(4, *rows.vault_path);
    else st->bind_null(4);
    if (auto ran = st->run(); !ran) return fail(std::move(ran.error()));
    return static_cast<int64_t>(conn.changes());
}

}  // namespace library
