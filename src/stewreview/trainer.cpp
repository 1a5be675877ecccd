/*
 * Deals out the photos still waiting to be sorted as cards, each with a suggested category, and
 * files one photo at a time under the category a person picks. Both the deck and the filing derive
 * the suggestion from the stored score, the reasons and the move threshold, and both turn away
 * photos for which meme::store_meme_score gives a reason. Filing runs under the exclusive gate in
 * a fixed order: read the photo, work out the guess, move, then queue a lesson that compares the
 * guess with the choice. The catalog is opened afresh for each call, so cards and filings share no
 * state except what is stored there.
 */
#include "stewreview/trainer.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>
#include <sqlite3.h>

#include "catalog/catalog.h"
#include "catmove/catmove.h"
#include "core/text.h"
#include "jobs/gate.h"
#include "rapid/rapid.h"
#include "settings/folders.h"
#include "sorting/meme.h"
#include "sorting/organize.h"
#include "steward/steward_adapter.h"
#include "steward/steward_lesson.h"
#include "core/utf8.h"
#include "library/thumbnails.h"

namespace trainer {

namespace fs = std::filesystem;
using categories::RoutedKind;

// The lesson_id set by file_photo is not among these keys, so it reaches C++ callers only. An
// unset agreed becomes null, which keeps "no guess to compare" apart from false.
core::Json FilingOutcome::serialize() const {
    return core::Json{{"moved", moved},
                      {"batch", batch},
                      {"undoable", undoable},
                      {"taught", taught},
                      {"agreed", agreed ? core::Json(*agreed) : core::Json()},
                      {"display", display}};
}

// Walks the comma-separated reasons and lets the first piece that starts with '#' decide:
// "blur,#screenshot,#meme" gives 2. An unknown word after '#' ends the search with 0, the same
// answer as having no '#' piece. Pieces are not trimmed, so a space before '#' hides the mark.
// file_photo relies on the numbering, where 4 and 5 are the two document kinds.
int guessed_verdict_index(std::string_view reasons) {
    for (;;) {
        const std::size_t comma = reasons.find(',');
        // With no comma left, find gives npos and substr then takes the whole rest, so the last
        // piece is examined before the loop ends.
        const std::string_view piece = reasons.substr(0, comma);
        if (piece.starts_with('#')) {
            const std::string_view word = piece.substr(1);
            if (word == "meme") return 1;
            if (word == "screenshot") return 2;
            if (word == "unsure") return 3;
            if (word == "boarding_pass") return 4;
            if (word == "ticket") return 5;
            return 0;
        }
        if (comma == std::string_view::npos) return 0;
        reasons = reasons.substr(comma + 1);
    }
}

// Adds one row pairing the chosen category with the model's guess, stamped with local time. A
// missing confidence is stored as NULL, so it can't be mistaken for a real confidence of 0.
Status record_training_event(catalog::Connection& conn, std::string_view hash, std::string_view chosen,
                             const std::optional<std::string>& guess, const std::optional<float>& confidence) {
    auto st = conn.prepare(
        "INSERT INTO training_events(domain, content_hash, chosen_category, model_guess, model_confidence, ts, "
        "region_features) VALUES (?1,?2,?3,?4,?5,datetime('now','localtime'),NULL)");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, "orrerium.sort").bind(2, hash).bind(3, chosen).bind(4, guess);
    if (confidence) st->bind(5, static_cast<double>(*confidence));
    else st->bind_null(5);
    return st->run();
}

// Builds a bare WHERE fragment. The scope is put in parentheses so that an OR inside it can't
// escape the two added tests. The fragment is pasted into statements that number their own
// parameters and comes back without values to bind, so it must not contain placeholders.
Result<std::string> waiting_to_sort_condition(catalog::Connection& conn) {
    auto scope = categories::routed_kind_filter(conn, "others");
    if (!scope) return fail(std::move(scope.error()));
    return fmt::format("({}) AND meme_archived_at IS NULL AND meme_routed_at IS NULL", scope->condition);
}

// Moves nothing: it checks that the category accepts filing by hand and returns its record. The
// move itself is made by catmove::file_into_category, which file_photo calls next.
Result<categories::CategoryRecord> file_into_category(catalog::Connection& conn, std::string_view code) {
    // The refusal is the Sorting page's, so that every surface refuses a category alike.
    auto refusal = rapid::hand_filing_refusal(conn, code);
    if (!refusal) return fail(std::move(refusal.error()));
    if (*refusal) return fail(std::move(**refusal));
    auto row = categories::get_category(conn, code);
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail(categories::no_such_category(code));
    return std::move(**row);
}

namespace {

// A snapshot taken before filing. The training event and the lesson must describe the photo as it
// stood when the guess was made, so file_photo does not read it again after the move.
struct PhotoFacts {
    std::string original_name, reasons, hash;
    int64_t score = 0;
    bool is_video = false, raw_linked = false, not_a_meme = false;
    std::optional<std::string> routed_kind;
};

Result<PhotoFacts> read_photo(catalog::Connection& conn, int64_t photo_id) {
    const std::string missing = fmt::format("There is no photo {} in the catalog.", photo_id);
    auto st = conn.prepare(
        "SELECT original_name, COALESCE(meme_reasons,''), COALESCE(meme_score,0), is_video, raw_linked, "
        "COALESCE(not_a_meme,0), COALESCE(hash,''), routed_kind FROM photos WHERE id=?1");
    if (!st) return fail(missing);
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return fail(missing);
    PhotoFacts p;
    p.original_name = st->column_text(0);
    p.reasons = st->column_text(1);
    p.score = st->column_int(2);
    p.is_video = st->column_int(3) != 0;
    p.raw_linked = st->column_int(4) != 0;
    p.not_a_meme = st->column_int(5) != 0;
    p.hash = st->column_text(6);
    // Stays optional, unlike the columns with a COALESCE, so that a photo without a routing
    // remains distinct from one with an empty text.
    p.routed_kind = st->column_opt_text(7);
    return p;
}

// Scales the guess's score from hundredths to a fraction, so 85 becomes 0.85. No guess gives no
// confidence rather than 0.
std::optional<float> confidence_of(const std::optional<steward_marks::SortGuess>& g) {
    if (!g) return std::nullopt;
    return static_cast<float>(g->score) / 100.0f;
}

}  // namespace

// Files one photo and reports what happened. A code that names a built-in kind goes through
// organize::set_sort_verdict, any other through catmove. Errors up to and including the move end
// the call; a training event or lesson that can't be stored does not, because the photo has been
// filed by then.
Result<FilingOutcome> file_photo(command::State& state, int64_t photo_id, std::string_view code_in) {
    if (auto held = jobs::refuse_if_gate_held(state); !held) return fail(std::move(held.error()));
    // Kept in a local until the function returns, so the checks, the move and the lesson all
    // belong to one exclusive change.
    auto gate = jobs::begin_exclusive_change(state);
    if (!gate) return fail(std::move(gate.error()));

    const auto s = state.settings_copy();
    if (!s.library_root || s.library_root->empty()) return fail("Set a library folder in Settings first.");
    const fs::path root(*s.library_root);
    auto opened = catalog::open_catalog(root);
    if (!opened) return fail(std::move(opened.error()));
    auto& conn = *opened;

    const std::string code(core::trim_white_space(code_in));
    const int64_t threshold = steward_marks::move_threshold(s);
    auto photo = read_photo(conn, photo_id);
    if (!photo) return fail(std::move(photo.error()));
    // A value here is the reason the photo can't be sorted, and it becomes the error text. The
    // test comes before a batch is requested, so a refused photo changes nothing.
    if (auto never = meme::store_meme_score(photo->original_name, photo->is_video, photo->raw_linked,
                                            photo->not_a_meme))
        return fail(fmt::format("{}: {}", photo->original_name, *never));

    const auto guess = steward_marks::category_for_code(conn, photo->reasons, photo->score, threshold);
    // One batch number is fetched for whichever branch files the photo, and it is handed back in
    // the outcome only if something moved.
    auto batch = meme::next_move_batch(conn);
    if (!batch) return fail(std::move(batch.error()));

    FilingOutcome out;
    bool moved = false;
    std::optional<steward_marks::SortGuess> lesson_guess = guess;
    const auto kind = categories::parse_routed_kind(code);
    if (!kind) {
        auto category = file_into_category(conn, code);
        if (!category) return fail(std::move(category.error()));
        auto filed = catmove::file_into_category(conn, root, s, *batch, photo_id, code);
        if (!filed) return fail(std::move(filed.error()));
        moved = *filed;
        (void)record_training_event(conn, photo->hash, code, guess ? std::optional(guess->code) : std::nullopt,
                                    confidence_of(guess));
        out.display = category->display;
    } else {
        if (auto fileable = categories::require_fileable(conn, code); !fileable) return fail(std::move(fileable.error()));
        auto row = categories::get_category(conn, code);
        // Only the label depends on this lookup, so a record that can't be read falls back to the
        // code instead of stopping the filing.
        out.display = row && *row ? (*row)->display : code;
        auto filed = organize::set_sort_verdict(conn, root, s, *batch, photo_id, static_cast<int>(*kind),
                                                "steward_trainer");
        if (!filed) return fail(std::move(filed.error()));
        moved = *filed;
        const bool teaches = *kind != RoutedKind::boarding_passes && *kind != RoutedKind::tickets;
        // Boarding passes and tickets don't count as teaching, either as the choice or as the
        // earlier guess. Choosing memes for a photo whose reasons hold "#ticket" gives index 5 and
        // so false, while "#unsure" gives 3 and true.
        out.taught = teaches && guessed_verdict_index(photo->reasons) < 4;
        // For these two kinds agreed is filled in, provided there was a guess. The other built-in
        // kinds leave it unset and record a training event instead.
        if (*kind == RoutedKind::memes || *kind == RoutedKind::screenshots) {
            if (guess) out.agreed = guess->code == code;
        } else {
            (void)record_training_event(conn, photo->hash, code, guess ? std::optional(guess->code) : std::nullopt,
                                        confidence_of(guess));
        }
    }

    steward_lesson::LessonInput lesson;
    lesson.chosen = code;
    if (lesson_guess) {
        lesson.guess = lesson_guess->code;
        lesson.confidence = confidence_of(lesson_guess);
    }
    lesson.score = photo->score;
    lesson.threshold = threshold;
    lesson.reasons = photo->reasons;
    // Receives the routing read before the move, not the one the filing has just set.
    lesson.facts = steward_lesson::lesson_facts(conn, photo_id, photo->routed_kind, code);
    if (auto queued = steward_lesson::queue_lesson(conn, settings::steward_sharing_in_use(s), lesson); queued)
        out.lesson_id = *queued;

    out.moved = moved;
    out.undoable = moved;
    // Batch 0 together with undoable false tells the caller that nothing moved and there is
    // nothing to take back.
    out.batch = moved ? *batch : 0;
    return out;
}

// Lets trainer_deck place its vector of cards straight into the JSON reply. A missing thumbnail or
// suggestion is sent as null, so the keys are the same on every card.
void to_json(core::Json& j, const TrainerCard& c) {
    j = core::Json{{"photo_id", c.photo_id},
                   {"name", c.name},
                   {"thumb", c.thumb ? core::Json(*c.thumb) : core::Json()},
                   {"path", c.path},
                   {"taken_at", c.taken_at},
                   {"why", c.why},
                   {"suggestion", c.suggestion ? core::Json(*c.suggestion) : core::Json()}};
}

Result<core::Json> trainer_deck(command::CallContext& ctx, std::string order, std::vector<int64_t> exclude,
                                int64_t limit) {
    const auto s = ctx.state.settings_copy();
    if (!s.library_root || s.library_root->empty()) return fail("Set a library folder in Settings first.");
    const fs::path root(*s.library_root);
    auto opened = catalog::open_catalog(root);
    if (!opened) return fail(std::move(opened.error()));
    auto& conn = *opened;
    const auto thumbs = file_guard::Roots::of(root, s);
    const int64_t threshold = steward_marks::move_threshold(s);

    auto waiting = waiting_to_sort_condition(conn);
    if (!waiting) return fail(std::move(waiting.error()));
    auto counted = rapid::deck_photo_query(conn, *waiting);
    if (!counted) return fail(std::move(counted.error()));

    const int64_t clamped = std::clamp<int64_t>(limit, 1, 200);
    // Reads more rows than requested, because excluded and unsortable photos are dropped in the
    // loop below. A limit of 20 with 5 exclusions reads up to 65 rows; 200 with 300 would be 900
    // and is cut to 800. A deck may therefore hold fewer cards than the limit.
    const int64_t fetch = std::min<int64_t>(3 * clamped + static_cast<int64_t>(exclude.size()), 800);
    const bool hardest = core::trim_white_space(order) == "hardest";
    // "Hardest" means closest to the threshold: at a threshold of 60, a score of 58 (distance 2)
    // comes before 90 (distance 30). In the other order, photos with no capture time take the zero
    // date and come last. The id settles ties, which keeps the order stable between calls.
    const std::string order_clause = hardest ? "ABS(COALESCE(meme_score,0) - ?2) ASC, id DESC"
                                             : "COALESCE(NULLIF(taken_at,''),'0000-00-00 00:00:00') DESC, id DESC";
    auto st = conn.prepare(fmt::format(
        "SELECT id, original_name, COALESCE(meme_score,0), COALESCE(meme_reasons,''), COALESCE(taken_at,''), hash, "
        "COALESCE(rel_path,''), is_video, raw_linked, COALESCE(not_a_meme,0) FROM photos WHERE {} ORDER BY {} "
        "LIMIT ?1",
        *waiting, order_clause));
    if (!st) return fail(std::move(st.error()));
    st->bind(1, fetch);
    // The ?2 placeholder exists only in the "hardest" clause; SQLite rejects a bind to a parameter
    // the statement lacks.
    if (hardest) st->bind(2, threshold);

    const std::unordered_set<int64_t> excluded(exclude.begin(), exclude.end());
    std::vector<TrainerCard> cards;
    while (static_cast<int64_t>(cards.size()) < clamped) {
        auto row = st->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        // SQLite would quietly convert a non-numeric id to a number, and the card would then point
        // at the wrong photo.
        if (st->column_type(0) != SQLITE_INTEGER)
            return fail(fmt::format("Orrerium could not read {}: {}", "the photos waiting to be sorted",
                                    "a photo's id is not a number"));
        const int64_t id = st->column_int(0);
        if (excluded.contains(id)) continue;
        const std::string name = st->column_text(1);
        // The same test file_photo makes, so the deck doesn't deal a card that filing would refuse
        // for this reason.
        if (meme::store_meme_score(name, st->column_int(7) != 0, st->column_int(8) != 0, st->column_int(9) != 0))
            continue;
        TrainerCard card;
        card.photo_id = id;
        card.name = name;
        const std::string reasons = st->column_text(3);
        card.thumb = library::shown_thumbnail(conn, thumbs, id).transform([](const fs::path& t) { return core::path_text(t); });
        card.path = steward_marks::library_path_text(root, st->column_text(6));
        card.taken_at = st->column_text(4);
        card.why = steward_adapter::reasons_in_words(reasons);
        card.suggestion = steward_marks::category_for_code(conn, reasons, st->column_int(2), threshold);
        cards.push_back(std::move(card));
    }

    const auto learning = steward_adapter::learning_status_of(conn);
    // The agreement figures follow the model in use: the learned ones once learning is applied,
    // the shipped ones until then. agreement_is_learned tells the reader which were sent.
    const auto& agreement = learning.kind_applied ? learning.kind_agreement_learned : learning.kind_agreement_shipped;
    core::Json steward{{"taught_total", learning.corrections_total},
                       {"taught_window", learning.corrections},
                       {"min_corrections", learning.min_corrections},
                       {"applied", learning.kind_applied},
                       {"agreement", agreement ? core::Json{{"right", agreement->right}, {"total", agreement->total}}
                                               : core::Json()},
                       {"agreement_is_learned", learning.kind_applied}};
    // The remaining and skipped counts come from the query on the whole waiting condition, so
    // neither the limit nor the exclude list affects them.
    return core::Json{{"choices", steward_marks::category_choices(conn)},
                      {"cards", cards},
                      {"order", hardest ? "hardest" : "newest"},
                      {"remaining", counted->can_file},
                      {"skipped", counted->refused},
                      {"steward", std::move(steward)}};
}

Result<int64_t> trainer_page_size(command::CallContext&) { return kTrainerPageSize; }

Result<core::Json> trainer_file(command::CallContext& ctx, int64_t photo_id, std::string category_code) {
    auto out = file_photo(ctx.state, photo_id, category_code);
    if (!out) return fail(std::move(out.error()));
    return out->serialize();
}

void register_commands(command::CommandTable& table) {
    table.bind<&trainer_deck>("trainer_deck");
    table.bind<&trainer_page_size>("trainer_page_size");
    table.bind<&trainer_file>("trainer_file");
}

}  // namespace trainer
