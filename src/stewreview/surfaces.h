// Steward's review surfaces: the pile of photos still waiting for a decision, the review deck
// with one tab per guess, filing from it, accepting the photograph guesses as one step that
// Back one takes back (the stamps), the deletion marks and their trip to the Trash, the "Back
// one" stack and the repair of stamps and steps whose links went stale.
//
// Every command opens its own catalog connection ("Open a vault first." without a library).
// Filing, accepting, unstamping and the repair hold the work gate; the rest read or make
// small autocommit changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/sqlite.h"
#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "steward/steward_marks.h"

namespace stewreview {

// One photo of the pile.
struct WaitingPhoto {
    int64_t id = 0;
    std::string original_name, hash, rel_path, taken_at;
    int64_t meme_score = 0;
    std::string meme_reasons;
    bool is_video = false, raw_linked = false, not_a_meme = false;
};

// The photos no routing has filed, not marked for deletion and sortable at all (no video, RAW
// file or photo marked not a meme), newest capture first. Stale marks are dropped first.
Result<std::vector<WaitingPhoto>> photos_waiting_to_sort(catalog::Connection& conn);

Result<core::Json> steward_review_deck(command::CallContext& ctx, std::string category, int64_t offset,
                                       int64_t limit);
Result<core::Json> steward_review_file(command::CallContext& ctx, int64_t photo_id, std::string category_code,
                                       std::string surface);
Result<int64_t> steward_unstamp(command::CallContext& ctx, int64_t stack_id);

Result<core::Json> steward_marks_list(command::CallContext& ctx);
Result<int64_t> steward_mark(command::CallContext& ctx, int64_t photo_id, std::string surface);
Result<int64_t> steward_unmark(command::CallContext& ctx, int64_t photo_id);
Result<int64_t> steward_marks_count(command::CallContext& ctx);
Result<int64_t> steward_marks_settle(command::CallContext& ctx);
Result<int64_t> steward_marks_recycle_start(command::CallContext& ctx);

Result<int64_t> steward_back_push(command::CallContext& ctx, steward_marks::BackEntryInput entry);
Result<core::Json> steward_back_peek(command::CallContext& ctx);
Result<core::Json> steward_back_pop(command::CallContext& ctx);

Result<core::Json> steward_photograph_guesses(command::CallContext& ctx);
Result<core::Json> steward_accept_photograph_guesses(command::CallContext& ctx,
                                                     std::optional<std::vector<int64_t>> photo_ids,
                                                     std::string surface);
Result<core::Json> steward_stamps_repair(command::CallContext& ctx);

void register_commands(command::CommandTable& table);

}  // namespace stewreview
