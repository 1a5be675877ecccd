#include "metadata/file_meta.h"
#include "metadata/given_side_files.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <functional>

#include "core/filekinds.h"
#include "core/json.h"
#include "metadata/exif.h"
#include "metadata/movie_time.h"
#include "metadata/meta_rows.h"
#include "metadata/takeout.h"
#include "metadata/xmp_sidecar.h"

namespace metadata {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMetaJsonBytes = 4096;

// A moment in local time; now when none is given or it cannot be read.
LocalTime local_time_of(std::optional<std::time_t> moment) {
    std::time_t t = moment.value_or(std::time(nullptr));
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

// The modified time of the file the import found: `origin` when it is a file on disk (a
// staged copy was written just now, so its own time says nothing), else `read_path`; in
// local time, and now when neither can be read.
LocalTime modified_time(const fs::path& read_path, const fs::path& origin) {
    struct stat st{};
    std::optional<std::time_t> t;
    if (!origin.empty() && ::stat(origin.c_str(), &st) == 0 && S_ISREG(st.st_mode)) t = st.st_mtim.tv_sec;
    else if (::stat(read_path.c_str(), &st) == 0) t = st.st_mtim.tv_sec;
    return local_time_of(t);
}

// The file name the import found the file under: the last part of an archive entry's path,
// else of the origin path.
std::string found_name(const fs::path& origin) {
    const std::string text = origin.string();
    const std::size_t cut = text.find_last_of("/\\");
    return cut == std::string::npos ? text : text.substr(cut + 1);
}

bool digit(char c) { return c >= '0' && c <= '9'; }

int number(std::string_view s, std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[at + i] - '0');
    return v;
}

// The length of the run of digits starting at `at`.
std::size_t digits_at(std::string_view s, std::size_t at) {
    std::size_t n = 0;
    while (at + n < s.size() && digit(s[at + n])) ++n;
    return n;
}

bool valid_day(int year, int month, int day) {
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1900 || year > 2200 || month < 1 || month > 12 || day < 1) return false;
    if (month == 2 && day == 29) return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= kDays[month - 1];
}

struct Clock {
    int h = 0, m = 0, s = 0;
};

// A time of day starting at `at`: hhmmss (six digits, or nine with milliseconds after them)
// or hh, mm and ss of two digits each with one of ".", ":", "-", "_" between them.
std::optional<Clock> clock_at(std::string_view s, std::size_t at) {
    const std::size_t run = digits_at(s, at);
    Clock c;
    if (run == 6 || run == 9) {
        c = {number(s, at, 2), number(s, at + 2, 2), number(s, at + 4, 2)};
    } else if (run == 2 && at + 8 <= s.size()) {
        const char sep = s[at + 2];
        if (sep != '.' && sep != ':' && sep != '-' && sep != '_') return std::nullopt;
        if (s[at + 5] != sep || digits_at(s, at + 3) != 2 || digits_at(s, at + 6) != 2) return std::nullopt;
        c = {number(s, at, 2), number(s, at + 3, 2), number(s, at + 6, 2)};
    } else {
        return std::nullopt;
    }
    if (c.h > 23 || c.m > 59 || c.s > 59) return std::nullopt;
    return c;
}

// The time of day after a date that ends at `at`: one separator ("-", "_", ".", a blank or
// "T"), or " at " as some screenshot tools write it, then the clock.
std::optional<Clock> clock_after(std::string_view s, std::size_t at) {
    if (at < s.size() && s.substr(at).starts_with(" at ")) return clock_at(s, at + 4);
    if (at >= s.size()) return std::nullopt;
    const char sep = s[at];
    if (sep != '-' && sep != '_' && sep != '.' && sep != ' ' && sep != 'T') return std::nullopt;
    return clock_at(s, at + 1);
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

}  // namespace

std::string_view date_source_text(const FileMeta& meta) {
    if (meta.date_from_exif) return kDateFromExif;
    if (meta.date_from_movie) return kDateFromMovie;
    if (meta.date_from_xmp) return meta.xmp_in_file ? kDateFromXmpInFile : kDateFromXmp;
    if (meta.date_from_export_sidecar) return kFromExportSidecar;
    if (meta.date_from_name) return kDateFromName;
    return kDateFromModifiedTime;
}

std::optional<NameDate> date_in_name(std::string_view s) {
    for (std::size_t at = 0; at < s.size(); ++at) {
        if (!digit(s[at]) || (at > 0 && digit(s[at - 1]))) continue;
        const std::size_t run = digits_at(s, at);
        int y = 0, mo = 0, d = 0;
        std::size_t end = 0;
        std::optional<Clock> clock;
        if (run == 8 || run == 14) {
            y = number(s, at, 4), mo = number(s, at + 4, 2), d = number(s, at + 6, 2);
            end = at + 8;
            if (run == 14) {
                const Clock c{number(s, at + 8, 2), number(s, at + 10, 2), number(s, at + 12, 2)};
                if (c.h <= 23 && c.m <= 59 && c.s <= 59) clock = c;
            } else {
                clock = clock_after(s, end);
            }
        } else if (run == 4 && at + 10 <= s.size()) {
            const char sep = s[at + 4];
            if ((sep != '-' && sep != '_' && sep != '.') || s[at + 7] != sep || digits_at(s, at + 5) != 2 ||
                digits_at(s, at + 8) != 2)
                continue;
            y = number(s, at, 4), mo = number(s, at + 5, 2), d = number(s, at + 8, 2);
            end = at + 10;
            clock = clock_after(s, end);
        } else {
            continue;
        }
        if (!valid_day(y, mo, d)) continue;
        const Clock c = clock.value_or(Clock{});
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, c.h, c.m, c.s);
        return NameDate{buf, y, mo};
    }
    return std::nullopt;
}

namespace {

// Where one read finds what lies outside the file's own bytes: its side files (looked for
// beside its origin, or handed over by a caller that proved them), the name it was found
// under and its modified time.
struct Outside {
    std::function<std::optional<XmpFields>()> xmp;
    std::function<std::optional<ExportSidecarFacts>()> export_facts;
    std::function<LocalTime()> modified;
    std::string found_name;
    std::string kind_name;  // the name whose extension says whether the file is a video
};

FileMeta read_with(const fs::path& read_path, const Outside& outside) {
    std::string own_packet;
    FileMeta meta = read_exif(read_path, &own_packet);
    // A video keeps when it was recorded in its movie header, as a photo does in its EXIF.
    if (meta.taken_at.empty() && core::is_video_extension(core::lower_extension_text(outside.kind_name)))
        if (const auto seconds = movie_creation_time(read_path))
            if (const auto local = local_time_from_unix(*seconds)) {
                meta.taken_at = local->taken_at;
                meta.year = local->year;
                meta.month = local->month;
                meta.date_from_movie = true;
            }

    std::optional<XmpFields> xmp = outside.xmp();
    // The packet the file carries inside itself (a JPEG's, a PNG's, a HEIF file's) says the
    // same kind of things: without a sidecar it stands in for one, and a sidecar without a
    // caption leaves the caption to it.
    std::optional<XmpFields> inside;
    if (!own_packet.empty())
        if (XmpFields parsed = parse_sidecar_bytes(own_packet); !parsed.empty()) inside = std::move(parsed);
    if (!xmp && inside) {
        xmp = inside;
        meta.xmp_in_file = true;
    }
    if (xmp) {
        meta.rating = xmp->rating;
        meta.label = xmp->label;
        meta.keywords = xmp->keywords;
        meta.title = xmp->title;
        // A caption is the XMP's when it has one, else the one written inside the file, else
        // the EXIF ImageDescription already read.
        if (xmp->description) meta.description = xmp->description;
        else if (inside && inside->description) meta.description = inside->description;
        if (!meta.artist) meta.artist = xmp->creator;
        if (!meta.copyright) meta.copyright = xmp->rights;
        if (xmp->creator_tool) add_creator_tool(meta, *xmp->creator_tool);
    }

    // The export sidecar is read at most once, and only when a date or a place is still missing.
    std::optional<std::optional<ExportSidecarFacts>> exported;
    const auto exports = [&]() -> const std::optional<ExportSidecarFacts>& {
        if (!exported) exported = outside.export_facts();
        return *exported;
    };
    if (meta.taken_at.empty() && xmp && xmp->date_created && !xmp->date_created->text.empty()) {
        meta.taken_at = xmp->date_created->text;
        meta.year = xmp->date_created->year;
        meta.month = static_cast<int32_t>(xmp->date_created->month);
        meta.date_from_xmp = true;
    }
    if (meta.taken_at.empty())
        if (const auto& facts = exports(); facts && facts->capture) {
            meta.taken_at = facts->capture->taken_at;
            meta.year = facts->capture->year;
            meta.month = facts->capture->month;
            meta.date_from_export_sidecar = true;
        }
    if (meta.taken_at.empty())
        if (const auto named = date_in_name(outside.found_name)) {
            meta.taken_at = named->taken_at;
            meta.year = named->year;
            meta.month = named->month;
            meta.date_from_name = true;
        }
    if (meta.taken_at.empty()) {
        const LocalTime mtime = outside.modified();
        meta.taken_at = mtime.taken_at;
        meta.year = mtime.year;
        meta.month = mtime.month;
    }

    if (!meta.gps_lat || !meta.gps_lon)
        if (const auto& facts = exports(); facts && facts->location) {
            meta.gps_lat = facts->location->first;
            meta.gps_lon = facts->location->second;
            meta.location_from_export_sidecar = true;
        }

    if (xmp) append_xmp_rows(meta.rows, *xmp);
    push_meta_row(meta.rows, library::MetaGroup::Dates, "Note:DateSource", date_source_text(meta));
    if (meta.gps_lat && meta.gps_lon)
        push_meta_row(meta.rows, library::MetaGroup::Location, "Note:LocationSource",
                      meta.location_from_export_sidecar ? kFromExportSidecar : kLocationFromExif);
    return meta;
}

}  // namespace

FileMeta read_metadata(const fs::path& read_path, const fs::path& origin_path) {
    const auto archive = split_archive_origin(origin_path);
    Outside outside;
    outside.xmp = [&]() -> std::optional<XmpFields> {
        std::optional<XmpFields> xmp = read_xmp_sidecar(origin_path);
        if (!xmp && archive) xmp = read_xmp_sidecar_in_zip(*archive);
        return xmp;
    };
    outside.export_facts = [&]() -> std::optional<ExportSidecarFacts> {
        if (auto disk = read_takeout_json(origin_path); disk && (disk->capture || disk->location)) {
            // The file on disk answers first, for each fact the archive's entry does not override.
            if (disk->capture && disk->location) return disk;
            std::optional<ExportSidecarFacts> zip = archive ? read_takeout_json_in_zip(*archive) : std::nullopt;
            if (!zip) return disk;
            return ExportSidecarFacts{disk->location ? disk->location : zip->location,
                                      disk->capture ? disk->capture : zip->capture};
        }
        return archive ? read_takeout_json_in_zip(*archive) : std::nullopt;
    };
    outside.modified = [&] { return modified_time(read_path, origin_path); };
    outside.found_name = found_name(origin_path);
    outside.kind_name = origin_path.string();
    return read_with(read_path, outside);
}

FileMeta read_metadata_given(const fs::path& read_path, const GivenSideFiles& given) {
    Outside outside;
    outside.xmp = [&]() -> std::optional<XmpFields> {
        if (!given.xmp || given.xmp->empty()) return std::nullopt;
        XmpFields fields = parse_sidecar_bytes(*given.xmp);
        if (fields.empty()) return std::nullopt;
        return fields;
    };
    outside.export_facts = [&]() -> std::optional<ExportSidecarFacts> {
        return given.export_json ? parse_export_sidecar(*given.export_json) : std::nullopt;
    };
    outside.modified = [&] { return local_time_of(given.modified); };
    outside.found_name = given.found_name;
    outside.kind_name = given.found_name;
    return read_with(read_path, outside);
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
