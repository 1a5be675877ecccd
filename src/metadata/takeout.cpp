/*
 * Recovers a photo's capture time and place from the JSON an export left for it. The two readers
 * walk the candidate names in order, one on disk and one inside a ZIP archive, and hand the bytes
 * of each one they can read to the same parser. The parser tries the known keys in order of
 * preference and turns Unix seconds into local time. A candidate that cannot be read, does not
 * parse or holds neither fact lets the search go on to the next.
 */
#include "metadata/takeout.h"

#include <cmath>
#include <ctime>

#include "core/strict_json.h"
#include "core/text.h"
#include "metadata/side_files.h"
#include "archives/zip_entries.h"

namespace metadata {

namespace fs = std::filesystem;

namespace {

// The last second of the calendar the capture times are kept in.
constexpr int64_t kLastSecond = 185'480'451'503'999;

std::optional<int64_t> json_integer(const core::Json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    return std::nullopt;
}

// The years a capture time may name, as for an EXIF or XMP date: a timestamp beyond them is
// a damaged or made-up value, and the photo is left without a date from it rather than
// filed under a year no camera saw.
constexpr int32_t kLastCaptureYear = 2200;

// The limit applies to the local year, so the zone offset can decide a timestamp close to the end
// of 2200.
std::optional<LocalTime> capture_time_from_unix(int64_t seconds) {
    auto t = local_time_from_unix(seconds);
    if (!t || t->year > kLastCaptureYear) return std::nullopt;
    return t;
}

// "timestamp" of an object: a JSON integer, or a text of digits after an optional sign.
std::optional<LocalTime> timestamp_of(const core::Json& holder) {
    if (!holder.is_object()) return std::nullopt;
    const auto it = holder.find("timestamp");
    if (it == holder.end()) return std::nullopt;
    std::optional<int64_t> seconds = json_integer(*it);
    if (!seconds && it->is_string()) seconds = core::signed_decimal(it->get_ref<const std::string&>());
    if (!seconds) return std::nullopt;
    return capture_time_from_unix(*seconds);
}

std::optional<LocalTime> integer_seconds_at(const core::Json& holder, const char* key) {
    if (!holder.is_object()) return std::nullopt;
    const auto it = holder.find(key);
    if (it == holder.end()) return std::nullopt;
    const auto seconds = json_integer(*it);
    if (!seconds) return std::nullopt;
    return capture_time_from_unix(*seconds);
}

std::optional<std::pair<double, double>> place_of(const core::Json& holder) {
    if (!holder.is_object()) return std::nullopt;
    const auto lat = holder.find("latitude");
    const auto lon = holder.find("longitude");
    if (lat == holder.end() || lon == holder.end() || !lat->is_number() || !lon->is_number()) return std::nullopt;
    const double la = lat->get<double>();
    const double lo = lon->get<double>();
    // Written as negated comparisons so that a NaN, for which every comparison is false, is
    // refused as well.
    if (!(std::abs(la) <= 90.0) || !(std::abs(lo) <= 180.0)) return std::nullopt;
    // Both coordinates must be near zero to count as unset: 0, 30 is a real point on the equator
    // and is kept.
    if (std::abs(la) < 0.0001 && std::abs(lo) < 0.0001) return std::nullopt;
    return std::pair{la, lo};
}

}  // namespace

std::optional<LocalTime> local_time_from_unix(int64_t seconds) {
    if (seconds < 1 || seconds > kLastSecond) return std::nullopt;
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (!::localtime_r(&t, &local)) return std::nullopt;
    char text[64];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) return std::nullopt;
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
    return LocalTime{text, local.tm_year + 1900, local.tm_mon + 1};
}

std::optional<ExportSidecarFacts> parse_export_sidecar(std::string_view bytes) {
    auto doc = strict_json::parse(bytes);
    if (!doc || !doc->value.is_object()) return std::nullopt;
    const core::Json& top = doc->value;
    ExportSidecarFacts facts;
    for (const char* key : {"photoTakenTime", "creationTime"}) {
        const auto it = top.find(key);
        if (it == top.end()) continue;
        // A key whose timestamp does not read does not end the loop, so "creationTime" still gets
        // its turn.
        if (auto t = timestamp_of(*it)) {
            facts.capture = std::move(t);
            break;
        }
    }
    if (!facts.capture) facts.capture = integer_seconds_at(top, "creation_timestamp");
    if (!facts.capture) {
        const auto media = top.find("media");
        // The emptiness test must come before front(), which has no element to return on an empty
        // array.
        if (media != top.end() && media->is_array() && !media->empty())
            facts.capture = integer_seconds_at(media->front(), "creation_timestamp");
    }
    for (const char* key : {"geoData", "geoDataExif"}) {
        const auto it = top.find(key);
        if (it == top.end()) continue;
        if (auto p = place_of(*it)) {
            facts.location = p;
            break;
        }
    }
    // Returning nothing here, rather than empty facts, is what makes the readers move on to the
    // next candidate.
    if (!facts.capture && !facts.location) return std::nullopt;
    return facts;
}

std::optional<ExportSidecarFacts> read_takeout_json(const fs::path& origin) {
    for (const fs::path& candidate : takeout_json_for(origin)) {
        const auto bytes = read_small_file(candidate, kMaxExportJsonBytes);
        if (!bytes) continue;
        // Facts are not merged across files: a candidate holding just a place ends the search,
        // even if a later one has the time.
        if (auto facts = parse_export_sidecar(*bytes)) return facts;
    }
    return std::nullopt;
}

std::optional<ExportSidecarFacts> read_takeout_json_in_zip(const ArchiveOrigin& origin) {
    const auto archive = archives::ZipArchive::open(origin.archive);
    if (!archive) return std::nullopt;
    // Candidates keep the entry's own folder, so the JSON is sought beside the photo within the
    // archive.
    for (const fs::path& candidate : takeout_json_for(fs::path(zip_entry_path(origin.entry)))) {
        const auto bytes = archive->read_entry(candidate.string(), kMaxExportJsonBytes);
        if (!bytes) continue;
        if (auto facts = parse_export_sidecar(*bytes)) return facts;
    }
    return std::nullopt;
}

}  // namespace metadata
