/*
 * Moves photographs to another layout in two hops, through a holding folder of the run's own, and
 * records each hop in the catalog so that a step cut short can be taken up again. `mark` writes
 * the run and its items, `stage` takes items from marked to held to placed, `undo` takes them back
 * through held to restored, and `apply` sends the emptied folders to the Trash and closes the run.
 * The shared state is in `restructure_runs` and `restructure_items`, while the photo's own
 * `rel_path` tells where it is now. That path can be ahead of the item's state when a step was cut
 * off between a move and its record, which is why undo and the purge compare the two.
 */
#include "layout/staged.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "cleanup/move_aside.h"
#include "core/filekinds.h"
#include "core/paths.h"
#include "core/text.h"
#include "governor/compute.h"
#include "library/file_acts.h"
#include "library/folders.h"
#include "restructure/analysis.h"

namespace staged {

namespace fs = std::filesystem;

namespace {

// How many runs `status` returns, newest first; older ones stay in the table.
constexpr int64_t kStatusRuns = 10;

// The order is a contract with `run_from_row`, which reads by position 0 to 13. A column added in
// the middle shifts every index after it.
constexpr const char kRunColumns[] =
    "id, from_layout, to_layout, holding_rel, state, marked, held, placed, restored, failed, bytes, note, "
    "started_at, finished_at";

// Reads the row the statement stands on without stepping it, so the caller must have stepped to a
// row. The labels, `live` and `decidable` are worked out here and not stored.
RestructureRun run_from_row(catalog::Statement& st, const fs::path& root) {
    RestructureRun r;
    r.id = st.column_int(0);
    r.from_layout = st.column_text(1);
    r.to_layout = st.column_text(2);
    r.from_label = std::string(organize::LibraryLayout::parse(r.from_layout).label());
    r.to_label = std::string(organize::LibraryLayout::parse(r.to_layout).label());
    const std::string holding_rel = st.column_text(3);
    // An empty value is what `mark` writes before it knows the run's id. The library folder is
    // shown for such a row.
    r.holding = holding_rel.empty() ? root.string() : (root / holding_rel).string();
    r.state = st.column_text(4);
    r.marked = st.column_int(5);
    r.held = st.column_int(6);
    r.placed = st.column_int(7);
    r.restored = st.column_int(8);
    r.failed = st.column_int(9);
    r.bytes = st.column_int(10);
    r.note = st.column_text(11);
    r.started_at = st.column_text(12);
    r.finished_at = st.column_opt_text(13);
    const RunState state = run_state_of(r.state);
    r.live = state == RunState::Marked || state == RunState::Staging || state == RunState::Staged;
    // Stricter than the staged state alone. Of 10 marked photographs, 10 placed makes the run
    // decidable; 9 placed and 1 failed leaves it staged but not decidable.
    r.decidable = state == RunState::Staged && r.marked > 0 && r.placed == r.marked;
    return r;
}

// Read by position 0 to 5 in `item_from_row`; keep the two in step.
constexpr const char kItemColumns[] = "id, photo_id, origin_rel, held_rel, dest_rel, state";

RestructureItem item_from_row(const catalog::Statement& st) {
    return RestructureItem{st.column_int(0),  st.column_int(1),  st.column_text(2),
                           st.column_text(3), st.column_text(4), item_state_of(st.column_text(5))};
}

// The item as it stands now. Its statement is done before the caller acts: a statement left on
// a row keeps the connection reading the catalog as it was, and once another connection writes
// (the check an unclean close starts runs beside the launch) every write of this one is refused,
// a move's record and its ending among them.
std::optional<RestructureItem> read_item(catalog::Connection& conn, int64_t id) {
    auto st = conn.prepare(fmt::format("SELECT {} FROM restructure_items WHERE id=?1", kItemColumns));
    if (!st) return std::nullopt;
    st->bind(1, id);
    auto row = st->step();
    // A failed read and a row that is gone both come back as nothing, and the purge passes over
    // such an item.
    if (!row || !*row) return std::nullopt;
    return item_from_row(*st);
}

// A run's holding folder, relative to the library folder.
fs::path holding_rel(int64_t run) {
    // For run 7 this ends in `restructure-holding/run-7`. `holding_dir` and `parked_in` both build
    // on it, so the folder photos are moved into and the test for being parked there cannot drift
    // apart.
    return fs::path(std::string(library::kOwnFolderName)) / "restructure-holding" / fmt::format("run-{}", run);
}

// Replaces the note along with the state, so an empty note clears the error of an earlier attempt.
// `column` can name one more field to fill, such as `held_rel`.
void set_item_state(catalog::Connection& conn, int64_t item, ItemState state, const std::string& note,
                    const char* column = nullptr, const std::string& value = {}) {
    if (auto st = conn.prepare("UPDATE restructure_items SET state=?1, note=?2 WHERE id=?3")) {
        st->bind(1, std::string(state_text(state))).bind(2, note).bind(3, item);
        (void)st->run();
    }
    if (!column) return;
    // A column name cannot be bound as a parameter, so it becomes part of the SQL text and must be
    // a fixed name from the code. The value is bound.
    if (auto st = conn.prepare(fmt::format("UPDATE restructure_items SET {}=?1 WHERE id=?2", column))) {
        st->bind(1, value).bind(2, item);
        (void)st->run();
    }
}

// The counters tally events and do not go down: once 10 photographs have passed through holding to
// their places, `held` and `placed` both read 10. For how many items are in a state now, use
// `count_items_in`. As above, the counter's name goes into the SQL text.
void raise_counter(catalog::Connection& conn, int64_t run, const char* counter) {
    if (auto st = conn.prepare(fmt::format("UPDATE restructure_runs SET {0}={0}+1 WHERE id=?1", counter))) {
        st->bind(1, run);
        (void)st->run();
    }
}

// `finished` also stamps the end in local time. The other form leaves `finished_at` as it is, so
// steps that can be continued pass false.
void set_run_state(catalog::Connection& conn, int64_t run, RunState state, const std::string& note, bool finished) {
    auto st = conn.prepare(
        finished ? "UPDATE restructure_runs SET state=?1, note=?2, finished_at=datetime('now','localtime') WHERE id=?3"
                 : "UPDATE restructure_runs SET state=?1, note=?2 WHERE id=?3");
    if (!st) return;
    st->bind(1, std::string(state_text(state))).bind(2, note).bind(3, run);
    (void)st->run();
}

// A photo's catalog path lies in this run's holding folder.
bool parked_in(const std::string& rel, int64_t run) {
    // A photo without a row or path gives an empty text, which counts as not parked. The path has
    // to be relative to the library folder, as the holding path it is compared with is.
    if (rel.empty()) return false;
    return restructure::path_within(fs::path(rel), holding_rel(run));
}

// The photo into `folder` with the one-photo mover; the sentence when it did not get there.
// What the move left behind on purpose (a side file no row names, one edited since) goes to
// `notes` when given.
Result<void> move_photo(catalog::Connection& conn, const fs::path& root, int64_t photo_id, const fs::path& folder,
                        std::vector<std::string>* notes = nullptr) {
    auto moved = cleanup::move_companions_with_photo(conn, root, std::nullopt, std::nullopt, photo_id, folder, notes);
    if (!moved) return fail(moved.error());
    return {};
}

// The origin folder an item's photo goes back to; none when its origin records no file.
std::optional<fs::path> origin_folder(const fs::path& root, const std::string& origin_rel) {
    // "2019/05/a.jpg" gives the library's 2019/05, "a.jpg" gives the library folder itself, and
    // "2019/" gives none because it names no file. An absolute origin keeps its own parent, for a
    // photo that lay outside the library.
    const fs::path origin(origin_rel);
    if (origin_rel.empty() || origin.filename().empty()) return std::nullopt;
    const fs::path parent = origin.parent_path();
    if (parent.empty()) return root;
    return parent.is_absolute() ? parent : root / parent;
}

// Asks about the entry itself, so a link that points to a folder is not one.
bool real_folder(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    return !ec && fs::is_directory(st);
}

// Collects files, folders or both; a null list is left out. A folder is added after everything
// below it, so children come before their parent. Links are listed as files and not entered, which
// keeps the walk inside `folder` and free of loops. A folder that cannot be read adds nothing
// below it.
void walk_below(const fs::path& folder, std::vector<fs::path>* files, std::vector<fs::path>* folders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        std::error_code e;
        const auto st = it->symlink_status(e);
        if (!e && fs::is_directory(st)) {
            walk_below(it->path(), files, folders);
            if (folders) folders->push_back(it->path());
        } else if (files) {
            files->push_back(it->path());
        }
    }
}

// Holds references, so both flags must outlive it. Stop wins when both are raised, and an empty
// text means go on. The words travel through `StepEnd` to become the outcome of the background
// job.
struct StepFlags {
    const std::atomic<bool>& stop;
    const std::atomic<bool>& pause;
    std::string raised() const {
        if (stop.load()) return "cancelled";
        if (pause.load()) return "paused";
        return {};
    }
};

}  // namespace

// A text it does not know reads as Failed, and such a run is refused by stage, undo and apply
// alike.
RunState run_state_of(std::string_view text) {
    if (text == "marked") return RunState::Marked;
    if (text == "staging") return RunState::Staging;
    if (text == "staged") return RunState::Staged;
    if (text == "applied") return RunState::Applied;
    if (text == "undone") return RunState::Undone;
    return RunState::Failed;
}

// The inverse of `run_state_of` for the stored words. Failed shares the final return, and there is
// no default case, so compilers that check switches can point out a newly added state.
std::string_view state_text(RunState state) {
    switch (state) {
        case RunState::Marked: return "marked";
        case RunState::Staging: return "staging";
        case RunState::Staged: return "staged";
        case RunState::Applied: return "applied";
        case RunState::Undone: return "undone";
        case RunState::Failed: break;
    }
    return "failed";
}

// Unknown text reads as Failed here too; neither `stage` nor `undo` lists failed items, so such a
// photo stays where it is.
ItemState item_state_of(std::string_view text) {
    if (text == "marked") return ItemState::Marked;
    if (text == "held") return ItemState::Held;
    if (text == "placed") return ItemState::Placed;
    if (text == "restored") return ItemState::Restored;
    return ItemState::Failed;
}

std::string_view state_text(ItemState state) {
    switch (state) {
        case ItemState::Marked: return "marked";
        case ItemState::Held: return "held";
        case ItemState::Placed: return "placed";
        case ItemState::Restored: return "restored";
        case ItemState::Failed: break;
    }
    return "failed";
}

core::Json to_json(const RestructureRun& r) {
    core::Json j = core::Json::object();
    j["id"] = r.id;
    j["from_layout"] = r.from_layout;
    j["to_layout"] = r.to_layout;
    j["from_label"] = r.from_label;
    j["to_label"] = r.to_label;
    j["holding"] = r.holding;
    j["state"] = r.state;
    j["marked"] = r.marked;
    j["held"] = r.held;
    j["placed"] = r.placed;
    j["restored"] = r.restored;
    j["failed"] = r.failed;
    j["bytes"] = r.bytes;
    j["note"] = r.note;
    j["started_at"] = r.started_at;
    // An unfinished run carries an explicit null, so the field is present in every answer.
    j["finished_at"] = r.finished_at ? core::Json(*r.finished_at) : core::Json(nullptr);
    j["live"] = r.live;
    j["decidable"] = r.decidable;
    return j;
}

// A catalog that cannot be read and an id that does not exist give the same sentence; callers
// cannot tell the two apart.
Result<RestructureRun> load_run(catalog::Connection& conn, const fs::path& root, int64_t run_id) {
    const std::string none = fmt::format("There is no restructure run {}.", run_id);
    auto st = conn.prepare(fmt::format("SELECT {} FROM restructure_runs WHERE id=?1", kRunColumns));
    if (!st) return fail(none);
    st->bind(1, run_id);
    auto row = st->step();
    if (!row || !*row) return fail(none);
    return run_from_row(*st, root);
}

// Counts the items in `state` and, whatever `state` is, the held ones as well, since a held photo
// is unfinished in either direction. With 5 marked, 1 held and 4 placed, asking for Marked gives 6
// and asking for Placed gives 5.
int64_t count_items_in(catalog::Connection& conn, int64_t run_id, ItemState state) {
    auto st = conn.prepare("SELECT COUNT(*) FROM restructure_items WHERE run_id=?1 AND state IN (?2, 'held')");
    if (!st) return 0;
    st->bind(1, run_id).bind(2, std::string(state_text(state)));
    auto row = st->step();
    if (!row || !*row) return 0;
    return st->column_int(0);
}

// Returns the items in the order they were marked. All rows are read before it returns, so no
// statement is left open while the caller moves photos. A failure midway gives an error rather
// than a short list.
Result<std::vector<RestructureItem>> list_items(catalog::Connection& conn, int64_t run_id,
                                                const std::vector<ItemState>& states) {
    std::string in;
    // Builds 'marked','held' for those two states. The words come from `state_text`, so nothing
    // from outside enters the SQL text.
    for (const auto s : states) in += (in.empty() ? "'" : ",'") + std::string(state_text(s)) + "'";
    auto st = conn.prepare(fmt::format("SELECT {} FROM restructure_items WHERE run_id=?1 AND state IN ({}) ORDER BY id",
                                       kItemColumns, in.empty() ? "''" : in));
    if (!st) return fail(st.error());
    st->bind(1, run_id);
    std::vector<RestructureItem> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        out.push_back(item_from_row(*st));
    }
    return out;
}

// Where the catalog says the photo is now. A missing row, a null path and a failed read all give
// an empty text, so callers treat empty as unknown.
std::string current_rel_path(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare("SELECT COALESCE(rel_path,'') FROM photos WHERE id=?1");
    if (!st) return {};
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return {};
    return st->column_text(0);
}

fs::path holding_root(const fs::path& root) { return root / std::string(library::kOwnFolderName) / "restructure-holding"; }

fs::path holding_dir(const fs::path& root, int64_t run_id) { return root / holding_rel(run_id); }

// A folder that is gone or cannot be opened counts as not empty, so the purge leaves it alone.
bool folder_is_empty(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    return it == fs::directory_iterator();
}

// `symlink_status` reports an error for a path that is not there, and that error is what is
// counted. It does not follow links, so a dangling link still counts as present.
int64_t count_missing_paths(const std::vector<fs::path>& paths) {
    int64_t n = 0;
    for (const auto& p : paths) {
        std::error_code ec;
        (void)fs::symlink_status(p, ec);
        if (ec) ++n;
    }
    return n;
}

// Marked, staging and staged are the states `run_from_row` calls live; the two lists have to
// agree. This is the question that keeps a second run from starting before the first is applied or
// undone.
std::optional<RestructureRun> newest_live_run(catalog::Connection& conn, const fs::path& root) {
    auto st = conn.prepare(fmt::format(
        "SELECT {} FROM restructure_runs WHERE state IN ('marked','staging','staged') ORDER BY id DESC LIMIT 1",
        kRunColumns));
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return run_from_row(*st, root);
}

std::string under_way_sentence(const RestructureRun& run) {
    return fmt::format(
        "A restructure is already under way (run {}, {}). Finish it \u2014 Apply the updates, or undo it \u2014 before "
        "starting another.",
        run.id, run.state);
}

// ---- marking

Result<RestructureRun> mark(catalog::Connection& conn, const fs::path& root, const settings::Settings& s,
                            organize::LibraryLayout target) {
    // One live run at a time: two would hold items for the same photos, and the undo of one would
    // look for them where the other had put them.
    if (auto live = newest_live_run(conn, root)) return fail(under_way_sentence(*live));
    const auto current = organize::LibraryLayout::parse(s.library_layout);
    if (current == target)
        return fail(fmt::format("The library is already filed as {}. There is nothing to restructure.", target.label()));

    struct Marked {
        restructure::PhotoRow photo;
        fs::path current, destination;
    };
    // The whole library is classified before the first write, so a failed walk or a plan with
    // nothing to move leaves no run behind.
    std::vector<Marked> marked;
    auto walked = restructure::for_each_photo(conn, [&](restructure::PhotoRow& photo) -> Status {
        const auto place = restructure::classify_for_layout(photo, root, current, target);
        if (place.kind == restructure::LayoutPlace::Kind::ToMove)
            marked.push_back({std::move(photo), place.current, place.destination});
        return {};
    });
    if (!walked) return fail(walked.error());
    if (marked.empty())
        return fail(fmt::format("No photograph needs to move to file the library as {}.", target.label()));

    // `holding_rel` starts out empty because the folder is named after the id, which exists once
    // this row is in. The update below fills it.
    auto ins = conn.prepare("INSERT INTO restructure_runs(from_layout, to_layout, holding_rel, state) VALUES (?1, ?2, '', 'marked')");
    if (!ins) return fail("the catalog would not accept the plan: " + ins.error());
    ins->bind(1, std::string(current.value())).bind(2, std::string(target.value()));
    if (auto done = ins->run(); !done) return fail("the catalog would not accept the plan: " + done.error());
    // Read before the item inserts, which would each replace the last row id.
    const int64_t id = conn.last_insert_rowid();

    {
        auto st = conn.prepare("UPDATE restructure_runs SET holding_rel=?1 WHERE id=?2");
        if (!st) return fail(st.error());
        st->bind(1, library::rel_path_under(root, holding_dir(root, id))).bind(2, id);
        if (auto done = st->run(); !done) return fail(done.error());
    }
    int64_t bytes = 0;
    for (const auto& m : marked) {
        auto st = conn.prepare(
            "INSERT INTO restructure_items(run_id, photo_id, name, hash, size, origin_rel, dest_rel, state) VALUES "
            "(?1, ?2, ?3, ?4, ?5, ?6, ?7, 'marked')");
        if (!st) return fail("the catalog would not accept the mark: " + st.error());
        st->bind(1, id).bind(2, m.photo.id).bind(3, m.photo.original_name).bind(4, m.photo.hash).bind(5, m.photo.size);
        // `origin_rel` names the photo's file, while `dest_rel` names the destination folder until
        // `stage` replaces it with the path of the placed file. `put_back_item` depends on the
        // first, the second hop on the other.
        st->bind(6, library::rel_path_under(root, m.current)).bind(7, library::rel_path_under(root, m.destination));
        if (auto done = st->run(); !done) return fail("the catalog would not accept the mark: " + done.error());
        // A negative size counts as zero, so one odd row cannot lower the total.
        bytes += std::max<int64_t>(m.photo.size, 0);
    }
    {
        // `marked` is the full size of the plan and is set once, after every item is in.
        // `decidable` measures `placed` against it.
        auto st = conn.prepare("UPDATE restructure_runs SET marked=?1, bytes=?2 WHERE id=?3");
        if (!st) return fail(st.error());
        st->bind(1, static_cast<int64_t>(marked.size())).bind(2, bytes).bind(3, id);
        if (auto done = st->run(); !done) return fail(done.error());
    }
    // Reads the run back, so the caller gets the values the catalog holds, its default columns
    // included.
    return load_run(conn, root, id);
}

// ---- staging

namespace {

// Makes the run's holding folder and passes the run through. The look afterwards refuses a link
// standing at that path, since photographs moved through it would land somewhere else.
Result<RestructureRun> with_holding(const fs::path& root, RestructureRun run) {
    const fs::path holding = holding_dir(root, run.id);
    auto made = library::make_folder_in_library(root, holding);
    if (!made || !real_folder(holding))
        return fail(fmt::format("could not create the holding area at {}: {}", holding.string(),
                                !made ? made.error() : std::string("it is not a folder")));
    return run;
}

}  // namespace

// Accepts a marked run, or one left in staging by a stop, a refusal or an unfinished undo. Besides
// checking, it creates the holding folder, so the first hop has somewhere to go.
Result<RestructureRun> ready_to_stage(catalog::Connection& conn, const fs::path& root, int64_t run_id) {
    auto run = load_run(conn, root, run_id);
    if (!run) return fail(run.error());
    const RunState state = run_state_of(run->state);
    if (state != RunState::Marked && state != RunState::Staging)
        return fail(fmt::format("Run {} is {}, so there is nothing left to stage.", run->id, state_text(state)));
    return with_holding(root, std::move(*run));
}

// Takes each item through two hops, origin to holding and holding to destination, recording each
// before the next begins. One refused photo does not end the step; the loop goes on and the first
// error ends up in the run's note.
Result<StepEnd> stage(catalog::Connection& conn, const fs::path& root, int64_t run_id, const std::atomic<bool>& stop,
                      const std::atomic<bool>& pause) {
    auto ready = ready_to_stage(conn, root, run_id);
    if (!ready) return fail(ready.error());
    const fs::path holding = holding_dir(root, run_id);
    // Written before the first move, so that a step cut off anywhere leaves the run in a state
    // that both stage and undo accept.
    set_run_state(conn, run_id, RunState::Staging, "", false);

    // Held items are included so that a second call finishes what an earlier one left halfway;
    // they skip the first hop. Failed items are not listed and so are not tried again.
    auto items = list_items(conn, run_id, {ItemState::Marked, ItemState::Held});
    if (!items) return fail(items.error());
    const StepFlags flags{stop, pause};
    std::string stopped, first_error;
    const auto remember = [&](const std::string& e) {
        if (first_error.empty()) first_error = e;
    };
    std::vector<std::string> left;  // side files that stayed where they stood
    for (auto& item : *items) {
        // Looked at between items and not between the two hops, so a stop lets the current photo
        // finish its way.
        stopped = flags.raised();
        if (!stopped.empty()) break;
        if (item.state == ItemState::Marked) {
            // A refusal here means the photo did not reach the holding folder, so the item becomes
            // Failed. A refusal of the second hop leaves it Held, because by then the photo is
            // parked and still has to go somewhere.
            if (auto moved = move_photo(conn, root, item.photo_id, holding, &left); !moved) {
                remember(moved.error());
                set_item_state(conn, item.id, ItemState::Failed, moved.error());
                raise_counter(conn, run_id, "failed");
                continue;
            }
            // Keeps the path the catalog gives after the move. The purge compares it with the
            // current one to notice a photo that was moved by something else.
            set_item_state(conn, item.id, ItemState::Held, "", "held_rel", current_rel_path(conn, item.photo_id));
            raise_counter(conn, run_id, "held");
            item.state = ItemState::Held;
        }
        if (auto moved = move_photo(conn, root, item.photo_id, root / item.dest_rel, &left); !moved) {
            remember(moved.error());
            set_item_state(conn, item.id, ItemState::Held, moved.error());
            continue;
        }
        // From here `dest_rel` is the path of the placed file and no longer the planned folder.
        set_item_state(conn, item.id, ItemState::Placed, "", "dest_rel", current_rel_path(conn, item.photo_id));
        raise_counter(conn, run_id, "placed");
    }

    // Marked and held together, which is everything unfinished. Of 10 photographs with 4 placed, 1
    // held after a refused second hop and 5 not reached, this gives 6.
    const int64_t n = count_items_in(conn, run_id, ItemState::Marked);
    if (!stopped.empty())
        set_run_state(conn, run_id, RunState::Staging, fmt::format("Stopped. {} photographs have not been moved yet.", n),
                      false);
    else if (n < 1) {
        // Nothing is left to stage, but a photo that never entered the holding area is still in
        // its old folder: the note says so rather than that every photo has moved. (No item is
        // held here, so this counts the failed ones.)
        const int64_t stayed = count_items_in(conn, run_id, ItemState::Failed);
        if (stayed > 0)
            set_run_state(conn, run_id, RunState::Staged,
                          fmt::format("{} photographs could not be moved and stay where they were; every other "
                                      "photograph is at its new place. Nothing has been deleted \u2014 apply the "
                                      "updates, or undo it.{}",
                                      stayed, first_error.empty() ? "" : " The first problem was: " + first_error),
                          false);
        else
            set_run_state(conn, run_id, RunState::Staged,
                          "Every photograph is at its new place. Nothing has been deleted \u2014 apply the updates, or "
                          "undo it.",
                          false);
    }
    else if (!first_error.empty())
        set_run_state(conn, run_id, RunState::Staging,
                      fmt::format("{} photographs could not be moved. The first problem was: {}", n, first_error), false);
    else
        set_run_state(conn, run_id, RunState::Staging, fmt::format("{} photographs could not be moved.", n), false);
    // The note was written just above, so the run is loaded again and the text added to it, with
    // the state unchanged. Three side files left behind show the first one followed by "(2 more
    // like it)".
    if (!left.empty())
        if (auto now = load_run(conn, root, run_id))
            set_run_state(conn, run_id, run_state_of(now->state),
                          fmt::format("{} {}{}", now->note, left.front(),
                                      left.size() > 1 ? fmt::format(" ({} more like it)", left.size() - 1) : ""),
                          false);
    auto after = load_run(conn, root, run_id);
    if (!after) return fail(after.error());
    return StepEnd{std::move(*after), stopped};
}

// ---- putting back

namespace {

// Marked items whose photo a step cut short had already parked in the run's holding folder.
// Such a photo is not back where it started until it has been taken home, so an undo that
// could not take it home must not close the run as if it had.
int64_t parked_marked_items(catalog::Connection& conn, int64_t run_id) {
    auto marked = list_items(conn, run_id, {ItemState::Marked});
    if (!marked) return 0;
    // Compares the catalog's path with the run's folder, since the item itself still says marked.
    return std::count_if(marked->begin(), marked->end(), [&](const RestructureItem& item) {
        return parked_in(current_rel_path(conn, item.photo_id), run_id);
    });
}

}  // namespace

// Uses the folder of `origin_rel` and not its file name, so the mover decides the name the photo
// gets there. It changes no item state: undo records restored afterwards, while the purge records
// marked.
Result<void> put_back_item(catalog::Connection& conn, const fs::path& root, const RestructureItem& item) {
    const auto folder = origin_folder(root, item.origin_rel);
    if (!folder) return fail(fmt::format("item {} has no origin folder recorded", item.id));
    return move_photo(conn, root, item.photo_id, *folder);
}

// Accepts marked, staging and staged runs. A run that was marked and not staged passes too, so
// undo is also the way to give up a plan. The holding folder is made again if it has gone, because
// placed photos travel back through it.
Result<RestructureRun> ready_to_undo(catalog::Connection& conn, const fs::path& root, int64_t run_id) {
    auto run = load_run(conn, root, run_id);
    if (!run) return fail(run.error());
    const RunState state = run_state_of(run->state);
    if (state == RunState::Applied)
        return fail(fmt::format(
            "Run {} has already been applied. Applying is the point of no return \u2014 the undo was retired when it "
            "ran.",
            run->id));
    if (state == RunState::Undone || state == RunState::Failed)
        return fail(fmt::format("Run {} is {}; there is nothing to undo.", run->id, state_text(state)));
    return with_holding(root, std::move(*run));
}

// The way of `stage` in reverse: destination to holding, then holding to origin. Where a photo
// cannot be moved, its item keeps the state that tells where it is, so another undo starts from
// there.
Result<StepEnd> undo(catalog::Connection& conn, const fs::path& root, int64_t run_id, const std::atomic<bool>& stop,
                     const std::atomic<bool>& pause) {
    auto ready = ready_to_undo(conn, root, run_id);
    if (!ready) return fail(ready.error());
    const fs::path holding = holding_dir(root, run_id);

    // Marked items whose photo a cut-off stage already parked in the holding folder go home too.
    auto items = list_items(conn, run_id, {ItemState::Marked, ItemState::Placed, ItemState::Held});
    if (!items) return fail(items.error());
    const StepFlags flags{stop, pause};
    std::string stopped, first_error;
    const auto remember = [&](const std::string& e) {
        if (first_error.empty()) first_error = e;
    };
    for (auto& item : *items) {
        // Such a photo is still in its old folder and has nothing to undo. It is passed over
        // before the flags are read, so a stop raised when only these remain does not keep the run
        // open.
        if (item.state == ItemState::Marked && !parked_in(current_rel_path(conn, item.photo_id), run_id)) continue;
        stopped = flags.raised();
        if (!stopped.empty()) break;
        if (item.state == ItemState::Placed) {
            if (auto moved = move_photo(conn, root, item.photo_id, holding); !moved) {
                remember(moved.error());
                // The state stays Placed, as the photo has not left its new folder; only the note
                // changes.
                set_item_state(conn, item.id, ItemState::Placed, moved.error());
                continue;
            }
            set_item_state(conn, item.id, ItemState::Held, "", "held_rel", current_rel_path(conn, item.photo_id));
            // The copy in memory has to follow the catalog: if the next hop is refused,
            // `item.state` is written back, and it must say Held for a photo that is now in the
            // holding folder.
            item.state = ItemState::Held;
        }
        if (auto back = put_back_item(conn, root, item); !back) {
            remember(back.error());
            set_item_state(conn, item.id, item.state, back.error());
            continue;
        }
        set_item_state(conn, item.id, ItemState::Restored, "");
        raise_counter(conn, run_id, "restored");
    }

    // Placed and held items, plus marked ones that are still parked. With 2 placed, 1 held and 1
    // parked but marked, 4 photographs are not back yet.
    const int64_t n = count_items_in(conn, run_id, ItemState::Placed) + parked_marked_items(conn, run_id);
    // Closes the run only when no stop cut it short and nothing remains. In the other cases it
    // goes to staging, from where it can be undone further or staged again.
    if (stopped.empty() && n < 1)
        set_run_state(conn, run_id, RunState::Undone, "Every photograph is back where it started. Nothing was deleted.",
                      true);
    else if (!first_error.empty())
        set_run_state(conn, run_id, RunState::Staging,
                      fmt::format("{} photographs are not back yet. The first problem was: {}", n, first_error), false);
    else
        set_run_state(conn, run_id, RunState::Staging, fmt::format("{} photographs are not back yet.", n), false);
    auto after = load_run(conn, root, run_id);
    if (!after) return fail(after.error());
    return StepEnd{std::move(*after), stopped};
}

std::vector<fs::path> list_files_below(const fs::path& folder) {
    std::vector<fs::path> files;
    walk_below(folder, &files, nullptr);
    return files;
}

std::vector<fs::path> list_folders_below(const fs::path& folder) {
    std::vector<fs::path> folders;
    walk_below(folder, nullptr, &folders);
    return folders;
}

// Takes home what is parked in the holding area, for all runs at once, then removes the empty
// folders below it. It tells whose photo is whose by the items and not by the files: a file no
// photo accounts for is counted and left in place.
PurgeOutcome purge_holding_on_close(catalog::Connection& conn, const fs::path& root) {
    PurgeOutcome out;
    const fs::path top = holding_root(root);
    if (!real_folder(top)) return out;

    // Held items, and marked or placed ones whose photo a step cut short had already parked
    // in their run's holding folder.
    struct Candidate {
        int64_t id, run;
    };
    // The ids are collected in a block of their own, so the reading statement is closed before the
    // first photo moves.
    std::vector<Candidate> candidates;
    {
        auto st = conn.prepare(
            "SELECT id, run_id FROM restructure_items WHERE state IN ('held','marked','placed') ORDER BY run_id, id");
        if (!st) return out;
        for (;;) {
            auto row = st->step();
            if (!row || !*row) break;
            candidates.push_back({st->column_int(0), st->column_int(1)});
        }
    }
    for (const auto& c : candidates) {
        // Read afresh just before it is acted on, because the list was taken before the earlier
        // moves. An item that has gone since is passed over.
        const auto read = read_item(conn, c.id);
        if (!read) continue;
        const RestructureItem& item = *read;
        const std::string current = current_rel_path(conn, item.photo_id);
        const bool parked = parked_in(current, c.run);
        // A marked or placed item whose photo is not in the holding folder is where its state says
        // it is and needs no help.
        if (item.state != ItemState::Held && !parked) continue;
        // A held photo that is neither in the holding folder nor at its recorded path was moved by
        // something else since. Taking it home would undo that move, so it stays and the note
        // names both paths.
        if (item.state == ItemState::Held && !parked && !current.empty() && !item.held_rel.empty() &&
            current != item.held_rel) {
            set_item_state(conn, item.id, ItemState::Held,
                           fmt::format("left alone: parked at {} but the catalog now says {}", item.held_rel, current));
            ++out.failed;
            continue;
        }
        if (auto back = put_back_item(conn, root, item); !back) {
            // Writes the item's own state back, so that only the note changes and a later purge or
            // undo finds the item again.
            set_item_state(conn, item.id, item.state, back.error());
            ++out.failed;
            continue;
        }
        // Back to marked and not restored: the photo is at its origin, as it was after marking,
        // and the run stays open.
        set_item_state(conn, item.id, ItemState::Marked, "");
        raise_counter(conn, c.run, "restored");
        ++out.restored;
    }

    // Counted after the photos went home, so these are the files still there: ones without an
    // item, and those whose move was refused.
    out.unaccounted = list_files_below(top).size();
    auto folders = list_folders_below(top);
    const auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
    // Deepest first, so a folder that held nothing but empty folders is itself empty when its turn
    // comes: run-7/a goes before run-7. The holding root is not in the list and stays.
    std::stable_sort(folders.begin(), folders.end(),
                     [&](const fs::path& a, const fs::path& b) { return depth(a) > depth(b); });
    for (const auto& f : folders) {
        // An empty folder only; one that still holds anything stays.
        if (!folder_is_empty(f)) continue;
        if (auto removed = file_acts::remove_empty_folder(f); removed && *removed) ++out.folders_removed;
    }
    return out;
}

std::string close_line(const PurgeOutcome& o) {
    return fmt::format("restructure holding area purged on close: {} home, {} folder(s) removed, {} unaccounted, {} failed",
                       o.restored, o.folders_removed, o.unaccounted, o.failed);
}

std::string launch_line(const PurgeOutcome& o) {
    return fmt::format(
        "restructure holding area: {} photograph(s) taken home, {} folder(s) removed, {} unaccounted, {} failed",
        o.restored, o.folders_removed, o.unaccounted, o.failed);
}

// ---- applying

core::Json to_json(const ApplyOutcome& a) {
    core::Json j = core::Json::object();
    j["run_id"] = a.run_id;
    j["folders_recycled"] = a.folders_recycled;
    j["preflight"] = a.preflight;
    j["note"] = a.note;
    return j;
}

namespace {

// The run's photographs that are not at their new place; none when the catalog cannot tell.
int64_t items_not_placed(catalog::Connection& conn, int64_t run_id) {
    // Unlike `count_items_in`, this takes every state but placed, the failed and restored ones
    // included, for the closing note of `apply`.
    auto st = conn.prepare("SELECT COUNT(*) FROM restructure_items WHERE run_id=?1 AND state<>'placed'");
    if (!st) return 0;
    st->bind(1, run_id);
    auto row = st->step();
    if (!row || !*row) return 0;
    return st->column_int(0);
}

}  // namespace

// The folders the placed photos came from, where they are empty now, and the run's holding folder
// last. Just the direct parent is looked at: for 2019/05/a.jpg that is 2019/05, not 2019. Each
// entry carries the identity of the folder as it was seen, which `apply` checks again before
// sending.
std::vector<file_acts::SeenEmptyFolder> folders_to_recycle(const fs::path& root, int64_t run_id,
                                                           const std::vector<RestructureItem>& placed) {
    std::vector<file_acts::SeenEmptyFolder> out;
    const fs::path library = root.lexically_normal();
    // Many photos share a folder, and it must be handed over once. Paths are compared component by
    // component.
    const auto seen = [&](const fs::path& p) {
        return std::any_of(out.begin(), out.end(), [&](const file_acts::SeenEmptyFolder& q) {
            return std::equal(p.begin(), p.end(), q.path.begin(), q.path.end());
        });
    };
    const auto collect = [&](const fs::path& folder) {
        if (auto empty = file_acts::see_empty_folder(folder)) out.push_back(std::move(*empty));
    };
    for (const auto& item : placed) {
        const fs::path origin(item.origin_rel);
        if (item.origin_rel.empty() || !origin.has_parent_path()) continue;
        const fs::path parent = origin.parent_path();
        const fs::path candidate = (parent.is_absolute() ? parent : root / parent).lexically_normal();
        // A normalised path can end in a separator, which leaves its last component empty. The
        // parent is then the same folder without it, so both spellings compare as equal.
        const fs::path folder = candidate.has_filename() ? candidate : candidate.parent_path();
        // The library folder itself is never handed over, whatever it holds.
        if (std::equal(folder.begin(), folder.end(), library.begin(), library.end())) continue;
        if (seen(folder)) continue;
        collect(folder);
    }
    const fs::path holding = holding_dir(root, run_id);
    if (!seen(holding)) collect(holding);
    return out;
}

// The point of no return for a run. Photographs are not touched here; empty folders go to the
// Trash and the run is closed, after which `ready_to_undo` refuses it. It tests the typed word
// itself, so it holds for any caller.
Result<ApplyOutcome> apply(catalog::Connection& conn, const fs::path& root, int64_t run_id, const std::string& typed,
                           const recycle::StampedSend& send) {
    if (typed != "DELETE") return fail("Type DELETE to apply the updates. Nothing has been changed.");
    auto run = load_run(conn, root, run_id);
    if (!run) return fail(fmt::format("There is no restructure run {}.", run_id));
    if (run_state_of(run->state) != RunState::Staged)
        return fail(fmt::format("Run {} is {} \u2014 only a fully staged run can be applied.", run_id, run->state));
    auto placed = list_items(conn, run_id, {ItemState::Placed});
    if (!placed) return fail(placed.error());

    // `found` stays alive beside the plain paths because the sender below looks up each folder's
    // recorded identity in it.
    const auto found = folders_to_recycle(root, run_id, *placed);
    std::vector<fs::path> folders;
    for (const auto& f : found) folders.push_back(f.path);
    // Each folder goes only while it is still the very folder found empty, and still empty:
    // one renamed away and another put at its path since (someone's files in it) stays. The
    // folders are handed over one at a time, so each is judged just before it goes, and its
    // stamp goes with it: another folder put there after that look stays too.
    const recycle::SendBatch still_empty = [&](const std::vector<fs::path>& batch) -> Result<std::vector<fs::path>> {
        std::vector<fs::path> sent;
        std::string refused;
        for (const auto& p : batch) {
            const auto it = std::find_if(found.begin(), found.end(), [&](const auto& f) { return f.path == p; });
            // A path that was not among those found, or whose folder has changed since, is left
            // out quietly and does not count as refused.
            if (it == found.end() || !file_acts::still_the_empty_folder(*it)) continue;
            platform::FileStamp stamp;
            stamp.device = static_cast<dev_t>(it->device);
            stamp.inode = static_cast<ino_t>(it->inode);
            stamp.folder = true;
            // Sends one folder per call with its own stamp. A refusal does not hold up the folders
            // after it.
            if (auto one = send({p}, {stamp}); !one) {
                if (refused.empty()) refused = one.error();
                continue;
            }
            sent.push_back(p);
        }
        // An error only when nothing went and something was refused. If 3 of 4 folders went, the 3
        // are reported as sent.
        if (sent.empty() && !refused.empty()) return fail(refused);
        return sent;
    };
    const fs::path journals = root / std::string(library::kOwnFolderName) / recycle::kJournalFolder;
    (void)library::make_folder_in_library(root, journals);

    ApplyOutcome out;
    out.run_id = run_id;
    if (folders.empty()) {
        out.preflight = "Nothing was left to put in the Trash.";
    } else {
        // Run 7 journals under the name `restructure-7`, so a repeated apply of the same run uses
        // the same file.
        const std::string op = fmt::format("restructure-{}", run_id);
        auto sent = recycle::recycle_with_quota_guard(conn, op, journals / (op + ".jsonl"), folders, still_empty);
        // Returns before the run's state is changed, so it stays staged and can be applied or
        // undone later.
        if (!sent) return fail(sent.error());
        out.preflight = sent->fit.explanation;
        // Counts the folders that are really gone from disk rather than those reported as sent;
        // the note repeats this figure.
        out.folders_recycled = static_cast<uint64_t>(count_missing_paths(folders));
    }
    // A staged run may hold photographs that are not at their new place (their move was
    // refused, or an undo stopped part-way had already taken them home): the note says so,
    // rather than that every photograph is at its new place.
    const int64_t stayed = items_not_placed(conn, run_id);
    out.note = stayed > 0
                   ? fmt::format("Applied. {} empty folder(s) went to the Trash; {} photograph(s) are still in their "
                                 "old folders, every other photograph is at its new place. The undo for this run is "
                                 "retired.",
                                 out.folders_recycled, stayed)
                   : fmt::format("Applied. {} empty folder(s) went to the Trash; every photograph is at its new place. "
                                 "The undo for this run is retired.",
                                 out.folders_recycled);
    // Last on purpose: the run is closed once the folders have been dealt with, and the note is
    // kept as its final word.
    set_run_state(conn, run_id, RunState::Applied, out.note, true);
    return out;
}

// ---- the estimate and the status

core::Json to_json(const UndoEstimate& e) {
    core::Json j = core::Json::object();
    j["run_id"] = e.run_id;
    j["items"] = e.items;
    j["bytes"] = e.bytes;
    j["device"] = e.device;
    j["same_volume"] = e.same_volume;
    j["seconds"] = e.seconds;
    j["show_progress"] = e.show_progress;
    j["basis"] = e.basis;
    return j;
}

// Pure arithmetic on its arguments, touching neither catalog nor disk. The figures are fixed per
// kind of drive.
UndoEstimate estimate_undo(int64_t run_id, int64_t items, int64_t bytes, int device_index, bool same_volume) {
    struct Kind {
        const char* text;
        double seconds_per_move;
        double bytes_per_second;
    };
    // The position in this table is the meaning of `device_index`, so the rows must stay in the
    // order of the drive kinds that `undo_estimate` casts to an index.
    static constexpr Kind kKinds[] = {{"solid-state", 0.0012, 500'000'000.0},
                                      {"spinning disk", 0.006, 90'000'000.0},
                                      {"removable", 0.004, 40'000'000.0},
                                      {"network", 0.02, 60'000'000.0},
                                      {"unknown", 0.0025, 100'000'000.0}};
    // An index outside 0 to 4 is treated as the last row, unknown.
    const Kind& kind = kKinds[device_index >= 0 && device_index < 5 ? device_index : 4];
    UndoEstimate e;
    e.run_id = run_id;
    e.items = items;
    e.bytes = bytes;
    e.device = kind.text;
    e.same_volume = same_volume;
    // Two moves a photograph, into holding and out again: 1000 on a spinning disk take 1000 × 2 ×
    // 0.006 = 12 seconds.
    e.seconds = static_cast<double>(items) * 2.0 * kind.seconds_per_move;
    // Across drives the bytes are counted twice as well. 9,000,000,000 bytes on that spinning disk
    // add 200 seconds to the 12.
    if (!same_volume) e.seconds += static_cast<double>(bytes) * 2.0 / kind.bytes_per_second;
    // On a solid-state drive 416 photographs come to 0.9984 seconds and show no progress, 417 come
    // to 1.0008 and do.
    e.show_progress = e.seconds > 1.0;
    e.basis = same_volume
                  ? fmt::format("{} photographs, two moves each, on a {} drive. Both moves are renames within one "
                                "drive, so no photograph is copied and no space is needed. The per-file figure is a "
                                "conservative planning constant, not a measurement of this drive.",
                                items, kind.text)
                  : fmt::format("{} photographs, two moves each, on a {} drive \u2014 and the holding area is on a "
                                "different drive, so every photograph has to be copied and verified rather than "
                                "renamed. The throughput figure is a conservative planning constant, not a measurement "
                                "of this drive.",
                                items, kind.text);
    return e;
}

// Gathers the figures for `estimate_undo` and moves nothing. It does not ask whether the run can
// still be undone; `ready_to_undo` does that.
Result<UndoEstimate> undo_estimate(catalog::Connection& conn, const fs::path& root, int64_t run_id) {
    auto run = load_run(conn, root, run_id);
    if (!run) return fail(run.error());
    // Gives placed and held items together, the same set whose sizes are summed below, so count
    // and bytes describe the same photographs.
    const int64_t items = count_items_in(conn, run_id, ItemState::Placed);
    int64_t bytes = 0;
    if (auto st = conn.prepare(
            "SELECT COALESCE(SUM(size),0) FROM restructure_items WHERE run_id=?1 AND state IN ('placed','held')")) {
        st->bind(1, run_id);
        if (auto row = st->step(); row && *row) bytes = st->column_int(0);
    }
    const auto kind = compute::probe_drive(root.string());
    // Different keys mean the holding folder is on another drive than the library, where a move
    // becomes a copy and the size of the files matters.
    const bool same = compute::volume_key(holding_dir(root, run_id).string()) == compute::volume_key(root.string());
    return estimate_undo(run_id, items, bytes, static_cast<int>(kind), same);
}

// Finished runs are included, unlike in `newest_live_run`. A failed read ends the list early, and
// the runs read so far are returned.
std::vector<RestructureRun> status(catalog::Connection& conn, const fs::path& root) {
    std::vector<RestructureRun> out;
    auto st = conn.prepare(fmt::format("SELECT {} FROM restructure_runs ORDER BY id DESC LIMIT ?1", kRunColumns));
    if (!st) return out;
    st->bind(1, kStatusRuns);
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        out.push_back(run_from_row(*st, root));
    }
    return out;
}

}  // namespace staged
