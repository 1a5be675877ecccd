// The one XMP packet reader of the program: a packet's text in, the handful of descriptive
// values the program keeps out (rating, label, keywords, title, description, creator,
// rights, creation date, creator tool). Sidecars, packets embedded in files and the packets
// the program writes itself are all read through it.
//
// Elements and attributes are recognised by their local name (what follows the first colon),
// case-sensitively, so whichever prefix a writer chose does not matter; no namespace
// processing, no document tree. The reader never fails: it reads as far as the text is
// well-formed XML and keeps what it found before a fault.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xmp {

// A date as the program stores capture times: "YYYY-MM-DD hh:mm:ss", zero-padded.
struct XmpDate {
    std::string text;
    int32_t year = 0;
    uint32_t month = 0;
    bool operator==(const XmpDate&) const = default;
};

struct ParsedXmp {
    std::optional<int64_t> rating;         // 0..5
    std::optional<std::string> label;
    std::optional<std::string> keywords;   // compact JSON array of strings
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> creator;
    std::optional<std::string> rights;
    std::optional<XmpDate> date_created;
    std::optional<std::string> creator_tool;

    // True when not one value was found: such a packet counts as no sidecar.
    bool empty() const;
    bool operator==(const ParsedXmp&) const = default;
};

// At most this many subject items are collected, and the keywords text is at most this long.
inline constexpr std::size_t kMaxSubjectItems = 512;
inline constexpr std::size_t kMaxKeywordsBytes = 2048;

// Reads a packet given as UTF-8 text.
ParsedXmp parse_packet(std::string_view text);

// A rating 0..5 from "5", "+4", "3.6" (rounded half away from zero); nothing for "-1", "6",
// "high" or an empty text.
std::optional<int64_t> parse_rating(std::string_view text);

// "2021-06-15T10:20:30.123+02:00" → "2021-06-15 10:20:30": fractions and the zone dropped,
// never converted; a missing time is midnight, a missing month or day is 1; hour, minute and
// second capped at 23:59:59. Nothing for a year outside 1900..2200, a month outside 1..12 or
// a day outside 1..31.
std::optional<XmpDate> parse_date(std::string_view text);

// The text without Unicode white space at either end; nothing when that leaves it empty.
std::optional<std::string> trimmed_text(std::string_view text);

// ["a","b"]: compact, escaping only what JSON requires, every other character as UTF-8.
std::string keywords_json(const std::vector<std::string>& items);

}  // namespace xmp
