// A second, tolerant reading of an XMP packet: which descriptive fields it states at all
// (in any of the forms other tools write), how many keywords and edit-history entries it
// holds, whether another editor stored develop settings or a crop in it, and where the
// photo was taken. Names are matched by the prefix written in the packet, not by namespace.
// Pure computation over one text; never fails: malformed XML ends the reading with what
// was gathered before the fault.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace xmp {

struct XmpSummary {
    std::optional<double> gps_lat;  // decimal degrees, south negative
    std::optional<double> gps_lon;  // decimal degrees, west negative
    std::size_t keyword_count = 0;  // text-bearing items of dc:subject
    std::size_t history_count = 0;  // items of darktable:history or xmpMM:History
    bool has_rating = false;
    bool has_label = false;
    bool has_title = false;
    bool has_description = false;
    bool has_creator = false;
    bool has_rights = false;
    bool has_date = false;
    bool has_gps = false;  // both coordinates read
    bool has_develop = false;
    bool has_crop = false;
    bool operator==(const XmpSummary&) const = default;
};

// One flag per field the write-back carries: set when the file or its sidecar already says
// something for it.
struct CarriedFields {
    bool description = false;
    bool title = false;
    bool keywords = false;
    bool rating = false;
    bool label = false;
    bool artist = false;
    bool copyright = false;
    bool taken_at = false;
    bool gps_lat = false;
    bool operator==(const CarriedFields&) const = default;
};

XmpSummary summarize_packet(std::string_view text);

// Sets (never clears) the flags of what the packet carries, read with both the plain packet
// reader and the summary.
void carried_flags(std::string_view text, CarriedFields& carried);

// "51,30.5N", "33,52,4.8S", "12.5": decimal degrees, or none when the text does not read,
// minutes or seconds are outside 0..60 (60 excluded) or the value passes 180.
std::optional<double> parse_gps_coordinate(std::string_view text);

// (prefix, local name), split at the first colon; bytes that are not UTF-8 replaced.
std::pair<std::string, std::string> split_qname(std::string_view name);

// Applies the property rules to one (prefix, local name, value).
void note_property(XmpSummary& summary, std::string_view prefix, std::string_view local, std::string_view value);

}  // namespace xmp
