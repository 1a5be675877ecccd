// Measuring the open duplicate groups and cutting them into slices the Trash can take in one
// run: each slice holds at most 20,000 members and at most the byte budget, except a single
// group that alone exceeds either limit. Members filed under "unsure" or "unknown" are never
// recycled by a rule, so they are not counted; nor is a member of a look-alike group that no
// other member shares its bytes with, which a sweep leaves for the user.
#pragma once

#include <cstdint>
#include <vector>

#include "catalog/sqlite.h"
#include "core/result.h"

namespace massdelete {

inline constexpr uint64_t kSliceMemberLimit = 20000;

struct GroupTotal {
    int64_t group_id = 0;
    uint64_t members = 0;
    uint64_t bytes = 0;
    bool operator==(const GroupTotal&) const = default;
};
using GroupSlice = std::vector<GroupTotal>;

// One total per open group with at least one counted member, in ascending group id.
Result<std::vector<GroupTotal>> open_group_totals(catalog::Connection& conn);

// Largest groups first (stable), cut under the budget and the member limit.
std::vector<GroupSlice> slice_groups_for_bin(std::vector<GroupTotal> totals, uint64_t byte_budget);

std::vector<int64_t> slice_group_ids(const GroupSlice& slice);

}  // namespace massdelete
