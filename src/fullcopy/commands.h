// The commands about full-quality copies: how far the library's copies have come, and the
// per-category switch that says whether a category's photos get one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"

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

Result<FullCopyStatus> full_copy_status(app::CallContext& ctx);
Result<NeedsFullCopyChange> category_set_needs_full_copy(app::CallContext& ctx, std::string code, bool needs_full_copy);

void register_commands(app::CommandTable& table);

}  // namespace fullcopy
