/*
 * Totals the members and bytes of unresolved duplicate groups from the catalog, then packs those
 * totals into slices for separate runs. The query yields one row per group and routed kind, which
 * a map folds into one total per group. Slicing works on the totals alone, and a slice's ids can
 * then be taken out in slice order.
 */
#include "massdelete/group_totals.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>

#include <fmt/format.h>

#include "recycle/refusals.h"

namespace massdelete {

namespace {
uint64_t saturating_add(uint64_t a, uint64_t b) {
    // Compares against max - b, which cannot wrap, so an overflowing sum sticks at the maximum and
    // still exceeds a limit.
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}
}  // namespace

Result<std::vector<GroupTotal>> open_group_totals(catalog::Connection& conn) {
    auto st = conn.prepare(
        "SELECT m.group_id, COALESCE(p.routed_kind,''), COUNT(*), COALESCE(SUM(m.bytes),0) FROM dup_members m "
        "JOIN dup_groups g ON g.id = m.group_id LEFT JOIN photos p ON p.id = m.photo_id "
        "WHERE g.resolved_at IS NULL AND g.note = '' AND (g.kind = 'exact' OR EXISTS (SELECT 1 FROM dup_members o "
        "JOIN photos q ON q.id = o.photo_id WHERE o.group_id = m.group_id AND o.id <> m.id AND q.hash = p.hash)) "
        "GROUP BY m.group_id, COALESCE(p.routed_kind,'')");
    if (!st) return fail(st.error());
    std::map<int64_t, GroupTotal> by_group;
    for (;;) {
        auto row = st->step();
        if (!row)
            return fail(fmt::format("Orrerium could not read the open duplicate members by group: {}", row.error()));
        if (!*row) break;
        const int64_t group = st->column_int(0);
        const std::string code = st->column_text(1);
        const int64_t count = st->column_int(2);
        const int64_t bytes = st->column_int(3);
        const std::string kind = code.empty() ? "non_raw" : recycle::normalize_kind(code);
        // Skipped before the map is touched, so a group with only such rows gets no total.
        if (kind == "unsure" || kind == "unknown") continue;
        GroupTotal& t = by_group.try_emplace(group, GroupTotal{group, 0, 0}).first->second;
        if (count > 0) t.members += static_cast<uint64_t>(count);
        if (bytes > 0) t.bytes += static_cast<uint64_t>(bytes);
    }
    std::vector<GroupTotal> out;
    for (const auto& [_, t] : by_group)
        if (t.members != 0) out.push_back(t);
    return out;
}

std::vector<GroupSlice> slice_groups_for_bin(std::vector<GroupTotal> totals, uint64_t byte_budget) {
    std::stable_sort(totals.begin(), totals.end(),
                     [](const GroupTotal& a, const GroupTotal& b) { return a.bytes > b.bytes; });
    std::vector<GroupSlice> slices;
    GroupSlice open;
    uint64_t bytes = 0, members = 0;
    for (const GroupTotal& t : totals) {
        const uint64_t k = t.members == 0 ? 1 : t.members;
        // An empty slice takes any group, so an oversized one still gets through. With a budget of
        // 100, groups of 60, 50 and 30 bytes give {60} and {50, 30}.
        if (!open.empty() &&
            (saturating_add(members, k) > kSliceMemberLimit || saturating_add(bytes, t.bytes) > byte_budget)) {
            slices.push_back(std::move(open));
            // A moved-from vector has unspecified contents, so it is emptied before reuse.
            open.clear();
            bytes = members = 0;
        }
        open.push_back(t);
        bytes = saturating_add(bytes, t.bytes);
        members = saturating_add(members, k);
    }
    if (!open.empty()) slices.push_back(std::move(open));
    return slices;
}

std::vector<int64_t> slice_group_ids(const GroupSlice& slice) {
    std::vector<int64_t> ids;
    ids.reserve(slice.size());
    for (const auto& t : slice) ids.push_back(t.group_id);
    return ids;
}

}  // namespace massdelete
