// Small services of the jobs module that other features call: picking the Trash items that
// came from one path, and the phase test of a duplicate-cleanup plan's steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jobs {

// One item of a Trash listing: its id (the path of its info file), where it was sent from
// (folder and name) and when (Unix seconds; 0 when the Trash does not say).
struct BinItem {
    std::string id;
    std::string name;
    std::string original_parent;
    int64_t deleted_at = 0;
};

// The next item at or after `cursor` whose original location, in comparable form, equals
// `path` (already in comparable form); `cursor` ends just after it, or at the end.
std::optional<BinItem> next_bin_item_at_path(const std::vector<BinItem>& listing, std::size_t& cursor,
                                             std::string_view path);

// Whether step 2 to 7 of a cleanup plan may run with the plan at `phase`, and the refusal when not.
bool plan_phase_ready(int step, std::string_view phase);
std::string plan_phase_refusal(int step, std::string_view phase);

}  // namespace jobs
