// The Sorting page's commands: where the sorter filed photos and how sure it was (the
// overview, the queue of one sorting folder, the corrections on record), the categories a
// photo may be filed into by hand, the rapid deck that deals photos one card at a time, and
// the user's decisions, which file the photos at once, teach the learning sorter and make one
// move batch per call that the Memes page's Undo puts back.
//
// The read commands run on the worker pool with their own catalog connection; each first
// refills that connection's table of hidden look-alikes so that copies hidden as duplicates
// of a kept photo are neither counted nor shown. The decisions run on the command thread
// under the one-change-at-a-time guard (a second decision meanwhile is refused, never
// queued).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "sorting/meme.h"

namespace rapid {

// A category the user can file a photo into by hand.
struct FilingChoice {
    std::string code;
    std::string display;
    bool library = false;  // "others": the photographs that stay in the dated library
    bool builtin = false;
};
void to_json(core::Json& j, const FilingChoice& c);

// The switched-on categories among others, memes, screenshots, unsure, boarding_passes,
// tickets and unknown: others first, boarding passes last, the rest as the category list
// orders them.
Result<std::vector<FilingChoice>> filing_choices(catalog::Connection& conn);

// Why photos cannot be filed into the category by hand, or none: no such category, a kind of
// file rather than a place, switched off, or without a folder.
Result<std::optional<std::string>> hand_filing_refusal(catalog::Connection& conn, std::string_view code);

// How many photos of `SELECT ... FROM photos WHERE <selection>` the deck can file and how
// many it refuses (videos, RAW files, photos marked not a meme). The selection is the
// caller's own SQL text and takes no parameters.
struct DeckCount {
    int64_t can_file = 0;
    int64_t refused = 0;
};
Result<DeckCount> deck_photo_query(catalog::Connection& conn, std::string_view selection);

// The guessed kind word of a reasons list: "photo", "meme", "screenshot", "unsure",
// "boarding_pass" or "ticket", from its first "#" item.
std::string guessed_word(std::string_view reasons);

struct SortingStatus {
    std::string memes_dir, screenshots_dir, unsure_dir;
    bool screenshots_dir_exists = false, unsure_dir_exists = false;
    uint64_t unsure_count = 0, screenshot_count = 0, meme_count = 0;
    uint8_t move_threshold = 50, unsure_band = 0;
    uint64_t corrections = 0, corrections_disagreed = 0;
    std::optional<int64_t> last_batch;
    uint64_t last_batch_count = 0;
};
void to_json(core::Json& j, const SortingStatus& s);

struct SortingQueueItem {
    int64_t photo_id = 0;
    std::string name;
    int64_t score = 0;
    int64_t bytes = 0;
    std::string taken_at;
    std::optional<std::string> thumb;
    std::string path;
    std::string routed_kind;
    std::string guessed_kind;
    std::string sort_verdict;
    std::vector<std::string> why, why_kind, protections;
    std::string reasons;
};
void to_json(core::Json& j, const SortingQueueItem& i);
struct SortingQueuePage {
    int64_t total = 0;
    std::vector<SortingQueueItem> items;
};
void to_json(core::Json& j, const SortingQueuePage& p);

struct CorrectionPair {
    std::string guessed_kind, chosen_kind;
    uint64_t count = 0;
};
void to_json(core::Json& j, const CorrectionPair& p);

struct RapidCard {
    int64_t photo_id = 0;
    std::string name;
    std::optional<std::string> thumb;
    std::string path;
    std::string taken_at;
    std::string in_folder;
    std::string guessed;
    int64_t score = 0;
    std::vector<std::string> why;
};
void to_json(core::Json& j, const RapidCard& c);
struct RapidDeck {
    std::vector<FilingChoice> choices;
    std::vector<RapidCard> cards;
    std::string scope, scope_display;
    int64_t remaining = 0, skipped = 0, taught = 0;
    bool survives_rebuild = false;
};
void to_json(core::Json& j, const RapidDeck& d);

inline constexpr int64_t kRapidPageSize = 60;

Result<SortingStatus> sorting_status(command::CallContext& ctx);
Result<SortingQueuePage> sorting_queue(command::CallContext& ctx, std::string kind, int64_t offset, int64_t limit);
Result<std::vector<CorrectionPair>> sorting_corrections(command::CallContext& ctx);
Result<std::vector<FilingChoice>> reclassify_targets(command::CallContext& ctx);
Result<RapidDeck> rapid_deck(command::CallContext& ctx, std::string scope, int64_t offset, int64_t limit);
Result<int64_t> rapid_page_size(command::CallContext& ctx);

// The user's answer for a set of photos ("meme", "screenshot", "boarding_pass", "ticket";
// any other word, "photo" among them, files them as photographs; "unsure" is refused). When
// anything moved, one usage event counts the photos moved.
Result<meme::MemeMoveOutcome> sorting_decide(command::CallContext& ctx, std::vector<int64_t> photo_ids,
                                             std::string kind);
// One photo into any category a photo can be filed into by hand, Unknown included.
Result<meme::MemeMoveOutcome> reclassify_photo(command::CallContext& ctx, int64_t photo_id, std::string category_code);

void register_commands(command::CommandTable& table);

}  // namespace rapid
