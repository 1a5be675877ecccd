// Clearing many duplicate groups at once: the commands that start a keep rule over the open
// groups (`apply_keep`), keep only the best copy of each (`keep_only_best`) or sweep every
// duplicate away one Trash-sized slice at a time, or permanently (`sweep_duplicates`), and
// the two dry runs the page shows first.
//
// The starting commands touch nothing themselves: each checks its arguments, the work gate
// and the typed confirmation, in that order, then starts one `mass_recycle` job whose
// selector the job resolves when it runs. The dry runs read only, on a connection of their
// own; their figures are advice, since the job cuts its slices again at its start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "trashroom/trash_fit.h"

namespace sweeps {

inline constexpr const char* kConfirmPhrase = "DELETE";

// None when `typed`, trimmed and upper-cased, is the phrase; else the refusal.
std::optional<std::string> confirmation_refusal(std::string_view typed, std::string_view phrase = kConfirmPhrase);

// One duplicate category of the open groups' members.
struct CategorySlice {
    std::string code;
    std::string display;
    std::string disposition;  // keep, move, recycle
    int64_t members = 0;
    int64_t bytes = 0;
    std::string law_refusal;  // empty unless Unsure or Unknown
    std::optional<std::string> example;
};
void to_json(core::Json& j, const CategorySlice& s);

// The number of open groups (0 when it cannot be counted) and their members by category,
// most members first (equal counts in code order).
Result<std::pair<int64_t, std::vector<CategorySlice>>> open_members_by_category(catalog::Connection& conn);

struct BinSlice {
    uint64_t files = 0;
    uint64_t bytes = 0;
};
struct BinPlan {
    bool fits = false;
    uint64_t quota_bytes = 0;
    uint64_t used_bytes = 0;
    uint64_t payload_bytes = 0;
    std::vector<BinSlice> slices;
};

struct SweepPreflight {
    int64_t open_groups = 0;
    std::vector<CategorySlice> slices;
    int64_t recyclable_members = 0;
    int64_t recyclable_bytes = 0;
    int64_t survivors_kept = 0;
    int64_t against_disposition = 0;
    std::string nothing_because;
    BinPlan bin;
};
void to_json(core::Json& j, const SweepPreflight& p);

struct KeepOnlyBestPreflight {
    int64_t open_groups = 0;
    std::vector<CategorySlice> slices;
    int64_t recyclable_members = 0;
    int64_t recyclable_bytes = 0;
    int64_t survivors_kept = 0;
    std::string nothing_because;
};
void to_json(core::Json& j, const KeepOnlyBestPreflight& p);

Result<SweepPreflight> compute_sweep_preflight(catalog::Connection& conn, const std::filesystem::path& library_root,
                                               const trashroom::BinProbe& probe);
Result<KeepOnlyBestPreflight> compute_keep_only_best_preflight(catalog::Connection& conn);

// ---- commands
Result<int64_t> apply_keep(command::CallContext& ctx, std::string rule, std::optional<std::vector<int64_t>> group_ids,
                           std::optional<std::string> confirm);
Result<int64_t> keep_only_best(command::CallContext& ctx, std::string rule, std::optional<std::vector<int64_t>> group_ids,
                               std::string confirm);
Result<int64_t> sweep_duplicates(command::CallContext& ctx, std::string rule, std::string confirm, bool permanent,
                                 uint64_t slice_index);
Result<SweepPreflight> sweep_duplicates_preflight(command::CallContext& ctx);
Result<KeepOnlyBestPreflight> keep_only_best_preflight(command::CallContext& ctx);

void register_commands(command::CommandTable& table);

}  // namespace sweeps
