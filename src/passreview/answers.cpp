// The user's answers on detected passes, filing the confirmed ones later, and taking one answer
// back. Each call takes the one-change-at-a-time guard first and gives it back however it ends;
// the statements take effect one by one, so a photo that fails never undoes the ones before it.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "categories/categories.h"
#include "core/filekinds.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "passes/passes.h"
#include "passreview/passreview.h"
#include "settings/folders.h"
#include "sorting/meme.h"
#include "sorting/organize.h"
#include "undo/manual_change.h"

namespace passreview {

namespace fs = std::filesystem;
using categories::RoutedKind;

namespace {

// Stored with each correction as move_threshold, so a correction carries the detection score that
// was in force when the answer was given.
constexpr int64_t kReviewThreshold = passes::kDetectionScore;

// The library a direct change works on, once the guard is held.
struct ChangeLibrary {
    // The struct owns its connection and a copy of the settings, so a whole call works with one
    // set of settings even if they are changed meanwhile.
    catalog::Connection conn;
    fs::path root;
    settings::Settings settings;
};
Result<ChangeLibrary> open_for_change(const command::State& state) {
    // The caller must already hold the manual-change guard; nothing here takes it. The checks run
    // in the same order as in passes::open_library.
    auto s = state.settings_copy();
    if (settings::is_blank(s.library_root)) return fail(std::string("no library configured"));
    auto conn = catalog::open_catalog(*s.library_root);
    if (!conn) return fail(std::move(conn.error()));
    fs::path root(*s.library_root);
    return ChangeLibrary{std::move(*conn), std::move(root), std::move(s)};
}

Status run(catalog::Connection& conn, const char* sql, const std::function<void(catalog::Statement&)>& bind) {
    // The bind callback runs only once the statement is prepared, and a failure to prepare or to
    // run comes back through the same Status. Callers for whom the write is optional discard it
    // with a void cast.
    auto st = conn.prepare(sql);
    if (!st) return fail(std::move(st.error()));
    bind(*st);
    return st->run();
}

// The guessed kind as a correction records it: the detection's own word, "none" for any other.
std::string_view guessed_word(std::string_view code) {
    // "unsure_pass" is kept as a guess although passes_decide refuses it as an answer. An empty
    // code becomes "none".
    if (code == "boarding_passes" || code == "tickets" || code == "unsure_pass") return code;
    return "none";
}

RoutedKind routed_kind_of(std::string_view code) {
    // Whatever is not "tickets" becomes a boarding pass, so callers must have checked the code
    // first. passes_decide gets here only with a filing answer, and passes_file_confirmed turns
    // other codes away at the start.
    return code == "tickets" ? RoutedKind::tickets : RoutedKind::boarding_passes;
}

// Files one confirmed photo through the sort-verdict routine and counts what it did.
void file_one(ChangeLibrary& lib, int64_t batch, int64_t photo_id, RoutedKind kind, std::string_view source,
              PassDecisionOutcome& out) {
    // The result has three outcomes: an error, false for a photo that needed no change, and true
    // for one that was filed. None of them stops the caller's loop, and the photos of one call
    // share the same batch number.
    auto moved = organize::set_sort_verdict(lib.conn, lib.root, lib.settings, batch, photo_id, static_cast<int>(kind),
                                            source);
    if (!moved) {
        // The list stops growing at kMaxErrors, so a long run of failures cannot swell the reply.
        if (out.errors.size() < kMaxErrors) out.errors.push_back(std::move(moved.error()));
        return;
    }
    if (!*moved) {
        ++out.unchanged;
        return;
    }
    // Its answer was stamped filed by the move's own transaction (organize::write_filing).
    ++out.filed;
}

// A library-relative path of the move log that stays inside the library: only plain names
// and "." parts between its separators (either slash), no root, no drive or share, no "..".
bool stays_inside(std::string_view rel) {
    // An empty path means the library folder itself, which is inside. The caller that cannot
    // accept an empty path tests for it separately.
    if (rel.empty()) return true;
    if (rel.front() == '/' || rel.front() == '\\') return false;
    std::size_t start = 0;
    bool first = true;
    for (;;) {
        // The split is done by hand on both slashes because std::filesystem on Linux treats a
        // backslash as part of a name and would not see the ".." in "a\..\b".
        const std::size_t sep = rel.find_first_of("/\\", start);
        const std::string_view part = rel.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
        // Only a whole part counts: "2023/../x" is refused at its second part, while "..a/b"
        // passes because "..a" is an ordinary name.
        if (part == "..") return false;
        // "C:" and the like: a drive, which on another system makes the path absolute.
        if (first && part.size() >= 2 && part[1] == ':') return false;
        first = false;
        if (sep == std::string_view::npos) return true;
        start = sep + 1;
    }
}

// The place stays inside the library once links are followed too: a linked folder inside the
// library that leads elsewhere does not count as the library.
bool resolves_inside(const fs::path& root, std::string_view rel) {
    std::error_code ec;
    // The root is resolved as well, since the library may itself be reached through a link, and a
    // resolved place would then not compare with an unresolved root.
    const fs::path base = fs::weakly_canonical(root, ec);
    if (ec) return false;
    // weakly_canonical follows links in the part of the path that exists and keeps the rest as
    // written, so an old folder that is no longer there can still be checked. Any error counts as
    // outside.
    const fs::path place = fs::weakly_canonical(root / std::string(rel), ec);
    if (ec) return false;
    const fs::path within = place.lexically_relative(base);
    // With the base /lib, /lib/a/b gives "a/b" and passes, while /other gives "../other" and is
    // refused. An empty result means the two have no relative path between them, and it is refused
    // too.
    return !within.empty() && *within.begin() != "..";
}

std::string slashes(std::string_view p) {
    // Used on both sides of a comparison, so that a path logged with one kind of slash equals the
    // same path stored with the other. The result is not used to reach a file.
    std::string out(p);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::string quoted_name(std::string_view name) { return fmt::format("\u201c{}\u201d", name); }

}  // namespace

void to_json(core::Json& j, const PassDecisionOutcome& o) {
    j = core::Json::object();
    j["filed"] = o.filed;
    j["labelled_only"] = o.labelled_only;
    j["dismissed"] = o.dismissed;
    j["unchanged"] = o.unchanged;
    j["errors"] = o.errors;
    j["batch"] = o.batch;
    j["note"] = o.note;
}

void to_json(core::Json& j, const PassReopenOutcome& o) {
    j = core::Json::object();
    j["photo_id"] = o.photo_id;
    j["name"] = o.name;
    j["moved_back"] = o.moved_back;
    j["note"] = o.note;
    // The item is null when the photo could not be read back as a waiting one; the reopening
    // itself has still succeeded.
    j["item"] = o.item ? core::Json(*o.item) : core::Json(nullptr);
}

Result<PassDecisionOutcome> passes_decide(command::CallContext& ctx, std::vector<int64_t> photo_ids, std::string kind) {
    if (photo_ids.empty()) return fail(std::string("Nothing selected."));
    // Apart from "unsure_pass", which is refused, any word that is not one of the two folders ends
    // up as "none", and so does an empty one. " tickets " counts as "tickets" after the trim.
    const std::string answer_given(core::trim_white_space(kind));
    if (answer_given == "unsure_pass") return fail(std::string("Choose a boarding pass, a ticket, or neither."));
    const bool filing_answer = answer_given == "boarding_passes" || answer_given == "tickets";
    const std::string answer = filing_answer ? answer_given : "none";

    // Requests that can be refused on their words alone are turned away before this point and
    // never take the guard. It is declared before the library, so on return the connection is
    // closed first and the guard given back last.
    auto guard = undo::begin_manual_change(ctx.state);
    if (!guard) return fail(std::move(guard.error()));
    auto lib = open_for_change(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    // One number covers the whole call, so the photos filed by one answer form one batch.
    auto batch = meme::next_move_batch(lib->conn);
    if (!batch) return fail(std::move(batch.error()));

    // Settled once, before the loop, so every photo of the call is treated alike. A category that
    // is missing or switched off still lets the answer be saved, and the photo is then counted as
    // labelled only.
    bool filing_possible = false;
    if (filing_answer) {
        auto category = categories::get_category(lib->conn, answer);
        if (!category) return fail(std::move(category.error()));
        filing_possible = *category && (*category)->enabled;
    }

    PassDecisionOutcome out;
    // Each photo stands alone: a failure adds an error and the loop goes on. An id given twice is
    // answered the first time and then reported as not waiting, because its verdict is no longer
    // null.
    for (const int64_t id : photo_ids) {
        std::string hash, name, reasons, code;
        int64_t score = 0;
        bool waiting = false;
        if (auto st = lib->conn.prepare(
                "SELECT p.hash, p.original_name, pp.score, pp.reasons, pp.code FROM photo_passes pp JOIN photos p ON "
                "p.id = pp.photo_id WHERE pp.photo_id=?1 AND pp.verdict IS NULL")) {
            st->bind(1, id);
            if (auto row = st->step(); row && *row) {
                waiting = true;
                // The text is copied out here because the statement ends with this block, while
                // the correction below still needs the values.
                hash = st->column_text(0);
                name = st->column_text(1);
                score = st->column_int(2);
                reasons = st->column_text(3);
                code = st->column_text(4);
            }
        }
        if (!waiting) {
            out.errors.push_back(fmt::format("photo {} is not waiting for a decision", id));
            continue;
        }
        // The answer is saved before the file is moved. If the move then fails, the row keeps its
        // verdict without a filed_at stamp, which is exactly what passes_file_confirmed looks for,
        // so the photo can be filed later.
        if (auto recorded = run(lib->conn,
                                "UPDATE photo_passes SET verdict=?1, decided_at=datetime('now','localtime') WHERE "
                                "photo_id=?2",
                                [&](catalog::Statement& st) { st.bind(1, answer).bind(2, id); });
            !recorded) {
            out.errors.push_back(name + ": the catalog would not record your choice");
            continue;
        }
        // What pass detection learns from; the answer stands without it.
        (void)run(lib->conn,
                  "INSERT INTO pass_corrections(photo_id, hash, original_name, guessed_kind, chosen_kind, score, "
                  "reasons, move_threshold, source) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)",
                  [&](catalog::Statement& st) {
                      // chosen_kind gets the same word as the verdict, and reopen_answer depends
                      // on that match to find the correction it takes back.
                      st.bind(1, id).bind(2, hash).bind(3, name).bind(4, guessed_word(code)).bind(5, answer);
                      // The stored score is held to 0 through 100, so 130 would be recorded as
                      // 100.
                      st.bind(6, std::clamp<int64_t>(score, 0, 100)).bind(7, reasons).bind(8, kReviewThreshold);
                      st.bind(9, "pass_review");
                  });
        // A new correction changes what learning is worked out from, so the cached result is
        // dropped before anything uses it again.
        passes::forget_cached_learning();

        // The order of the tests matters: a "none" answer also leaves filing_possible false and
        // would otherwise be counted as labelled only.
        if (!filing_answer) ++out.dismissed;
        else if (!filing_possible) ++out.labelled_only;
        else file_one(*lib, *batch, id, routed_kind_of(answer), "pass_review", out);
    }
    // Zero tells the page that no file moved. A call that only dismissed or labelled photos
    // reports 0 even though a number was drawn for it.
    out.batch = out.filed > 0 ? *batch : 0;
    if (out.labelled_only > 0) {
        // These words are the fallback for a category that does not exist or cannot be read;
        // otherwise its display name replaces them.
        std::string display = answer == "tickets" ? "a ticket" : "a boarding pass";
        if (auto category = categories::get_category(lib->conn, answer); category && *category)
            display = (*category)->display;
        out.note = fmt::format(
            "Filing into \u201c{}\u201d is switched off, so your choice was saved and nothing moved. Turn filing on and "
            "these will go to their folder.",
            display);
    }
    return out;
}

Result<PassDecisionOutcome> passes_file_confirmed(command::CallContext& ctx, std::string code_given) {
    // Stricter than passes_decide: here an unknown code is an error and does not turn into "none",
    // and a folder that is switched off stops the call, since filing is all it does.
    const std::string code(core::trim_white_space(code_given));
    if (code != "boarding_passes" && code != "tickets")
        return fail(std::string("Choose the Boarding Passes folder or the Tickets folder."));
    auto guard = undo::begin_manual_change(ctx.state);
    if (!guard) return fail(std::move(guard.error()));
    auto lib = open_for_change(ctx.state);
    if (!lib) return fail(std::move(lib.error()));

    auto category = categories::get_category(lib->conn, code);
    if (!category) return fail(std::move(category.error()));
    if (!*category) return fail(categories::no_such_category(code));
    if (!(*category)->enabled)
        return fail(fmt::format("\u201c{}\u201d is switched off, so nothing is filed there. Turn filing on first.",
                                (*category)->display));

    // The ids are read in full, and the statement is closed with its block, before any photo is
    // filed. Filing stamps filed_at, which this very query filters on, so reading and filing in
    // step would change the rows under the reader.
    std::vector<int64_t> ids;
    {
        auto st = lib->conn.prepare(
            "SELECT photo_id FROM photo_passes WHERE verdict=?1 AND filed_at IS NULL ORDER BY photo_id");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, code);
        auto read = passes::confirmed_unfiled_ids(*st);
        if (!read) return fail(std::move(read.error()));
        ids = std::move(*read);
    }
    // Checked before a batch number is drawn, since there would be nothing to put in the batch.
    if (ids.empty()) return fail(std::string("There is nothing waiting to be filed."));
    auto batch = meme::next_move_batch(lib->conn);
    if (!batch) return fail(std::move(batch.error()));

    PassDecisionOutcome out;
    // The source word differs from the one passes_decide gives, which keeps later filing
    // distinguishable from filing at the moment of the answer.
    for (const int64_t id : ids) file_one(*lib, *batch, id, routed_kind_of(code), "pass_file_confirmed", out);
    out.batch = out.filed > 0 ? *batch : 0;
    return out;
}

// Works in a fixed order: find the answer, bring the file home if it was filed, clear the answer,
// drop its correction, then read the photo back as a waiting item. A failed move returns before
// anything is cleared, so the answer and the file's place stay in agreement. It takes no guard of
// its own; passes_reopen holds it around the call.
Result<PassReopenOutcome> reopen_answer(catalog::Connection& conn, const fs::path& root, const settings::Settings& s,
                                        int64_t photo_id) {
    constexpr std::string_view kNothing =
        "Orrerium has no answer on record for that photo, so there is nothing to take back.";
    std::optional<std::string> verdict, filed_at;
    std::string original_name;
    {
        auto st = conn.prepare(
            "SELECT pp.verdict, pp.filed_at, p.original_name FROM photo_passes pp JOIN photos p ON p.id = pp.photo_id "
            "WHERE pp.photo_id=?1");
        if (!st) return fail(std::string(kNothing));
        st->bind(1, photo_id);
        auto row = st->step();
        if (!row || !*row) return fail(std::string(kNothing));
        // Optional text keeps a null apart from an empty string. A null verdict means the photo is
        // still waiting, and a null filed_at means no filing is on record to reverse.
        verdict = st->column_opt_text(0);
        filed_at = st->column_opt_text(1);
        original_name = st->column_text(2);
    }
    if (!verdict) return fail(fmt::format("{} is already waiting for your answer.", quoted_name(original_name)));

    PassReopenOutcome out;
    out.photo_id = photo_id;
    out.name = original_name;
    if (filed_at) {
        organize::MemeMoveRow move;
        int64_t batch = 0;
        bool reversed = false;
        {
            // Only the newest move into a passes folder counts, so a photo filed, taken back and
            // filed again is judged by its last filing.
            auto st = conn.prepare(
                "SELECT id, batch, from_rel, to_rel, prev_state, reversed_at FROM meme_moves WHERE photo_id=?1 AND "
                "action IN (?2, ?3) ORDER BY id DESC LIMIT 1");
            if (!st) return fail(fmt::format("Orrerium could not read its move record: {}.", st.error()));
            st->bind(1, photo_id).bind(2, "to_boarding_passes").bind(3, "to_tickets");
            auto row = st->step();
            if (!row) return fail(fmt::format("Orrerium could not read its move record: {}.", row.error()));
            if (!*row)
                return fail(fmt::format("Orrerium has no record of moving {}, so it did not take your answer back. "
                                        "Move the file yourself, then answer again.",
                                        quoted_name(original_name)));
            move.id = st->column_int(0);
            batch = st->column_int(1);
            move.photo_id = photo_id;
            move.from_rel = st->column_text(2);
            move.to_rel = st->column_text(3);
            move.prev_state = st->column_text(4);
            reversed = !st->is_null(5);
        }
        // The log says this move was already reversed, so no file is touched and only the answer
        // is cleared further down.
        if (reversed) {
            out.note = fmt::format("{} was already back in its old place.", quoted_name(original_name));
        } else {
            // The number stands in for the name in the messages below if the photo's row cannot be
            // read.
            std::string name = fmt::format("photo {}", photo_id);
            if (auto n = conn.prepare("SELECT original_name FROM photos WHERE id=?1")) {
                n->bind(1, photo_id);
                if (auto row = n->step(); row && *row) name = n->column_text(0);
            }
            const fs::path filed_place = root / move.to_rel;
            const std::string filed_text = core::path_text(filed_place);
            // The old place is where the file will go, so a folder on its way that leads
            // elsewhere is refused here; the filed place is the guard's to prove, name by name
            // without following links, when the file moves (organize::file_photo).
            if (!stays_inside(move.to_rel) || !stays_inside(move.from_rel) ||
                (!move.from_rel.empty() && !resolves_inside(root, move.from_rel)))
                return fail(fmt::format("Orrerium will not move {} back, because its move record names a place "
                                        "outside your library. Move the file yourself if you want it elsewhere.",
                                        quoted_name(name)));
            // The catalog is asked where the photo is now, because the log only knows where it was
            // put and the photo may have been moved since.
            std::optional<std::string> rel_path;
            if (auto r = conn.prepare("SELECT rel_path FROM photos WHERE id=?1")) {
                r->bind(1, photo_id);
                if (auto row = r->step(); row && *row) rel_path = r->column_opt_text(0);
            }
            // Both records must agree, so "Tickets\a.jpg" in the log matches "Tickets/a.jpg" in
            // the catalog, and something must really be at that place. An empty to_rel is refused
            // because it would name the library folder itself.
            if (!rel_path || slashes(*rel_path) != slashes(move.to_rel) || move.to_rel.empty() ||
                !core::exists_no_follow(filed_place))
                return fail(fmt::format("{} is no longer where Orrerium filed it, so Orrerium did not move it. Put it "
                                        "back at {} or leave it where it is.",
                                        quoted_name(name), filed_text));
            const auto undone = organize::undo_move_batch(conn, root, s, batch, move);
            using K = organize::MoveUndoOutcome::Kind;
            // A failure brings its own sentence to show. Any other result short of MovedBack is
            // reported as a file that was gone when its turn came.
            if (undone.kind == K::Failed) return fail(undone.sentence);
            if (undone.kind != K::MovedBack)
                return fail(fmt::format("{} was no longer at {} when Orrerium went to move it back. Check where the "
                                        "file is.",
                                        quoted_name(name), filed_text));
            out.moved_back = true;
            // Both paths are normalised first, so "a/./x.jpg" and "a/x.jpg" count as the same
            // place. If they still differ, the file came back under another name and the user is
            // told which.
            if ((root / move.from_rel).lexically_normal() != undone.path.lexically_normal())
                out.note = fmt::format("Another file already had that name, so {} went back as {}.",
                                       quoted_name(original_name), quoted_name(core::path_text(undone.path.filename())));
        }
    } else if (auto st = conn.prepare("SELECT reversed_at IS NOT NULL FROM meme_moves WHERE photo_id=?1 AND action IN "
                                      "('to_boarding_passes', 'to_tickets') ORDER BY id DESC LIMIT 1")) {
        // Its filing was undone (which took the stamp away): the file is already home.
        st->bind(1, photo_id);
        // A photo that was only labelled has no such move, or none that was reversed, and gets no
        // note. Nothing is moved in this branch either way.
        if (auto row = st->step(); row && *row && st->column_int(0) != 0)
            out.note = fmt::format("{} was already back in its old place.", quoted_name(original_name));
    }

    // The three columns are cleared together: the null verdict puts the photo back in the queue,
    // and the null filed_at lets a new answer be filed afresh.
    if (auto cleared = run(conn,
                           "UPDATE photo_passes SET verdict=NULL, decided_at=NULL, filed_at=NULL WHERE photo_id=?1 AND "
                           "verdict IS NOT NULL",
                           [&](catalog::Statement& st) { st.bind(1, photo_id); });
        !cleared) {
        // By now the file may already be home, so the message says so; otherwise the user would
        // look for it in the passes folder.
        if (out.moved_back)
            return fail(fmt::format("{} went back to its old place, but Orrerium could not clear your answer: {}.",
                                    quoted_name(original_name), cleared.error()));
        return fail(fmt::format("Orrerium could not clear your answer for {}: {}.", quoted_name(original_name),
                                cleared.error()));
    }
    (void)run(conn,
              "DELETE FROM pass_corrections WHERE id=(SELECT MAX(id) FROM pass_corrections WHERE photo_id=?1 AND "
              "chosen_kind=?2)",
              [&](catalog::Statement& st) { st.bind(1, photo_id).bind(2, *verdict); });
    // The delete above removes just the newest correction that carries this verdict, leaving older
    // ones in place, and its failure is ignored. The cache goes either way, so learning is worked
    // out anew from what remains.
    passes::forget_cached_learning();

    // The item is built with the same query head and the same helpers as passes_queue, so the page
    // can put it back in its list unchanged. If it cannot be read, item stays empty and the call
    // still succeeds.
    const auto thumbs = meme::thumbnail_roots(s, root);
    if (auto st = conn.prepare(std::string(passes::kQueueHead) + " WHERE pp.photo_id=?1 AND pp.verdict IS NULL")) {
        st->bind(1, photo_id);
        if (auto row = st->step(); row && *row)
        {
            const passes::QueueRow queued = passes::read_queue_row(*st);
            out.item = passes::build_queue_item(meme::thumbnail_of(conn, thumbs, queued.photo_id), root, queued);
        }
    }
    return out;
}

Result<PassReopenOutcome> passes_reopen(command::CallContext& ctx, int64_t photo_id) {
    // The guard is held until reopen_answer has returned, which covers both the file move and the
    // clearing of the answer.
    auto guard = undo::begin_manual_change(ctx.state);
    if (!guard) return fail(std::move(guard.error()));
    auto lib = open_for_change(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    return reopen_answer(lib->conn, lib->root, lib->settings, photo_id);
}

}  // namespace passreview
