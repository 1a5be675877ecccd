// The commands about full-quality copies: how far the library's copies have come, the
// per-category switch that says whether a category's photos get one, and the walk that brings
// a category's copies in line (background work behind the work gate).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "jobs/untracked.h"
#include "settings/settings.h"

namespace fullcopy {

struct FullCopyStatus {
    int64_t raw_photos = 0;
    int64_t with_full = 0;
    int64_t bytes = 0;
    std::optional<std::string> missing_codec;
    int64_t with_xmp = 0;
};
void to_json(core::Json& j, const FullCopyStatus& s);

struct NeedsFullCopyChange {
    std::string code;
    bool needs_full_copy = false;
    uint64_t backfill_candidates = 0;
    uint64_t existing_copies_left_alone = 0;
};
void to_json(core::Json& j, const NeedsFullCopyChange& c);

// The ids of a category's photos in ascending order: those filed under its code and, for
// "others" only, also every photo never routed anywhere.
Result<std::vector<int64_t>> photos_in_category(catalog::Connection& conn, const std::string& code);

// The sentence `missing_codec` carries when RAW photos of a kind LibRaw cannot open here
// are still without a copy.
std::string raw_kind_not_opened(std::string_view ext);

Result<FullCopyStatus> full_copy_status(command::CallContext& ctx);
Result<NeedsFullCopyChange> category_set_needs_full_copy(command::CallContext& ctx, std::string code, bool needs_full_copy);

// What a category's backfill settled: photos counted by the state they were left in.
struct BackfillCounts {
    uint64_t scanned = 0;
    uint64_t present = 0;
    uint64_t pending = 0;
    uint64_t on_demand_only = 0;
    uint64_t policy_excluded = 0;
};
void to_json(core::Json& j, const BackfillCounts& c);

// Brings every photo of the category in line with the policy, making the missing copies of
// RAW photos that need one; the stop and pause flags are read before each photo. The final
// state ("done", "cancelled", "paused" or "failed") carries the counts reached.
jobs::UntrackedOutcome run_full_copy_backfill(catalog::Connection& conn, const std::filesystem::path& library_root,
                                              const settings::Settings& s, const std::string& code,
                                              const core::SharedFlag& stop, const core::SharedFlag& pause,
                                              jobs::ProgressReporter& progress);

// Starts that walk as background work behind the work gate (a stop or pause left raised by
// earlier work is cleared when the gate is taken) and answers its job id.
Result<int64_t> full_copy_backfill_start(command::CallContext& ctx, std::string code);

void register_commands(command::CommandTable& table);

}  // namespace fullcopy
