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

// The path of the photo's recorded working copy when the file there is the copy its row
// records: an ordinary file reached without a link, of the recorded length and, when the row
// keeps one, the recorded hash. A row whose file is gone is removed (a failure to remove it is
// ignored) and the answer is none; a file there that is not the copy is none too and keeps its
// row (nothing of it is touched); so is a missing row or a failing query. The folders a copy
// may lie in come from the settings; without them a copy recorded whole is looked for in its
// own folder.
std::optional<std::filesystem::path> existing_full_copy(catalog::Connection& conn, const std::filesystem::path& library_root,
                                                        const settings::Settings& s, int64_t photo_id);
std::optional<std::filesystem::path> existing_full_copy(catalog::Connection& conn, const std::filesystem::path& library_root,
                                                        int64_t photo_id);

// Whether the photo's recorded copy at `rel_path` shows the photo as it is now. A copy Orrerium
// made goes with every turn and is made again; the camera's own JPEG kept as the copy stays
// (it is the user's) and shows the photo as the camera saw it, so while a turn is applied it
// shows something else and is not shown or exported for it.
bool copy_shows_photo_now(catalog::Connection& conn, int64_t photo_id, std::string_view rel_path);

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
