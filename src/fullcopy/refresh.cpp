/*
 * Replaces a photo's derived copies in two steps that share one DerivedFileWork. The catalog step
 * deletes or renames artifact rows and notes, for each file concerned, its path and identity as
 * they were at that moment. The file step then acts on those notes, comparing them with the disk
 * again before it touches anything, so it can run later or twice. The JSON functions carry the
 * notes between the two. The rows must change first, because the file step keeps any file that a
 * row still names.
 */
#include "fullcopy/refresh.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/sqlite.h"
#include "core/utf8.h"
#include "fullcopy/camera_jpeg.h"
#include "library/file_acts.h"
#include "library/folders.h"
#include "library/own_file.h"
#include "platform/durable.h"

namespace fullcopy {

namespace fs = std::filesystem;

namespace {

// Compares normalised text and asks for a separator right after the folder's name, so
// "/lib/derived2/a.jpg" is not inside "/lib/derived": the character after the prefix is "2". The
// folder itself counts as inside; an empty folder holds nothing.
bool inside(const fs::path& path, const fs::path& folder) {
    const std::string p = catalog::norm_path(core::path_text(path));
    const std::string f = catalog::norm_path(core::path_text(folder));
    if (f.empty()) return false;
    return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && (p[f.size()] == '/' || p[f.size()] == '\\'));
}

// Tells the one kind of copy that must be moved, not deleted. The suffix has 11 characters, so
// shorter names drop out at once, and case is ignored: "A.CAMERA.JPG" counts when the tier is
// "full".
bool is_camera_jpeg(std::string_view tier, std::string_view rel_path) {
    if (tier != "full" || rel_path.size() <= 10) return false;
    std::string lower(rel_path);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.ends_with(".camera.jpg");
}

// The file at `path` as a removal names it; none when no ordinary file is there.
std::optional<DerivedFileWork::Removal> removal_of(const fs::path& path) {
    const auto identity = own_file::identity_of(path);
    if (!identity) return std::nullopt;
    std::error_code ec;
    const auto bytes = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    const auto modified = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    // The time is counted from the file clock's own epoch, so it serves only for comparison with
    // another value taken by this function, not as a date.
    return DerivedFileWork::Removal{
        path, *identity, bytes,
        static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count())};
}

}  // namespace

// Both arrays are written even when empty. The keys are the ones from_json looks for, and an entry
// lacking one of them is dropped there, so the two functions must change together.
core::Json DerivedFileWork::to_json() const {
    core::Json out = core::Json::object();
    core::Json gone = core::Json::array();
    for (const auto& r : removals)
        gone.push_back(core::Json{{"path", core::path_text(r.path)},
                                  {"identity", r.identity.text()},
                                  {"bytes", r.bytes},
                                  {"modified_ns", r.modified_ns}});
    core::Json moved = core::Json::array();
    for (const auto& r : renames)
        moved.push_back(core::Json{{"artifact", r.artifact_id},
                                   {"from", core::path_text(r.from)},
                                   {"to", core::path_text(r.to)},
                                   {"from_stored", r.from_stored},
                                   {"identity", r.identity.text()}});
    out["remove"] = std::move(gone);
    out["rename"] = std::move(moved);
    return out;
}

DerivedFileWork DerivedFileWork::from_json(const core::Json& j) {
    DerivedFileWork out;
    if (!j.is_object()) return out;
    const auto text = [](const core::Json& o, const char* key) -> std::optional<std::string> {
        if (!o.contains(key) || !o[key].is_string()) return std::nullopt;
        return o[key].get<std::string>();
    };
    if (j.contains("remove") && j["remove"].is_array())
        for (const auto& r : j["remove"]) {
            if (!r.is_object()) continue;
            const auto path = text(r, "path"), id = text(r, "identity");
            const auto identity = id ? own_file::Identity::parse(*id) : std::nullopt;
            // Each value's type is checked before it is read, so a damaged record loses single
            // entries and not the rest. The length must be an unsigned number, while the time may
            // be negative, for a file dated before the clock's epoch.
            if (!path || path->empty() || !identity || !r.contains("bytes") || !r["bytes"].is_number_unsigned() ||
                !r.contains("modified_ns") || !r["modified_ns"].is_number_integer())
                continue;
            out.removals.push_back({fs::path(*path), *identity, r["bytes"].get<uint64_t>(), r["modified_ns"].get<int64_t>()});
        }
    if (j.contains("rename") && j["rename"].is_array())
        for (const auto& r : j["rename"]) {
            if (!r.is_object() || !r.contains("artifact") || !r["artifact"].is_number_integer()) continue;
            const auto from = text(r, "from"), to = text(r, "to"), stored = text(r, "from_stored"), id = text(r, "identity");
            const auto identity = id ? own_file::Identity::parse(*id) : std::nullopt;
            // The old stored text must be present but may be empty, unlike the two paths.
            if (!from || !to || !stored || from->empty() || to->empty() || !identity) continue;
            out.renames.push_back({r["artifact"].get<int64_t>(), fs::path(*from), fs::path(*to), *stored, *identity});
        }
    return out;
}

DerivedFileWork refresh_derivative_rows(catalog::Connection& conn, const fs::path& root, const settings::Settings& s,
                                        int64_t photo_id, std::string_view new_hash) {
    DerivedFileWork work;
    struct Row {
        int64_t id;
        std::string tier, rel_path;
    };
    // The rows are collected first and the query ends with its block, so the updates and deletes
    // below do not change the table while it is being read.
    std::vector<Row> rows;
    {
        auto q = conn.prepare(
            "SELECT id, tier, rel_path FROM artifacts WHERE photo_id=?1 AND tier IN ('screen','full','daily','hq')");
        if (!q) return work;
        q->bind(1, photo_id);
        while (true) {
            auto more = q->step();
            if (!more || !*more) break;
            // A row with a NULL in one of these columns is left as it is.
            if (q->is_null(0) || q->is_null(1) || q->is_null(2)) continue;
            rows.push_back({q->column_int(0), q->column_text(1), q->column_text(2)});
        }
    }
    const fs::path own_derived = root / ".orrerium" / "derived";
    const std::optional<fs::path> vault_derived = library::raw_vault_derived_dir(s);
    for (const auto& r : rows) {
        const fs::path stored(r.rel_path);
        const fs::path path = stored.is_absolute() ? stored : root / stored;
        std::error_code ec;
        if (is_camera_jpeg(r.tier, r.rel_path)) {
            // A camera JPEG that lies in the vault's derived folder is given its new name for the
            // vault as well, so the move does not change which side it is kept on.
            const bool in_vault = vault_derived && inside(path, *vault_derived);
            const auto target = camera_jpeg_path(s, new_hash, in_vault);
            if (!target) continue;
            // The name is already the right one, as when the refresh runs again with the same
            // hash.
            if (catalog::norm_path(core::path_text(*target)) == catalog::norm_path(core::path_text(path))) continue;
            // Only the camera JPEG the row names moves, and never onto a file already at the new
            // name (the row then stays on the old one).
            const auto identity = own_file::identity_of(path);
            // symlink_status does not follow links, so even a dangling link at the new name counts
            // as taken, and so does a name whose status cannot be read.
            if (!identity || fs::symlink_status(*target, ec).type() != fs::file_type::not_found) continue;
            // A target under the library is stored relative to it, any other as a whole path: with
            // the root "/lib", "/lib/x/a.camera.jpg" is stored as "x/a.camera.jpg".
            const std::string text = inside(*target, root) ? core::path_text(target->lexically_relative(root))
                                                           : core::path_text(*target);
            auto u = conn.prepare("UPDATE artifacts SET rel_path=?2 WHERE id=?1");
            if (!u) continue;
            u->bind(1, r.id).bind(2, text);
            if (!u->run()) continue;
            // Noted only once the row has changed; had the update failed, row and file would both
            // still be on the old name. The old stored text goes along so that carry_out can undo
            // the update.
            work.renames.push_back({r.id, path, *target, r.rel_path, *identity});
            continue;
        }
        auto d = conn.prepare("DELETE FROM artifacts WHERE id=?1");
        if (!d) continue;
        d->bind(1, r.id);
        if (!d->run()) continue;
        // The row is gone by now in any case; a file outside both derived folders is merely no
        // longer named and stays on disk.
        if (!inside(path, own_derived) && !(vault_derived && inside(path, *vault_derived))) continue;
        if (auto removal = removal_of(path)) work.removals.push_back(std::move(*removal));
    }
    return work;
}

namespace {

// Whether some artifact row names `path` (stored relative to the library or whole).
bool named_by_a_row(catalog::Connection& conn, const fs::path& root, const fs::path& path) {
    // The query narrows by the end of the stored text, which may catch too much: "b.jpg" also
    // finds "x/ab.jpg". The comparison of whole normalised paths below decides.
    const std::string name = core::path_text(path.filename());
    auto q = conn.prepare("SELECT rel_path FROM artifacts WHERE substr(rel_path, -length(?1)) = ?1");
    if (!q) return true;  // unreadable: taken as still named
    q->bind(1, name);
    const std::string want = catalog::norm_path(core::path_text(path));
    while (true) {
        auto more = q->step();
        // A read that fails halfway counts as named too, since keeping a file too long does less
        // harm than deleting one in use.
        if (!more) return true;
        if (!*more) return false;
        const fs::path stored(q->column_text(0));
        if (catalog::norm_path(core::path_text(stored.is_absolute() ? stored : root / stored)) == want) return true;
    }
}

}  // namespace

void carry_out(catalog::Connection& conn, const fs::path& root, const DerivedFileWork& work) {
    for (const auto& r : work.removals) {
        // Only the very file the refresh dropped: not one made since at that name, and not one
        // a row names again.
        const auto now = removal_of(r.path);
        // The cheap comparisons with the disk come first, and the catalog is asked only about a
        // file that passed them all. A file already gone gives no value and is skipped, which
        // makes a second run harmless.
        if (!now || now->identity != r.identity || now->bytes != r.bytes || now->modified_ns != r.modified_ns ||
            named_by_a_row(conn, root, r.path))
            continue;
        (void)file_acts::remove_unchanged(r.path, r.identity);
    }
    for (const auto& r : work.renames) {
        // A missing file has no identity and so never equals the recorded one; the same holds for
        // the check on the old name.
        if (own_file::identity_of(r.to) == r.identity) continue;  // renamed already
        // At neither name: the camera JPEG is gone, and there is nothing to put the row back on.
        if (own_file::identity_of(r.from) != r.identity) continue;
        // Into the folder the library's folder maker made and holds, never through a link.
        if (auto into = library::hold_folder_in_library(root, r.to.parent_path(), /*make=*/true))
            if (own_file::rename_into_place(r.from, *into, r.to.filename().string())) continue;
        // Something stands at the new name: the camera JPEG stays where it is, and so does its row.
        if (auto u = conn.prepare("UPDATE artifacts SET rel_path=?2 WHERE id=?1")) {
            // Also reached when the target folder could not be made or held. The row then names
            // the old path again, where the file still is.
            u->bind(1, r.artifact_id).bind(2, r.from_stored);
            (void)u->run();
        }
    }
}

void refresh_derivatives(catalog::Connection& conn, const fs::path& root, const settings::Settings& s, int64_t photo_id,
                         std::string_view new_hash) {
    // The rows go first on the same connection, so the file half already sees them deleted; the
    // other way round, each old copy would still be named by its row and be kept.
    carry_out(conn, root, refresh_derivative_rows(conn, root, s, photo_id, new_hash));
}

}  // namespace fullcopy
