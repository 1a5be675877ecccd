// The trainer: the deck of photos still among the ordinary photographs, one card each with the
// sorter's guess and its reasons in plain words, and the one filing routine every Steward
// review surface files a card with: the move under a batch of its own that the Memes page's
// Undo and Back one put back, the sort correction the sorter learns from, a training event
// and, while lesson sharing is on, a lesson.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/sqlite.h"
#include "categories/categories.h"
#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "steward/steward_marks.h"

namespace trainer {

struct FilingOutcome {
    std::string display;
    int64_t batch = 0;  // 0 when nothing moved
    bool moved = false;
    bool undoable = false;
    bool taught = false;
    std::optional<bool> agreed;
    // The lesson this filing queued, when it queued one; never sent to the page.
    std::optional<int64_t> lesson_id;

    core::Json serialize() const;
};

// Files one photo into the category `code` (trimmed) under the work gate. The caller holds
// neither the gate nor the settings lock.
Result<FilingOutcome> file_photo(command::State& state, int64_t photo_id, std::string_view code);

// The SQL condition on `photos` of the pile waiting to be sorted: the Photographs, without
// the memes whose file stands in a meme folder or in the memes archive (archiving clears a
// meme's category, but the file stays with the memes and is sorted already). Answering a
// photo of this pile "Photographs" only writes its verdict: nothing in it ever moves.
Result<std::string> waiting_to_sort_condition(catalog::Connection& conn);

// A category of the user's own that can take the photo, or the sentence why not (the one
// rapid::hand_filing_refusal gives).
Result<categories::CategoryRecord> file_into_category(catalog::Connection& conn, std::string_view code);

// The verdict number of the first "#" piece of the reasons (1 meme … 5 ticket), 0 for none.
int guessed_verdict_index(std::string_view reasons);

Status record_training_event(catalog::Connection& conn, std::string_view hash, std::string_view chosen,
                             const std::optional<std::string>& guess, const std::optional<float>& confidence);

struct TrainerCard {
    int64_t photo_id = 0;
    std::string name;
    std::optional<std::string> thumb;
    std::string path;
    std::string taken_at;
    std::vector<std::string> why;
    std::optional<steward_marks::SortGuess> suggestion;
};
void to_json(core::Json& j, const TrainerCard& c);

inline constexpr int64_t kTrainerPageSize = 24;

Result<core::Json> trainer_deck(command::CallContext& ctx, std::string order, std::vector<int64_t> exclude,
                                int64_t limit);
Result<int64_t> trainer_page_size(command::CallContext& ctx);
Result<core::Json> trainer_file(command::CallContext& ctx, int64_t photo_id, std::string category_code);

void register_commands(command::CommandTable& table);

}  // namespace trainer
