#include "recycle/photo_files.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "library/derived_copies.h"

namespace recycle {

namespace fs = std::filesystem;

uint64_t item_weight(const ResolvedItem& item) { return item.files.empty() ? 1 : item.files.size(); }

Result<std::variant<ResolvedItem, PhotoGone>> list_photo_files(catalog::Connection& conn, const fs::path& library_root,
                                                               int64_t photo_id) {
    int64_t raw_linked = 0;
    std::string hash, own_rel;
    int64_t own_size = 0;
    {
        auto st = conn.prepare("SELECT raw_linked, hash, COALESCE(rel_path,''), COALESCE(size,0) FROM photos WHERE id=?1");
        if (!st) return fail(st.error());
        st->bind(1, photo_id);
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) return PhotoGone{};
        if (st->is_null(0) || st->is_null(1))
            return fail(fmt::format("photo {} has no {} in the catalog", photo_id, st->is_null(0) ? "RAW link mark" : "content hash"));
        raw_linked = st->column_int(0);
        hash = st->column_text(1);
        own_rel = st->column_text(2);
        own_size = st->column_int(3);
    }
    struct Row {
        std::string tier, rel_path;
        int64_t bytes = 0;
        std::optional<std::string> content_hash;
    };
    std::vector<Row> rows;
    {
        auto st = conn.prepare("SELECT tier, rel_path, bytes, content_hash FROM artifacts WHERE photo_id=?1");
        if (!st) return fail(st.error());
        st->bind(1, photo_id);
        for (;;) {
            auto row = st->step();
            if (!row) return fail(fmt::format("Orrerium could not read photo {}'s files: {}", photo_id, row.error()));
            if (!*row) break;
            rows.push_back({st->column_text(0), st->column_text(1), st->column_int(2), st->column_opt_text(3)});
        }
    }
    ResolvedItem item;
    item.target = LibraryPhotoTarget{photo_id, hash};
    item.linked = raw_linked != 0 ? 1 : 0;
    for (const Row& r : rows) {
        // A derived copy at its content's own name serves every row with those bytes, and one
        // another photo's row names serves that photo: it stays for them, and the tidying after
        // the run proves it by this row once none is left. One that took a name of its own (a
        // file stood at the content's name) serves only the rows that name it, and goes with
        // this photo when no other does.
        if (r.tier != "original_copy") {
            auto shared = library::derived_copy_accounted_for(conn, library_root, r.rel_path, hash, photo_id);
            if (!shared) return fail(fmt::format("Orrerium could not read photo {}'s files: {}", photo_id, shared.error()));
            if (*shared) {
                item.shared_copies.push_back(file_guard::ArtifactRow{photo_id, r.tier, r.rel_path, r.bytes, r.content_hash});
                continue;
            }
        }
        const std::string_view rel = core::trim_white_space(r.rel_path);
        if (rel.empty()) continue;
        ItemFileEntry file{library_root / std::string(rel), static_cast<uint64_t>(r.bytes < 0 ? 0 : r.bytes), {}, {}};
        if (r.tier != "original_copy")
            file.artifact = file_guard::ArtifactRow{photo_id, r.tier, r.rel_path, r.bytes, r.content_hash};
        item.files.push_back(std::move(file));
    }
    // A photo whose library copy has no artifact row still leaves with its own file: its row
    // never goes while the file stays behind, named by nothing.
    const bool listed = std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.tier == "original_copy"; });
    const std::string_view own = core::trim_white_space(own_rel);
    if (!listed && raw_linked == 0 && !own.empty() && !fs::path(std::string(own)).is_absolute())
        item.files.push_back({library_root / std::string(own), static_cast<uint64_t>(own_size < 0 ? 0 : own_size), {}, {}});
    // The side files that came in with it (a Takeout JSON, an XMP sidecar) leave with it.
    {
        auto st = conn.prepare(
            "SELECT id, path, bytes, hash FROM photo_companions WHERE photo_id=?1 AND staged=0 ORDER BY id");
        if (!st) return fail(fmt::format("Orrerium could not read photo {}'s side files: {}", photo_id, st.error()));
        st->bind(1, photo_id);
        for (;;) {
            auto row = st->step();
            if (!row) return fail(fmt::format("Orrerium could not read photo {}'s side files: {}", photo_id, row.error()));
            if (!*row) break;
            const std::string path(core::trim_white_space(st->column_text(1)));
            if (path.empty()) continue;
            const int64_t bytes = st->column_int(2);
            ItemFileEntry file{fs::path(path).is_absolute() ? fs::path(path) : library_root / path,
                               static_cast<uint64_t>(bytes < 0 ? 0 : bytes), {}, {}};
            file.companion = CompanionFile{st->column_int(0), st->column_text(3)};
            item.files.push_back(std::move(file));
        }
    }
    return item;
}

std::optional<fs::path> group_member_file(const fs::path& library_root, const catalog::GroupMemberRow& member) {
    if (member.is_raw_linked != 0 || !member.photo_id) {
        const std::string& text = member.is_raw_linked != 0 && member.photo_id ? member.original_abs_path
                                                                                : member.archive_path;
        if (text.empty()) return std::nullopt;
        return fs::path(text);
    }
    if (member.rel_path.empty()) return std::nullopt;
    return library_root / member.rel_path;
}

std::optional<fs::path> library_file_path(const fs::path& library_root, std::string_view relative) {
    const std::string_view trimmed = core::trim_white_space(relative);
    if (trimmed.empty()) return std::nullopt;
    return library_root / std::string(trimmed);
}

}  // namespace recycle
