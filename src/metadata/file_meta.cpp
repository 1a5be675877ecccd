#include "metadata/file_meta.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "core/json.h"
#include "metadata/exif.h"
#include "metadata/meta_rows.h"
#include "metadata/takeout.h"
#include "metadata/xmp_sidecar.h"

namespace metadata {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMetaJsonBytes = 4096;

// The file's modified time in local time (now, when it cannot be read).
LocalTime modified_time(const fs::path& path) {
    struct stat st{};
    std::time_t t = ::stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : std::time(nullptr);
    std::tm local{};
    if (!::localtime_r(&t, &local)) {
        t = std::time(nullptr);
        ::localtime_r(&t, &local);
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return LocalTime{buf, local.tm_year + 1900, local.tm_mon + 1};
}

// `meta_json` with "XmpCreatorTool" set, its keys still in byte order; unchanged when the
// result would be too long.
void add_creator_tool(FileMeta& meta, const std::string& tool) {
    nlohmann::json object = nlohmann::json::object();
    if (meta.meta_json) {
        auto parsed = nlohmann::json::parse(*meta.meta_json, nullptr, /*allow_exceptions=*/false);
        if (parsed.is_object()) object = std::move(parsed);
    }
    object["XmpCreatorTool"] = tool;
    std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() <= kMaxMetaJsonBytes) meta.meta_json = std::move(text);
}

// The export sidecar on disk, then the one inside the archive, each read at most once.
class ExportSidecars {
  public:
    ExportSidecars(const fs::path& origin, const std::optional<ArchiveOrigin>& archive)
        : origin_(origin), archive_(archive) {}

    const std::optional<ExportSidecarFacts>& on_disk() {
        if (!disk_read_) {
            disk_ = read_takeout_json(origin_);
            disk_read_ = true;
        }
        return disk_;
    }
    const std::optional<ExportSidecarFacts>& in_archive() {
        if (!zip_read_) {
            if (archive_) zip_ = read_takeout_json_in_zip(*archive_);
            zip_read_ = true;
        }
        return zip_;
    }

  private:
    const fs::path& origin_;
    const std::optional<ArchiveOrigin>& archive_;
    bool disk_read_ = false, zip_read_ = false;
    std::optional<ExportSidecarFacts> disk_, zip_;
};

}  // namespace

std::string_view date_source_text(const FileMeta& meta) {
    if (meta.date_from_exif) return kDateFromExif;
    if (meta.date_from_xmp) return kDateFromXmp;
    if (meta.date_from_export_sidecar) return kFromExportSidecar;
    return kDateFromModifiedTime;
}

FileMeta read_metadata(const fs::path& read_path, const fs::path& origin_path) {
    FileMeta meta = read_exif(read_path);
    const auto archive = split_archive_origin(origin_path);

    std::optional<XmpFields> xmp = read_xmp_sidecar(origin_path);
    if (!xmp && archive) xmp = read_xmp_sidecar_in_zip(*archive);
    if (xmp) {
        meta.rating = xmp->rating;
        meta.label = xmp->label;
        meta.keywords = xmp->keywords;
        meta.title = xmp->title;
        meta.description = xmp->description;
        if (!meta.artist) meta.artist = xmp->creator;
        if (!meta.copyright) meta.copyright = xmp->rights;
        if (xmp->creator_tool) add_creator_tool(meta, *xmp->creator_tool);
    }

    ExportSidecars exports(origin_path, archive);
    if (meta.taken_at.empty() && xmp && xmp->date_created && !xmp->date_created->text.empty()) {
        meta.taken_at = xmp->date_created->text;
        meta.year = xmp->date_created->year;
        meta.month = static_cast<int32_t>(xmp->date_created->month);
        meta.date_from_xmp = true;
    }
    if (meta.taken_at.empty()) {
        std::optional<LocalTime> capture;
        if (const auto& disk = exports.on_disk(); disk && disk->capture) capture = disk->capture;
        else if (const auto& zip = exports.in_archive(); zip && zip->capture) capture = zip->capture;
        if (capture) {
            meta.taken_at = capture->taken_at;
            meta.year = capture->year;
            meta.month = capture->month;
            meta.date_from_export_sidecar = true;
        }
    }
    if (meta.taken_at.empty()) {
        const LocalTime mtime = modified_time(read_path);
        meta.taken_at = mtime.taken_at;
        meta.year = mtime.year;
        meta.month = mtime.month;
    }

    if (!meta.gps_lat || !meta.gps_lon) {
        std::optional<std::pair<double, double>> place;
        if (const auto& disk = exports.on_disk(); disk && disk->location) place = disk->location;
        else if (const auto& zip = exports.in_archive(); zip && zip->location) place = zip->location;
        if (place) {
            meta.gps_lat = place->first;
            meta.gps_lon = place->second;
            meta.location_from_export_sidecar = true;
        }
    }

    if (xmp) append_xmp_rows(meta.rows, *xmp);
    push_meta_row(meta.rows, library::MetaGroup::Dates, "Note:DateSource", date_source_text(meta));
    if (meta.gps_lat && meta.gps_lon)
        push_meta_row(meta.rows, library::MetaGroup::Location, "Note:LocationSource",
                      meta.location_from_export_sidecar ? kFromExportSidecar : kLocationFromExif);
    return meta;
}

namespace {

SqlValue text_value(const std::optional<std::string>& v) { return v ? SqlValue(*v) : SqlValue(); }
SqlValue real_value(const std::optional<double>& v) { return v ? SqlValue(*v) : SqlValue(); }
SqlValue int_value(const std::optional<int64_t>& v) { return v ? SqlValue(*v) : SqlValue(); }

}  // namespace

CarriedMeta meta_sql_params(const FileMeta& m, std::string_view name, std::string_view path) {
    CarriedMeta c;
    c.from_name = std::string(name);
    c.from_path = std::string(path);
    c.values = {
        text_value(m.camera_make), text_value(m.camera_model), text_value(m.lens_model),
        real_value(m.focal_len),   int_value(m.focal_len_35),  real_value(m.f_number),
        real_value(m.exposure_time), text_value(m.exposure_label), int_value(m.iso),
        int_value(m.flash_fired),  int_value(m.orientation),   real_value(m.gps_lat),
        real_value(m.gps_lon),     real_value(m.gps_alt),      int_value(m.tz_offset_min),
        int_value(m.subsec_ms),    text_value(m.software),     text_value(m.artist),
        text_value(m.copyright),   text_value(m.color_space),  int_value(m.bit_depth),
        text_value(m.keywords),    text_value(m.label),        text_value(m.title),
        text_value(m.description),
    };
    c.taken_at = m.taken_at;
    c.meta_json = m.meta_json;
    c.from_kind = "import";
    c.rating = m.rating.value_or(0);
    c.taken_at_is_capture = m.date_from_exif;
    return c;
}

}  // namespace metadata
