/*
 * Turns the fields of one photo into plain text, one value per field name, with none for a missing
 * value or an unknown name. Coordinates go through the decimal formatter, so equal doubles give
 * equal text.
 */
#include "origmeta/field_text.h"

#include <charconv>
#include <cmath>

#include "core/text.h"

namespace origmeta {

std::string shortest_decimal(double value) {
    if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : value < 0 ? "-inf" : "inf";
    // Fixed notation can run past 300 characters for very large or very small doubles, which 400
    // holds; 10.0 comes out as "10".
    char buf[400];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc{}) return "0";
    return std::string(buf, end);
}

std::optional<std::string> field_value_text(const PhotoMetaFields& f, std::string_view field) {
    if (field == "title") return f.title;
    if (field == "label") return f.label;
    if (field == "artist") return f.artist;
    if (field == "copyright") return f.copyright;
    if (field == "description") return f.description;
    if (field == "taken_at") return f.taken_at;
    if (field == "rating") {
        if (!f.rating) return std::nullopt;
        return std::to_string(*f.rating);
    }
    if (field == "keywords") {
        if (f.keywords.empty()) return std::nullopt;
        std::string out;
        for (std::size_t i = 0; i < f.keywords.size(); ++i) {
            if (i) out += ", ";
            out += f.keywords[i];
        }
        return out;
    }
    // This one name stands for both coordinates: (51.5, -0.12) gives "51.5, -0.12".
    if (field == "gps_lat") {
        if (!f.location) return std::nullopt;
        return shortest_decimal(f.location->first) + ", " + shortest_decimal(f.location->second);
    }
    return std::nullopt;
}

std::optional<std::string> nonblank_text(const std::optional<std::string>& text) {
    // Trimming only decides whether the text counts; the caller gets it back with its outer white
    // space.
    if (!text || core::trim_white_space(*text).empty()) return std::nullopt;
    return text;
}

}  // namespace origmeta
