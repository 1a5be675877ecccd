// The cameras and lenses of the library with the number of catalog rows that carry each,
// most frequent first, offered as choices for the photo filter's equality conditions: the
// texts are given exactly as the catalog holds them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"

namespace cameras {

struct CameraCount {
    std::string make;   // never empty
    std::string model;  // empty when the rows of this entry have no model recorded
    int64_t count = 0;
    bool operator==(const CameraCount&) const = default;
};
void to_json(core::Json& j, const CameraCount& c);

struct LensCount {
    std::string lens;  // never empty
    int64_t count = 0;
    bool operator==(const LensCount&) const = default;
};
void to_json(core::Json& j, const LensCount& l);

// Grouped over every `photos` row, videos included; rows without a make (or lens) are left
// out. Read from the list tally (catalog/list_tally.h) while its triggers keep it, else
// counted from the photos: the same list either way. The first row that cannot be read fails
// the whole list.
Result<std::vector<CameraCount>> camera_counts(catalog::Connection& conn);
Result<std::vector<LensCount>> lens_counts(catalog::Connection& conn);

// ---- commands
Result<std::vector<CameraCount>> distinct_cameras(command::CallContext& ctx);
Result<std::vector<LensCount>> distinct_lenses(command::CallContext& ctx);

void register_commands(command::CommandTable& table);

}  // namespace cameras
