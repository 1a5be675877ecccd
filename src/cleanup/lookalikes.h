// The removable copies among the look-alikes: in each duplicate group a cleanup covers,
// every member but the best copy that is on disk, not kept, close enough to the best copy
// and allowed to go by the recycle guard.
//
// The sorting pages leave those photos out of their lists through a temporary table of their
// connection, `temp.hidden_lookalikes`, refilled on every call from a list the process keeps
// for a fingerprint of the catalog: the groups are read again only when the fingerprint
// changes. The Duplicates page's summary counts the same copies afresh.
//
// Reads only, apart from the caller's own temporary table. Any thread may call; the kept
// list's lock is held only to compare or replace it, never while the list is worked out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/call_context.h"
#include "catalog/shared.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"

namespace lookalikes {

inline constexpr int64_t kGroupPage = 300;

// Up to 300 (group id, whether it is exact) of the covered groups with an id above
// `after_id`, in ascending id; or "Orrerium could not read the look-alike duplicate sets: <cause>".
Result<std::vector<std::pair<int64_t, bool>>> lookalike_group_page(catalog::Connection& conn, int64_t threshold,
                                                                   int64_t after_id);

// The positions, in member order, of the members that count as removable copies.
std::vector<std::size_t> lookalike_members_to_hide(catalog::Connection& conn, const std::filesystem::path& library_root,
                                                   std::span<const catalog::GroupMemberRow> members, bool exact,
                                                   int64_t threshold);

// How alike two library photos are, whichever orientation won in each picture, as the rescan
// that grouped them judged it; none when either has no fingerprint or cannot be read.
std::optional<int64_t> photo_likeness(catalog::Connection& conn, int64_t a, int64_t b);

// The text the kept list is filed under: the root, the threshold as given and ten catalog
// counters (groups, members, kept marks, photos); a counter that cannot be read counts as 0.
std::string catalog_fingerprint(catalog::Connection& conn, std::string_view library_root, int64_t threshold);

// After success the connection's `temp.hidden_lookalikes` holds exactly the hidden photo ids.
Status refresh_hidden_lookalikes(catalog::Connection& conn, std::string_view library_root, int64_t threshold);

// How many times the hidden ids were worked out from the groups since the process started.
uint64_t hidden_lookalike_computations();

struct LookalikeSummary {
    int64_t threshold = 0;
    int64_t groups = 0;      // groups in which the clean-up would send a copy
    int64_t photos = 0;      // the copies it would send: of the very bytes of the one kept, or ticked
    int64_t bytes = 0;       // their recorded sizes
    int64_t lookalikes = 0;  // removable look-alikes that are files of their own, not ticked: they stay
};
void to_json(core::Json& j, const LookalikeSummary& s);

// What a cleanup at the given threshold (limited to 95..100) would remove now without being
// asked, and the look-alikes it would offer to remove.
Result<LookalikeSummary> summarize(catalog::Connection& conn, const std::filesystem::path& library_root,
                                   int64_t threshold);

Result<LookalikeSummary> lookalike_summary(command::CallContext& ctx);

void register_commands(command::CommandTable& table);

}  // namespace lookalikes
