// The photo's full-quality working copy as the catalog records it (the tier 'full' row of
// `artifacts`). Each call works on the connection it is given; no state of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "fullcopy/fullcopy_policy.h"
#include "settings/settings.h"

namespace catalog {
class Connection;
}

namespace fullcopy {

// The path of the photo's recorded working copy when its file is there as a regular file
// (not a folder, not a link). A row whose file is gone is removed (a failure to remove it is
// ignored) and the answer is none; so is a missing row, a NULL path or a failing query.
std::optional<std::filesystem::path> existing_full_copy(catalog::Connection& conn, const std::filesystem::path& library_root,
                                                        int64_t photo_id);

// ---- the working-copy policy applied ----------------------------------------------------------

// `photos.fullcopy_state` values.
inline constexpr const char kStatePresent[] = "present";
inline constexpr const char kStatePolicyExcluded[] = "policy_excluded";
inline constexpr const char kStateOnDemandOnly[] = "on_demand_only";
inline constexpr const char kStatePending[] = "pending";

// Writes the state only when the row does not hold it already; failures ignored.
void set_fullcopy_state(catalog::Connection& conn, int64_t photo_id, std::string_view state);

// The state the photo's copy should be in, written to the row: policy_excluded when its
// category or tier wants none, on_demand_only for an unassessed non-RAW photo, present when a
// copy exists or a RAW's missing copy was just made (here, on the caller's thread), else
// pending.
Result<std::string> ensure_full_copy(catalog::Connection& conn, const std::filesystem::path& library_root,
                                     const settings::Settings& s, int64_t photo_id);

// Decides, records the decision, and brings the state in line with it.
Result<std::pair<fullcopy_policy::WorkingCopyDecision, std::string>> apply_policy(
    catalog::Connection& conn, const std::filesystem::path& library_root, const settings::Settings& s, int64_t photo_id,
    std::optional<uint64_t> measured_ms, bool disk_pressure);

}  // namespace fullcopy
