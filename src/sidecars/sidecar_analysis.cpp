#include "sidecars/sidecar_analysis.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "platform/mounts.h"
#include "core/text.h"
#include "sidecars/sidecar_tables.h"

namespace fs = std::filesystem;

namespace sidecars {

namespace {

int64_t query_count(catalog::Connection& conn, const std::string& sql) {
    auto v = conn.query_int(sql);
    if (!v || !*v) return 0;
    return **v;
}

// S(c): the column's sum over rows that could be read.
int64_t sum_scan_column(catalog::Connection& conn, std::string_view column) {
    return query_count(conn, fmt::format("SELECT COALESCE(SUM({}),0) FROM sidecar_scan WHERE state <> 'unreadable'",
                                         column));
}

// C(c): rows with the column above 0, whatever their state.
int64_t count_scan_flag(catalog::Connection& conn, std::string_view column) {
    return query_count(conn, fmt::format("SELECT COUNT(*) FROM sidecar_scan WHERE {} > 0", column));
}

constexpr const char* kReadyFrom =
    " FROM sidecar_scan s LEFT JOIN sidecar_embed e ON e.photo_id = s.photo_id AND e.state IN "
    "('embedded','kept') AND e.fp = s.fp WHERE s.state='ready'";

}  // namespace

void to_json(core::Json& j, const SidecarFieldRow& r) {
    j = core::Json::object();
    j["code"] = r.code;
    j["label"] = r.label;
    j["files"] = r.files;
    j["items"] = r.items;
    j["portable"] = r.portable;
    j["note"] = r.note;
}

void to_json(core::Json& j, const SidecarAnalysis& a) {
    j = core::Json::object();
    j["scanned"] = a.scanned;
    j["scanned_at"] = a.scanned_at;
    j["photos_with_sidecar"] = a.photos_with_sidecar;
    j["fields"] = a.fields;
    j["portable"] = a.portable;
    j["unportable_only"] = a.unportable_only;
    j["unportable_any"] = a.unportable_any;
    j["empty"] = a.empty;
    j["unreadable"] = a.unreadable;
    j["ready"] = a.ready;
    j["already"] = a.already;
    j["skipped_raw"] = a.skipped_raw;
    j["skipped_format"] = a.skipped_format;
    j["missing"] = a.missing;
    j["backup_bytes"] = a.backup_bytes;
    j["free_bytes"] = a.free_bytes;
    j["fits"] = a.fits;
    j["backups_held"] = a.backups_held;
    j["backup_bytes_held"] = a.backup_bytes_held;
    j["last_run_id"] = a.last_run_id;
}

std::optional<uint64_t> free_space_of(const fs::path& folder) {
    auto info = platform::space_of(folder);
    if (!info) return std::nullopt;
    return info->free_bytes;
}

int64_t with_backup_margin(int64_t bytes) {
    const double v = static_cast<double>(bytes) * 1.02;
    if (!(v < 9.2233720368547758e18)) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(v);
}

std::string size_text(int64_t bytes) { return core::size_text(static_cast<uint64_t>(std::max<int64_t>(bytes, 0))); }

SidecarAnalysis analyze_scan(catalog::Connection& conn, const fs::path& root, const FreeSpaceFn& free_space) {
    SidecarAnalysis a;
    if (!create_sidecar_tables(conn)) return a;

    a.scanned = query_count(conn, "SELECT COUNT(*) FROM sidecar_scan");
    a.photos_with_sidecar = query_count(conn, "SELECT COUNT(DISTINCT photo_id) FROM sidecar_scan WHERE photo_id > 0");
    if (auto at = conn.query_text("SELECT MAX(at) FROM sidecar_scan"); at && *at) a.scanned_at = **at;
    a.empty = query_count(conn, "SELECT COUNT(*) FROM sidecar_scan WHERE state='empty'");
    a.unreadable = query_count(conn, "SELECT COUNT(*) FROM sidecar_scan WHERE state='unreadable'");
    a.unportable_only = query_count(conn, "SELECT COUNT(*) FROM sidecar_scan WHERE state='unportable'");
    a.unportable_any = query_count(
        conn, "SELECT COUNT(*) FROM sidecar_scan WHERE has_develop=1 OR has_crop=1 OR history_count>0");
    a.portable =
        query_count(conn, "SELECT COUNT(*) FROM sidecar_scan WHERE state IN ('ready','raw','format','missing')");
    a.skipped_raw = query_count(conn, "SELECT COUNT(*) FROM sidecar_scan WHERE state='raw'");
    a.skipped_format = query_count(conn, "SELECT COUNT(*) FROM sidecar_scan WHERE state='format'");
    a.missing = query_count(conn, "SELECT COUNT(*) FROM sidecar_scan WHERE state='missing'");

    if (auto st = conn.prepare(std::string("SELECT COUNT(*), COALESCE(SUM(s.target_bytes),0)") + kReadyFrom +
                               " AND e.photo_id IS NULL")) {
        if (auto row = st->step(); row && *row) {
            a.ready = st->column_int(0);
            a.backup_bytes = with_backup_margin(st->column_int(1));
        }
    }
    a.already = query_count(conn, std::string("SELECT COUNT(*)") + kReadyFrom + " AND e.photo_id IS NOT NULL");
    if (auto st = conn.prepare("SELECT COUNT(*), COALESCE(SUM(before_bytes),0) FROM sidecar_embed WHERE "
                               "state='embedded'")) {
        if (auto row = st->step(); row && *row) {
            a.backups_held = st->column_int(0);
            a.backup_bytes_held = st->column_int(1);
        }
    }
    a.last_run_id = last_embedded_run(conn);

    const auto free = free_space ? free_space(root) : std::nullopt;
    a.free_bytes = free ? static_cast<int64_t>(std::min<uint64_t>(*free, std::numeric_limits<int64_t>::max())) : 0;
    a.fits = a.free_bytes >= a.backup_bytes;

    auto s_row = [&](const char* code, const char* label, const char* column, bool portable, const char* note) {
        a.fields.push_back({code, label, sum_scan_column(conn, column), 0, portable, note});
    };
    auto c_row = [&](const char* code, const char* label, const char* column, bool portable, const char* note) {
        const int64_t files = count_scan_flag(conn, column);
        a.fields.push_back({code, label, files, sum_scan_column(conn, column), portable, note});
    };
    s_row("rating", "Star ratings", "has_rating", true,
          "Nothing but a sidecar can hold these for a RAW \u2014 a photo file has no standard place for a star "
          "rating, only its XMP does.");
    s_row("label", "Colour labels", "has_label", true, "Red, Yellow, Green and the rest, as set in Lightroom or Bridge.");
    c_row("keywords", "Keywords", "keyword_count", true,
          "The tags you typed. These move into the photo cleanly and stay searchable.");
    s_row("title", "Titles", "has_title", true, "A short name for the photo.");
    s_row("caption", "Captions", "has_caption", true, "The longer description field.");
    s_row("creator", "Creator", "has_creator", true, "Who took it.");
    s_row("rights", "Copyright", "has_rights", true, "Your rights statement.");
    s_row("date", "Capture dates", "has_date", true, "Only used where the photo itself has no date of its own.");
    s_row("gps", "Locations", "has_gps", true, "Only used where the photo itself has no location of its own.");
    s_row("develop", "Develop settings", "has_develop", false,
          "Exposure, contrast, curves, masks. This is Lightroom's private recipe for re-rendering the RAW. There is "
          "nowhere inside a JPEG to put it and no other program would apply it. Delete the sidecar and these are "
          "gone.");
    s_row("crop", "Crops", "has_crop", false,
          "The crop rectangle and straightening angle \u2014 instructions, not pixels. Also lost with the sidecar.");
    c_row("history", "Edit history", "history_count", false,
          "The record of what was done to the photo and when. Also lost with the sidecar.");
    return a;
}

}  // namespace sidecars
