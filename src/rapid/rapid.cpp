/*
 * Reads the photo catalog for the sorting views and shapes the answers as JSON. Requests that
 * count or list photos open the library, refill a temporary table of hidden look-alikes on that
 * same connection, and leave its ids out in their SQL; the other requests open the library without
 * the refill. Rows become plain structs: the stored comma-separated reasons text is split by its
 * marks into lists of plain words, and to_json gives the fields their key names. The rapid deck
 * and its counters share one selection and one refusal test, so the numbers and the cards follow
 * the same rule.
 */
#include "rapid/rapid.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "categories/categories.h"
#include "cleanup/lookalikes.h"
#include "core/text.h"
#include "core/utf8.h"
#include "settings/settings.h"
#include "sorting/organize.h"
#include "steward/steward_adapter.h"

namespace rapid {

namespace fs = std::filesystem;

namespace {

// A condition to join with AND to a query on photos. The table is temporary, so it exists for one
// connection only: a query using this must run on the connection that open_with_lookalikes_hidden
// prepared. A NULL photo_id in that table would make NOT IN true for no row and empty the results.
constexpr std::string_view kHidden = "id NOT IN (SELECT photo_id FROM temp.hidden_lookalikes)";

// stat follows a symbolic link and lstat looks at the link itself, so a link whose target is gone
// still counts as something there. The kind of entry is not checked: a plain file at the path
// answers true as well.
bool something_at(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 || ::lstat(p.c_str(), &st) == 0;
}

// Splits at commas without trimming or dropping anything: "a,,b" gives "a", "" and "b", and an
// empty list gives one empty item, so the callers must cope with empty items. The views point into
// the caller's text and are valid only as long as it is.
std::vector<std::string_view> reason_items(std::string_view reasons) {
    std::vector<std::string_view> items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = reasons.find(',', start);
        items.push_back(reasons.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) return items;
        start = comma + 1;
    }
}

// The score signals of a reasons list in plain words: every item that, trimmed, is not empty
// and carries no mark ("!", "#", "~").
std::vector<std::string> score_signals(std::string_view reasons) {
    // With "a, b,!c,~d,#e" this yields the words for a and b. The blank before b does no harm
    // because trimming comes before the mark is looked at.
    std::vector<std::string> out;
    for (std::string_view item : reason_items(reasons)) {
        item = core::trim_white_space(item);
        if (item.empty() || item.front() == '!' || item.front() == '#' || item.front() == '~') continue;
        out.push_back(steward_adapter::describe_signal(item));
    }
    return out;
}

// The codes behind one mark, each in plain words; an item with nothing behind its mark (or a
// blank before it) is not one of them.
std::vector<std::string> marked(std::string_view reasons, char mark) {
    // The items are taken as they stand here, so in "!a, !b" only a is found for the mark '!'. The
    // mark is cut off before the lookup, which therefore gets the bare code.
    std::vector<std::string> out;
    for (std::string_view item : reason_items(reasons))
        if (item.size() >= 2 && item.front() == mark) out.push_back(steward_adapter::describe_signal(item.substr(1)));
    return out;
}

// A catalog that is open with the hidden look-alikes refilled on its connection.
Result<meme::LibraryCatalog> open_with_lookalikes_hidden(const command::State& state) {
    // The refill has to come after the open and on this very connection, since a temporary table
    // is not visible to another one. If it fails the whole request fails, rather than going on to
    // count or show photos with a stale or absent table.
    auto lib = meme::open_library_catalog(state);
    if (!lib) return fail(std::move(lib.error()));
    if (auto ok = lookalikes::refresh_hidden_lookalikes(lib->conn, lib->root.string(),
                                                        settings::likeness_threshold_in_use(lib->settings));
        !ok)
        return fail(std::move(ok.error()));
    return lib;
}

// An error, a category without a filing folder and an empty folder path all come out as an empty
// string, so a caller cannot tell them apart. sorting_status relies on this to report a folder as
// absent instead of failing.
std::string folder_text(catalog::Connection& conn, const settings::Settings& s, std::string_view code) {
    auto folder = categories::filing_folder(conn, s, code);
    if (!folder || !*folder) return {};
    return core::utf8_lossy(**folder);
}

}  // namespace

// The key names in this and the other to_json functions are what the receiver of the JSON reads,
// so renaming a struct field must not change its key.
void to_json(core::Json& j, const FilingChoice& c) {
    j = core::Json::object();
    j["code"] = c.code;
    j["display"] = c.display;
    j["library"] = c.library;
    j["builtin"] = c.builtin;
}

void to_json(core::Json& j, const SortingStatus& s) {
    j = core::Json::object();
    j["memes_dir"] = s.memes_dir;
    j["screenshots_dir"] = s.screenshots_dir;
    j["unsure_dir"] = s.unsure_dir;
    j["screenshots_dir_exists"] = s.screenshots_dir_exists;
    j["unsure_dir_exists"] = s.unsure_dir_exists;
    j["unsure_count"] = s.unsure_count;
    j["screenshot_count"] = s.screenshot_count;
    j["meme_count"] = s.meme_count;
    j["move_threshold"] = s.move_threshold;
    j["unsure_band"] = s.unsure_band;
    j["corrections"] = s.corrections;
    j["corrections_disagreed"] = s.corrections_disagreed;
    // Null when no move is left to undo; the count beside it is then 0.
    j["last_batch"] = core::or_null(s.last_batch);
    j["last_batch_count"] = s.last_batch_count;
}

void to_json(core::Json& j, const SortingQueueItem& i) {
    j = core::Json::object();
    j["photo_id"] = i.photo_id;
    j["name"] = i.name;
    j["score"] = i.score;
    j["bytes"] = i.bytes;
    j["taken_at"] = i.taken_at;
    j["thumb"] = core::or_null(i.thumb);
    j["path"] = i.path;
    j["routed_kind"] = i.routed_kind;
    j["guessed_kind"] = i.guessed_kind;
    j["sort_verdict"] = i.sort_verdict;
    j["why"] = i.why;
    j["why_kind"] = i.why_kind;
    j["protections"] = i.protections;
    // The raw list goes out along with the lists made from it, so items that no list shows, such
    // as those marked "#", still reach the receiver.
    j["reasons"] = i.reasons;
}

void to_json(core::Json& j, const SortingQueuePage& p) {
    j = core::Json::object();
    // Counts all visible photos of the folder, not just the items on this page, so the receiver
    // can work out how many pages there are.
    j["total"] = p.total;
    j["items"] = p.items;
}

void to_json(core::Json& j, const CorrectionPair& p) {
    j = core::Json::object();
    j["guessed_kind"] = p.guessed_kind;
    j["chosen_kind"] = p.chosen_kind;
    j["count"] = p.count;
}

void to_json(core::Json& j, const RapidCard& c) {
    j = core::Json::object();
    j["photo_id"] = c.photo_id;
    j["name"] = c.name;
    j["thumb"] = core::or_null(c.thumb);
    j["path"] = c.path;
    j["taken_at"] = c.taken_at;
    j["in_folder"] = c.in_folder;
    j["guessed"] = c.guessed;
    j["score"] = c.score;
    j["why"] = c.why;
}

void to_json(core::Json& j, const RapidDeck& d) {
    j = core::Json::object();
    j["choices"] = d.choices;
    j["cards"] = d.cards;
    j["scope"] = d.scope;
    j["scope_display"] = d.scope_display;
    // Both numbers cover the whole scope whatever the offset, while cards holds one page at most.
    j["remaining"] = d.remaining;
    j["skipped"] = d.skipped;
    j["taught"] = d.taught;
    j["survives_rebuild"] = d.survives_rebuild;
}

// The guessed kind passes to verdict_word as a plain integer, so the numbering of the kinds and
// the numbers verdict_word understands must stay in step.
std::string guessed_word(std::string_view reasons) {
    return std::string(organize::verdict_word(static_cast<int>(organize::guessed_kind(reasons))));
}

Result<std::vector<FilingChoice>> filing_choices(catalog::Connection& conn) {
    auto all = categories::list_categories(conn);
    if (!all) return fail(std::move(all.error()));
    // A category has to be named here to be offered at all; being switched on in the category list
    // is not enough. The order of the names has no effect, because the result follows the category
    // list and then the rank below.
    static constexpr std::string_view kOffered[] = {"others",          "memes",   "screenshots", "unsure",
                                                    "boarding_passes", "tickets", "unknown"};
    std::vector<FilingChoice> out;
    for (const auto& c : *all) {
        if (!c.enabled || categories::is_virtual(c.code)) continue;
        if (std::find(std::begin(kOffered), std::end(kOffered), c.code) == std::end(kOffered)) continue;
        out.push_back({c.code, c.display, c.code == "others", c.builtin});
    }
    // The photographs first, boarding passes after everything else; otherwise as listed.
    const auto rank = [](const FilingChoice& c) { return c.library ? 0 : c.code == "boarding_passes" ? 2 : 1; };
    // The sort must be stable, as most of the choices share rank 1 and have to keep their listed
    // order. Memes, boarding_passes, others, tickets have ranks 1, 2, 0, 1 and become others,
    // memes, tickets, boarding_passes.
    std::stable_sort(out.begin(), out.end(),
                     [&](const FilingChoice& a, const FilingChoice& b) { return rank(a) < rank(b); });
    return out;
}

// The answer has two layers: the outer error means the catalog could not be read, while the inner
// text is a refusal worded for the user. An empty inner value means filing is allowed, so callers
// must test both.
Result<std::optional<std::string>> hand_filing_refusal(catalog::Connection& conn, std::string_view code) {
    auto record = categories::get_category(conn, code);
    if (!record) return fail(std::move(record.error()));
    // An unknown code has no record, so this test must come before the record is dereferenced
    // below.
    if (!*record) return std::optional<std::string>(categories::no_such_category(code));
    const auto& c = **record;
    if (categories::is_virtual(c.code))
        return std::optional<std::string>(fmt::format(
            "\u201c{}\u201d describes a kind of file, not a place to keep one \u2014 no photo can be moved there.",
            c.display));
    if (!c.enabled)
        return std::optional<std::string>(fmt::format(
            "\u201c{}\u201d is switched off, so nothing is filed there. Turn it back on under Settings, then try again.",
            c.display));
    // A folder setting made of blanks alone counts as no folder.
    if (core::trim_white_space(c.folder).empty())
        return std::optional<std::string>(
            fmt::format("\u201c{}\u201d has no folder, so there is nowhere to put this photo.", c.display));
    return std::optional<std::string>();
}

// The selection is pasted into the SQL as it stands, so it must be a complete condition built by
// the program, never text from a user. Rows are judged one at a time in code because the refusal
// test also needs the photo's name; the cost grows with the size of the selection.
Result<DeckCount> deck_photo_query(catalog::Connection& conn, std::string_view selection) {
    auto st = conn.prepare(fmt::format(
        "SELECT original_name, is_video, raw_linked, COALESCE(not_a_meme,0) FROM photos WHERE {}", selection));
    if (!st) return fail(std::move(st.error()));
    DeckCount count;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return count;
        // An answer that tests true here means the photo is refused. rapid_deck puts the same four
        // values to the same function, and the two calls must stay alike or remaining and skipped
        // will not match the cards dealt.
        if (meme::store_meme_score(st->column_text(0), st->column_int(1) != 0, st->column_int(2) != 0,
                                   st->column_int(3) != 0))
            ++count.refused;
        else
            ++count.can_file;
    }
}

// Only opening the library or refilling the look-alikes can make this fail. After that, a query
// that does not work leaves its field at zero or empty, so the rest of the status is still
// delivered.
Result<SortingStatus> sorting_status(command::CallContext& ctx) {
    auto lib = open_with_lookalikes_hidden(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    auto& conn = lib->conn;
    const auto& s = lib->settings;
    SortingStatus out;
    out.screenshots_dir = folder_text(conn, s, "screenshots");
    out.unsure_dir = folder_text(conn, s, "unsure");
    out.memes_dir = folder_text(conn, s, "memes");
    // Finds the newest batch that still has moves not undone and counts just those moves. If batch
    // 9 is wholly reversed and batch 8 has 2 of its 7 moves reversed, the result is batch 8 with
    // 5. GROUP BY matters when nothing is left: the query then returns no row, and last_batch
    // stays empty.
    if (auto st = conn.prepare(
            "SELECT batch, COUNT(*) FROM meme_moves\n"
            "    WHERE reversed_at IS NULL\n"
            "      AND batch=(SELECT MAX(batch) FROM meme_moves WHERE reversed_at IS NULL)\n"
            "    GROUP BY batch")) {
        if (auto row = st->step(); row && *row) {
            out.last_batch = st->column_int(0);
            out.last_batch_count = static_cast<uint64_t>(std::max<int64_t>(0, st->column_int(1)));
        }
    }
    out.screenshots_dir_exists = !out.screenshots_dir.empty() && something_at(out.screenshots_dir);
    out.unsure_dir_exists = !out.unsure_dir.empty() && something_at(out.unsure_dir);
    // Counts the visible photos routed to one category, with any failure giving 0. The clamp
    // before the cast keeps a negative number from turning into a huge unsigned one.
    const auto count_kind = [&](std::string_view code) -> uint64_t {
        auto n = conn.prepare(fmt::format("SELECT COUNT(*) FROM photos WHERE routed_kind=?1 AND {}", kHidden));
        if (!n) return 0;
        n->bind(1, code);
        auto row = n->step();
        return row && *row ? static_cast<uint64_t>(std::max<int64_t>(0, n->column_int(0))) : 0;
    };
    out.unsure_count = count_kind("unsure");
    out.screenshot_count = count_kind("screenshots");
    out.meme_count = count_kind("memes");
    out.corrections = static_cast<uint64_t>(
        std::max<int64_t>(0, steward_adapter::count_or_zero(conn, "SELECT COUNT(*) FROM sort_corrections")));
    // A correction whose chosen kind equals the guess is a confirmation, so it is in the total
    // above but not in this number.
    out.corrections_disagreed = static_cast<uint64_t>(std::max<int64_t>(
        0, steward_adapter::count_or_zero(conn,
                                          "SELECT COUNT(*) FROM sort_corrections WHERE guessed_kind <> chosen_kind")));
    out.move_threshold = settings::meme_move_threshold_in_use(s);
    out.unsure_band = settings::unsure_band_in_use(s);
    return out;
}

Result<SortingQueuePage> sorting_queue(command::CallContext& ctx, std::string kind, int64_t offset, int64_t limit) {
    auto lib = open_with_lookalikes_hidden(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    const auto thumbs = meme::thumbnail_roots(lib->settings, lib->root);
    // Any kind other than the two named, an empty one included, shows the unsure queue instead of
    // giving an error.
    const std::string routed = kind == "memes" || kind == "screenshots" ? kind : "unsure";
    SortingQueuePage page;
    {
        auto st = lib->conn.prepare(fmt::format("SELECT COUNT(*) FROM photos WHERE routed_kind=?1 AND {}", kHidden));
        if (!st) return fail(std::move(st.error()));
        st->bind(1, routed);
        auto row = st->step();
        if (!row) return fail(std::move(row.error()));
        page.total = *row ? st->column_int(0) : 0;
    }
    // The id breaks ties between equal scores; without it photos with the same score could change
    // places between two requests and be repeated or missed from page to page. The column order
    // here is what the numbered reads below depend on.
    auto st = lib->conn.prepare(fmt::format(
        "SELECT id, original_name, COALESCE(meme_score,0), COALESCE(meme_reasons,''), size, COALESCE(taken_at,''), "
        "hash, COALESCE(rel_path,''), COALESCE(routed_kind,''), COALESCE(sort_verdict,'') FROM photos "
        "WHERE routed_kind=?1 AND {} ORDER BY COALESCE(meme_score,0) DESC, id DESC LIMIT ?2 OFFSET ?3",
        kHidden));
    if (!st) return fail(std::move(st.error()));
    // SQLite takes a negative LIMIT to mean no limit, so the clamp also prevents a request for the
    // whole table. A limit of 0 gives 1 row, 5000 gives 2000, and a negative offset starts at the
    // first row.
    st->bind(1, routed).bind(2, std::clamp<int64_t>(limit, 1, 2000)).bind(3, std::max<int64_t>(0, offset));
    for (;;) {
        auto row = st->step();
        if (!row)
            return fail("Orrerium could not read the photos waiting for you to check where they went: " + row.error());
        if (!*row) break;
        SortingQueueItem item;
        item.photo_id = st->column_int(0);
        item.name = st->column_text(1);
        item.score = st->column_int(2);
        item.reasons = st->column_text(3);
        item.bytes = st->column_int(4);
        item.taken_at = st->column_text(5);
        item.thumb = meme::thumbnail_of(lib->conn, thumbs, item.photo_id);
        item.path = core::path_text(lib->root / st->column_text(7));
        item.routed_kind = st->column_text(8);
        item.sort_verdict = st->column_text(9);
        // This and the three lists below are all derived from the one reasons text, so
        // item.reasons must be filled before them.
        item.guessed_kind = guessed_word(item.reasons);
        item.why = score_signals(item.reasons);
        item.why_kind = marked(item.reasons, '~');
        item.protections = marked(item.reasons, '!');
        page.items.push_back(std::move(item));
    }
    return page;
}

Result<std::vector<CorrectionPair>> sorting_corrections(command::CallContext& ctx) {
    // The look-alikes are not refilled, since only the corrections table is read and no photo is
    // counted.
    auto lib = meme::open_library_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    auto st = lib->conn.prepare(
        "SELECT guessed_kind, chosen_kind, COUNT(*) FROM sort_corrections\n"
        "GROUP BY guessed_kind, chosen_kind ORDER BY COUNT(*) DESC, guessed_kind, chosen_kind");
    if (!st) return fail(std::move(st.error()));
    std::vector<CorrectionPair> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail("Orrerium could not read your sorting corrections: " + row.error());
        if (!*row) return out;
        out.push_back({st->column_text(0), st->column_text(1),
                       static_cast<uint64_t>(std::max<int64_t>(0, st->column_int(2)))});
    }
}

Result<std::vector<FilingChoice>> reclassify_targets(command::CallContext& ctx) {
    auto lib = meme::open_library_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    return filing_choices(lib->conn);
}

Result<RapidDeck> rapid_deck(command::CallContext& ctx, std::string scope, int64_t offset, int64_t limit) {
    auto lib = open_with_lookalikes_hidden(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    auto& conn = lib->conn;
    const auto thumbs = meme::thumbnail_roots(lib->settings, lib->root);
    auto filter = categories::routed_kind_filter(conn, scope);
    if (!filter) return fail(std::move(filter.error()));
    // The brackets keep an OR inside the scope's condition from escaping the look-alike test, as
    // AND binds tighter than OR. The same text feeds the count and the card query, so both see the
    // same photos.
    const std::string selection = fmt::format("({}) AND {}", filter->condition, kHidden);

    RapidDeck deck;
    deck.scope = filter->code;
    deck.scope_display = filter->display;
    auto counted = deck_photo_query(conn, selection);
    if (!counted) return fail(std::move(counted.error()));
    deck.remaining = counted->can_file;
    deck.skipped = counted->refused;

    const int64_t wanted = std::clamp<int64_t>(limit, 1, 400);
    auto st = conn.prepare(fmt::format(
        "SELECT id, original_name, COALESCE(meme_score,0), COALESCE(meme_reasons,''), COALESCE(taken_at,''), hash, "
        "COALESCE(rel_path,''), COALESCE(routed_kind,''), is_video, raw_linked, COALESCE(not_a_meme,0) FROM photos "
        "WHERE {} ORDER BY COALESCE(meme_score,0) DESC, id DESC LIMIT ?1 OFFSET ?2",
        selection));
    if (!st) return fail(std::move(st.error()));
    // Reads up to three rows for each card wanted, because refused photos are dropped only after
    // the read: a limit of 60 reads at most 180 rows. The offset counts rows of the selection,
    // refused ones included, and not cards. A deck shorter than the limit therefore does not prove
    // that the scope is used up.
    st->bind(1, 3 * wanted).bind(2, std::max<int64_t>(0, offset));
    while (static_cast<int64_t>(deck.cards.size()) < wanted) {
        auto row = st->step();
        if (!row) return fail("Orrerium could not read the photos waiting to be filed: " + row.error());
        if (!*row) break;
        const std::string name = st->column_text(1);
        // Refused photos use up a row but no card, and they are already counted in skipped.
        if (meme::store_meme_score(name, st->column_int(8) != 0, st->column_int(9) != 0, st->column_int(10) != 0))
            continue;
        RapidCard card;
        card.photo_id = st->column_int(0);
        card.name = name;
        card.score = st->column_int(2);
        const std::string reasons = st->column_text(3);
        card.taken_at = st->column_text(4);
        card.thumb = meme::thumbnail_of(lib->conn, thumbs, card.photo_id);
        card.path = core::path_text(lib->root / st->column_text(6));
        card.in_folder = st->column_text(7);
        card.guessed = guessed_word(reasons);
        card.why = score_signals(reasons);
        deck.cards.push_back(std::move(card));
    }
    deck.taught = steward_adapter::count_or_zero(conn, "SELECT COUNT(*) FROM sort_corrections");
    auto choices = filing_choices(conn);
    if (!choices) return fail(std::move(choices.error()));
    deck.choices = std::move(*choices);
    deck.survives_rebuild = false;
    return deck;
}

// Ignores the call context but takes it so that its signature has the same first parameter as the
// other commands bound below.
Result<int64_t> rapid_page_size(command::CallContext&) { return kRapidPageSize; }

// The strings are the names by which callers reach the commands, so they must stay the same even
// if a function is renamed.
void register_commands(command::CommandTable& table) {
    table.bind<&sorting_status>("sorting_status");
    table.bind<&sorting_queue>("sorting_queue");
    table.bind<&sorting_decide>("sorting_decide");
    table.bind<&sorting_corrections>("sorting_corrections");
    table.bind<&reclassify_targets>("reclassify_targets");
    table.bind<&reclassify_photo>("reclassify_photo");
    table.bind<&rapid_deck>("rapid_deck");
    table.bind<&rapid_page_size>("rapid_page_size");
}

}  // namespace rapid
