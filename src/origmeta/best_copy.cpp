/*
 * Turns a photo id into the file a write goes to, or into a refusal, by reading the paths its
 * catalog rows record; the protected copy is tried first and the library file second.
 */
#include "origmeta/best_copy.h"

#include <system_error>

#include "core/filekinds.h"
#include "core/paths.h"
#include "core/text.h"

namespace fs = std::filesystem;

namespace origmeta {

namespace {

// The trimmed text of the first column of the first row; none on no row, NULL or an error.
std::optional<std::string> first_text(catalog::Connection& conn, const char* sql, int64_t photo_id) {
    auto st = conn.prepare(sql);
    if (!st) return std::nullopt;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row || st->is_null(0)) return std::nullopt;
    const std::string text(core::trim_white_space(st->column_text(0)));
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

std::optional<fs::path> library_file_for_photo(catalog::Connection& conn, const fs::path& library_root,
                                               int64_t photo_id) {
    if (auto rel = first_text(conn, "SELECT rel_path FROM photos WHERE id=?1", photo_id)) {
        // A stored path that climbs out of the library names no file of the library.
        for (const auto& part : fs::path(*rel))
            if (part == "..") return std::nullopt;
        // relative_path drops a leading slash, since joining an absolute path would replace
        // library_root: "/2024/a.jpg" becomes library_root/2024/a.jpg.
        const fs::path p = library_root / fs::path(*rel).relative_path();
        if (core::is_plain_file(p)) return p;
    }
    return std::nullopt;
}

std::optional<fs::path> target_files_for_photo(catalog::Connection& conn, const fs::path& library_root,
                                               int64_t photo_id) {
    if (auto vault = first_text(conn, "SELECT vault_path FROM originals_files WHERE photo_id=?1", photo_id)) {
        // A recorded copy that is not a plain file on disk now, such as one on an unplugged drive,
        // falls through to the library file, so the answer can differ between calls.
        if (core::is_plain_file(*vault)) return fs::path(*vault);
    }
    return library_file_for_photo(conn, library_root, photo_id);
}

std::optional<std::string> refuse_source_path(catalog::Connection& conn, int64_t photo_id, const fs::path& path) {
    // COALESCE turns a NULL source into empty text, which first_text gives back as none, so a
    // photo with no recorded source refuses no path.
    const auto source = first_text(conn, "SELECT COALESCE(source_path,'') FROM photos WHERE id=?1", photo_id);
    if (!source) return std::nullopt;
    if (core::normalize_path(*source) == core::normalize_path(path)) return std::string(kSourcePathRefusal);
    return std::nullopt;
}

}  // namespace origmeta
