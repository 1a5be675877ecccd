// The screen-copy cache: recording a copy only for the photo it was made from, keeping the
// cache within its cap by evicting the least recently used copies, cleaning up a copy that
// could not be recorded, and the commands that make, count and empty it.
#include <unistd.h>

#include <exception>
#include <system_error>

#include "command/call_context.h"
#include "catalog/catalog.h"
#include "catalog/sqlite.h"
#include "imaging/derivatives.h"
#include "library/file_acts.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace derivatives {

namespace {

constexpr int64_t kMiB = 1024 * 1024;

// The settings and catalog a command works with.
struct Opened {
    fs::path root;
    settings::Settings settings;
    catalog::Connection conn;
};
Result<Opened> open_library(const command::State& state) {
    auto root = library_root_or_err(state);
    if (!root) return fail(std::move(root.error()));
    auto settings = state.settings_copy();
    auto conn = catalog::open_catalog(*root);
    if (!conn) return fail(std::move(conn.error()));
    return Opened{std::move(*root), std::move(settings), std::move(*conn)};
}

// The screen row with this id, as the guard proves its file.
std::optional<file_guard::ArtifactRow> screen_row(catalog::Connection& conn, int64_t artifact_id) {
    auto st = conn.prepare("SELECT photo_id, rel_path, bytes, content_hash FROM artifacts WHERE id=?1 AND tier='screen'");
    if (!st) return std::nullopt;
    st->bind(1, artifact_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return file_guard::ArtifactRow{st->column_int(0), "screen", st->column_text(1), st->column_int(2),
                                   st->column_opt_text(3)};
}

}  // namespace

std::pair<int64_t, int64_t> screen_cache_usage(catalog::Connection& conn) {
    auto st = conn.prepare("SELECT COUNT(*), COALESCE(SUM(bytes),0) FROM artifacts WHERE tier='screen'");
    if (!st) return {0, 0};
    auto row = st->step();
    if (!row || !*row) return {0, 0};
    return {st->column_int(0), st->column_int(1)};
}

Evicted evict_screen_artifact(catalog::Connection& conn, const fs::path& root, const settings::Settings& s,
                              int64_t artifact_id, std::string_view rel_path) {
    const fs::path file = root / fs::path(std::string(rel_path));
    // The folder that holds it must be a screen folder; the name itself is never followed (a
    // link standing there is no copy, and is not removed).
    if (!screen_dir(root, s, file.parent_path())) return {};
    const auto row = screen_row(conn, artifact_id);
    if (!row) return {};
    // Only the copy the row records goes, proven (its length and hash) and removed by its name
    // in the folder proven while that name still leads to it, and its row after it. A row whose
    // place holds nothing, or another file (which stays), no longer describes what is there and
    // goes alone. A copy that could not be proven for want of a record of its content, or could
    // not be read or removed, keeps its row: the row going without it would leave a file in the
    // cache that no row names, counted as freed.
    int64_t freed = 0;
    if (auto proven = file_guard::prove_artifact(file_guard::Roots::of(root, s), *row, file_guard::Act::Delete)) {
        if (auto removed = file_acts::remove_proven_file(*proven); !removed) return {};
        freed = static_cast<int64_t>(proven->size());
    } else {
        switch (proven.error().kind) {
            case file_guard::Refusal::Kind::Missing:
            case file_guard::Refusal::Kind::Link:
            case file_guard::Refusal::Kind::NotPlain:
            case file_guard::Refusal::Kind::Size:
            case file_guard::Refusal::Kind::Content: break;
            default: return {};
        }
    }
    auto st = conn.prepare("DELETE FROM artifacts WHERE id=?1 AND tier='screen'");
    if (!st) return {};
    st->bind(1, artifact_id);
    if (!st->run()) return {};
    return Evicted{true, freed};
}

Result<bool> record_screen_artifact(catalog::Connection& conn, int64_t photo_id, std::string_view rel_path, uint64_t bytes,
                                    uint32_t long_edge, std::string_view hash, std::optional<int64_t> orientation,
                                    std::optional<std::string> content_hash) {
    auto st = conn.prepare(
        "INSERT OR REPLACE INTO artifacts(photo_id, tier, rel_path, bytes, last_used_at, gen_long_edge, content_hash) "
        "SELECT ?1, 'screen', ?2, ?3, datetime('now','localtime'), ?4, ?7 "
        "WHERE EXISTS (SELECT 1 FROM photos WHERE id=?1 AND hash=?5 AND orientation IS ?6)");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, photo_id)
        .bind(2, rel_path)
        .bind(3, static_cast<int64_t>(bytes))
        .bind(4, static_cast<int64_t>(long_edge))
        .bind(5, hash)
        .bind(6, orientation)
        .bind(7, content_hash);
    if (auto ran = st->run(); !ran) return fail(std::move(ran.error()));
    return conn.changes() > 0;
}

void evict_screen_cache(catalog::Connection& conn, const fs::path& root, const settings::Settings& s,
                        std::optional<int64_t> keep_photo) {
    const int64_t cap = static_cast<int64_t>(s.derivative_cache_mb) * kMiB;
    int64_t total = screen_cache_usage(conn).second;
    if (total <= cap) return;
    struct Row {
        int64_t id, photo_id;
        std::string rel_path;
        int64_t bytes;
    };
    std::vector<Row> rows;
    {
        auto st = conn.prepare(
            "SELECT id, photo_id, rel_path, bytes FROM artifacts WHERE tier='screen' "
            "ORDER BY COALESCE(last_used_at, created_at) ASC, id ASC");
        if (!st) return;
        for (;;) {
            auto row = st->step();
            if (!row) return;
            if (!*row) break;
            rows.push_back({st->column_int(0), st->column_int(1), st->column_text(2), st->column_int(3)});
        }
    }
    for (const auto& r : rows) {
        if (total <= cap) break;
        if (keep_photo && r.photo_id == *keep_photo) continue;
        if (evict_screen_artifact(conn, root, s, r.id, r.rel_path).row_gone) total -= r.bytes;
    }
}

uint64_t measured_ms(const WorkTiming& timing) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto whole_ms = [](std::chrono::nanoseconds d) -> uint64_t {
        if (d.count() <= 0) return 0;
        return static_cast<uint64_t>(duration_cast<milliseconds>(d).count());
    };
    if (timing.duration) return whole_ms(*timing.duration);
    if (!timing.started) return 0;
    return whole_ms(std::chrono::steady_clock::now() - *timing.started);
}

Result<std::vector<ScreenRow>> list_screen_copies(catalog::Connection& conn) {
    auto st = conn.prepare("SELECT id, rel_path, bytes FROM artifacts WHERE tier='screen'");
    if (!st) return fail(std::move(st.error()));
    std::vector<ScreenRow> rows;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        rows.push_back({st->column_int(0), st->column_text(1), st->column_int(2)});
    }
    return rows;
}

// ---- commands -------------------------------------------------------------------------------

Result<fs::path> library_root_or_err(const command::State& state) {
    const auto s = state.settings_copy();
    if (settings::is_blank(s.library_root)) return fail("no library configured");
    return fs::path(*s.library_root);
}

Result<core::Json> ensure_screen(command::CallContext& ctx, int64_t photo_id) {
    try {
        auto opened = open_library(ctx.state);
        if (!opened) return fail(std::move(opened.error()));
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto outcome = ensure_screen_derivative(opened->conn, opened->root, opened->settings, photo_id);
            if (!outcome) return fail(std::move(outcome.error()));
            switch (outcome->kind) {
                case ScreenCopyOutcome::Kind::Path: return core::Json(outcome->path.string());
                case ScreenCopyOutcome::Kind::Nothing: return core::Json(nullptr);
                case ScreenCopyOutcome::Kind::Retry: break;  // once more, then nothing
            }
        }
        return core::Json(nullptr);
    } catch (const std::exception& e) {
        return fail(std::string("Orrerium could not start that: ") + e.what());
    } catch (...) {
        return fail(std::string("Orrerium could not start that: unexpected failure"));
    }
}

Result<core::Json> screen_cache_status(command::CallContext& ctx) {
    auto opened = open_library(ctx.state);
    if (!opened) return fail(std::move(opened.error()));
    const auto [count, bytes] = screen_cache_usage(opened->conn);
    core::Json j = core::Json::object();
    j["bytes"] = bytes;
    j["count"] = count;
    j["cap_mb"] = opened->settings.derivative_cache_mb;
    return j;
}

Result<core::Json> screen_cache_clear(command::CallContext& ctx) {
    auto opened = open_library(ctx.state);
    if (!opened) return fail(std::move(opened.error()));
    auto rows = list_screen_copies(opened->conn);
    if (!rows) return fail("Orrerium could not read the cached working copies: " + rows.error());
    int64_t evicted = 0, freed = 0;
    // Counted as they are on disk afterwards: a copy whose row went alone (nothing, or another
    // file, at its place) freed nothing, and one kept with its row is not evicted.
    for (const auto& r : *rows) {
        const Evicted out = evict_screen_artifact(opened->conn, opened->root, opened->settings, r.id, r.rel_path);
        if (out.bytes_freed > 0) ++evicted;
        freed += out.bytes_freed;
    }
    core::Json j = core::Json::object();
    j["evicted"] = evicted;
    j["bytes_freed"] = freed;
    return j;
}

void register_commands(command::CommandTable& table) {
    table.bind<&ensure_screen>("ensure_screen");
    table.bind<&screen_cache_status>("screen_cache_status");
    table.bind<&screen_cache_clear>("screen_cache_clear");
}

}  // namespace derivatives
