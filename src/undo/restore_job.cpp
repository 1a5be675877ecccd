#include "undo/restore_job.h"

#include <sqlite3.h>

#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/utf8.h"
#include "jobs/executor.h"
#include "jobs/store.h"
#include "ledger/ledger.h"
#include "ledger/reasons.h"
#include "library/move_intent.h"
#include "library/parked_folder.h"
#include "library/send_record.h"
#include "undo/restore_rows.h"
#include "undo/status.h"

namespace undo {

namespace fs = std::filesystem;

namespace {

struct Counters {
    uint64_t restored = 0;
    uint64_t failed = 0;
    std::vector<std::string> errors;
};

core::Json progress_of(const Counters& c) {
    core::Json j = core::Json::object();
    j["restored"] = c.restored;
    j["failed"] = c.failed;
    j["errors"] = c.errors;
    return j;
}

int64_t count_or_zero(catalog::Connection& conn, const char* sql, int64_t journal_id) {
    auto st = conn.prepare(sql);
    if (!st) return 0;
    st->bind(1, journal_id);
    auto row = st->step();
    if (!row || !*row) return 0;
    return st->column_int(0);
}

void run_ignoring(catalog::Connection& conn, const char* sql, int64_t id, const std::optional<std::string>& text) {
    auto st = conn.prepare(sql);
    if (!st) return;
    st->bind(1, id);
    if (text) st->bind(2, *text);
    (void)st->run();
}

void note_failure(catalog::Connection& conn, Counters& c, int64_t item_id, const std::string& sentence) {
    run_ignoring(conn, "UPDATE undo_items SET restore_error=?2 WHERE id=?1", item_id, sentence);
    c.errors.push_back(sentence);
    ++c.failed;
}

std::optional<std::string> opt_text(const catalog::Statement& st, int col) {
    return st.column_type(col) == SQLITE_NULL ? std::nullopt : std::optional<std::string>(st.column_text(col));
}

// One page of items not yet restored after the cursor, or the failure that ends the run.
struct PageRow {
    ParsedItem item;
    std::string row_json;
};
Result<std::vector<PageRow>> read_page(catalog::Connection& conn, int64_t journal_id, int64_t after_seq,
                                       int64_t after_id) {
    auto st = conn.prepare(
        "SELECT id, seq, row_json, file_real_path, file_bytes, recycle_mode, quarantine_dir, quarantine_name, file_hash, "
        "trash_dir, trash_name, sent_back_at FROM undo_items WHERE journal_id=?1 AND restored=0 AND (seq > ?2 OR (seq = ?2 AND id > ?3)) ORDER BY seq, id "
        "LIMIT ?4");
    if (!st) return fail(st.error());
    st->bind(1, journal_id).bind(2, after_seq).bind(3, after_id).bind(4, kItemsPerPage);
    std::vector<PageRow> rows;
    auto unreadable = [](const std::string& why) {
        return fail(fmt::format("Orrerium could not read this undo journal's items: {}", why));
    };
    for (;;) {
        auto row = st->step();
        if (!row) {
            if (rows.empty()) return fail(row.error());
            return unreadable(row.error());
        }
        if (!*row) break;
        if (st->column_type(0) != SQLITE_INTEGER || st->column_type(1) != SQLITE_INTEGER ||
            st->column_type(2) != SQLITE_TEXT ||
            (st->column_type(4) != SQLITE_NULL && st->column_type(4) != SQLITE_INTEGER) ||
            (st->column_type(11) != SQLITE_NULL && st->column_type(11) != SQLITE_INTEGER))
            return unreadable(fmt::format("item {} holds a value of the wrong type", st->column_text(0)));
        PageRow r;
        r.item.id = st->column_int(0);
        r.item.seq = st->column_int(1);
        r.row_json = st->column_text(2);
        r.item.file_real_path = opt_text(*st, 3);
        r.item.file_bytes = st->column_opt_int(4);
        r.item.recycle_mode = opt_text(*st, 5);
        r.item.quarantine_dir = opt_text(*st, 6);
        r.item.quarantine_name = opt_text(*st, 7);
        r.item.file_hash = opt_text(*st, 8);
        r.item.trash_dir = opt_text(*st, 9);
        r.item.trash_name = opt_text(*st, 10);
        r.item.sent_back_at = st->column_opt_int(11);
        rows.push_back(std::move(r));
    }
    return rows;
}

std::function<void(RestoreStep)>& step_observer() {
    static std::function<void(RestoreStep)> observer;
    return observer;
}

void reached(RestoreStep step) {
    if (const auto& observer = step_observer()) observer(step);
}

// A batch's files are about to come out of the Trash (or home from where an action moved them)
// before their rows: the store records it first, so a kill between the two is settled by the
// next launch's one pass (settle_interrupted_restores). `after_item`: only the entry's items
// after it are the batch's to bring back (an act taking back a removal of its own).
Result<int64_t> begin_restore_step(catalog::Connection& conn, int64_t journal, std::optional<int64_t> after_item) {
    move_intent::Intent i;
    i.kind = kRestoreIntentKind;
    i.payload["journal"] = journal;
    if (after_item) i.payload["after_item"] = *after_item;
    if (auto begun = move_intent::begin(conn, i); !begun) return fail(begun.error());
    return i.id;
}

// A run that has been through every item of its entry has settled what an earlier batch of it
// left cut short (a file standing at its place is taken as its item's and given its rows, as the
// launch would): the records of those batches end with the entry's final state. Not those of an
// act taking back a removal of its own, which are that act's, nor those of this run's batches
// (`kept`) that left a file at home the Trash would not take back: that file still waits for its rows.
void end_earlier_steps(catalog::Connection& conn, int64_t journal, const std::set<int64_t>& kept) {
    auto mine = move_intent::pending_with(conn, kRestoreIntentKind, "journal", journal);
    if (!mine) return;
    for (const auto& i : *mine)
        if (!i.payload.contains("after_item") && !kept.contains(i.id)) (void)move_intent::complete(conn, i.id);
}

std::mutex restore_starting_mutex;
std::map<std::string, RestoreStarting>& restore_starting() {
    static std::map<std::string, RestoreStarting> hooks;
    return hooks;
}

std::optional<std::string> journal_action(catalog::Connection& conn, int64_t journal) {
    auto action = conn.prepare("SELECT action FROM undo_journal WHERE id=?1");
    if (!action) return std::nullopt;
    action->bind(1, journal);
    auto row = action->step();
    if (!row || !*row) return std::nullopt;
    return action->column_text(0);
}

void tell_restore_starting(catalog::Connection& conn, int64_t journal, const fs::path& root) {
    const auto text = journal_action(conn, journal);
    if (!text) return;
    std::map<std::string, RestoreStarting> hooks;
    {
        std::lock_guard lock(restore_starting_mutex);
        hooks = restore_starting();
    }
    for (const auto& [name, hook] : hooks) hook(*text, root);
}

std::map<std::string, RestoreFinished>& restore_finished() {
    static std::map<std::string, RestoreFinished> hooks;
    return hooks;
}

void tell_restore_finished(catalog::Connection& conn, int64_t journal) {
    const auto text = journal_action(conn, journal);
    if (!text) return;
    std::map<std::string, RestoreFinished> hooks;
    {
        std::lock_guard lock(restore_starting_mutex);
        hooks = restore_finished();
    }
    for (const auto& [name, hook] : hooks) hook(conn, *text, journal);
}

std::map<std::string, PutBackItem>& own_put_backs() {
    static std::map<std::string, PutBackItem> table;
    return table;
}

std::optional<PutBackItem> own_put_back(catalog::Connection& conn, int64_t journal) {
    const auto text = journal_action(conn, journal);
    if (!text) return std::nullopt;
    std::lock_guard lock(restore_starting_mutex);
    const auto it = own_put_backs().find(*text);
    if (it == own_put_backs().end()) return std::nullopt;
    return it->second;
}

// A run the user stopped: an entry of which something came back stays on offer to finish;
// one of which nothing did is on offer again as it was before the undo began.
void stopped_partway(catalog::Connection& conn, int64_t journal) {
    const int64_t back = count_or_zero(conn, "SELECT COUNT(*) FROM undo_items WHERE journal_id=?1 AND restored=1", journal);
    if (auto st = conn.prepare("UPDATE undo_journal SET state=?2 WHERE id=?1")) {
        st->bind(1, journal).bind(2, back > 0 ? "partially_restored" : "restorable");
        (void)st->run();
    }
}

// An entry whose action puts its items back itself: each item handed over in order, marked
// restored when it went back, its sentence kept when not. Pause and stop are looked at
// between items.
std::optional<jobs::JobOutcome> put_back_each(RestoreRun& run, Counters& c, const PutBackItem& put_back,
                                              uint64_t total) {
    int64_t after_seq = -1, after_id = -1;
    for (;;) {
        auto page = read_page(run.conn, run.journal_id, after_seq, after_id);
        if (!page) return jobs::JobOutcome::failed(page.error());
        if (page->empty()) return std::nullopt;
        after_seq = page->back().item.seq;
        after_id = page->back().item.id;
        for (auto& row : *page) {
            if (run.stop && run.stop->load()) {
                stopped_partway(run.conn, run.journal_id);
                return jobs::JobOutcome::cancelled(progress_of(c));
            }
            if (run.pause && run.pause->load()) return jobs::JobOutcome::paused(progress_of(c));
            auto snapshot = journal::read_row_json(row.row_json);
            if (!snapshot) {
                note_failure(run.conn, c, row.item.id,
                             fmt::format("undo item {} could not be read back and was not restored: {}", row.item.id,
                                         snapshot.error()));
                continue;
            }
            Status back = put_back(run.conn, run.library_root, run.settings, *snapshot);
            if (back) {
                if (auto mark = run.conn.prepare("UPDATE undo_items SET restored=1, restore_error=NULL WHERE id=?1")) {
                    mark->bind(1, row.item.id);
                    back = mark->run();
                } else {
                    back = fail(mark.error());
                }
            }
            if (!back) {
                note_failure(run.conn, c, row.item.id, back.error());
            } else {
                ++c.restored;
            }
            if (run.report) run.report(c.restored + c.failed, total, progress_of(c));
        }
    }
}

std::optional<std::string> current_hash(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare("SELECT hash FROM photos WHERE id=?1");
    if (!st) return std::nullopt;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_opt_text(0);
}

std::optional<std::string> non_empty(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

void record_event(catalog::Connection& conn, int64_t journal_id, const journal::RowSnapshot& s, std::optional<int64_t> new_id) {
    ledger::PhotoEvent e;
    e.kind = ledger::PhotoEventKind::Restored;
    e.reason = fmt::format(fmt::runtime(ledger::reasons::kUndoRestore), journal_id);
    e.ref_table = ledger::kRefUndoJournal;
    e.ref_id = journal_id;
    const journal::PhotoSnapshot* photo = std::get_if<journal::PhotoSnapshot>(&s.value);
    if (auto* p = std::get_if<journal::RowSnapshot::PairAdoption>(&s.value)) photo = &p->photo;
    if (auto* v = std::get_if<journal::RowSnapshot::VideoMovedOut>(&s.value)) photo = &v->photo;
    if (auto* a = std::get_if<journal::RowSnapshot::PairArchived>(&s.value)) photo = &a->photo;
    if (photo) {
        e.photo_id = new_id;
        e.hash = non_empty(photo->hash);
        e.to_path = non_empty(photo->rel_path);
        e.batch_id = photo->batch_id;
    } else if (auto* d = std::get_if<journal::DuplicateSnapshot>(&s.value)) {
        e.hash = non_empty(d->hash);
        e.to_path = non_empty(d->archive_path);
    } else if (auto* f = std::get_if<journal::RowSnapshot::FileRelocated>(&s.value)) {
        e.photo_id = f->photo_id;
        e.hash = current_hash(conn, f->photo_id);
        e.from_path = non_empty(f->to_rel);
        e.to_path = non_empty(f->from_rel);
    } else {
        return;  // review_reinsert, group_resolved, plain_file, meta_merge, archive_file_relocated, held_refused,
                 // batch_removed, held_kept
    }
    ledger::record_photo_event(conn, e);
}

// The thumbnails that kept held files' photos took under names of their own, retired before
// the batch's transaction takes those photos' rows (see retire_own_thumbnails_of_kept).
void retire_kept_thumbnails(catalog::Connection& conn, const fs::path& root, const settings::Settings& settings,
                            const std::vector<RestoreItem>& items) {
    std::vector<const journal::RowSnapshot*> kept;
    for (const auto& item : items)
        if (item.ready && std::holds_alternative<journal::RowSnapshot::HeldKept>(item.snapshot.value))
            kept.push_back(&item.snapshot);
    if (!kept.empty()) retire_own_thumbnails_of_kept(conn, root, settings, kept);
}

// One ready item inside a savepoint of its own: its rows, its restored mark and its event
// land together, or nothing of it does.
// A photo that came back is named in `thumbs`, to get its thumbnail once the batch has committed;
// an item whose rows were refused once its file was home, in `refused`, for that file to go back
// to the Trash then (send_refused_file_back).
void restore_one(RestoreRun& run, Counters& c, const RestoreItem& item, std::vector<SideFilesToFollow>& follows,
                 std::vector<int64_t>& thumbs, std::vector<RestoreItem>& refused) {
    if (!item.ready) {
        note_failure(run.conn, c, item.item_id, item.error.value_or("its file could not be brought back"));
        return;
    }
    std::optional<catalog::Savepoint> sp;
    if (auto begun = catalog::Savepoint::begin(run.conn)) sp.emplace(std::move(*begun));
    else {
        note_failure(run.conn, c, item.item_id, begun.error());
        return;
    }
    std::vector<std::string> notes;
    std::vector<SideFilesToFollow> own_follows;
    auto rows = restore_item_rows(item, run.conn, run.library_root, run.settings, run.lookalikes, &notes, &own_follows);
    Status kept = rows ? Status{} : fail(rows.error());
    if (kept) {
        auto mark =
            run.conn.prepare("UPDATE undo_items SET restored=1, restore_error=NULL, restored_new_id=?2 WHERE id=?1");
        if (mark) {
            mark->bind(1, item.item_id).bind(2, *rows);
            kept = mark->run();
        } else {
            kept = fail(mark.error());
        }
    }
    if (kept) {
        record_event(run.conn, run.journal_id, item.snapshot, *rows);
        kept = sp->release();
    }
    if (kept) {
        for (auto& sentence : notes) c.errors.push_back(std::move(sentence));
        for (auto& f : own_follows) follows.push_back(std::move(f));
        if (*rows && brings_back_a_photo(item.snapshot)) thumbs.push_back(**rows);
    }
    if (!kept) {
        sp.reset();  // rolls back whatever the item had written
        note_failure(run.conn, c, item.item_id, kept.error());
        // What came home for rows that did not come back goes back where it was.
        const bool astray = put_back_refused_photo(run.conn, item, run.library_root, run.settings, c.errors);
        refused.push_back(item);
        refused.back().left_astray = astray;
        return;
    }
    ++c.restored;
}

// The photos of a batch whose items bring their file home themselves, by the places of their
// derived copies (each journalled as an item of its own after its photo's).
void note_copies_of(std::map<std::string, int64_t>& photo_of_copy, const journal::RowSnapshot& snapshot,
                    int64_t item_id, const fs::path& library_root) {
    for (const auto& place : derived_copies_of_moved_photo(snapshot, library_root))
        photo_of_copy[norm_path_key(place)] = item_id;
}

// A derived copy's item whose photo did not come back: it is not given back on its own (the
// copy went back to the Trash with the photo's refusal, or stays there), and says why.
bool waits_for_its_photo(catalog::Connection& conn, Counters& c, const RestoreItem& item,
                         const std::map<std::string, int64_t>& photo_of_copy, const std::set<int64_t>& not_back) {
    if (!std::holds_alternative<journal::RowSnapshot::PlainFile>(item.snapshot.value) || !item.file_path) return false;
    const auto owner = photo_of_copy.find(norm_path_key(*item.file_path));
    if (owner == photo_of_copy.end() || !not_back.contains(owner->second)) return false;
    note_failure(conn, c, item.item_id,
                 fmt::format("{} {} until the photo it was made from comes back", core::path_text(*item.file_path),
                             core::exists_no_follow(*item.file_path) ? "waits beside the library" : "stays in the Trash"));
    return true;
}

// The entry a run was asked for was chosen before the run held the gate. An entry in a state
// the undo offers must still be the newest on offer now that it does: an action that ended in
// between superseded it, or left a newer entry above it, and putting it back would undo
// something other than what the user saw at the top. A run resuming its own undo, or one that
// failed, goes on with the entry it began.
std::optional<std::string> no_longer_on_offer(catalog::Connection& conn, int64_t journal) {
    std::string state;
    if (auto st = conn.prepare("SELECT state FROM undo_journal WHERE id=?1")) {
        st->bind(1, journal);
        if (auto row = st->step(); row && *row) state = st->column_text(0);
    }
    if (state != "open" && state != "restorable" && state != "partially_restored" && state != "superseded")
        return std::nullopt;
    auto newest = newest_undoable_entry(conn);
    if (!newest) return fmt::format("Orrerium could not read what Undo offers: {}. Nothing was put back.", newest.error());
    if (*newest == journal) return std::nullopt;
    return std::string("Another action changed the library after you asked to undo, so nothing was put back. Undo now "
                       "offers what that action did, if anything.");
}

// The places of the derived copies of the photos of `items` that came home, less those whose
// own items are among `items` already: the copies' items still to be taken into the batch.
std::set<std::string> copies_still_to_come(const std::vector<RestoreItem>& items, const fs::path& library_root) {
    std::set<std::string> places;
    for (const auto& item : items)
        if (item.ready && home_of_moved_photo(item.snapshot, library_root))
            for (const auto& place : derived_copies_of_moved_photo(item.snapshot, library_root))
                places.insert(norm_path_key(place));
    for (const auto& item : items)
        if (std::holds_alternative<journal::RowSnapshot::PlainFile>(item.snapshot.value) && item.file_path)
            places.erase(norm_path_key(*item.file_path));
    return places;
}

// The items of `items` that brought a photo's file back from the Trash: their side files'
// items (journalled after them) are to come back in the same batch.
std::set<int64_t> photos_back_from_the_trash(const std::vector<RestoreItem>& items) {
    std::set<int64_t> photos;
    for (const auto& item : items)
        if (item.ready && std::holds_alternative<journal::PhotoSnapshot>(item.snapshot.value))
            photos.insert(item.item_id);
    return photos;
}

// The kinds whose file an undo takes from the Trash back to its place, and nothing more: those
// whose rows come back once the file stands there. Kinds that move a file home themselves while
// their rows come back are left for the resumed run.
bool comes_back_from_the_trash(const journal::RowSnapshot& s) {
    return std::holds_alternative<journal::PhotoSnapshot>(s.value) ||
           std::holds_alternative<journal::DuplicateSnapshot>(s.value) ||
           std::holds_alternative<journal::ReviewSnapshot>(s.value) ||
           std::holds_alternative<journal::RowSnapshot::PlainFile>(s.value) ||
           std::holds_alternative<journal::RowSnapshot::Companion>(s.value);
}

// A batch whose commit failed: none of its rows stands, so what came home for them goes back
// where it was, as for an item whose rows were refused (a moved photo away again, a derived copy
// and the item's own file to the Trash, each proven the file the batch brought). True while a
// file of the batch still stands at home: its record stays, for the launch to give it its rows.
bool take_back_uncommitted(catalog::Connection& conn, const std::vector<RestoreItem>& items,
                           const fs::path& library_root, const settings::Settings& settings,
                           std::vector<std::string>& notes) {
    bool left_home = false;
    for (const auto& item : items) {
        if (!item.ready) continue;
        left_home |= put_back_refused_photo(conn, item, library_root, settings, notes);
        left_home |= send_refused_file_back(conn, item, library_root, notes);
        if (home_of_moved_photo(item.snapshot, library_root)) left_home |= moved_photo_is_home(item.snapshot, library_root);
        else if (item.file_path && comes_back_from_the_trash(item.snapshot))
            left_home |= core::exists_no_follow(*item.file_path);
    }
    return left_home;
}

}  // namespace

jobs::JobOutcome run_undo_restore_job(RestoreRun& run) {
    auto& conn = run.conn;
    const int64_t journal = run.journal_id;
    if (auto refused = no_longer_on_offer(conn, journal)) return jobs::JobOutcome::failed(std::move(*refused));
    if (run.phase_started) run.phase_started("preparing");
    tell_restore_starting(conn, journal, run.library_root);

    if (auto st = conn.prepare("UPDATE undo_journal SET state='restoring', restore_job_id=?2 WHERE id=?1 AND state IN "
                               "('open','restorable','restoring','partially_restored')")) {
        st->bind(1, journal).bind(2, run.job_id);
        (void)st->run();
    }

    int64_t started_at = 0;
    {
        auto st = conn.prepare("SELECT started_at FROM undo_journal WHERE id=?1");
        std::optional<int64_t> s;
        if (st) {
            st->bind(1, journal);
            if (auto row = st->step(); row && *row && st->column_type(0) == SQLITE_INTEGER) s = st->column_int(0);
        }
        const std::time_t now = std::time(nullptr);
        started_at = s.value_or(now < 0 ? 0 : static_cast<int64_t>(now));
    }

    const int64_t waiting = count_or_zero(conn, "SELECT COUNT(*) FROM undo_items WHERE journal_id=?1 AND restored=0", journal);
    const int64_t done_before =
        count_or_zero(conn, "SELECT COUNT(*) FROM undo_items WHERE journal_id=?1 AND restored=1", journal);
    Counters c;
    c.restored = static_cast<uint64_t>(std::max<int64_t>(done_before, 0));
    const uint64_t total = static_cast<uint64_t>(std::max<int64_t>(waiting + done_before, 0));
    auto report = [&](uint64_t done, core::Json detail) {
        if (run.report) run.report(done, total, std::move(detail));
    };
    const auto put_back = own_put_back(conn, journal);
    if (put_back) {
        if (auto ended = put_back_each(run, c, *put_back, total)) return std::move(*ended);
    } else {
        report(0, core::Json{{"phase", "scanning_bin"}});
    }

    auto asked_to_halt = [&] { return (run.stop && run.stop->load()) || (run.pause && run.pause->load()); };
    BinIndex index = put_back ? BinIndex{} : build_bin_index(run.bin);
    if (!put_back) note_sends_of_other_entries(conn, journal, index);
    QuarantineTable quarantine;
    int64_t after_seq = -1, after_id = -1;
    // The derived copies of photos whose items bring their file home themselves, by their place,
    // and the items of this run whose photo did not come back: such a copy, journalled as an
    // item of its own after its photo's, stays in the Trash while its photo is not home, so that
    // no copy stands in the library that no photo accounts for.
    std::map<std::string, int64_t> photo_of_copy;
    std::set<int64_t> not_back;
    // The derived copies' items taken into the batch of their photo ahead of their own place.
    std::set<int64_t> taken_along;
    // The derived copies of photos that came home before this run and have their rows (a launch
    // settled the undo cut short once their file was home, and takes nothing from the Trash): such
    // a copy comes out named by its photo's row, or stays in the Trash.
    const auto copies_back = copies_of_photos_back(conn, journal, run.library_root);
    const Outside outside = library::outside_folders(run.library_root, run.settings);
    const trash_acts::WayBack way_back{run.library_root, outside};
    const auto prepare = [&](const ParsedItem& parsed_item) -> RestoreItem {
        if (home_of_moved_photo(parsed_item.snapshot, run.library_root)) {
            note_copies_of(photo_of_copy, parsed_item.snapshot, parsed_item.id, run.library_root);
            RestoreItem r = prepare_restore_item(parsed_item, started_at, run.library_root, outside, index, run.bin, quarantine);
            if (r.ready)
                if (auto home = bring_moved_photo_home(r, conn, run.library_root, run.settings); !home) {
                    r.ready = false;
                    r.error = home.error();
                }
            if (!r.ready) not_back.insert(parsed_item.id);
            return r;
        }
        if (std::holds_alternative<journal::RowSnapshot::PlainFile>(parsed_item.snapshot.value) &&
            parsed_item.file_real_path)
            if (const auto owner = photo_of_copy.find(norm_path_key(*parsed_item.file_real_path));
                owner != photo_of_copy.end() && not_back.contains(owner->second)) {
                RestoreItem r;
                r.snapshot = parsed_item.snapshot;
                r.item_id = parsed_item.id;
                r.file_path = fs::path(*parsed_item.file_real_path);
                r.error = fmt::format("{} stays in the Trash until the photo it was made from comes back",
                                      core::path_text(*r.file_path));
                return r;
            }
        if (std::holds_alternative<journal::RowSnapshot::PlainFile>(parsed_item.snapshot.value) &&
            parsed_item.file_real_path)
            if (const auto back = copies_back.find(norm_path_key(*parsed_item.file_real_path)); back != copies_back.end()) {
                const fs::path place(*parsed_item.file_real_path);
                if (auto why = copy_not_wanted_back(conn, back->second, run.library_root, place)) {
                    RestoreItem r;
                    r.snapshot = parsed_item.snapshot;
                    r.item_id = parsed_item.id;
                    r.file_path = place;
                    r.error = std::move(*why);
                    return r;
                }
                RestoreItem r =
                    prepare_restore_item(parsed_item, started_at, run.library_root, outside, index, run.bin, quarantine);
                r.copy_of = back->second;
                return r;
            }
        return prepare_restore_item(parsed_item, started_at, run.library_root, outside, index, run.bin, quarantine);
    };

    // This run's batch records that stay for the launch (a file left at home, see below).
    std::set<int64_t> kept_steps;
    // The record of the batch after which a staging folder back from the Trash still held files
    // for later batches: it ends only once the next batch's record stands (or with the run), so
    // that folder is never at home unrecorded.
    std::optional<int64_t> folder_step;
    const auto folder_holds_files = [&] {
        for (const auto& [dir, available] : quarantine) {
            std::error_code ec;
            if (available && fs::is_directory(dir, ec) && fs::directory_iterator(dir, ec) != fs::directory_iterator())
                return true;
        }
        return false;
    };
    // A stop or a pause between batches while a staging folder back from the Trash still holds
    // files for later batches sends that folder back to the Trash whole, proven as the removal's
    // own, before its record ends: the photos still to come are then in the Trash, their items
    // waiting, and an undo asked for again (or resumed) brings the folder home again as this one
    // did. A folder the Trash would not take keeps the record, for the next launch to settle,
    // and the answer says so.
    const auto folder_back_to_the_trash = [&] {
        if (!folder_step) return;
        bool all_sent = true;
        for (auto& [dir, available] : quarantine) {
            std::error_code ec;
            if (!available || !fs::is_directory(dir, ec) ||
                fs::directory_iterator(dir, ec) == fs::directory_iterator())
                continue;
            if (auto sent = library::send_parked_folder_to_trash(conn, fs::path(dir)); !sent) {
                all_sent = false;
                c.errors.push_back(fmt::format(
                    "The photos still to come back stay in {} at home, which could not go back to the Trash ({}); "
                    "Orrerium finishes putting them back the next time it starts.",
                    core::path_text(fs::path(dir)), sent.error()));
                continue;
            }
            available = false;
        }
        // A batch that also left a refused file at home keeps its record for that file.
        if (all_sent && !kept_steps.contains(*folder_step))
            (void)move_intent::complete(conn, *std::exchange(folder_step, std::nullopt));
    };
    auto halted = [&]() -> std::optional<jobs::JobOutcome> {
        if (run.stop && run.stop->load()) {
            folder_back_to_the_trash();
            stopped_partway(conn, journal);
            return jobs::JobOutcome::cancelled(progress_of(c));
        }
        if (run.pause && run.pause->load()) {
            folder_back_to_the_trash();
            return jobs::JobOutcome::paused(progress_of(c));
        }
        return std::nullopt;
    };
    for (; !put_back;) {
        auto page = read_page(conn, journal, after_seq, after_id);
        if (!page) return jobs::JobOutcome::failed(page.error());
        if (page->empty()) break;
        after_seq = page->back().item.seq;
        after_id = page->back().item.id;

        std::vector<ParsedItem> parsed;
        for (auto& row : *page) {
            auto snapshot = journal::read_row_json(row.row_json);
            if (!snapshot) {
                note_failure(conn, c, row.item.id,
                             fmt::format("undo item {} could not be read back and was not restored: {}", row.item.id,
                                         snapshot.error()));
                continue;
            }
            row.item.snapshot = std::move(*snapshot);
            parsed.push_back(std::move(row.item));
        }

        // A file comes out of the Trash only in the batch that gives it its rows, and a stop
        // or a pause is taken only once every file brought back so far has them: a cancelled
        // or paused undo leaves each photo either whole in the Trash, its item still waiting,
        // or whole at home.
        for (std::size_t from = 0; from < parsed.size(); from += kItemsPerBatch) {
            if (auto ended = halted()) return std::move(*ended);
            const std::size_t to = std::min(parsed.size(), from + kItemsPerBatch);
            auto step = begin_restore_step(conn, journal, std::nullopt);
            if (!step)
                return jobs::JobOutcome::failed_with_progress(
                    fmt::format("Orrerium could not record what it was about to put back: {}. Nothing was lost "
                                "\u2014 press Resume to finish the undo.",
                                step.error()),
                    progress_of(c));
            if (folder_step) (void)move_intent::complete(conn, *std::exchange(folder_step, std::nullopt));
            // A removal's staging folder comes back from the Trash under the batch's record, so
            // that a kill once it is home leaves it to the launch's settling, never unrecorded.
            recover_quarantine_folders(parsed, started_at, index, run.bin, way_back, quarantine);
            std::vector<RestoreItem> items;
            items.reserve(to - from);
            bool cut = false;
            std::size_t next = from;
            for (; next < to; ++next) {
                if (taken_along.contains(parsed[next].id)) continue;
                if (asked_to_halt()) {
                    cut = true;
                    break;
                }
                items.push_back(prepare(parsed[next]));
            }
            // A photo that came home takes its derived copies' items into its own batch, wherever
            // they were journalled after it: a stop, a pause or the batch's end falling between
            // the two would leave the photo at home with its rows while its thumbnail and copies
            // stay in the Trash.
            auto to_come = copies_still_to_come(items, run.library_root);
            // So does a photo that came back from the Trash with its side files' items,
            // journalled right after its own: a stop or a batch's end between them would leave
            // it at home with its rows and its sidecar still in the Trash.
            const auto sides_of = photos_back_from_the_trash(items);
            const auto side_of_one_back = [&](const ParsedItem& p) {
                const auto* side = std::get_if<journal::RowSnapshot::Companion>(&p.snapshot.value);
                return side && sides_of.contains(side->photo_item_id);
            };
            const auto take_along = [&](const ParsedItem& p) {
                if (taken_along.contains(p.id)) return;
                if (side_of_one_back(p)) {
                    taken_along.insert(p.id);
                    items.push_back(prepare(p));
                    return;
                }
                if (to_come.empty() || !p.file_real_path ||
                    !std::holds_alternative<journal::RowSnapshot::PlainFile>(p.snapshot.value))
                    return;
                if (to_come.erase(norm_path_key(fs::path(*p.file_real_path))) == 0) return;
                taken_along.insert(p.id);
                items.push_back(prepare(p));
            };
            for (std::size_t i = next; i < parsed.size() && (!to_come.empty() || !sides_of.empty()); ++i)
                take_along(parsed[i]);
            // Past this page only for a copy that is not at its place (one that stands there
            // stayed with the library, and has no item to look for), or for the side files of a
            // photo whose items run on from the page's last.
            std::erase_if(to_come, [](const std::string& place) { return core::exists_no_follow(fs::path(place)); });
            const auto sides_run_on = [&](const ParsedItem& last) {
                return sides_of.contains(last.id) || side_of_one_back(last);
            };
            bool sides_may_follow = !parsed.empty() && sides_run_on(parsed.back());
            if ((!to_come.empty() || sides_may_follow) && page->size() == static_cast<std::size_t>(kItemsPerPage))
                for (int64_t seq = after_seq, id = after_id; !to_come.empty() || sides_may_follow;) {
                    auto more = read_page(conn, journal, seq, id);
                    if (!more || more->empty()) break;
                    seq = more->back().item.seq;
                    id = more->back().item.id;
                    sides_may_follow = false;
                    for (auto& row : *more)
                        if (auto snapshot = journal::read_row_json(row.row_json)) {
                            row.item.snapshot = std::move(*snapshot);
                            take_along(row.item);
                            sides_may_follow = sides_run_on(row.item);
                        }
                    if (more->size() < static_cast<std::size_t>(kItemsPerPage)) break;
                }
            reached(RestoreStep::FilesBack);

            const Counters before = c;
            retire_kept_thumbnails(conn, run.library_root, run.settings, items);
            const bool began = conn.exec("BEGIN IMMEDIATE").has_value();
            // The side files of photos that went home move once the batch has committed: each
            // move is recorded before its file moves, which cannot happen inside the batch.
            std::vector<SideFilesToFollow> follows;
            std::vector<int64_t> thumbs;
            std::vector<RestoreItem> refused;
            for (const auto& item : items) {
                const uint64_t failed_before = c.failed;
                // A copy brought home beside a photo of this batch whose rows were then refused
                // went back to the Trash with that refusal.
                if (!waits_for_its_photo(conn, c, item, photo_of_copy, not_back))
                    restore_one(run, c, item, follows, thumbs, refused);
                if (c.failed > failed_before) not_back.insert(item.item_id);
            }
            // The batch is settled with its rows, unless a refused file still has to go back to
            // the Trash: until it has, a kill leaves it at home for the launch to settle.
            const bool folder_waits = folder_holds_files();
            if (folder_waits) folder_step = *step;
            if (refused.empty() && !folder_waits) (void)move_intent::complete(conn, *step);
            if (began) {
                if (auto committed = conn.exec("COMMIT"); !committed) {
                    (void)conn.exec("ROLLBACK");
                    // What this batch put back in the catalog is gone again, and so are its files
                    // from their places: the resumed run finds them where they were. One that
                    // cannot go keeps the batch's record, for the next launch.
                    c = before;
                    if (!take_back_uncommitted(conn, items, run.library_root, run.settings, c.errors) &&
                        !folder_holds_files())
                        (void)move_intent::complete(conn, *step);
                    remove_emptied_quarantine_folders(quarantine);
                    return jobs::JobOutcome::failed_with_progress(
                        fmt::format("Orrerium could not save what it put back: {}. Nothing was lost \u2014 press Resume "
                                    "to finish the undo.",
                                    committed.error()),
                        progress_of(c));
                }
            }
            // The files of items whose rows were refused go back to the Trash once the batch's
            // records stand: a kill before leaves them at home, for the next launch to settle.
            // A file the Trash would not take back stays at home with the batch's record, for the
            // next launch to give its rows.
            bool left_home = false;
            for (const auto& item : refused)
                left_home |= send_refused_file_back(conn, item, run.library_root, c.errors) || item.left_astray;
            if (!refused.empty() && !left_home && !folder_waits) (void)move_intent::complete(conn, *step);
            if (left_home) kept_steps.insert(*step);
            follow_side_files(conn, follows, c.errors);
            make_missing_thumbnails(conn, run.library_root, run.settings, thumbs);
            report(c.restored + c.failed, progress_of(c));
            if (cut)
                if (auto ended = halted()) return std::move(*ended);
        }
    }

    remove_emptied_quarantine_folders(quarantine);
    tell_restore_finished(conn, journal);
    const char* final_state = c.failed == 0 ? "restored" : c.restored > 0 ? "partially_restored" : "failed";
    const bool began = conn.exec("BEGIN IMMEDIATE").has_value();
    if (auto st = conn.prepare("UPDATE undo_journal SET state=?2 WHERE id=?1")) {
        st->bind(1, journal).bind(2, final_state);
        (void)st->run();
    }
    if (auto st = conn.prepare("UPDATE counters SET value = value + ?1 WHERE key = ?2")) {
        st->bind(1, int64_t{1}).bind(2, "undos_ever_run");
        (void)st->run();
    }
    if (!put_back) end_earlier_steps(conn, journal, kept_steps);
    if (began)
        if (auto committed = conn.exec("COMMIT"); !committed) {
            (void)conn.exec("ROLLBACK");
            return jobs::JobOutcome::failed_with_progress(
                fmt::format("Orrerium could not record that the undo finished: {}. Nothing was lost \u2014 press "
                            "Resume to finish the undo.",
                            committed.error()),
                progress_of(c));
        }
    if (c.failed > 0 && c.restored == 0)
        return jobs::JobOutcome::failed_with_progress(
            fmt::format("Nothing could be done: all {} items failed. Nothing was lost \u2014 see the details below for "
                        "why, fix it, and press Resume.",
                        c.failed),
            progress_of(c));
    return jobs::JobOutcome::done(progress_of(c));
}

ItemsBack restore_items_after(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& settings,
                              lookalike_index::LockedIndex* lookalikes, int64_t journal_id, int64_t after_item_id,
                              const BinAccess& bin) {
    ItemsBack out;
    RestoreRun run{conn, journal_id, std::nullopt, library_root, settings, lookalikes};
    run.bin = bin;
    int64_t started_at = 0;
    {
        auto st = conn.prepare("SELECT started_at FROM undo_journal WHERE id=?1");
        if (st) {
            st->bind(1, journal_id);
            if (auto row = st->step(); row && *row && st->column_type(0) == SQLITE_INTEGER) started_at = st->column_int(0);
        }
        if (started_at == 0) started_at = static_cast<int64_t>(std::time(nullptr));
    }
    std::vector<ParsedItem> parsed;
    Counters c;
    for (int64_t after_seq = -1, after_id = -1;;) {
        auto page = read_page(conn, journal_id, after_seq, after_id);
        if (!page) {
            out.failed = 1;
            out.errors.push_back(page.error());
            return out;
        }
        if (page->empty()) break;
        after_seq = page->back().item.seq;
        after_id = page->back().item.id;
        for (auto& row : *page) {
            if (row.item.id <= after_item_id) continue;
            auto snapshot = journal::read_row_json(row.row_json);
            if (!snapshot) {
                note_failure(conn, c, row.item.id,
                             fmt::format("undo item {} could not be read back and was not restored: {}", row.item.id,
                                         snapshot.error()));
                continue;
            }
            row.item.snapshot = std::move(*snapshot);
            parsed.push_back(std::move(row.item));
        }
    }
    BinIndex index = build_bin_index(run.bin);
    note_sends_of_other_entries(conn, journal_id, index);
    QuarantineTable quarantine;
    const auto outside = library::outside_folders(library_root, settings);
    const trash_acts::WayBack way_back{library_root, outside};
    auto step = begin_restore_step(conn, journal_id, after_item_id);
    if (!step) {
        out.failed = static_cast<int64_t>(parsed.size());
        out.errors.push_back(fmt::format("Orrerium could not record what it was about to put back: {}", step.error()));
        return out;
    }
    recover_quarantine_folders(parsed, started_at, index, run.bin, way_back, quarantine);
    std::vector<RestoreItem> items;
    items.reserve(parsed.size());
    for (const auto& p : parsed)
        items.push_back(prepare_restore_item(p, started_at, library_root, outside, index, run.bin, quarantine));
    reached(RestoreStep::FilesBack);

    std::vector<SideFilesToFollow> follows;
    std::vector<int64_t> thumbs;
    std::vector<RestoreItem> refused;
    retire_kept_thumbnails(conn, library_root, settings, items);
    const bool began = conn.exec("BEGIN IMMEDIATE").has_value();
    for (const auto& item : items) restore_one(run, c, item, follows, thumbs, refused);
    if (refused.empty()) (void)move_intent::complete(conn, *step);
    if (began)
        if (auto committed = conn.exec("COMMIT"); !committed) {
            (void)conn.exec("ROLLBACK");
            // The files go back where they were; one that cannot stays at home with the record,
            // and the launch's settling of cut-short undos gives it its rows.
            out.failed = static_cast<int64_t>(items.size());
            out.errors.push_back(fmt::format("Orrerium could not save what it put back: {}", committed.error()));
            if (!take_back_uncommitted(conn, items, library_root, settings, out.errors))
                (void)move_intent::complete(conn, *step);
            remove_emptied_quarantine_folders(quarantine);
            return out;
        }
    bool left_home = false;
    for (const auto& item : refused)
        left_home |= send_refused_file_back(conn, item, library_root, c.errors) || item.left_astray;
    if (!refused.empty() && !left_home) (void)move_intent::complete(conn, *step);
    follow_side_files(conn, follows, c.errors);
    make_missing_thumbnails(conn, library_root, settings, thumbs);
    remove_emptied_quarantine_folders(quarantine);
    // What came home is no longer the entry's to bring back.
    if (auto st = conn.prepare("DELETE FROM undo_items WHERE journal_id=?1 AND id>?2 AND restored=1")) {
        st->bind(1, journal_id).bind(2, after_item_id);
        (void)st->run();
    }
    out.restored = static_cast<int64_t>(c.restored);
    out.failed = static_cast<int64_t>(c.failed);
    for (const auto& item : items) out.purged += item.purged ? 1 : 0;
    out.errors = std::move(c.errors);
    return out;
}

void observe_restore_steps(std::function<void(RestoreStep)> observer) { step_observer() = std::move(observer); }

namespace {

// An entry the launch brought back whole: it ends as a run that went through every item ends,
// and the run cut short, waiting to be resumed with nothing left to do, ends done with it.
bool end_settled_entry(catalog::Connection& conn, int64_t journal) {
    std::optional<int64_t> job;
    if (auto st = conn.prepare("SELECT restore_job_id FROM undo_journal WHERE id=?1")) {
        st->bind(1, journal);
        if (auto row = st->step(); row && *row && st->column_type(0) == SQLITE_INTEGER) job = st->column_int(0);
    }
    tell_restore_finished(conn, journal);
    if (!conn.exec("BEGIN IMMEDIATE")) return false;
    Status ok = fail(std::string("the undo entry could not be updated"));
    if (auto st = conn.prepare("UPDATE undo_journal SET state='restored' WHERE id=?1")) {
        st->bind(1, journal);
        ok = st->run();
    }
    if (ok)
        if (auto st = conn.prepare("UPDATE counters SET value = value + 1 WHERE key = 'undos_ever_run'")) ok = st->run();
    if (ok && job) {
        const int64_t restored =
            count_or_zero(conn, "SELECT COUNT(*) FROM undo_items WHERE journal_id=?1 AND restored=1", journal);
        Counters c;
        c.restored = static_cast<uint64_t>(std::max<int64_t>(restored, 0));
        if (auto st = conn.prepare("SELECT state FROM jobs WHERE id=?1")) {
            st->bind(1, *job);
            if (auto row = st->step(); row && *row && st->column_text(0) == "paused")
                ok = jobs::write_final_state(conn, *job, jobs::FinalState{"done", progress_of(c), std::nullopt});
        }
    }
    if (!ok || !conn.exec("COMMIT")) {
        (void)conn.exec("ROLLBACK");
        return false;
    }
    return true;
}

}  // namespace

namespace {

// The entry `journal` cut short between files and rows: each item not yet restored (after
// `after_item` only, when given) whose file stands at its recorded place, proven its own, gets
// its rows. False when what came back could not be recorded: the record stays for the next try.
bool settle_entry(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& settings,
                  int64_t journal, std::optional<int64_t> after_item, RestoreSettle& out) {
    // Work that puts its own items back records each of its moves itself.
    if (own_put_back(conn, journal)) return true;
    // A Trash nothing reaches: only a file already back at its place makes an item ready.
    BinAccess no_trash;
    no_trash.list = [] { return std::vector<recycle::BinItem>{}; };
    no_trash.restore = [](const recycle::BinItem&, const fs::path&, int, uint64_t, const std::string&) -> Result<Taken> {
        return fail(std::string("nothing is taken from the Trash at launch"));
    };
    no_trash.restore_folder = [](const recycle::BinItem&, const trash_acts::WayBack&) -> Status {
        return fail(std::string("nothing is taken from the Trash at launch"));
    };
    RestoreRun run{conn, journal, std::nullopt, library_root, settings};
    run.bin = no_trash;
    Counters c;
    BinIndex index;
    // A removal's staging folder a cut-short batch brought home from the Trash: its files are
    // taken on to their places as the batch would have taken them, each proven the one removed.
    QuarantineTable table;
    const Outside outside = library::outside_folders(library_root, settings);
    const trash_acts::WayBack way_back{library_root, outside};
    const auto in_folder_at_home = [&](const ParsedItem& item) {
        if (item.recycle_mode != "quarantine" || !item.quarantine_dir) return false;
        if (!table.contains(*item.quarantine_dir))
            recover_quarantine_folders({item}, 0, index, no_trash, way_back, table);
        const auto found = table.find(*item.quarantine_dir);
        return found != table.end() && found->second;
    };
    // A derived copy back at its place whose photo got its rows before it (at an earlier launch)
    // is given the row that names it, or goes back to the Trash.
    const auto copies_back = copies_of_photos_back(conn, journal, library_root);
    bool recorded = true;
    int64_t after_seq = -1, after_id = -1;
    for (;;) {
        auto page = read_page(conn, journal, after_seq, after_id);
        if (!page) {
            out.notes.push_back(fmt::format("undo {}: its items could not be read: {}", journal, page.error()));
            recorded = false;
            break;
        }
        if (page->empty()) break;
        after_seq = page->back().item.seq;
        after_id = page->back().item.id;
        std::vector<RestoreItem> ready;
        for (auto& row : *page) {
            if (after_item && row.item.id <= *after_item) continue;
            auto snapshot = journal::read_row_json(row.row_json);
            if (!snapshot) continue;
            // A photo an item brings home itself, cut off once its file was home and before
            // its rows: it gets them as the run would have given them.
            if (home_of_moved_photo(*snapshot, library_root)) {
                if (!moved_photo_is_home(*snapshot, library_root)) continue;
            } else if (moved_file_is_back(conn, library_root, settings, *snapshot)) {
                // A file an item moves back inside its batch, cut off once it was back: the same.
            } else if (!row.item.file_real_path || !comes_back_from_the_trash(*snapshot) ||
                       (!core::exists_no_follow(*row.item.file_real_path) && !in_folder_at_home(row.item))) {
                continue;
            }
            row.item.snapshot = std::move(*snapshot);
            RestoreItem r = prepare_restore_item(row.item, 0, library_root, outside, index, no_trash, table);
            if (std::holds_alternative<journal::RowSnapshot::PlainFile>(r.snapshot.value) && row.item.file_real_path)
                if (const auto back = copies_back.find(norm_path_key(*row.item.file_real_path)); back != copies_back.end())
                    r.copy_of = back->second;
            if (r.ready) ready.push_back(std::move(r));
        }
        if (ready.empty()) continue;
        retire_kept_thumbnails(conn, library_root, settings, ready);
        if (!conn.exec("BEGIN IMMEDIATE")) {
            recorded = false;
            break;
        }
        const Counters before = c;
        std::vector<SideFilesToFollow> follows;
        std::vector<int64_t> thumbs;
        std::vector<RestoreItem> refused;
        std::map<std::string, int64_t> photo_of_copy;
        std::set<int64_t> not_back;
        for (const auto& r : ready)
            if (home_of_moved_photo(r.snapshot, library_root))
                note_copies_of(photo_of_copy, r.snapshot, r.item_id, library_root);
        for (const auto& r : ready) {
            const uint64_t failed_before = c.failed;
            if (!waits_for_its_photo(conn, c, r, photo_of_copy, not_back))
                restore_one(run, c, r, follows, thumbs, refused);
            if (c.failed > failed_before) not_back.insert(r.item_id);
        }
        if (auto committed = conn.exec("COMMIT"); !committed) {
            (void)conn.exec("ROLLBACK");
            c = before;
            out.notes.push_back(fmt::format("undo {}: what came back could not be recorded: {}", journal,
                                            committed.error()));
            recorded = false;
            break;
        }
        // One the Trash would not take back waits at home, its record with it, for the next try.
        for (const auto& r : refused)
            if (send_refused_file_back(conn, r, library_root, c.errors) || r.left_astray) recorded = false;
        follow_side_files(conn, follows, c.errors);
        make_missing_thumbnails(conn, library_root, settings, thumbs);
    }
    remove_emptied_quarantine_folders(table);
    out.restored += static_cast<int64_t>(c.restored);
    if (after_item) {
        // An act's own removal taken back: what came home is no longer the entry's to bring back,
        // and the entry itself stays as that act left it.
        if (auto st = conn.prepare("DELETE FROM undo_items WHERE journal_id=?1 AND id>?2 AND restored=1")) {
            st->bind(1, journal).bind(2, *after_item);
            (void)st->run();
        }
        if (c.restored > 0)
            out.notes.push_back(fmt::format("undo {}: {} item(s) whose file was already back got their rows",
                                            journal, c.restored));
    } else {
        const bool whole = c.restored > 0 &&
                           count_or_zero(conn, "SELECT COUNT(*) FROM undo_items WHERE journal_id=?1 AND restored=0",
                                         journal) == 0;
        if (whole && end_settled_entry(conn, journal))
            out.notes.push_back(fmt::format("undo {}: the {} item(s) left got their rows; the undo is finished",
                                            journal, c.restored));
        else if (c.restored > 0)
            out.notes.push_back(fmt::format("undo {}: {} item(s) whose file was already back got their rows; press "
                                            "Resume to finish the undo",
                                            journal, c.restored));
    }
    for (auto& sentence : c.errors) out.notes.push_back(fmt::format("undo {}: {}", journal, sentence));
    return recorded;
}

// Each entry the recorded steps name, settled once, and those steps ended once it is: an entry
// named with no item bound is settled whole, else from the lowest item any of its steps names.
RestoreSettle settle_recorded(catalog::Connection& conn, const fs::path& library_root,
                              const settings::Settings& settings, const std::vector<move_intent::Intent>& steps) {
    RestoreSettle out;
    std::map<int64_t, std::optional<int64_t>> entries;
    std::map<int64_t, std::vector<int64_t>> steps_of;
    for (const auto& i : steps) {
        const auto& p = i.payload;
        if (!p.contains("journal") || !p["journal"].is_number_integer()) {
            out.notes.push_back(fmt::format("undo step {}: its record does not say which undo it belongs to", i.id));
            continue;
        }
        const int64_t journal = p["journal"].get<int64_t>();
        std::optional<int64_t> after;
        if (p.contains("after_item") && p["after_item"].is_number_integer()) after = p["after_item"].get<int64_t>();
        auto [at, fresh] = entries.try_emplace(journal, after);
        if (!fresh && at->second) at->second = after ? std::min(*at->second, *after) : std::optional<int64_t>();
        steps_of[journal].push_back(i.id);
    }
    for (const auto& [journal, after] : entries) {
        if (!settle_entry(conn, library_root, settings, journal, after, out)) continue;
        for (const int64_t id : steps_of[journal])
            if (auto ended = move_intent::complete(conn, id); !ended)
                out.notes.push_back(fmt::format("undo {}: its record could not be ended: {}", journal, ended.error()));
    }
    return out;
}

}  // namespace

RestoreSettle settle_interrupted_restores(catalog::Connection& conn, const fs::path& library_root,
                                          const settings::Settings& settings) {
    auto mine = move_intent::pending_of(conn, {kRestoreIntentKind});
    if (!mine) return RestoreSettle{0, {fmt::format("the undos cut short could not be read: {}", mine.error())}};
    return settle_recorded(conn, library_root, settings, *mine);
}

void register_restore_settler() {
    static std::once_flag once;
    std::call_once(once, [] {
        move_intent::register_launch_settler_together(
            kRestoreIntentKind,
            [](catalog::Connection& conn, const file_guard::Roots& roots, const settings::Settings& s,
               const std::vector<move_intent::Intent>& steps, move_intent::Recovery& out) {
                for (auto& line : settle_recorded(conn, roots.library, s, steps).notes)
                    out.notes.push_back("undo cut short: " + std::move(line));
            },
            // A file an undo takes back may be one a removal cut short still had to send: the
            // removal's record is settled first (sent, or its rows given back), and the undo then
            // gives rows only to what that left at home, never to a file about to leave.
            {send_record::kKind});
    });
}

void on_restore_starting(const std::string& name, RestoreStarting hook) {
    std::lock_guard lock(restore_starting_mutex);
    restore_starting()[name] = std::move(hook);
}

void on_restore_finished(const std::string& name, RestoreFinished hook) {
    std::lock_guard lock(restore_starting_mutex);
    restore_finished()[name] = std::move(hook);
}

void put_back_items_of(const std::string& action, PutBackItem put_back) {
    std::lock_guard lock(restore_starting_mutex);
    own_put_backs()[action] = std::move(put_back);
}

void install_undo_restore_body() {
    register_restore_settler();
    jobs::install_program_body("undo_restore", [](jobs::JobInputs& in) -> jobs::JobOutcome {
        RestoreRun run{in.conn, in.choice.journal_id.value_or(0), in.choice.job_id, in.root, in.settings};
        // A photo that comes back is a look-alike candidate again for decisions made later in
        // this run of the program.
        run.lookalikes = &lookalike_index::process_index();
        run.stop = in.stop;
        run.pause = in.pause;
        run.phase_started = [&](const std::string& phase) { in.progress.phase_started(phase); };
        run.report = [&](uint64_t done, uint64_t total, core::Json detail) {
            in.progress.report(done, total, std::move(detail));
        };
        return run_undo_restore_job(run);
    });
}

}  // namespace undo
