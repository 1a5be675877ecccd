// Everything the program knows about one file before it is placed or compared: the capture
// time and where it came from, camera, lens, exposure, location, the descriptive fields of an
// XMP sidecar, the other EXIF tags as JSON, and the labelled rows the metadata viewer shows.
//
// One read gathers it from, in order, the file's own metadata (its EXIF block; for a video the
// creation time of its movie header), its XMP sidecar (beside the file or inside the ZIP
// archive it came from; without one, the XMP packet written inside the file), the JSON an export from Google Takeout or Facebook put beside it, a
// date its name carries (Screenshot_20240211-101500.png), and finally the file's modified
// time: the original's, not that of a copy the import took of it. A read never fails: whatever
// cannot be opened or parsed only leaves its fields absent, and the source file is only read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "library/meta_row.h"

namespace metadata {

struct FileMeta {
    std::optional<double> gps_lat, gps_lon;  // decimal degrees, south and west negative
    std::optional<double> gps_alt;           // metres as written
    std::optional<double> focal_len;         // millimetres
    std::optional<int64_t> focal_len_35;
    std::optional<double> f_number;
    std::optional<double> exposure_time;  // seconds
    std::optional<int64_t> iso;
    std::optional<int64_t> flash_fired;  // 0 or 1
    std::optional<int64_t> orientation;  // EXIF code 1..8 as written
    std::optional<int64_t> tz_offset_min;
    std::optional<int64_t> subsec_ms;
    std::optional<int64_t> bit_depth;
    std::optional<int64_t> pixel_x, pixel_y;
    std::optional<int64_t> rating;

    // Local wall-clock time "YYYY-MM-DD hh:mm:ss", always set after a read, and its year and
    // month. EXIF and XMP times are kept as written; the EXIF offset is stored apart and
    // never applied.
    std::string taken_at;
    int32_t year = 0;
    int32_t month = 0;

    std::vector<library::MetaRow> rows;

    std::optional<std::string> camera_make, camera_model, lens_model;
    std::optional<std::string> exposure_label;  // "1/250", "2.5s"
    std::optional<std::string> software, artist, copyright;
    std::optional<std::string> color_space;  // "sRGB", "uncalibrated" or a bracketed note
    std::optional<std::string> meta_json;    // the other EXIF tags, at most 4096 bytes
    std::optional<std::string> label;
    std::optional<std::string> keywords;  // JSON array of strings
    std::optional<std::string> title;
    // The caption: the XMP's (sidecar, else the packet inside the file), else EXIF ImageDescription.
    std::optional<std::string> description;

    bool has_camera_exif = false;  // Make, Model or DateTimeOriginal present
    bool date_from_export_sidecar = false;
    bool location_from_export_sidecar = false;
    bool date_from_exif = false;
    bool date_from_xmp = false;
    bool xmp_in_file = false;      // the XMP came from the file's own packet, not a sidecar
    bool date_from_movie = false;  // the creation time of a video's movie header
    bool date_from_name = false;   // a date in the file's name
};

// Reads `read_path` (the bytes and the modified time) and looks for side files under
// `origin_path`, the name the file was found under: the same path for a file on disk; for a
// staged copy of an archive entry "<archive>::<entry>"; for a library file being re-read,
// the path it was imported from.
FileMeta read_metadata(const std::filesystem::path& read_path, const std::filesystem::path& origin_path);

// What the user is told about where the capture time and the location came from.
inline constexpr std::string_view kDateFromExif = "the photo's own EXIF capture time";
inline constexpr std::string_view kDateFromXmp = "an .xmp sidecar";
inline constexpr std::string_view kDateFromXmpInFile = "the XMP written inside the photo";
inline constexpr std::string_view kFromExportSidecar = "an export sidecar (Google Takeout / Facebook)";
inline constexpr std::string_view kDateFromMovie = "the video's own recording time";
inline constexpr std::string_view kDateFromName = "the date in the file's name";
inline constexpr std::string_view kDateFromModifiedTime = "the file's modified time \u2014 NOT a capture time";
inline constexpr std::string_view kLocationFromExif = "the photo's own EXIF GPS tags";
std::string_view date_source_text(const FileMeta& meta);

// The date (and the time of day, when it follows) a file's name carries, the way phones,
// screenshot tools and messaging apps name what they save: a year from 1900 to 2200 with
// its month and day, as eight digits of their own (20240211) or with "-", "_" or "."
// between them (2024-02-11), optionally followed after one separator by the hour, minute
// and second (101500, 10-15-00, 10.15.00). Digits that run on (a longer number) are not a
// date; a date without a valid time of day is taken at midnight. `name` is the file name
// alone.
struct NameDate {
    std::string taken_at;  // "YYYY-MM-DD hh:mm:ss"
    int32_t year = 0, month = 0;
};
std::optional<NameDate> date_in_name(std::string_view name);

// One SQL value: NULL, an integer, a real, a text or a blob (a file never gives a blob; a
// catalog row may hold one).
using SqlValue = std::variant<std::monostate, int64_t, double, std::string, std::vector<std::byte>>;

inline constexpr std::size_t kCarriedValueCount = 25;

// The photos columns a carried record fills one by one, in the order they are filled,
// written, recorded and reported.
inline constexpr std::array<std::string_view, kCarriedValueCount> kCarriedColumns = {
    "camera_make", "camera_model",  "lens_model", "focal_len",   "focal_len_35", "f_number",  "exposure_time",
    "exposure_label", "iso",        "flash_fired", "orientation", "gps_lat",     "gps_lon",   "gps_alt",
    "tz_offset_min", "subsec_ms",   "software",   "artist",      "copyright",    "color_space", "bit_depth",
    "keywords",    "label",         "title",      "description"};

// The photos columns a merge writes besides those, from the carried record's other members.
inline constexpr std::array<std::string_view, 5> kCarriedDerivedColumns = {"meta_json", "taken_at", "year", "month",
                                                                          "rating"};

// Whether a photos column is one a metadata merge may have written (and so one an undo of
// the merge may write back).
constexpr bool is_carried_column(std::string_view name) {
    for (auto c : kCarriedColumns)
        if (c == name) return true;
    for (auto c : kCarriedDerivedColumns)
        if (c == name) return true;
    return false;
}

// What a metadata merge carries from a file into a kept photo. `values` pairs by position
// with `kCarriedColumns`.
struct CarriedMeta {
    std::optional<int64_t> from_id;
    std::string from_name;
    std::string from_path;
    std::vector<SqlValue> values;
    std::string taken_at;
    std::optional<std::string> meta_json;
    std::string from_kind;  // "import"
    int64_t rating = 0;
    bool taken_at_is_capture = false;
};

CarriedMeta meta_sql_params(const FileMeta& meta, std::string_view name, std::string_view path);

}  // namespace metadata
