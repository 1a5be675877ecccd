/*
 * Serves the screens where a person goes through the sorter's guesses: it lists the waiting photos
 * by guessed category, files one, accepts guessed photographs in bulk, takes such a step back, and
 * keeps the photos marked for deletion. The deck, the count and the bulk accept all start from
 * photos_waiting_to_sort, so they agree on which photos wait. A bulk accept leaves one entry in
 * steward_back_stack and a stamp per photo with its earlier values; steward_unstamp restores from
 * those stamps, and steward_stamps_repair clears entries and stamps that lost their counterpart.
 * Commands open the catalog for themselves and hand state to each other through its tables. Those
 * that write or repair stamps take the work gate before they open it.
 */
#include "stewreview/surfaces.h"
#include "stewreview/profile_commands.h"
#include "stewreview/share_job.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "categories/categories.h"
#include "core/dates.h"
#include "jobs/gate.h"
#include "massdelete/recycle_memes.h"
#include "settings/folders.h"
#include "sorting/meme.h"
#include "sorting/organize.h"
#include "steward/steward_adapter.h"
#include "steward/steward_lesson.h"
#include "stewreview/trainer.h"
#include "core/utf8.h"
#include "library/thumbnails.h"

namespace stewreview {

namespace fs = std::filesystem;
using steward_marks::open_library_catalog;

namespace {

std::string could_not_read(std::string_view what, std::string_view cause) {
    return fmt::format("Orrerium could not read {}: {}", what, cause);
}

// An absent value becomes JSON null, so that a real score of 0 can be told from no score at all.
core::Json opt_int(const std::optional<int64_t>& v) { return v ? core::Json(*v) : core::Json(); }

}  // namespace

// The pile behind the deck and both photograph-guess commands. Marks of photos that no longer
// exist are cleared first, and a failure of that cleaning is ignored because such marks match no
// photo row anyway. A read error later on fails the whole call, so a caller never takes a partial
// pile for the full one.
Result<std::vector<WaitingPhoto>> photos_waiting_to_sort(catalog::Connection& conn) {
    (void)conn.exec("DELETE FROM steward_marks WHERE photo_id NOT IN (SELECT id FROM photos)");
    auto waiting = trainer::waiting_to_sort_condition(conn);
    if (!waiting) return fail(std::move(waiting.error()));
    // The condition goes in as SQL text, not as a bound value, so it must never contain text from
    // a user. Photos marked for deletion stay out of the pile until they are unmarked. The newest
    // come first, with the id settling equal times, and photos without a time come last because
    // SQLite sorts NULL lowest.
    auto st = conn.prepare(fmt::format(
        "SELECT id, COALESCE(original_name,''), COALESCE(hash,''), COALESCE(rel_path,''), COALESCE(taken_at,''), "
        "COALESCE(meme_score,0), COALESCE(meme_reasons,''), COALESCE(is_video,0), COALESCE(raw_linked,0), "
        "COALESCE(not_a_meme,0) FROM photos WHERE {} AND id NOT IN (SELECT photo_id FROM steward_marks) "
        "ORDER BY taken_at DESC, id DESC",
        *waiting));
    if (!st) return fail(std::move(st.error()));
    std::vector<WaitingPhoto> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(could_not_read("the photos waiting to be sorted", row.error()));
        if (!*row) break;
        WaitingPhoto p;
        p.id = st->column_int(0);
        p.original_name = st->column_text(1);
        p.hash = st->column_text(2);
        p.rel_path = st->column_text(3);
        p.taken_at = st->column_text(4);
        p.meme_score = st->column_int(5);
        p.meme_reasons = st->column_text(6);
        p.is_video = st->column_int(7) != 0;
        p.raw_linked = st->column_int(8) != 0;
        p.not_a_meme = st->column_int(9) != 0;
        // This test is applied after the query, so counting rows with the SQL above could give
        // more photos than this list holds. give_verdicts_back makes the same call and counts such
        // photos as refused.
        if (meme::store_meme_score(p.original_name, p.is_video, p.raw_linked, p.not_a_meme)) continue;
        out.push_back(std::move(p));
    }
    return out;
}

// ---- the review deck

Result<core::Json> steward_review_deck(command::CallContext& ctx, std::string category, int64_t offset,
                                       int64_t limit) {
    auto lib = open_library_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    auto& conn = lib->conn;
    const auto thumbs = file_guard::Roots::of(lib->root, lib->settings);
    auto pile = photos_waiting_to_sort(conn);
    if (!pile) return fail(std::move(pile.error()));
    // Read once from the settings opened with the catalog, so every photo in this answer is judged
    // against the same threshold.
    const int64_t threshold = steward_marks::move_threshold(lib->settings);

    // Stays as the tab's name when the category row is missing or cannot be read; the deck is
    // still shown.
    std::string others_display = "Photographs";
    if (auto row = categories::get_category(conn, "others"); row && *row) others_display = (*row)->display;

    // Points into `pile` instead of copying the photo, so `pile` must stay alive and unchanged for
    // as long as `guessed` is used.
    struct Guessed {
        const WaitingPhoto* photo;
        std::string code, display;
        std::optional<int64_t> score, threshold;
    };
    std::vector<Guessed> guessed;
    guessed.reserve(pile->size());
    for (const auto& p : *pile) {
        // No category means the sorter's reasons and score did not lead to one, and the photo
        // counts as a photograph. Its score and threshold stay empty and reach the caller as null.
        if (auto g = steward_marks::category_for_code(conn, p.meme_reasons, p.meme_score, threshold))
            guessed.push_back({&p, g->code, g->display, g->score, g->threshold});
        else
            guessed.push_back({&p, "others", others_display, std::nullopt, std::nullopt});
    }

    struct Tab {
        std::string code, display;
        int64_t count = 0;
    };
    // A tab exists only while at least one photo is guessed into it, so a category disappears from
    // the answer once its last photo is filed.
    std::vector<Tab> tabs;
    for (const auto& g : guessed) {
        auto it = std::find_if(tabs.begin(), tabs.end(), [&](const Tab& t) { return t.code == g.code; });
        if (it == tabs.end()) tabs.push_back({g.code, g.display, 1});
        else ++it->count;
    }
    // Sorts by shown name, byte by byte, with "others" last whatever it is called: "Screenshots",
    // "Photographs" (others) and "Memes" become Memes, Screenshots, Photographs. Tabs with equal
    // names keep the order in which their first photo came up in the pile.
    std::stable_sort(tabs.begin(), tabs.end(), [](const Tab& a, const Tab& b) {
        const bool ao = a.code == "others", bo = b.code == "others";
        if (ao != bo) return !ao;
        return a.display < b.display;
    });
    // The asked category may have emptied since the caller last looked, for instance when its last
    // photo was just filed. The first tab is shown then, and with no tabs at all `selected` stays
    // empty.
    std::string selected;
    if (auto it = std::find_if(tabs.begin(), tabs.end(), [&](const Tab& t) { return t.code == category; });
        it != tabs.end())
        selected = it->code;
    else if (!tabs.empty())
        selected = tabs.front().code;

    // These pointers stay valid because nothing is added to `guessed` from here on; a push_back
    // could move its elements.
    std::vector<const Guessed*> in_tab;
    for (const auto& g : guessed)
        if (!selected.empty() && g.code == selected) in_tab.push_back(&g);
    const int64_t total = static_cast<int64_t>(in_tab.size());
    // An offset outside the tab is pulled to its nearest end, which keeps `total - from` from
    // going negative below.
    const int64_t from = std::clamp<int64_t>(offset, 0, total);
    // At least one photo is asked for and at most 500 are given. With 130 in the tab, offset 100
    // and limit 50 give min(50, 30, 500) = 30 items; offset 200 becomes 130 and gives none.
    const int64_t count = std::min<int64_t>({std::max<int64_t>(limit, 1), total - from, 500});

    core::Json items = core::Json::array();
    // Thumbnails, paths and reasons are worked out for this page only, so their cost does not grow
    // with the pile.
    for (int64_t i = from; i < from + count; ++i) {
        const Guessed& g = *in_tab[static_cast<std::size_t>(i)];
        const WaitingPhoto& p = *g.photo;
        items.push_back(core::Json{{"photo_id", p.id},
                                   {"name", p.original_name},
                                   {"thumb", library::shown_thumbnail(conn, thumbs, p.id)
                                                 .transform([](const fs::path& t) { return core::Json(core::path_text(t)); })
                                                 .value_or(core::Json())},
                                   {"path", steward_marks::library_path_text(lib->root, p.rel_path)},
                                   {"taken_at", p.taken_at},
                                   {"guess_code", g.code},
                                   {"guess_display", g.display},
                                   {"score", opt_int(g.score)},
                                   {"threshold", opt_int(g.threshold)},
                                   {"why", steward_adapter::reasons_in_words(p.meme_reasons)}});
    }
    core::Json tab_list = core::Json::array();
    for (const auto& t : tabs) tab_list.push_back(core::Json{{"code", t.code}, {"display", t.display}, {"count", t.count}});
    // `category` and `offset` are the values really used, which can differ from those asked for.
    // `total` counts the selected tab, not the whole pile.
    return core::Json{{"tabs", std::move(tab_list)}, {"category", selected}, {"total", total},
                      {"offset", from},              {"items", std::move(items)},
                      {"choices", steward_marks::category_choices(conn)}};
}

Result<core::Json> steward_review_file(command::CallContext& ctx, int64_t photo_id, std::string category_code,
                                       std::string surface) {
    {
        // Opened only to report an unusable library before anything is filed. The scope closes
        // this connection again, since file_photo is given the state and not a connection.
        auto lib = open_library_catalog(ctx.state);
        if (!lib) return fail(std::move(lib.error()));
    }
    auto filed = trainer::file_photo(ctx.state, photo_id, category_code);
    if (!filed) return fail(std::move(filed.error()));
    auto lib = open_library_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    // Only the lesson this filing queued takes the surface: another filing may have queued a
    // newer one meanwhile.
    if (filed->lesson_id) {
        // The photo is already filed here, so a failure to note the surface is ignored and the
        // filing is still reported as done.
        if (auto st = lib->conn.prepare("UPDATE steward_lessons SET surface=?1 WHERE id=?2")) {
            st->bind(1, surface).bind(2, *filed->lesson_id);
            (void)st->run();
        }
    }
    return filed->serialize();
}

// ---- stamps: taking a confirmed step back

Result<int64_t> steward_unstamp(command::CallContext& ctx, int64_t stack_id) {
    // The gate is taken before the catalog is opened, and `gate` stays in scope to the end, so
    // reading the stamps and restoring from them belong to one exclusive change.
    if (auto held = jobs::refuse_if_gate_held(ctx.state); !held) return fail(std::move(held.error()));
    auto gate = jobs::begin_exclusive_change(ctx.state);
    if (!gate) return fail(std::move(gate.error()));
    auto lib = open_library_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    auto& conn = lib->conn;
    if (auto ready = steward_marks::prepare_stamp_links(conn); !ready)
        return fail(steward_marks::prepare_refusal(ready.error()));

    // A photo's columns as they were before the bulk accept. The optionals keep NULL apart from 0
    // and from empty text, so that a column which held NULL gets NULL back.
    struct StampRow {
        int64_t photo_id = 0;
        std::optional<std::string> prev_sort_verdict;
        std::optional<int64_t> prev_not_a_meme, prev_meme_routable, correction_id, lesson_id;
    };
    std::vector<StampRow> stamps;
    {
        // Newest stamp first, so if a photo was stamped twice in one step, its oldest values are
        // written last and remain. Everything is read into `stamps` inside this scope, so the
        // query is finished before the rows it walks are deleted.
        auto st = conn.prepare(
            "SELECT photo_id, prev_sort_verdict, prev_not_a_meme, prev_meme_routable, correction_id, lesson_id "
            "FROM steward_stamps WHERE stack_id=?1 ORDER BY id DESC");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, stack_id);
        for (;;) {
            auto row = st->step();
            if (!row) return fail(could_not_read("the photographs this step confirmed", row.error()));
            if (!*row) break;
            stamps.push_back({st->column_int(0), st->column_opt_text(1), st->column_opt_int(2), st->column_opt_int(3),
                              st->column_opt_int(4), st->column_opt_int(5)});
        }
    }
    // A completed unstamp deletes the stamps but not the step's entry in steward_back_stack. A
    // second call for the same step therefore ends up here, removes the leftover entry and says
    // the step was already put back. If there was no such entry, there is nothing to go back to.
    // Both cases answer with a failure, though the first one did change the catalog.
    if (stamps.empty()) {
        auto st = conn.prepare(
            "DELETE FROM steward_back_stack WHERE id=?1 AND kind='accept_all' AND id NOT IN (SELECT stack_id FROM "
            "steward_stamps)");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, stack_id);
        if (auto ran = st->run(); !ran) return fail(std::move(ran.error()));
        if (conn.changes() > 0) return fail("That step was already put back. Press Back one again to go back one more.");
        return fail("Nothing to go back to yet.");
    }

    // Restoring the photos and deleting the stamps are committed together. Each early return below
    // leaves the transaction uncommitted, so no step is half taken back.
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) return fail(std::move(tx.error()));
    int64_t restored = 0;
    for (const auto& s : stamps) {
        auto st = conn.prepare("UPDATE photos SET sort_verdict=?2, not_a_meme=?3, meme_routable=?4 WHERE id=?1");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, s.photo_id).bind(2, s.prev_sort_verdict).bind(3, s.prev_not_a_meme).bind(4, s.prev_meme_routable);
        if (auto ran = st->run(); !ran) return fail(std::move(ran.error()));
        // Counts photo rows that were found, so a photo deleted since the accept adds 0 and the
        // answer can be lower than the number of stamps.
        restored += conn.changes();
        if (s.correction_id)
            if (auto del = conn.prepare("DELETE FROM sort_corrections WHERE id=?1")) {
                del->bind(1, *s.correction_id);
                (void)del->run();
            }
        if (s.lesson_id)
            if (auto del = conn.prepare("DELETE FROM steward_lessons WHERE id=?1")) {
                del->bind(1, *s.lesson_id);
                // The lesson counter goes down only when a row was really deleted; a lesson that
                // was already gone does not lower it. The change count has to be read straight
                // after this delete, before another statement replaces it.
                if (del->run() && conn.changes() > 0) steward_adapter::add_to_lessons_taught(conn, -1);
            }
    }
    {
        // Without this, taking the same step back again would overwrite verdicts given since then
        // with the old values.
        auto st = conn.prepare("DELETE FROM steward_stamps WHERE stack_id=?1");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, stack_id);
        if (auto ran = st->run(); !ran) return fail(std::move(ran.error()));
    }
    if (auto done = tx->commit(); !done) return fail(std::move(done.error()));
    // Comes after the commit, because a cache filled before it could still contain the corrections
    // just deleted.
    steward_adapter::forget_learning_cache();
    return restored;
}

// ---- deletion marks

Result<core::Json> steward_marks_list(command::CallContext& ctx) {
    auto lib = open_library_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    auto& conn = lib->conn;
    (void)conn.exec("DELETE FROM steward_marks WHERE photo_id NOT IN (SELECT id FROM photos)");
    const auto thumbs = file_guard::Roots::of(lib->root, lib->settings);
    // The join needs a photo row, so a stale mark is not listed even if the cleaning above failed.
    // Marks come in the order they were made, with the photo id settling equal times.
    auto st = conn.prepare(
        "SELECT m.photo_id, COALESCE(p.original_name,''), COALESCE(p.hash,''), COALESCE(p.rel_path,''), "
        "m.marked_day FROM steward_marks m JOIN photos p ON p.id = m.photo_id ORDER BY m.created_at, m.photo_id");
    if (!st) return fail(std::move(st.error()));
    core::Json out = core::Json::array();
    for (;;) {
        auto row = st->step();
        if (!row) return fail(could_not_read("the photos marked for deletion", row.error()));
        if (!*row) break;
        auto thumb = library::shown_thumbnail(conn, thumbs, st->column_int(0)).transform([](const fs::path& t) {
            return core::path_text(t);
        });
        // A photo without a thumbnail to show is still listed, with null in its place.
        out.push_back(core::Json{{"photo_id", st->column_int(0)},
                                 {"name", st->column_text(1)},
                                 {"thumb", thumb ? core::Json(*thumb) : core::Json()},
                                 {"path", steward_marks::library_path_text(lib->root, st->column_text(3))},
                                 {"marked_day", st->column_text(4)}});
    }
    return out;
}

Result<int64_t> steward_mark(command::CallContext& ctx, int64_t photo_id, std::string surface) {
    auto lib = open_library_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    auto& conn = lib->conn;
    auto present = conn.query_int("SELECT COUNT(*) FROM photos WHERE id=?1", photo_id);
    if (!present) return fail(std::move(present.error()));
    // The query can succeed and still hold no value, so both the optional and the number are
    // tested before a mark is written.
    if (!*present || **present < 1) return fail(fmt::format("There is no photo {} in the catalog.", photo_id));
    // Marking a photo again is not an error: where the table's uniqueness rule meets an existing
    // mark, the new row is skipped and the earlier day and surface stay.
    auto st = conn.prepare("INSERT OR IGNORE INTO steward_marks(photo_id, marked_day, surface) VALUES (?1, ?2, ?3)");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, photo_id).bind(2, core::today_ymd()).bind(3, surface);
    if (auto ran = st->run(); !ran) return fail(std::move(ran.error()));
    // Answers the same figure as steward_marks_count, so the caller needs no second call after
    // marking.
    return steward_marks::settle_marks(conn);
}

// A photo that has no mark deletes nothing and still succeeds, so the call can be repeated.
Result<int64_t> steward_unmark(command::CallContext& ctx, int64_t photo_id) {
    auto lib = open_library_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    auto st = lib->conn.prepare("DELETE FROM steward_marks WHERE photo_id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, photo_id);
    if (auto ran = st->run(); !ran) return fail(std::move(ran.error()));
    return steward_marks::settle_marks(lib->conn);
}

Result<int64_t> steward_marks_count(command::CallContext& ctx) {
    auto lib = open_library_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    return steward_marks::settle_marks(lib->conn);
}

Result<int64_t> steward_marks_settle(command::CallContext& ctx) { return steward_marks_count(ctx); }

// Hands the marked photos, in the order they were marked, to the recycle step. This method does
// not delete the marks itself: a mark whose photo row has gone is removed the next time a command
// here cleans the table.
Result<int64_t> steward_marks_recycle_start(command::CallContext& ctx) {
    std::vector<int64_t> ids;
    {
        // The scope closes the catalog before the recycle step starts, which is given the context
        // and the ids but not this connection.
        auto lib = open_library_catalog(ctx.state);
        if (!lib) return fail(std::move(lib.error()));
        auto& conn = lib->conn;
        (void)conn.exec("DELETE FROM steward_marks WHERE photo_id NOT IN (SELECT id FROM photos)");
        if (auto st = conn.prepare("SELECT photo_id FROM steward_marks ORDER BY created_at, photo_id")) {
            for (;;) {
                auto row = st->step();
                if (!row || !*row) break;
                ids.push_back(st->column_int(0));
            }
        }
    }
    if (ids.empty()) return fail("Nothing marked for deletion.");
    return massdelete::recycle_flagged_memes(ctx, ids);
}

// ---- the "Back one" stack

Result<int64_t> steward_back_push(command::CallContext& ctx, steward_marks::BackEntryInput entry) {
    auto lib = open_library_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    return steward_marks::push_back_entry(lib->conn, entry);
}

// Looks without removing. An empty stack is a normal answer, null, and not a failure;
// steward_back_pop answers the same way.
Result<core::Json> steward_back_peek(command::CallContext& ctx) {
    auto lib = open_library_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    auto newest = steward_marks::newest_back_entry(lib->conn);
    if (!newest) return fail(std::move(newest.error()));
    return *newest ? core::Json(**newest) : core::Json();
}

Result<core::Json> steward_back_pop(command::CallContext& ctx) {
    auto lib = open_library_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    auto newest = steward_marks::newest_back_entry(lib->conn);
    if (!newest) return fail(std::move(newest.error()));
    if (!*newest) return core::Json();
    // Deletes by the id just read, so an entry pushed in between is not removed by mistake. Only
    // the entry goes: the stamps of an "accept_all" step stay and steward_unstamp can still find
    // them by the step's id, until steward_stamps_repair removes them as stamps without an entry.
    auto st = lib->conn.prepare("DELETE FROM steward_back_stack WHERE id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, (*newest)->id);
    if (auto ran = st->run(); !ran) return fail(std::move(ran.error()));
    return core::Json(**newest);
}

// ---- photograph guesses

Result<core::Json> steward_photograph_guesses(command::CallContext& ctx) {
    auto lib = open_library_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    const int64_t threshold = steward_marks::move_threshold(lib->settings);
    auto pile = photos_waiting_to_sort(lib->conn);
    if (!pile) return fail(std::move(pile.error()));
    int64_t count = 0;
    // The same test steward_accept_photograph_guesses uses when no ids are given, so this count is
    // what that command would take from an unchanged pile.
    for (const auto& p : *pile)
        if (!steward_marks::category_for_code(lib->conn, p.meme_reasons, p.meme_score, threshold)) ++count;
    return core::Json{{"count", count}};
}

// Confirms photos as photographs, either the ones named or all that are guessed so. Photos are
// handled one by one and not in one transaction here: a photo that fails is added to `refused`
// with its reason and the rest go on.
Result<core::Json> steward_accept_photograph_guesses(command::CallContext& ctx,
                                                     std::optional<std::vector<int64_t>> photo_ids,
                                                     std::string surface) {
    if (auto held = jobs::refuse_if_gate_held(ctx.state); !held) return fail(std::move(held.error()));
    auto gate = jobs::begin_exclusive_change(ctx.state);
    if (!gate) return fail(std::move(gate.error()));
    auto lib = open_library_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    auto& conn = lib->conn;
    const auto& s = lib->settings;
    if (auto ready = steward_marks::prepare_stamp_links(conn); !ready)
        return fail(steward_marks::prepare_refusal(ready.error()));
    auto pile = photos_waiting_to_sort(conn);
    if (!pile) return fail(std::move(pile.error()));
    const int64_t threshold = steward_marks::move_threshold(s);

    core::Json refused = core::Json::array();
    // Points into `pile`, which must not change until the last photo is handled.
    std::vector<const WaitingPhoto*> taken;
    // A given list takes its waiting photos whatever their guess, so a photo guessed as a meme can
    // be accepted as a photograph here. An empty list takes nothing, which differs from no list at
    // all. Photos are taken in pile order, not in the order asked.
    if (photo_ids) {
        const std::unordered_set<int64_t> wanted(photo_ids->begin(), photo_ids->end());
        std::unordered_set<int64_t> in_pile;
        for (const auto& p : *pile)
            if (wanted.contains(p.id)) {
                taken.push_back(&p);
                in_pile.insert(p.id);
            }
        // Every asked-for photo that is not waiting is named, once, in the order asked.
        std::unordered_set<int64_t> named;
        for (int64_t id : *photo_ids) {
            // Asked for 5, 9, 5, 9 with only 5 waiting, this names 9 once: 5 is in the pile, and
            // the second 9 is already in `named`.
            if (in_pile.contains(id) || !named.insert(id).second) continue;
            auto name = conn.prepare("SELECT COALESCE(original_name,'') FROM photos WHERE id=?1");
            std::optional<std::string> found;
            if (name) {
                name->bind(1, id);
                if (auto row = name->step(); row && *row) found = name->column_text(0);
            }
            if (found)
                refused.push_back(core::Json{{"name", *found},
                                             {"why", "It is no longer waiting to be sorted, so it was left as it is."}});
            else
                refused.push_back(core::Json{{"name", fmt::format("photo {}", id)},
                                             {"why", fmt::format("There is no photo {} in the catalog.", id)}});
        }
    } else {
        for (const auto& p : *pile)
            if (!steward_marks::category_for_code(conn, p.meme_reasons, p.meme_score, threshold)) taken.push_back(&p);
    }

    int64_t stamped = 0;
    int64_t stack_id = 0;  // the step's entry; kept only when something was stamped
    if (!taken.empty()) {
        steward_marks::BackEntryInput entry;
        entry.kind = "accept_all";
        entry.into_code = "others";
        entry.into_display = "Photographs";
        // Provisional: the number is corrected below to the photos really stamped.
        entry.count = static_cast<int64_t>(taken.size());
        // Fetched before the entry is pushed, so a failure here leaves no empty step on the stack.
        // All photos of this accept share the one batch.
        auto batch = meme::next_move_batch(conn);
        if (!batch) return fail(std::move(batch.error()));
        // The entry has to exist before the loop because each stamp stores its id.
        auto pushed = steward_marks::push_back_entry(conn, entry);
        if (!pushed) return fail(std::move(pushed.error()));
        stack_id = *pushed;

        for (const WaitingPhoto* p : taken) {
            // Read from the row again and before the verdict is set, since set_sort_verdict may
            // change these columns. The pile cannot supply them: it carries no verdict, and its
            // `not_a_meme` has NULL already turned into 0.
            auto before = conn.prepare("SELECT sort_verdict, not_a_meme, meme_routable FROM photos WHERE id=?1");
            if (!before) {
                refused.push_back(core::Json{{"name", p->original_name}, {"why", before.error()}});
                continue;
            }
            before->bind(1, p->id);
            auto row = before->step();
            if (!row || !*row) {
                refused.push_back(core::Json{{"name", p->original_name},
                                             {"why", row ? fmt::format("There is no photo {} in the catalog.", p->id)
                                                         : row.error()}});
                continue;
            }
            const auto prev_verdict = before->column_opt_text(0);
            const auto prev_not_a_meme = before->column_opt_int(1);
            const auto prev_routable = before->column_opt_int(2);
            // Written before the verdict, with both links empty, so that if the program stops
            // between the two, the earlier values of a changed photo are already stored.
            auto stamp = conn.prepare(
                "INSERT INTO steward_stamps(stack_id, photo_id, prev_sort_verdict, prev_not_a_meme, "
                "prev_meme_routable, correction_id, lesson_id) VALUES (?1,?2,?3,?4,?5,NULL,NULL)");
            if (!stamp) {
                refused.push_back(core::Json{{"name", p->original_name}, {"why", stamp.error()}});
                continue;
            }
            stamp->bind(1, stack_id).bind(2, p->id).bind(3, prev_verdict).bind(4, prev_not_a_meme).bind(5, prev_routable);
            if (auto ran = stamp->run(); !ran) {
                refused.push_back(core::Json{{"name", p->original_name}, {"why", ran.error()}});
                continue;
            }
            // Must be read before set_sort_verdict, which can insert rows of its own and so change
            // the last row id.
            const int64_t stamp_id = conn.last_insert_rowid();
            // Comparing the highest id before and after shows whether the filing wrote a
            // correction: 41 then 42 means correction 42 belongs to this photo, 41 twice means
            // none was written. This relies on the gate to keep other filings out in between.
            const int64_t corrections_before = steward_adapter::max_row_id(conn, "sort_corrections");

            auto filed = organize::set_sort_verdict(conn, lib->root, s, *batch, p->id, 0, "steward_trainer");
            const int64_t corrections_after = steward_adapter::max_row_id(conn, "sort_corrections");
            std::optional<int64_t> lesson_id;
            if (filed) {
                steward_lesson::LessonInput lesson;
                lesson.chosen = "others";
                // Uses the reasons and score read into the pile before the filing, so the lesson
                // records the guess as it stood when the person decided. A photo with no category
                // leaves guess and confidence unset.
                if (auto g = steward_marks::category_for_code(conn, p->meme_reasons, p->meme_score, threshold)) {
                    lesson.guess = g->code;
                    // Scores are whole percentages, while a lesson's confidence is a share: 72
                    // becomes 0.72.
                    lesson.confidence = static_cast<float>(g->score) / 100.0f;
                }
                lesson.score = p->meme_score;
                lesson.threshold = threshold;
                lesson.reasons = p->meme_reasons;
                lesson.facts = steward_lesson::lesson_facts(conn, p->id, std::nullopt, "others");
                lesson.surface = surface;
                // A lesson that could not be queued does not undo the filing; the stamp then
                // simply has no lesson to take back.
                if (auto queued = steward_lesson::queue_lesson(conn, settings::steward_sharing_in_use(s), lesson))
                    lesson_id = *queued;
            } else {
                refused.push_back(core::Json{{"name", p->original_name}, {"why", filed.error()}});
                // A filing can fail after its correction was written. The stamp is kept in that
                // case so the step can be taken back, and the photo then counts as stamped and is
                // listed in `refused` too, so the two numbers can add up to more than the photos
                // taken.
                if (corrections_after == corrections_before) {
                    // Nothing of the photo changed: no step to take back for it.
                    if (auto del = conn.prepare("DELETE FROM steward_stamps WHERE id=?1")) {
                        del->bind(1, stamp_id);
                        (void)del->run();
                    }
                    continue;
                }
            }
            // Now that both ids are known, they are put on the stamp, so steward_unstamp deletes
            // exactly the correction and lesson this photo produced. A missing one is stored as
            // NULL and skipped there.
            if (auto link = conn.prepare("UPDATE steward_stamps SET correction_id=?2, lesson_id=?3 WHERE id=?1")) {
                link->bind(1, stamp_id);
                if (corrections_after > corrections_before) link->bind(2, corrections_after);
                else link->bind_null(2);
                link->bind(3, lesson_id);
                (void)link->run();
            }
            ++stamped;
        }

        // With 10 photos taken and 8 stamped, the entry's count goes from 10 to 8. With none
        // stamped the entry is removed, so "Back one" does not offer a step that has nothing to
        // restore.
        if (stamped > 0) {
            if (auto st = conn.prepare("UPDATE steward_back_stack SET count=?2 WHERE id=?1")) {
                st->bind(1, stack_id).bind(2, stamped);
                (void)st->run();
            }
            steward_adapter::forget_learning_cache();
        } else {
            if (auto st = conn.prepare("DELETE FROM steward_back_stack WHERE id=?1")) {
                st->bind(1, stack_id);
                (void)st->run();
            }
        }
    }
    // `stack_id` is what steward_unstamp needs to take this step back; it is null when nothing was
    // stamped, because the entry is gone by then.
    return core::Json{{"stamped", stamped}, {"refused", std::move(refused)}, {"reversible", stamped},
                      {"stack_id", stamped > 0 ? core::Json(stack_id) : core::Json()}};
}

// ---- repair

Result<core::Json> steward_stamps_repair(command::CallContext& ctx) {
    // Repair does not wait for other work: if the gate is taken, it refuses at once and changes
    // nothing.
    auto gate = jobs::try_take_work_gate(ctx.state);
    if (!gate) return fail(jobs::kGateBusy);
    auto lib = open_library_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    auto& conn = lib->conn;
    if (auto ready = steward_marks::prepare_stamp_links(conn); !ready)
        return fail(steward_marks::prepare_refusal(ready.error()));
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) return fail(std::move(tx.error()));
    // Runs one statement and returns its row count straight away, before the next statement
    // replaces that count.
    auto changed = [&](std::string_view sql) -> Result<int64_t> {
        if (auto ran = conn.exec(sql); !ran) return fail(std::move(ran.error()));
        return conn.changes();
    };
    // Stamps whose step is gone are deleted first, so the link check further down sees only the
    // stamps that remain and no stamp is counted as both removed and unlinked.
    auto r = changed(
        "DELETE FROM steward_stamps WHERE id IN (SELECT s.id FROM steward_stamps s WHERE s.stack_id NOT IN (SELECT "
        "id FROM steward_back_stack))");
    if (!r) return fail(std::move(r.error()));
    // Limited to "accept_all", the kind that has stamps; an entry of another kind without stamps
    // is not broken.
    auto steps = changed(
        "DELETE FROM steward_back_stack WHERE id IN (SELECT b.id FROM steward_back_stack b WHERE b.kind='accept_all' "
        "AND b.id NOT IN (SELECT stack_id FROM steward_stamps))");
    if (!steps) return fail(std::move(steps.error()));
    // Each link is checked on its own: if correction 42 exists and lesson 7 does not, the
    // correction link stays and only the lesson link becomes NULL. The WHERE repeats both tests so
    // that the count covers only stamps with at least one dead link.
    auto u = changed(
        "UPDATE steward_stamps SET "
        "correction_id = CASE WHEN correction_id IS NOT NULL AND correction_id NOT IN (SELECT id FROM "
        "sort_corrections) THEN NULL ELSE correction_id END, "
        "lesson_id = CASE WHEN lesson_id IS NOT NULL AND lesson_id NOT IN (SELECT id FROM steward_lessons) THEN NULL "
        "ELSE lesson_id END "
        "WHERE (correction_id IS NOT NULL AND correction_id NOT IN (SELECT id FROM sort_corrections)) "
        "OR (lesson_id IS NOT NULL AND lesson_id NOT IN (SELECT id FROM steward_lessons))");
    if (!u) return fail(std::move(u.error()));
    if (auto done = tx->commit(); !done) return fail(std::move(done.error()));
    gate->release();
    // Two stamps without a step, one empty step and three stamps with dead links give found 6,
    // removed 3, steps_cleared 1 and unlinked 3.
    return core::Json{{"found", *r + *steps + *u}, {"removed", *r + *steps}, {"steps_cleared", *steps}, {"unlinked", *u}};
}

// Also registers the trainer and profile commands and installs the share job's body, so one call
// sets up this whole group.
void register_commands(command::CommandTable& table) {
    table.bind<&steward_review_deck>("steward_review_deck");
    table.bind<&steward_review_file>("steward_review_file");
    table.bind<&steward_unstamp>("steward_unstamp");
    table.bind<&steward_marks_list>("steward_marks_list");
    table.bind<&steward_mark>("steward_mark");
    table.bind<&steward_unmark>("steward_unmark");
    table.bind<&steward_marks_count>("steward_marks_count");
    table.bind<&steward_marks_settle>("steward_marks_settle");
    table.bind<&steward_marks_recycle_start>("steward_marks_recycle_start");
    table.bind<&steward_back_push>("steward_back_push");
    table.bind<&steward_back_peek>("steward_back_peek");
    table.bind<&steward_back_pop>("steward_back_pop");
    table.bind<&steward_photograph_guesses>("steward_photograph_guesses");
    table.bind<&steward_accept_photograph_guesses>("steward_accept_photograph_guesses");
    table.bind<&steward_stamps_repair>("steward_stamps_repair");
    trainer::register_commands(table);
    profile_commands::register_commands(table);
    install_share_body();
}

}  // namespace stewreview
