// Each photo's quality tier: the tier assessed from its camera (`quality_auto_tier`), the
// user's own (`quality_user_tier`, which counts instead once set), and the effective tier that
// other features read. The backfill assesses every photo that has no tier yet, in batches of
// 5000, one transaction per batch, at background priority on a thread of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"

namespace quality {

struct QualityTiers {
    int64_t photo_id = 0;
    std::optional<std::string> auto_tier, user_tier, user_tier_at;
    std::string effective_tier;
};
void to_json(core::Json& j, const QualityTiers& t);

// The user's tier when there is one, else the assessed one; exactly "high", "medium" or
// "low", anything else (nothing, "unknown", another word) "unknown".
std::string effective_tier(const std::optional<std::string>& auto_tier, const std::optional<std::string>& user_tier);
// high 0, medium 1, low 2, anything else 3.
int effective_tier_rank(const std::optional<std::string>& auto_tier, const std::optional<std::string>& user_tier);

// "No photo with id <id> is in this catalog." for a missing photo, else the catalog's text.
Result<QualityTiers> read_photo_tiers(catalog::Connection& conn, int64_t photo_id);

struct BackfillCounts {
    uint64_t scanned = 0, high = 0, medium = 0, low = 0, unknown = 0;
};
void to_json(core::Json& j, const BackfillCounts& c);

// Gives every photo of the library without an assessed tier one. Blocking; a batch that
// fails is rolled back, the batches before it stay.
Result<BackfillCounts> assess_tiers(const std::filesystem::path& library_root);

Result<QualityTiers> quality_photo_tiers(command::CallContext& ctx, int64_t photo_id);
Result<QualityTiers> quality_set_user_tier(command::CallContext& ctx, int64_t photo_id, std::string tier);
Result<BackfillCounts> quality_tier_backfill_start(command::CallContext& ctx);

void register_commands(command::CommandTable& table);

}  // namespace quality
