// The one way the program describes a set of photos by their properties (`PhotoFilter`),
// the condition it makes on the catalog's `photos p`, and the filtered count, pages and
// months of the Photos page. The export commands read and store the same filter.
//
// Every value of a filter reaches the database only as a bound parameter: the condition's
// text is put together from fixed clauses alone. Videos never match.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "command/call_context.h"
#include "browse/gallery.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"

namespace photo_filter {

// Every field is optional; an absent one sets no condition. Texts are kept exactly as
// received: an empty camera_make asks for an empty make.
struct PhotoFilter {
    std::optional<std::string> date_from;  // YYYY-MM-DD, captured on or after that day
    std::optional<std::string> date_to;    // captured on or before that day
    std::optional<std::string> camera_make;
    std::optional<std::string> camera_model;
    std::optional<std::string> lens_model;
    std::optional<int64_t> iso_min;
    std::optional<int64_t> iso_max;
    std::optional<int64_t> rating_min;
    std::optional<bool> has_gps;
    std::optional<bool> is_raw;
    std::optional<int64_t> folder_id;
    std::optional<int64_t> batch_id;
    std::optional<std::string> text;        // name, source path, keywords, title, description or recognised text
    std::optional<std::string> photo_text;  // recognised text only
    std::optional<bool> has_text;
    bool operator==(const PhotoFilter&) const = default;
};

// A JSON object with snake_case keys; null counts as absent and unknown keys are ignored.
// Integers must be whole JSON numbers within signed 64 bits (no fraction, no exponent).
// The refusal is the strict reader's sentence.
Result<PhotoFilter> deserialize(const core::Json& value);
// All fifteen keys, null for absent fields; reading it back gives the same filter.
core::Json serialize(const PhotoFilter& filter);

using Param = std::variant<int64_t, std::string>;

struct Where {
    std::string text;           // clauses joined with " AND "; never empty
    std::vector<Param> params;  // one for every "?" of the text, in their order
};

// The condition of a filter on `photos p`. Cannot fail and touches no catalog.
Where build_filter_where(const PhotoFilter& filter);

// Binds the values in order, the first at `first_index`.
void bind_params(catalog::Statement& st, const std::vector<Param>& params, int first_index = 1);

// Backslash, % and _ each preceded by a backslash, so that with ESCAPE '\' every
// character stands for itself.
std::string escape_like(std::string_view text);

// Year and month of a date text split at "-": the first two pieces as signed decimal
// whole numbers (a leading + or - allowed); none when either is missing or not a number.
std::optional<std::pair<int64_t, int64_t>> parse_year_month(std::string_view date);

// The number of photos the filter matches, or the database's error.
Result<int64_t> count_filtered(catalog::Connection& conn, const PhotoFilter& filter);

// ---- commands
Result<int64_t> count_matching(command::CallContext& ctx, PhotoFilter filter);
Result<core::Json> page_matching(command::CallContext& ctx, PhotoFilter filter, int64_t offset, int64_t limit);
Result<std::vector<gallery::MonthBucket>> months_matching(command::CallContext& ctx, PhotoFilter filter);

void register_commands(command::CommandTable& table);

}  // namespace photo_filter

namespace command {
template <>
struct ArgCodec<photo_filter::PhotoFilter> {
    static Result<photo_filter::PhotoFilter> read(const core::Json& v) { return photo_filter::deserialize(v); }
};
}  // namespace command
