// What one image's entry in a Lightroom Classic catalog says about it (`LrFacts`), and its
// JSON text: the form a harvest row keeps it in between the import scan and the import, and
// the form `photo_lightroom` keeps it in afterwards. The writer always writes all 35 keys in
// field order; the reader takes that object (keys in any order, unknown keys passed over) or
// the array of the values in field order, and refuses a text that does not hold a whole
// record. Also the clip every stored Lightroom text goes through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace lrcat {

struct LrFacts {
    std::string catalog_path;     // the catalog the facts come from, as `lr_catalogs` records it
    std::string catalog_version;  // Adobe_DBVersion, empty when the catalog has none
    std::string lr_path;          // the image file's full path as the catalog has it, "/" separators
    std::string file_name;
    std::optional<int64_t> rating;  // 0 to 5
    std::optional<int64_t> pick;    // 0 carries no flag
    std::optional<std::string> color_label;
    std::vector<std::string> keywords;
    std::vector<std::string> keyword_paths;  // "Places > France > Paris"
    std::vector<std::string> collections;
    std::optional<std::string> caption;
    std::optional<std::string> title;
    std::optional<std::string> creator;
    std::optional<std::string> copyright;
    std::optional<double> gps_lat;  // both coordinates or neither
    std::optional<double> gps_lon;
    std::optional<std::string> capture_time;
    std::optional<int64_t> orientation;  // EXIF value of `orientation_code`: AB 1, BC 6, CD 3, DA 8
    std::optional<std::string> orientation_code;
    bool edited = false;  // the image has develop settings in the catalog
    std::vector<std::string> people;
    std::optional<std::string> location;
    std::optional<std::string> city;
    std::optional<std::string> state_province;
    std::optional<std::string> country;
    std::optional<std::string> camera;
    std::optional<std::string> lens;
    std::optional<std::string> virtual_copy;
    std::optional<int64_t> stack_id;
    std::optional<int64_t> stack_position;
    std::optional<std::string> lr_imported_at;
    std::vector<std::string> published_to;
    int64_t develop_history_steps = 0;
    std::vector<std::string> develop_history;  // the latest steps, oldest first, at most 10
    std::optional<std::string> process_version;

    // Compact JSON text, every key in field order (null for none, [] for an empty list, a
    // coordinate that is not a finite number as null). Never fails.
    std::string serialize() const;
    // The record a facts text holds, or the reader's refusal naming the field or position.
    static Result<LrFacts> deserialize(std::string_view text);

    bool operator==(const LrFacts&) const = default;
};

// The EXIF orientation of a Lightroom orientation code (letters in any case), or none.
std::optional<int64_t> orientation_of_code(std::string_view code);

// `text` without the Unicode white space at its ends, cut to at most 1024 bytes on a
// character boundary.
std::string clip_text(std::string_view text);

inline constexpr std::size_t kClipBytes = 1024;

}  // namespace lrcat
