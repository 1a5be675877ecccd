// The JSON side files of Google Takeout and Facebook exports ("export sidecars"): the capture
// time and place of a photo whose own EXIF was stripped on export. Found under the names of
// `takeout_json_for` beside the file, or among the entries of the ZIP archive it came from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "metadata/xmp_sidecar.h"

namespace metadata {

// An export JSON (on disk or inside an archive) is read only when at most 512 KiB.
inline constexpr uint64_t kMaxExportJsonBytes = 512 * 1024;

// A local time "YYYY-MM-DD hh:mm:ss" with its year and month.
struct LocalTime {
    std::string taken_at;
    int32_t year = 0;
    int32_t month = 0;
    bool operator==(const LocalTime&) const = default;
};

struct ExportSidecarFacts {
    std::optional<std::pair<double, double>> location;  // latitude, longitude
    std::optional<LocalTime> capture;
    bool operator==(const ExportSidecarFacts&) const = default;
};

// Seconds since 1970 (UTC) in the computer's time zone, with the offset in force at that
// instant; nothing below 1 second or beyond the calendar's last second.
std::optional<LocalTime> local_time_from_unix(int64_t seconds);

// One JSON file's facts: "photoTakenTime" then "creationTime" (their "timestamp", an integer
// or a text of digits), then "creation_timestamp" at the top or in the first "media" item
// (integers only), a time after the year 2200 counting as none; "geoData" then "geoDataExif"
// for the place, 0,0 meaning none. Nothing when the text is not one JSON value or yields
// neither fact.
std::optional<ExportSidecarFacts> parse_export_sidecar(std::string_view bytes);

// The first candidate beside the file that yields anything.
std::optional<ExportSidecarFacts> read_takeout_json(const std::filesystem::path& origin);

// The first candidate entry of the archive that yields anything.
std::optional<ExportSidecarFacts> read_takeout_json_in_zip(const ArchiveOrigin& origin);

}  // namespace metadata
