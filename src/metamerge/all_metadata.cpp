// `photo_all_metadata`: every field known for a library photo, an archived duplicate or a
// file named by its path, as the metadata viewer groups them. A photo's stored rows win; a
// photo's or an archived copy's file is read only as proven to be the one its row records; a
// path's only when it is an ordinary file that opens now, so a folder, a pipe or a
// device named by the page gives source "none" and never holds up the command thread.
#include <sqlite3.h>

#include <filesystem>

#include "catalog/catalog.h"
#include "imaging/photometa.h"
#include "jobs/runner.h"
#include "metamerge/metamerge.h"
#include "settings/settings.h"

namespace metamerge {

namespace {

namespace fs = std::filesystem;

// The page's path when it may be read: an absolute name without NUL bytes. A relative name
// would be read against whatever folder the program happens to run in.
std::optional<fs::path> usable_path(const std::optional<std::string>& path) {
    if (!path || path->empty() || path->find('\0') != std::string::npos) return std::nullopt;
    fs::path p(*path);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

core::Json view_of_file(const fs::path& read, const fs::path& source, const std::optional<std::string>& shown) {
    if (!photometa::opens_now(read)) return photometa::build_metadata_view({}, "none", shown);
    return photometa::build_metadata_view(photometa::read_file_metadata(read, source), "file", shown);
}

// Only the page's path: its file read now, or nothing.
core::Json view_of_path(const std::optional<std::string>& path) {
    if (const auto p = usable_path(path)) return view_of_file(*p, *p, path);
    return photometa::build_metadata_view({}, "none", path);
}

Result<fs::path> library_root(command::CallContext& ctx) {
    const auto s = ctx.state.settings_copy();
    if (!s.library_root || s.library_root->empty()) return fail(jobs::kNoLibraryConfigured);
    return fs::path(*s.library_root);
}

}  // namespace

Result<core::Json> photo_all_metadata(command::CallContext& ctx, std::optional<int64_t> photo_id,
                                      std::optional<int64_t> duplicate_id, std::optional<std::string> path) {
    if (photo_id) {
        auto root = library_root(ctx);
        if (!root) return fail(std::move(root.error()));
        auto conn = catalog::open_catalog(*root);
        if (!conn) return fail(std::move(conn.error()));
        const auto stored = photometa::catalog_fields(*conn, *photo_id);
        const auto paths = photometa::photo_paths(*conn, *root, *photo_id);
        const std::optional<std::string> shown = paths ? std::optional(paths->library_file.string()) : path;
        if (!stored.empty()) return photometa::build_metadata_view(stored, "catalog", shown);
        if (paths && photometa::opens_now(paths->library_file)) {
            // Shown as this photo's only when it is the photo's own file: another picture standing
            // at its place (of any length) would lend the photo its camera, date and place.
            if (auto rows = photometa::read_proven_photo_metadata(*conn, *root, ctx.state.settings_copy(), *photo_id))
                return photometa::build_metadata_view(*rows, "file", shown);
            return photometa::build_metadata_view({}, "none", shown);
        }
        if (const auto p = usable_path(path); p && photometa::opens_now(*p))
            return photometa::build_metadata_view(photometa::read_file_metadata(*p, *p), "file", shown);
        return photometa::build_metadata_view({}, "none", shown);
    }
    if (duplicate_id) {
        auto root = library_root(ctx);
        if (!root) return fail(std::move(root.error()));
        auto conn = catalog::open_catalog(*root);
        if (!conn) return fail(std::move(conn.error()));
        // Shown as the archived copy's only when it is that copy: another picture standing at its
        // place (of any length) would lend it a camera, a date and a place it never had.
        const auto dup = photometa::read_proven_duplicate_metadata(*conn, *root, ctx.state.settings_copy(),
                                                                   *duplicate_id);
        if (dup.row_found) {
            if (dup.rows) return photometa::build_metadata_view(*dup.rows, "file", dup.shown);
            return photometa::build_metadata_view({}, "none", dup.shown);
        }
    }
    return view_of_path(path);
}

void register_commands(command::CommandTable& table) {
    table.bind<&photo_all_metadata>("photo_all_metadata");
}

}  // namespace metamerge
