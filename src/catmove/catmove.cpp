/*
 * Removes a category by filing its photographs back under "others", and answers the questions
 * asked before such a removal. Each removal has a row in category_ops holding its plan, counters,
 * batch and state; a row still marked "running" is picked up again by the next start.
 * remove_category lists the members, passes them one by one to file_into_category, then recounts
 * and deletes the category once nobody is left. The commands at the end open the catalog for each
 * call, and the one that changes anything also takes the exclusive gate.
 */
#include "catmove/catmove.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "categories/categories.h"
#include "core/paths.h"
#include "core/text.h"
#include "fullcopy/fullcopy.h"
#include "jobs/gate.h"
#include "platform/sysinfo.h"
#include "recycle/refusals.h"
#include "settings/folders.h"
#include "sorting/meme.h"
#include "sorting/organize.h"

namespace catmove {

namespace fs = std::filesystem;

namespace {

// Who belongs to a category: ?1 is its code and ?2 must be bound to "others". A photograph with no
// routed_kind belongs to "others", so the second half matches when that is the code asked for. The
// text has no outer brackets; add them before joining another AND to it, or the new condition
// would bind to the second half alone.
constexpr std::string_view kMembers = "routed_kind = ?1 OR (?1 = ?2 AND routed_kind IS NULL)";
// The order of these columns is the order of the indexes in read_op; change both together.
constexpr std::string_view kOpColumns =
    "SELECT id, op, code, display, to_code, planned, moved, corrected, failed, batch, state, note, planned_at, "
    "COALESCE(finished_at,'') FROM category_ops";

std::string curly(std::string_view text) { return "\u201c" + std::string(text) + "\u201d"; }

// A regular file, read without following a link.
std::optional<uint64_t> plain_file_size(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

// A library-relative path that stays inside the library: relative, no ".." step.
bool stays_inside(const std::string& rel) {
    // Judged on the text alone, step by step: "2023/../x.jpg" is refused, while "2023/..x.jpg"
    // passes because no whole step is "..". An empty path is refused too.
    const fs::path p(rel);
    if (rel.empty() || p.is_absolute()) return false;
    return std::none_of(p.begin(), p.end(), [](const fs::path& step) { return step == ".."; });
}

// Reads the row the statement stands on, so step() must have returned a row first. Column 13 is an
// empty text while an operation has no finish time.
Result<CategoryOp> read_op(catalog::Statement& st) {
    CategoryOp op;
    op.id = st.column_int(0);
    op.op = st.column_text(1);
    op.code = st.column_text(2);
    op.display = st.column_text(3);
    op.to_code = st.column_text(4);
    op.planned = st.column_int(5);
    op.moved = st.column_int(6);
    op.corrected = st.column_int(7);
    op.failed = st.column_int(8);
    op.batch = st.column_int(9);
    op.state = st.column_text(10);
    op.note = st.column_text(11);
    op.planned_at = st.column_text(12);
    op.finished_at = st.column_text(13);
    return op;
}

// The op rows of a query: the row columns followed by `tail` with one bound number.
Result<std::vector<CategoryOp>> query_ops(catalog::Connection& conn, std::string_view tail, int64_t param,
                                          std::optional<std::string_view> text_param = std::nullopt) {
    auto st = conn.prepare(std::string(kOpColumns) + std::string(tail));
    if (!st) return fail(st.error());
    // The tail has a single placeholder, so just one of the two values is bound; a text takes
    // precedence and the number is then ignored.
    if (text_param) st->bind(1, *text_param);
    else st->bind(1, param);
    std::vector<CategoryOp> ops;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto op = read_op(*st);
        if (!op) return fail(op.error());
        ops.push_back(std::move(*op));
    }
    return ops;
}

// The column name is put into the SQL itself, since a name cannot be bound; pass fixed names from
// the code and never outside text. Errors are dropped on purpose of form: the counters inform the
// reader, while the decision to delete rests on a recount.
void bump(catalog::Connection& conn, std::string_view column, int64_t op_id) {
    auto st = conn.prepare(fmt::format("UPDATE category_ops SET {0}={0}+1 WHERE id=?1", column));
    if (!st) return;
    st->bind(1, op_id);
    (void)st->run();
}

// What a category command works with: its own copy of the settings, the library root and an open
// catalog. Because the settings are a copy, a change made elsewhere does not reach a removal
// already under way.
struct Road {
    settings::Settings settings;
    fs::path root;
    catalog::Connection conn;
};
Result<Road> open_category_road(command::CallContext& ctx) {
    auto s = ctx.state.settings_copy();
    if (settings::is_blank(s.library_root)) return fail(settings::kNoLibraryFolder);
    auto conn = catalog::open_catalog(*s.library_root);
    if (!conn) return fail(conn.error());
    // The root is taken out before the settings are moved into the Road on the next line.
    fs::path root(*s.library_root);
    return Road{std::move(s), std::move(root), std::move(*conn)};
}

// Keeps two failures apart: a catalog that could not be read, and a category that does not exist.
Result<categories::CategoryRecord> category_or_refuse(catalog::Connection& conn, std::string_view code) {
    auto record = categories::get_category(conn, code);
    if (!record)
        return fail("Orrerium could not read the category " + curly(code) + " from the catalog: " + record.error());
    if (!*record) return fail(categories::no_such_category(code));
    return std::move(**record);
}

}  // namespace

// Uses the same membership test as photo_paths_in_category, so the plan, the work list and the
// final recount agree on who is in the category.
Result<int64_t> count_in_category(catalog::Connection& conn, std::string_view code) {
    auto st = conn.prepare("SELECT COUNT(*) FROM photos WHERE " + std::string(kMembers));
    if (!st) return fail(st.error());
    st->bind(1, code).bind(2, "others");
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(std::string("the count gave no row"));
    return st->column_int(0);
}

// Gathers the full list before returning, so the filing that follows changes routed_kind with no
// query still open over the same rows. A photograph without a path is kept, with an empty text.
Result<std::vector<std::pair<int64_t, std::string>>> photo_paths_in_category(catalog::Connection& conn,
                                                                             std::string_view code) {
    auto st = conn.prepare("SELECT id, COALESCE(rel_path,'') FROM photos WHERE " + std::string(kMembers) +
                           " ORDER BY id");
    if (!st) return fail(st.error());
    st->bind(1, code).bind(2, "others");
    std::vector<std::pair<int64_t, std::string>> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail("Orrerium could not read the photographs in this category: " + row.error());
        if (!*row) break;
        out.emplace_back(st->column_int(0), st->column_text(1));
    }
    return out;
}

// Files one photograph under the target. True means the file moved on disk; false means it was
// already filed there or only its row needed correcting. It works out the folder first, then the
// new filing fields, and then either moves the file or writes the row alone.
Result<bool> file_into_category(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& s,
                                int64_t batch, int64_t photo_id, std::string_view target) {
    auto loaded = organize::load_route_row(conn, photo_id);
    if (!loaded) return fail(std::move(loaded.error()));
    const organize::RouteRow& row = *loaded;
    // An unset kind counts as "others", matching kMembers, so such a photograph is left untouched
    // when sent there.
    if (row.routed_kind.value_or("others") == target) return false;
    const auto prev = organize::PrevState::of(row);
    const bool to_others = target == "others";

    std::optional<fs::path> destination;
    // A photograph going back returns to the folder it came from: a home of "2023/05/a.jpg" gives
    // "2023/05" under the library root. The stored path is checked first, because it decides where
    // a file is written; without a usable one, the category's own folder is worked out below.
    if (to_others && row.meme_home_rel && stays_inside(*row.meme_home_rel))
        destination = (library_root / *row.meme_home_rel).parent_path();
    if (!destination) {
        auto folder = organize::category_folder_path(conn, s, target, row.year, row.month,
                                                     organize::day_of_month(row.taken_at));
        if (!folder) return fail(std::move(folder.error()));
        if (!*folder) {
            // The same empty answer gets two sentences: for "others" it is reported as a missing
            // library, for any other target as a category without a folder.
            if (to_others) return fail(std::string("no library configured"));
            return fail(curly(target) + " has no folder to move anything into.");
        }
        destination = **folder;
    }

    organize::FilingStep step;
    // Starts from the present filing, so fields not changed below keep their values.
    step.after = prev;
    if (to_others) {
        // Going back clears the filing entirely. routed_kind becomes unset rather than "others",
        // and both read as the same category.
        step.after.routed_at.reset();
        step.after.home_rel.reset();
        step.after.archived_at.reset();
        step.after.routed_kind.reset();
    } else {
        auto now = organize::local_now(conn);
        if (!now) return fail(std::move(now.error()));
        step.after.routed_at = *now;
        // The first home wins. A picture filed from "2023/05" into one category and then into
        // another keeps "2023/05" as its home, so it can still return there; without a recorded
        // home, its present path becomes one.
        step.after.home_rel = row.meme_home_rel.value_or(row.rel_path);
        step.after.archived_at.reset();
        step.after.routed_kind = std::string(target);
    }

    const fs::path source = library_root / row.rel_path;
    bool moved = false;
    // Both folders are normalised so that a different spelling, such as "a/./b" for "a/b", does
    // not cause a needless move. An empty path is sent into this branch explicitly: it would
    // otherwise resolve to the library root and could pass for a file already in place.
    if (row.rel_path.empty() || source.parent_path().lexically_normal() != destination->lexically_normal()) {
        // Requires a regular file at the recorded place; a missing file, a folder or a symbolic
        // link ends here, before the row is changed.
        if (row.rel_path.empty() || !plain_file_size(source))
            return fail(row.original_name + ": not on disk \u2014 left alone");
        // The move, the new place, the filing and the move's row in the log land together, or
        // the file goes back and the sentence says so.
        step.batch = batch;
        // The batch, action and earlier state are filled in for a real move; a row corrected in
        // place goes without them.
        step.action = "to_category";
        step.prev = prev;
        auto recorded = organize::file_photo(conn, library_root, s, row, *destination, step);
        if (!recorded) return fail(std::move(recorded.error()));
        // The file already lies in the right folder, so just the filing is written, with the same
        // path given as old and new.
        moved = true;
    } else if (auto written = organize::write_filing_alone(conn, photo_id, step, row.rel_path, row.rel_path); !written) {
        return fail(std::move(written.error()));
    }
    (void)fullcopy::ensure_full_copy(conn, library_root, s, photo_id);
    return moved;
}

std::string mark_error(std::string_view database_error) {
    return "the catalog would not accept the mark: " + std::string(database_error);
}

// Three outcomes: a failure when the catalog cannot be read, a sentence when the category must
// stay, and an empty value otherwise. An unknown code also gives the empty value, so callers check
// existence themselves with category_or_refuse.
Result<std::optional<std::string>> removal_refusal(catalog::Connection& conn, std::string_view code) {
    using Refusal = std::optional<std::string>;
    // Tested before the catalog is read, so the refusal for "others" holds even when the catalog
    // cannot answer.
    if (code == "others")
        return Refusal(
            "\u201cPhotographs\u201d is where every ordinary photograph lives, and Orrerium will not remove it. It is "
            "the folder a picture goes to when nothing else claims it, and the one every other category hands its "
            "photographs back to. You can rename its folder, and you can switch other categories off \u2014 this one "
            "stays.");
    auto record = categories::get_category(conn, code);
    if (!record)
        return fail("Orrerium could not read the category " + curly(code) + " from the catalog: " + record.error());
    if (!*record) return Refusal();
    const auto& c = **record;
    // Comes before the built-in test, so a category that is both gets this sentence and is not
    // told to switch itself off.
    if (categories::is_virtual(code))
        return Refusal(curly(c.display) +
                       " describes what a file IS, not where it goes. It has no folder and no photographs of its own, "
                       "so there is nothing to remove.");
    if (c.builtin)
        return Refusal(curly(c.display) +
                       " is one of the categories Orrerium is built around, so it cannot be removed. Switch it off "
                       "instead \u2014 its photographs stay exactly where they are and nothing new is filed into it.");
    return Refusal();
}

void to_json(core::Json& j, const CategoryOp& op) {
    j = core::Json::object();
    j["id"] = op.id;
    j["op"] = op.op;
    j["code"] = op.code;
    j["display"] = op.display;
    j["to_code"] = op.to_code;
    j["planned"] = op.planned;
    j["moved"] = op.moved;
    j["corrected"] = op.corrected;
    j["failed"] = op.failed;
    j["batch"] = op.batch;
    j["state"] = op.state;
    j["note"] = op.note;
    j["planned_at"] = op.planned_at;
    j["finished_at"] = op.finished_at;
}

void to_json(core::Json& j, const RemovalPreflight& p) {
    j = core::Json::object();
    j["code"] = p.code;
    j["display"] = p.display;
    j["folder"] = p.folder;
    j["to_code"] = p.to_code;
    j["to_display"] = p.to_display;
    j["photos"] = p.photos;
    j["files_present"] = p.files_present;
    j["bytes"] = p.bytes;
    j["refusal"] = p.refusal;
}

// An allowed photograph carries an empty refusal.
void to_json(core::Json& j, const RecycleVerdict& v) {
    j = core::Json::object();
    j["photo_id"] = v.photo_id;
    j["allowed"] = v.allowed;
    j["refusal"] = v.refusal;
}

// Returns the operation's row as it stands at the end, also when the removal was stopped or left
// incomplete; those are states, not failures. The early failures after the row is written leave it
// "running", which is what lets a later start go on with it.
Result<CategoryOp> remove_category(catalog::Connection& conn, const fs::path& library_root,
                                   const settings::Settings& s, std::string_view code, const core::SharedFlag& stop) {
    auto refusal = removal_refusal(conn, code);
    if (!refusal) return fail(std::move(refusal.error()));
    if (*refusal) return fail(std::move(**refusal));
    auto category = category_or_refuse(conn, code);
    if (!category) return fail(std::move(category.error()));

    std::optional<int64_t> op_id;
    // Only the latest operation counts, and only while "running". One that ended as "cancelled" or
    // "incomplete" is not reopened; a new start then gets its own row and batch. A continued one
    // keeps its plan and counters: with 100 planned and 40 moved before the cut, the second run
    // lists the remaining 60 and counts on from 40.
    if (auto latest = query_ops(conn, " WHERE code=?1 ORDER BY id DESC LIMIT 1", 0, category->code);
        latest && !latest->empty() && latest->front().state == "running")
        op_id = latest->front().id;
    if (!op_id) {
        auto planned = count_in_category(conn, category->code);
        if (!planned) return fail("the catalog would not accept the plan: " + planned.error());
        // Kept as taken: a removal cut short before its first move is continued under this
        // batch, and a run that files meanwhile must not be handed it too (its undo would put
        // the removal's moves back with its own, into a category that is gone).
        auto batch = meme::keep_move_batch(conn);
        if (!batch) return fail("the catalog would not accept the plan: " + batch.error());
        auto st = conn.prepare(
            "INSERT INTO category_ops(op, code, display, to_code, planned, batch, state) "
            "VALUES ('remove', ?1, ?2, ?3, ?4, ?5, ?6)");
        if (!st) return fail("the catalog would not accept the plan: " + st.error());
        st->bind(1, category->code).bind(2, category->display).bind(3, "others").bind(4, *planned);
        st->bind(5, *batch).bind(6, "running");
        if (auto done = st->run(); !done) return fail("the catalog would not accept the plan: " + done.error());
        // Read straight after the insert, before another insert on this connection can change it.
        op_id = conn.last_insert_rowid();
    }
    // Read from the row in both cases, so a continued removal files under the batch it began with.
    auto batch = conn.query_int("SELECT batch FROM category_ops WHERE id=?1", *op_id);
    if (!batch) return fail(batch.error());
    if (!*batch) return fail(std::string("the removal's record is gone from the catalog"));

    // The filing runs on a thread of its own in background mode: a thread's priority, once
    // lowered, cannot be raised again by an ordinary user, and the command thread serves
    // every other command after this one.
    Status listed;
    // These variables and the connection are shared with the worker without a lock. That holds
    // because this thread does nothing but wait in join() until the worker has ended; do not touch
    // them in between.
    bool stopped = false;
    std::string first_problem;
    std::thread worker([&] {
        platform::ThreadBackgroundMode background;
        auto members = photo_paths_in_category(conn, category->code);
        if (!members) {
            listed = fail(std::move(members.error()));
            return;
        }
        for (const auto& [photo_id, rel] : *members) {
            // Checked between photographs, so a stop never cuts one filing in half.
            if (core::raised(stop)) {
                stopped = true;
                break;
            }
            auto filed = file_into_category(conn, library_root, s, **batch, photo_id, "others");
            if (filed) {
                // True from file_into_category means a file moved, false that a row alone was
                // settled.
                bump(conn, *filed ? "moved" : "corrected", *op_id);
            } else {
                // One failure does not end the run. The rest are still filed, and the first error
                // is kept for the note.
                bump(conn, "failed", *op_id);
                if (first_problem.empty()) first_problem = filed.error();
            }
        }
    });
    // Must come before the results are read, and before any return: destroying a thread that has
    // not been joined ends the program.
    worker.join();
    if (!listed) return fail(std::move(listed.error()));

    // Only a recount that succeeds and finds nobody lets the row go; an unreadable count
    // leaves the op running, so the next start of this removal continues it.
    auto remaining = count_in_category(conn, category->code);
    if (!remaining)
        return fail("Orrerium could not count the photographs still in " + curly(category->display) +
                    ", so the category was left in place: " + remaining.error());
    std::string state, note;
    // A stop is considered before the count, so a stopped removal never deletes the category.
    if (stopped) {
        state = "cancelled";
        note = fmt::format("Stopped. {} photographs are still in {}.", *remaining, curly(category->display));
    } else if (*remaining <= 0) {
        auto st = conn.prepare("DELETE FROM categories WHERE code=?1");
        // The comma binds the code first and gives the result of run(), so a failed prepare and a
        // failed delete end up in the same Status.
        Status deleted = st ? (st->bind(1, category->code), st->run()) : Status(fail(st.error()));
        if (!deleted) return fail("the catalog would not remove the category: " + deleted.error());
        state = "done";
        note = curly(category->display) +
               " is gone. Its photographs are in \u201cPhotographs\u201d, and its folder is empty \u2014 Orrerium does "
               "not delete folders.";
    } else {
        // Photographs that could not be filed keep the category alive. With 10 members and 2 files
        // missing from disk, 8 leave, the recount finds 2 and the row in categories stays.
        state = "incomplete";
        note = fmt::format("{} photographs are still in {}, so it was left in place.", *remaining,
                           curly(category->display));
        if (!first_problem.empty()) note += " The first problem was: " + first_problem;
    }
    if (auto st = conn.prepare(
            "UPDATE category_ops SET state=?2, note=?3, finished_at=datetime('now','localtime') WHERE id=?1")) {
        st->bind(1, *op_id).bind(2, state).bind(3, note);
        (void)st->run();
    }
    // Read back rather than put together here, so the caller gets the counters and state the
    // catalog really holds.
    auto back = query_ops(conn, " WHERE id=?1", *op_id);
    if (!back) return fail(std::move(back.error()));
    if (back->empty()) return fail(std::string("the removal's record is gone from the catalog"));
    return std::move(back->front());
}

// Describes what a removal would do without changing any filing. A refusal is part of the answer
// rather than an error, so the page can show it beside the category's details.
Result<RemovalPreflight> category_removal_preflight(command::CallContext& ctx, std::string code) {
    auto road = open_category_road(ctx);
    if (!road) return fail(std::move(road.error()));
    auto category = category_or_refuse(road->conn, code);
    if (!category) return fail(std::move(category.error()));
    RemovalPreflight p;
    p.code = category->code;
    p.display = category->display;
    p.to_code = "others";
    auto others = categories::get_category(road->conn, "others");
    if (!others) return fail("Orrerium could not read the category \u201cothers\u201d from the catalog: " + others.error());
    // The fixed name stands in when the catalog has no "others" row.
    p.to_display = *others ? (*others)->display : "Photographs";
    auto folder = categories::filing_folder(road->conn, road->settings, code);
    if (!folder) return fail("Orrerium could not read the category " + curly(code) + " from the catalog: " + folder.error());
    p.folder = folder->value_or("");
    auto refusal = removal_refusal(road->conn, code);
    if (!refusal) return fail(std::move(refusal.error()));
    p.refusal = refusal->value_or("");
    // A refused category gets its count but no look at the disk, since nothing would be moved.
    if (*refusal) {
        auto count = count_in_category(road->conn, code);
        if (!count) return fail("Orrerium could not count the photographs in " + curly(p.display) + ": " + count.error());
        p.photos = *count;
        return p;
    }
    auto members = photo_paths_in_category(road->conn, code);
    if (!members) return fail(std::move(members.error()));
    p.photos = static_cast<int64_t>(members->size());
    for (const auto& [id, rel] : *members) {
        // Photographs without a path, or whose file is missing, still count in photos. Of 10
        // members with one empty path and two missing files, photos is 10 and files_present 7.
        if (rel.empty()) continue;
        if (auto size = plain_file_size(road->root / rel)) {
            ++p.files_present;
            p.bytes += static_cast<int64_t>(*size);
        }
    }
    return p;
}

// The gate is taken before the stop and pause flags are cleared; in the other order, a start that
// is then refused would wipe out a stop meant for the work still running. The gate variable lives
// until the removal has returned.
Result<CategoryOp> category_remove_start(command::CallContext& ctx, std::string code) {
    auto road = open_category_road(ctx);
    if (!road) return fail(std::move(road.error()));
    // Files move and rows change under the removal: nothing else may work on the library
    // meanwhile.
    auto gate = jobs::begin_exclusive_change(ctx.state);
    if (!gate) return fail(std::move(gate.error()));
    // As at the start of a job: a stop or pause asked of earlier work is not this removal's.
    ctx.state.stop_requested->store(false);
    ctx.state.pause_requested->store(false);
    return remove_category(road->conn, road->root, road->settings, code, ctx.state.stop_requested);
}

Result<std::vector<CategoryOp>> category_ops_recent(command::CallContext& ctx, std::optional<int64_t> limit) {
    auto road = open_category_road(ctx);
    if (!road) return fail(std::move(road.error()));
    // Without a limit the answer has up to 20 rows; a given one is held between 1 and 200, so 0
    // becomes 1 and 500 becomes 200.
    const int64_t n = limit ? std::clamp<int64_t>(*limit, 1, 200) : 20;
    auto ops = query_ops(road->conn, " ORDER BY id DESC LIMIT ?1", n);
    // A history that cannot be read is shown as an empty one.
    if (!ops) return std::vector<CategoryOp>();
    return std::move(*ops);
}

// Gives one verdict for each id, in the order asked and with repeats kept, so the page can match
// answers by position. Nothing is recycled here.
Result<std::vector<RecycleVerdict>> categories_recycle_preflight(command::CallContext& ctx,
                                                                 std::vector<int64_t> photo_ids) {
    auto road = open_category_road(ctx);
    if (!road) return fail(std::move(road.error()));
    std::vector<RecycleVerdict> out;
    out.reserve(photo_ids.size());
    for (int64_t id : photo_ids) {
        auto refusal = recycle::recycle_refusal(road->conn, road->root, id);
        out.push_back(RecycleVerdict{id, !refusal, refusal.value_or("")});
    }
    return out;
}

void register_commands(command::CommandTable& table) {
    table.bind<&category_removal_preflight>("category_removal_preflight");
    table.bind<&category_remove_start>("category_remove_start");
    table.bind<&category_ops_recent>("category_ops_recent");
    table.bind<&categories_recycle_preflight>("categories_recycle_preflight");
}

}  // namespace catmove
