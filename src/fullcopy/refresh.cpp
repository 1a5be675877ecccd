#include "fullcopy/refresh.h"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/sqlite.h"
#include "core/utf8.h"
#include "fullcopy/camera_jpeg.h"
#include "library/folders.h"
#include "platform/durable.h"

namespace fullcopy {

namespace fs = std::filesystem;

namespace {

bool inside(const fs::path& path, const fs::path& folder) {
    const std::string p = catalog::norm_path(core::path_text(path));
    const std::string f = catalog::norm_path(core::path_text(folder));
    if (f.empty()) return false;
    return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && (p[f.size()] == '/' || p[f.size()] == '\\'));
}

bool is_camera_jpeg(std::string_view tier, std::string_view rel_path) {
    if (tier != "full" || rel_path.size() <= 10) return false;
    std::string lower(rel_path);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.ends_with(".camera.jpg");
}

}  // namespace

void refresh_derivatives(catalog::Connection& conn, const fs::path& root, const settings::Settings& s, int64_t photo_id,
                         std::string_view new_hash) {
    struct Row {
        int64_t id;
        std::string tier, rel_path;
    };
    std::vector<Row> rows;
    {
        auto q = conn.prepare(
            "SELECT id, tier, rel_path FROM artifacts WHERE photo_id=?1 AND tier IN ('screen','full','daily','hq')");
        if (!q) return;
        q->bind(1, photo_id);
        while (true) {
            auto more = q->step();
            if (!more || !*more) break;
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
            const bool in_vault = vault_derived && inside(path, *vault_derived);
            const auto target = camera_jpeg_path(s, new_hash, in_vault);
            if (!target) continue;
            if (catalog::norm_path(core::path_text(*target)) == catalog::norm_path(core::path_text(path))) continue;
            fs::create_directories(target->parent_path(), ec);
            if (ec) continue;
            // A file already at the new name is never replaced.
            if (!platform::rename_no_replace(path, *target)) continue;
            const std::string text = inside(*target, root) ? core::path_text(target->lexically_relative(root))
                                                           : core::path_text(*target);
            if (auto u = conn.prepare("UPDATE artifacts SET rel_path=?2 WHERE id=?1")) {
                u->bind(1, r.id).bind(2, text);
                (void)u->run();
            }
            continue;
        }
        if (inside(path, own_derived) || (vault_derived && inside(path, *vault_derived))) fs::remove(path, ec);
        if (auto d = conn.prepare("DELETE FROM artifacts WHERE id=?1")) {
            d->bind(1, r.id);
            (void)d->run();
        }
    }
}

}  // namespace fullcopy
