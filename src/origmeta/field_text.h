// The write-back fields of one photo and the texts the write-back records and compares:
// one value per field name, and the rule that a blank text counts as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace origmeta {

struct PhotoMetaFields {
    std::optional<int64_t> rating;
    std::optional<std::pair<double, double>> location;  // (latitude, longitude)
    std::vector<std::string> keywords;
    std::optional<std::string> description;
    std::optional<std::string> title;
    std::optional<std::string> label;
    std::optional<std::string> artist;
    std::optional<std::string> copyright;
    std::optional<std::string> taken_at;
};

// Whether `name` is among the field names a write is asked to carry.
inline bool listed(const std::vector<std::string>& fields, std::string_view name) {
    for (const auto& f : fields)
        if (f == name) return true;
    return false;
}

// The field's value as text ("keywords" joined with ", ", "gps_lat" as "lat, lon" in
// shortest decimal form); none when absent or for a name that is not a write-back field.
std::optional<std::string> field_value_text(const PhotoMetaFields& fields, std::string_view field);

// The text unchanged when it holds something besides white space, else none.
std::optional<std::string> nonblank_text(const std::optional<std::string>& text);

// The shortest decimal that reads back as the same double, never with an exponent, with no
// decimal point for a whole number.
std::string shortest_decimal(double value);

}  // namespace origmeta
