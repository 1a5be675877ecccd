/*
 * Records what an action removes or moves so that it can be undone: an undo_journal entry with
 * numbered undo_items under it. An action opens or reuses an entry, adds items through the
 * journal_ functions, which snapshot catalog rows and hand them to RowSnapshot::serialize, and
 * then closes the entry or withdraws it. The entry's `state` steers this: 'open' while items are
 * added, 'restorable' once closed, 'superseded' when a newer entry retires it. Snapshots read the
 * live rows, so they have to be taken while those rows still exist. Most failures come back as
 * false or an empty optional, while the results of some follow-up updates are ignored.
 */
#include "journal/journal.h"

#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "catalog/photo_rows.h"
#include "core/text.h"
#include "jobs/store.h"

namespace journal {

namespace {

// std::time answers -1 when the clock cannot be read; that is stored as 0 so that no negative time
// reaches the journal.
int64_t unix_now() {
    const std::time_t now = std::time(nullptr);
    return now < 0 ? 0 : static_cast<int64_t>(now);
}

// The summary stays empty until close_journal_entry writes it. The state is not named in the
// insert, so a new row takes the table's default. The id is read from the connection straight
// after the insert, before another insert can replace it.
std::optional<int64_t> insert_entry(catalog::Connection& conn, std::string_view action,
                                    std::optional<int64_t> source_job, std::optional<int64_t> plan_id) {
    auto st = conn.prepare(
        "INSERT INTO undo_journal(action, source_job_id, summary, started_at, plan_id) VALUES (?1, ?2, '', ?3, ?4)");
    if (!st) return std::nullopt;
    st->bind(1, action).bind(2, source_job).bind(3, unix_now()).bind(4, plan_id);
    if (!st->run()) return std::nullopt;
    return conn.last_insert_rowid();
}

// The statement is reset once its value is read: its caller writes next, and a write begun while
// a read of the same connection is still open is refused at once by a moment's lock elsewhere.
std::optional<int64_t> first_int(Result<catalog::Statement>& st) {
    // A failed prepare, a failed step, no row and a NULL value all come back as an empty optional.
    // Callers can therefore bind only if the prepare worked and pass the statement on either way,
    // but they cannot tell an error from "nothing found".
    if (!st) return std::nullopt;
    auto row = st->step();
    std::optional<int64_t> value;
    if (row && *row && !st->is_null(0)) value = st->column_int(0);
    st->reset();
    return value;
}

// The file columns of an item whose file leaves through the Trash, directly or inside a
// quarantine folder; the file is found again by its own name in either case.
ItemFile file_columns(const std::filesystem::path& file, std::optional<int64_t> bytes,
                      const std::optional<std::filesystem::path>& quarantine) {
    ItemFile f;
    f.real_path = file.string();
    f.bytes = bytes;
    f.recycle_mode = quarantine ? "quarantine" : "direct";
    if (quarantine) f.quarantine_dir = quarantine->string();
    const std::string name = file.filename().string();
    // A path that ends in a separator has no file name; the column is then left unset instead of
    // holding an empty name.
    if (!name.empty()) f.quarantine_name = name;
    return f;
}

// SQLite converts a value when it is read as another type, so the readers below test the stored
// type first. A row with an unexpected type is refused instead of being remembered in a converted
// form.
bool is_text(const catalog::Statement& st, int col) { return st.column_type(col) == SQLITE_TEXT; }
bool is_int(const catalog::Statement& st, int col) { return st.column_type(col) == SQLITE_INTEGER; }
bool is_null(const catalog::Statement& st, int col) { return st.column_type(col) == SQLITE_NULL; }
// An integer also passes, because a whole number may be stored as one: a latitude held as 12 is
// read as 12.0.
bool is_real(const catalog::Statement& st, int col) {
    return st.column_type(col) == SQLITE_FLOAT || st.column_type(col) == SQLITE_INTEGER;
}

bool read_text(const catalog::Statement& st, int col, std::string& out) {
    if (!is_text(st, col)) return false;
    out = st.column_text(col);
    return true;
}
// NULL counts as success and leaves `out` untouched, so the caller has to pass a field that is
// still empty. Only a value of the wrong type makes this fail.
bool read_opt_text(const catalog::Statement& st, int col, std::optional<std::string>& out) {
    if (is_null(st, col)) return true;
    if (!is_text(st, col)) return false;
    out = st.column_text(col);
    return true;
}
bool read_int(const catalog::Statement& st, int col, int64_t& out) {
    if (!is_int(st, col)) return false;
    out = st.column_int(col);
    return true;
}
// The range is tested on the 64-bit value before it is narrowed: 2147483647 passes, while
// 2147483648 is refused where a plain cast would have changed it.
bool read_small(const catalog::Statement& st, int col, int32_t& out) {
    int64_t v = 0;
    if (!read_int(st, col, v) || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        return false;
    out = static_cast<int32_t>(v);
    return true;
}
bool read_opt_int(const catalog::Statement& st, int col, std::optional<int64_t>& out) {
    if (is_null(st, col)) return true;
    if (!is_int(st, col)) return false;
    out = st.column_int(col);
    return true;
}
bool read_opt_real(const catalog::Statement& st, int col, std::optional<double>& out) {
    if (is_null(st, col)) return true;
    if (!is_real(st, col)) return false;
    out = st.column_double(col);
    return true;
}

// Collects what it can: a row whose tier, path or size has the wrong type is skipped, and an error
// ends the list where it stands. The caller cannot tell a photo without artifacts from a failed
// query.
std::vector<ArtifactSnapshot> photo_artifacts(catalog::Connection& conn, int64_t photo_id) {
    std::vector<ArtifactSnapshot> list;
    auto st = conn.prepare("SELECT tier, rel_path, bytes, content_hash FROM artifacts WHERE photo_id=?1");
    if (!st) return list;
    st->bind(1, photo_id);
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        ArtifactSnapshot a;
        if (read_text(*st, 0, a.tier) && read_text(*st, 1, a.rel_path) && read_int(*st, 2, a.bytes)) {
            a.content_hash = st->column_opt_text(3);
            list.push_back(std::move(a));
        }
    }
    return list;
}

}  // namespace

std::optional<int64_t> closed_job_entry(catalog::Connection& conn, int64_t job, std::string_view action,
                                        std::optional<int64_t> plan_id) {
    // `plan_id IS ?2` also matches when both sides are NULL, which `=` would not, so a job without
    // a plan finds its own entry. Of several matches the newest, with the highest id, is taken.
    auto closed = conn.prepare(
        "SELECT id FROM undo_journal WHERE source_job_id=?1 AND plan_id IS ?2 AND action=?3 AND state='restorable' "
        "ORDER BY id DESC LIMIT 1");
    if (closed) closed->bind(1, job).bind(2, plan_id).bind(3, action);
    return first_int(closed);
}

std::optional<int64_t> reopen_job_entry(catalog::Connection& conn, int64_t job, std::string_view action,
                                        std::optional<int64_t> plan_id) {
    // An entry of this job and plan that is still open is reused whatever its action is; `action`
    // only matters for the closed entry looked up below.
    auto st = conn.prepare(
        "SELECT id FROM undo_journal WHERE source_job_id=?1 AND plan_id IS ?2 AND state='open' ORDER BY id DESC "
        "LIMIT 1");
    if (st) st->bind(1, job).bind(2, plan_id);
    if (auto reused = first_int(st)) return reused;
    // A job resumed after a pause closed its entry as it stopped; the entry still on offer is
    // the undo of what the job did so far, and the resumed run adds to it. A new entry would
    // retire it, and the undo would then bring back only the resumed part.
    if (auto own = closed_job_entry(conn, job, action, plan_id)) {
        // The state is tested again in the update, and changes() must be exactly 1, so the id is
        // answered only if this statement really reopened the entry. finished_at is cleared
        // because the entry is being written to again.
        auto reopen =
            conn.prepare("UPDATE undo_journal SET state='open', finished_at=NULL WHERE id=?1 AND state='restorable'");
        if (reopen && reopen->bind(1, *own).run() && conn.changes() == 1) return own;
    }
    return std::nullopt;
}

std::optional<int64_t> open_journal_entry(catalog::Connection& conn, std::string_view action,
                                          std::optional<int64_t> plan_id) {
    // There are two layers to the answer: a failed Result means the running job could not be
    // determined, while a successful one holding an empty optional means that no job is running.
    // Only the first case skips retiring the older entries.
    auto running = jobs::running_job_id(conn);
    // Without knowing which job runs, the entry is the action's own and retires nothing.
    if (!running) return insert_entry(conn, action, std::nullopt, plan_id);
    const std::optional<int64_t> job = *running;

    if (job)
        if (auto reused = reopen_job_entry(conn, *job, action, plan_id)) return reused;

    // The new entry exists before the older ones are retired, and both land together: a
    // refused insert leaves the user the undo they had.
    auto sp = catalog::Savepoint::begin(conn);
    if (!sp) return std::nullopt;
    auto id = insert_entry(conn, action, job, plan_id);
    if (!id) return std::nullopt;  // the savepoint rolls back
    // Without a plan every other open or restorable entry is retired. With plan 7, entries of plan
    // 7 stay and those of plan 8 or of no plan go; IS NOT is needed because `<>` against a NULL
    // plan_id would not be true and would leave those rows out. Entries in other states, such as
    // 'partially_restored', are not touched here.
    std::string retire = "UPDATE undo_journal SET state='superseded' WHERE state IN ('open','restorable') AND id<>?1";
    if (plan_id) retire += " AND plan_id IS NOT ?2";
    if (auto st = conn.prepare(retire)) {
        st->bind(1, *id);
        if (plan_id) st->bind(2, *plan_id);
        (void)st->run();
    }
    // Nothing counts until the release succeeds. The id is handed out only afterwards, so a caller
    // does not add items to an entry that was rolled back.
    if (!sp->release()) return std::nullopt;
    return id;
}

// Keeps adding to an entry already on offer for the same action, so that several runs end up in
// one undo. Only when there is none does it fall back to open_journal_entry, which may retire
// other entries.
std::optional<int64_t> open_plan_journal(catalog::Connection& conn, std::string_view action,
                                         std::optional<int64_t> plan_id) {
    // If the running job cannot be determined, it is treated here as if there were none.
    std::optional<int64_t> job;
    if (auto running = jobs::running_job_id(conn)) job = *running;

    std::optional<int64_t> found;
    if (plan_id) {
        auto st = conn.prepare(
            "SELECT id FROM undo_journal WHERE action=?1 AND plan_id=?2 AND state IN ('open','restorable') ORDER BY id "
            "DESC LIMIT 1");
        // A failed query returns at once and is not taken for "no entry found": going on would
        // open a new entry and could retire the very one that could not be read.
        if (!st) return std::nullopt;
        st->bind(1, action).bind(2, *plan_id);
        auto row = st->step();
        if (!row) return std::nullopt;
        if (*row) found = st->column_int(0);
    } else {
        // The running job's own entry counts too: an import that auto-recycles one photo
        // after another keeps them all in one undo, not one entry per photo.
        auto st = conn.prepare(
            "SELECT id FROM undo_journal WHERE action=?1 AND (source_job_id IS NULL OR source_job_id IS ?2) AND state "
            "IN ('open','restorable') ORDER BY id DESC LIMIT 1");
        if (!st) return std::nullopt;
        // With job 5 running, entries of job 5 and entries without a job match, but not those of
        // job 4. With no job running the bound value is NULL, and only entries without a job
        // match.
        st->bind(1, action).bind(2, job);
        auto row = st->step();
        if (!row) return std::nullopt;
        if (*row) found = st->column_int(0);
    }
    if (!found) return open_journal_entry(conn, action, plan_id);

    // A closed entry goes back to 'open' and loses its finish time until it is closed again. For
    // one that was already open the state does not change.
    if (auto st = conn.prepare("UPDATE undo_journal SET state='open', finished_at=NULL WHERE id=?1")) {
        st->bind(1, *found);
        (void)st->run();
    }
    // The plan's entry is handed to the job that runs now. reopen_job_entry searches by
    // source_job_id, so it would miss the entry if it still named an earlier job.
    if (plan_id && job)
        if (auto st = conn.prepare("UPDATE undo_journal SET source_job_id=?2 WHERE id=?1")) {
            st->bind(1, *found).bind(2, *job);
            (void)st->run();
        }
    return found;
}

// Take this list before the action opens its entry. withdraw_entry treats any entry found in it as
// one that existed earlier, and uses the recorded state, finish time and last seq to put it back.
OfferedEntries offered_entries(catalog::Connection& conn) {
    OfferedEntries out;
    // An entry without items gets -1 as its last seq. Numbering starts at 0, so a later "seq > -1"
    // covers everything that was added since.
    auto st = conn.prepare(
        "SELECT j.id, j.state, j.finished_at, COALESCE((SELECT MAX(seq) FROM undo_items i WHERE i.journal_id=j.id), -1) "
        "FROM undo_journal j WHERE j.state IN ('open','restorable')");
    if (!st) return out;
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        out.push_back({st->column_int(0), st->column_text(1), st->column_opt_int(2), st->column_int(3)});
    }
    return out;
}

// Takes back an action's entry as if it had not been opened, inside one savepoint. A reused entry
// is cut back to what it held; a new one is deleted and the entries it retired are offered again.
void withdraw_entry(catalog::Connection& conn, int64_t entry, const OfferedEntries& older) {
    auto sp = catalog::Savepoint::begin(conn);
    if (!sp) return;
    const auto reused = std::find_if(older.begin(), older.end(), [&](const OfferedEntry& e) { return e.id == entry; });
    if (reused != older.end()) {
        // What the entry held before this action is an earlier run's undo: only what this
        // action added goes, and the entry is offered as it was.
        if (auto st = conn.prepare("DELETE FROM undo_items WHERE journal_id=?1 AND seq>?2")) {
            // If the entry's last seq was 4 when the list was taken, items 5 and up are deleted
            // and 0 to 4 stay. This relies on serialize numbering new items above the existing
            // ones.
            st->bind(1, entry).bind(2, reused->last_seq);
            if (!st->run()) return;  // the savepoint rolls back: the entry stays as it was
        } else {
            return;
        }
        if (auto st = conn.prepare("UPDATE undo_journal SET state=?2, finished_at=?3 WHERE id=?1")) {
            st->bind(1, entry).bind(2, reused->state).bind(3, reused->finished_at);
            if (!st->run()) return;
        } else {
            return;
        }
        (void)sp->release();
        // The older entries need no repair on this path, because reusing an entry retires none of
        // them.
        return;
    }
    // The items go before the entry they belong to, so no item is left pointing at a deleted entry
    // between the two statements.
    for (const char* sql : {"DELETE FROM undo_items WHERE journal_id=?1", "DELETE FROM undo_journal WHERE id=?1"})
        if (auto st = conn.prepare(sql)) {
            st->bind(1, entry);
            if (!st->run()) return;  // the savepoint rolls back: the entry stays as it was
        }
    // Only entries that are still superseded get their old state back; one that has changed in
    // some other way since is left alone. Retiring changes the state and nothing else, so
    // finished_at needs no restoring here.
    for (const auto& e : older)
        if (auto st = conn.prepare("UPDATE undo_journal SET state=?2 WHERE id=?1 AND state='superseded'")) {
            st->bind(1, e.id).bind(2, e.state);
            (void)st->run();
        }
    (void)sp->release();
}

// An entry with at least one item becomes restorable and gets its finish time and summary. One
// without items is deleted, so that the user is not offered an undo that would bring nothing back.
void close_journal_entry(catalog::Connection& conn, int64_t entry, std::string_view summary) {
    auto count = conn.prepare("SELECT COUNT(*) FROM undo_items WHERE journal_id=?1");
    if (count) count->bind(1, entry);
    const auto items = first_int(count);
    if (items && *items >= 1) {
        auto st = conn.prepare("UPDATE undo_journal SET state='restorable', finished_at=?2, summary=?3 WHERE id=?1");
        if (!st) return;
        st->bind(1, entry).bind(2, unix_now()).bind(3, summary);
        (void)st->run();
        return;
    }
    auto st = conn.prepare("DELETE FROM undo_journal WHERE id=?1");
    if (!st) return;
    st->bind(1, entry);
    (void)st->run();
}

namespace {

// The places an item's act takes a file from: within the library (relative, as the photos rows
// name them) and in the duplicates archive (absolute, as its moves are recorded).
struct TakenFrom {
    std::vector<std::string> library;
    std::vector<std::string> archive;
};

// Kinds that are not named in the visitor give two empty lists, and such an item retires no
// stopped undo. A new snapshot kind that takes a file from the library or the archive needs its
// own branch here.
TakenFrom taken_from(const RowSnapshot& snapshot) {
    using S = RowSnapshot;
    TakenFrom out;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, PhotoSnapshot>) out.library.push_back(v.rel_path);
            else if constexpr (std::is_same_v<T, S::FileRelocated>) out.library.push_back(v.from_rel);
            else if constexpr (std::is_same_v<T, S::VideoMovedOut> || std::is_same_v<T, S::PairAdoption> ||
                               std::is_same_v<T, S::PairArchived>)
                out.library.push_back(v.photo.rel_path);
            else if constexpr (std::is_same_v<T, DuplicateSnapshot>) out.archive.push_back(v.archive_path);
            else if constexpr (std::is_same_v<T, S::ArchiveFileRelocated>) out.archive.push_back(v.from_abs);
        },
        snapshot.value);
    // An empty path names no place, so it is dropped before it could be compared with the journal.
    std::erase(out.library, std::string());
    std::erase(out.archive, std::string());
    return out;
}

// An undo stopped partway stays on offer so that the user may finish it, its items not yet
// put back saying where their files stand now. An act that takes a file from such a place makes
// that undo's word false: finishing it would look for the file where it no longer is. That undo
// is retired with the act's record, before the act's file moves; one whose photos the act
// leaves alone stays on offer. A failure is ignored: the undo then stays offered, and finishing
// it finds the file gone and says so.
void retire_stopped_undo_naming(catalog::Connection& conn, int64_t entry, const TakenFrom& places) {
    if (places.library.empty() && places.archive.empty()) return;
    {
        // A cheap test first: when no other entry is partially restored, the JSON search below is
        // skipped altogether.
        auto any = conn.prepare("SELECT EXISTS(SELECT 1 FROM undo_journal WHERE state='partially_restored' AND id<>?1)");
        if (!any) return;
        any->bind(1, entry);
        if (auto found = first_int(any); !found || *found == 0) return;
    }
    // An entry is retired when one of its items, not yet restored, says its file now stands at the
    // place being emptied. For example, an item with to_rel "2020/a.jpg" matches an act that takes
    // "2020/a.jpg" from the library. ?3 selects the side: 0 compares library paths with to_rel, 1
    // compares archive paths with to_abs. json_extract raises an error on malformed text, hence
    // the json_valid test.
    auto st = conn.prepare(
        "UPDATE undo_journal SET state='superseded' WHERE state='partially_restored' AND id<>?1 AND id IN (SELECT "
        "i.journal_id FROM undo_items i JOIN undo_journal j ON j.id=i.journal_id WHERE j.state='partially_restored' AND "
        "i.restored=0 AND json_valid(i.row_json) AND ((?3 = 0 AND json_extract(i.row_json,'$.kind')='file_relocated' "
        "AND json_extract(i.row_json,'$.to_rel')=?2) OR (?3 = 1 AND "
        "json_extract(i.row_json,'$.kind')='archive_file_relocated' AND json_extract(i.row_json,'$.to_abs')=?2)))");
    if (!st) return;
    // One prepared statement serves all places. It must be reset before each round, as SQLite
    // refuses new bindings on a statement that has been stepped and not reset.
    const auto retire = [&](const std::string& place, int64_t in_archive) {
        st->reset();
        st->bind(1, entry).bind(2, place).bind(3, in_archive);
        (void)st->run();
    };
    for (const auto& place : places.library) retire(place, 0);
    for (const auto& place : places.archive) retire(place, 1);
}

}  // namespace

// Every journal_ function ends here. The item is written first and stopped undos are retired only
// after that, so a refused insert leaves them on offer. The result speaks for the item alone; a
// failure to retire does not turn it into false.
bool RowSnapshot::serialize(catalog::Connection& conn, int64_t entry, const RowSnapshot& snapshot,
                            const ItemFile& file) {
    auto text = write_row_json(snapshot);
    if (!text) return false;
    int64_t seq = 0;
    {
        // Items are numbered from 0 within their entry: with 0, 1 and 2 present the next is 3, and
        // an empty entry gives -1 + 1 = 0. offered_entries and withdraw_entry depend on this
        // rising order to tell new items from old.
        auto st = conn.prepare("SELECT COALESCE(MAX(seq),-1)+1 FROM undo_items WHERE journal_id=?1");
        if (st) st->bind(1, entry);
        if (auto next = first_int(st)) seq = *next;
    }
    auto st = conn.prepare(
        "INSERT INTO undo_items(journal_id, seq, row_json, file_real_path, file_bytes, recycle_mode, quarantine_dir, "
        "quarantine_name, file_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!st) return false;
    st->bind(1, entry)
        .bind(2, seq)
        .bind(3, *text)
        .bind(4, file.real_path)
        .bind(5, file.bytes)
        .bind(6, file.recycle_mode)
        .bind(7, file.quarantine_dir)
        .bind(8, file.quarantine_name)
        .bind(9, file.hash);
    if (!st->run()) return false;
    retire_stopped_undo_naming(conn, entry, taken_from(snapshot));
    return true;
}

// Reads the photo's row, its artifacts and its other rows into one snapshot. A missing row or a
// column of an unexpected type gives an empty optional, and journal_photo then records nothing.
std::optional<PhotoSnapshot> snapshot_photo(catalog::Connection& conn, int64_t photo_id, catalog::FolderQueue queue) {
    auto st = conn.prepare(
        "SELECT hash, size, taken_at, year, month, rel_path, original_name, source_path, is_video, has_thumb, batch_id, "
        "phash, folder_id, raw_linked, original_abs_path, gps_lat, gps_lon, width, height, meme_score, meme_reasons, "
        "content_hash FROM photos WHERE id=?1");
    if (!st) return std::nullopt;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    PhotoSnapshot p;
    const auto& s = *st;
    // The numbers are positions in the SELECT above, so a column added or moved there has to be
    // matched here. The chain stops at the first value that does not fit, and the half-filled
    // snapshot is discarded.
    const bool ok = read_text(s, 0, p.hash) && read_int(s, 1, p.size) && read_text(s, 2, p.taken_at) &&
                    read_small(s, 3, p.year) && read_small(s, 4, p.month) && read_text(s, 5, p.rel_path) &&
                    read_text(s, 6, p.original_name) && read_opt_text(s, 7, p.source_path) &&
                    read_int(s, 8, p.is_video) && read_int(s, 9, p.has_thumb) && read_opt_int(s, 10, p.batch_id) &&
                    read_opt_int(s, 11, p.phash) && read_opt_int(s, 12, p.folder_id) &&
                    read_int(s, 13, p.raw_linked) && read_opt_text(s, 14, p.original_abs_path) &&
                    read_opt_real(s, 15, p.gps_lat) && read_opt_real(s, 16, p.gps_lon) &&
                    read_opt_int(s, 17, p.width) && read_opt_int(s, 18, p.height) &&
                    read_opt_int(s, 19, p.meme_score) && read_opt_text(s, 20, p.meme_reasons) &&
                    read_opt_text(s, 21, p.content_hash);
    if (!ok) return std::nullopt;
    p.artifacts = photo_artifacts(conn, photo_id);
    p.photo_id = photo_id;
    // Every row that is the photo's own, so that it comes back whole; a snapshot without them
    // still brings back the row above.
    if (auto rows = catalog::read_photo_rows(conn, photo_id, queue); rows && *rows) p.rows = RecordedRows{std::move(**rows)};
    return p;
}

std::vector<std::string> adopted_bytes_on_offer(catalog::Connection& conn, int64_t raw_photo_id) {
    std::vector<std::string> out;
    // Every state in which the entry is still shown as the one to undo, or as one to finish.
    auto st = conn.prepare(
        "SELECT i.row_json FROM undo_items i JOIN undo_journal j ON j.id=i.journal_id WHERE j.state IN "
        "('open','restorable','restoring','partially_restored') AND i.restored=0 AND "
        "json_extract(i.row_json,'$.kind')='pair_adoption' AND json_extract(i.row_json,'$.raw_photo_id')=?1");
    if (!st) return out;
    st->bind(1, raw_photo_id);
    // The SQL has already chosen the kind, yet each item is parsed and its type tested again; text
    // that cannot be parsed is passed over instead of ending the search. Photos for which
    // file_bytes_of gives an empty string are left out.
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        auto item = read_row_json(st->column_text(0));
        if (!item) continue;
        if (const auto* adopted = std::get_if<RowSnapshot::PairAdoption>(&item->value))
            if (auto bytes = file_bytes_of(adopted->photo); !bytes.empty()) out.push_back(std::move(bytes));
    }
    return out;
}

// Three answers are possible: an error when the catalog cannot be asked, false when the row the
// undo relies on is gone or no longer matches, and true when it stands. Kinds that have no such
// row answer true without a query.
Result<bool> moved_file_still_the_items(catalog::Connection& conn, const RowSnapshot& item) {
    const auto row_stands = [&](const char* sql, int64_t id, std::optional<std::string> recorded) -> Result<bool> {
        auto st = conn.prepare(sql);
        if (!st) return fail(std::move(st.error()));
        st->bind(1, id);
        // The third query has no ?2, so nothing is bound there when `recorded` is empty.
        if (recorded) st->bind(2, *recorded);
        auto row = st->step();
        if (!row) return fail(std::move(row.error()));
        return *row && st->column_int(0) > 0;
    };
    // Each kind asks for the row its own undo takes away: the archived JPEG's by the place it was
    // archived at, the refused file's by the bytes it was held with, the adopted JPEG's as the
    // RAW's full-quality copy.
    if (const auto* a = std::get_if<RowSnapshot::PairArchived>(&item.value))
        return row_stands("SELECT COUNT(*) FROM duplicates WHERE id=?1 AND archive_path=?2", a->duplicate_id,
                          a->archive_path);
    if (const auto* h = std::get_if<RowSnapshot::HeldRefused>(&item.value))
        return row_stands("SELECT COUNT(*) FROM duplicates WHERE id=?1 AND hash=?2", h->duplicate_id, h->review.hash);
    // An adoption with an empty `moved_to` moved no file, so it skips this check and falls through
    // to true.
    if (const auto* p = std::get_if<RowSnapshot::PairAdoption>(&item.value); p && !p->moved_to.empty())
        return row_stands("SELECT COUNT(*) FROM artifacts WHERE photo_id=?1 AND tier='full'", p->raw_photo_id,
                          std::nullopt);
    return true;
}

// Snapshots the photo and adds where its file is and how it leaves. The photo row has to exist
// still when this is called, otherwise the answer is false and no item is written.
bool journal_photo(catalog::Connection& conn, int64_t entry, int64_t photo_id, const std::filesystem::path& library_root,
                   const std::optional<std::filesystem::path>& quarantine, catalog::FolderQueue queue) {
    auto photo = snapshot_photo(conn, photo_id, queue);
    if (!photo) return false;
    // A linked RAW file stays where the user keeps it: there is no file to bring back.
    if (photo->raw_linked != 0) return RowSnapshot::serialize(conn, entry, RowSnapshot{*photo});
    // The size comes from the 'original_copy' artifact. If the photo has none, it stays empty and
    // the item is recorded without a size.
    std::optional<int64_t> bytes;
    for (const auto& a : photo->artifacts)
        if (a.tier == "original_copy") {
            bytes = a.bytes;
            break;
        }
    // Built before the snapshot is moved into the item, because it still needs the photo's
    // rel_path.
    const auto file = file_columns(library_root / photo->rel_path, bytes, quarantine);
    return RowSnapshot::serialize(conn, entry, RowSnapshot{std::move(*photo)}, file);
}

// The snapshot comes from the duplicates row, but the file columns come from `file_path`, which
// the caller supplies and which need not equal the recorded archive_path.
bool journal_duplicate(catalog::Connection& conn, int64_t entry, int64_t duplicate_id, const std::string& file_path,
                       const std::optional<std::filesystem::path>& quarantine) {
    auto st = conn.prepare(
        "SELECT hash, size, original_name, source_path, archive_path, matched_photo_id, batch_id, raw_linked FROM "
        "duplicates WHERE id=?1");
    if (!st) return false;
    st->bind(1, duplicate_id);
    auto row = st->step();
    if (!row || !*row) return false;
    DuplicateSnapshot d;
    const auto& s = *st;
    if (!(read_text(s, 0, d.hash) && read_int(s, 1, d.size) && read_text(s, 2, d.original_name) &&
          read_text(s, 3, d.source_path) && read_text(s, 4, d.archive_path) && read_opt_int(s, 5, d.matched_photo_id) &&
          read_opt_int(s, 6, d.batch_id) && read_int(s, 7, d.raw_linked)))
        return false;
    ItemFile file;
    // With an empty path or a linked RAW the file columns stay at their defaults: the row can be
    // brought back, but no file is named for it.
    if (!file_path.empty() && d.raw_linked == 0) file = file_columns(file_path, d.size, quarantine);
    return RowSnapshot::serialize(conn, entry, RowSnapshot{std::move(d)}, file);
}

namespace {

std::optional<ReviewSnapshot> snapshot_review(catalog::Connection& conn, int64_t review_id) {
    auto st = conn.prepare(
        "SELECT held_rel_path, hash, phash, size, original_name, source_path, folder_id, match_photo_id, likeness, "
        "taken_at, year, month, raw_linked, width, height, gps_lat, gps_lon FROM review_queue WHERE id=?1");
    if (!st) return std::nullopt;
    st->bind(1, review_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    const auto& s = *st;
    // These columns must hold a value. Only folder_id (6), the width and height (13, 14) and the
    // coordinates (15, 16) may be NULL; they are read as optional below.
    for (int col : {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12})
        if (is_null(s, col)) return std::nullopt;
    ReviewSnapshot r;
    r.held_rel_path = s.column_text(0);
    r.hash = s.column_text(1);
    r.phash = s.column_int(2);
    r.size = s.column_int(3);
    r.original_name = s.column_text(4);
    r.source_path = s.column_text(5);
    r.folder_id = s.column_opt_int(6);
    r.match_photo_id = s.column_int(7);
    r.likeness = s.column_int(8);
    r.taken_at = s.column_text(9);
    r.year = static_cast<int32_t>(s.column_int(10));
    r.month = static_cast<int32_t>(s.column_int(11));
    r.raw_linked = s.column_int(12);
    r.width = s.column_opt_int(13);
    r.height = s.column_opt_int(14);
    if (!is_null(s, 15)) r.gps_lat = s.column_double(15);
    if (!is_null(s, 16)) r.gps_lon = s.column_double(16);
    return r;
}

}  // namespace

bool journal_review(catalog::Connection& conn, int64_t entry, int64_t review_id,
                    const std::filesystem::path& library_root, const std::optional<std::filesystem::path>& quarantine) {
    auto snapshot = snapshot_review(conn, review_id);
    if (!snapshot) return false;
    // A reference into the snapshot, not a copy. The path and size are therefore used for the file
    // columns before `r` is moved into the item at the end.
    ReviewSnapshot& r = *snapshot;
    ItemFile file;
    // A linked RAW is never sent away, and a blank path names no file.
    if (r.raw_linked == 0 && !core::trim_white_space(r.held_rel_path).empty())
        file = file_columns(library_root / r.held_rel_path, r.size, quarantine);
    return RowSnapshot::serialize(conn, entry, RowSnapshot{std::move(r)}, file);
}

// Keeps the review row together with the duplicate it became. The review row must still be in the
// queue when this runs. moved_file_still_the_items later checks the duplicate by this id and the
// review's hash.
bool journal_held_refused(catalog::Connection& conn, int64_t entry, int64_t review_id, int64_t duplicate_id,
                          const std::string& archive_path) {
    auto review = snapshot_review(conn, review_id);
    if (!review) return false;
    return RowSnapshot::serialize(conn, entry,
                                  RowSnapshot{RowSnapshot::HeldRefused{std::move(*review), duplicate_id, archive_path}});
}

// The counterpart for a held file that was kept: the item ties the review row to the photo it
// became and the path it was filed under. It too needs the review row to be present still.
bool journal_held_kept(catalog::Connection& conn, int64_t entry, int64_t review_id, int64_t photo_id,
                       const std::string& filed_rel) {
    auto review = snapshot_review(conn, review_id);
    if (!review) return false;
    return RowSnapshot::serialize(conn, entry, RowSnapshot{RowSnapshot::HeldKept{std::move(*review), photo_id, filed_rel}});
}

bool journal_batch_removed(catalog::Connection& conn, int64_t entry, int64_t batch_id) {
    // Every column the table has now, so that a column added later is remembered too.
    std::vector<std::string> columns;
    {
        auto st = conn.prepare("SELECT name FROM pragma_table_info('batches') WHERE name <> 'id' ORDER BY cid");
        if (!st) return false;
        for (;;) {
            auto row = st->step();
            // An error partway through refuses the whole record, since a shortened column list
            // would silently lose part of the batch. Only a clean end of rows leaves the loop.
            if (!row) return false;
            if (!*row) break;
            columns.push_back(st->column_text(0));
        }
    }
    if (columns.empty()) return false;
    std::string select;
    // The names come from the table itself and are quoted, so one that is an SQL keyword or
    // contains a space still works. The results follow the order of `columns`, which lets the loop
    // below pair value i with name i.
    for (const auto& c : columns) select += (select.empty() ? "" : ", ") + catalog::quote_identifier(c);
    auto st = conn.prepare("SELECT " + select + " FROM batches WHERE id=?1");
    if (!st) return false;
    st->bind(1, batch_id);
    auto row = st->step();
    if (!row || !*row) return false;
    RowSnapshot::BatchRemoved b;
    b.batch_id = batch_id;
    for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
        // Each value keeps its stored type in the JSON, so NULL, 0, 0.0 and the text "0" stay
        // distinct when the row is put back.
        switch (st->column_type(i)) {
            case SQLITE_NULL: b.row[columns[i]] = nullptr; break;
            case SQLITE_INTEGER: b.row[columns[i]] = st->column_int(i); break;
            case SQLITE_FLOAT: b.row[columns[i]] = st->column_double(i); break;
            case SQLITE_TEXT: b.row[columns[i]] = st->column_text(i); break;
            default: return false;  // no column of the table holds bytes
        }
    }
    return RowSnapshot::serialize(conn, entry, RowSnapshot{std::move(b)});
}

// Records the decision on the group: which members were kept and which were recycled. No file
// columns go with it, and the caller is not told whether the item was written.
void journal_group_resolved(catalog::Connection& conn, int64_t entry, int64_t group_id,
                            const std::vector<int64_t>& kept_member_ids,
                            const std::vector<RecycledMemberSnapshot>& recycled_members) {
    (void)RowSnapshot::serialize(conn, entry,
                                 RowSnapshot{RowSnapshot::GroupResolved{group_id, kept_member_ids, recycled_members}});
}

bool journal_plain_file(catalog::Connection& conn, int64_t entry, const std::filesystem::path& file, int64_t bytes,
                        const std::optional<std::filesystem::path>& quarantine, const std::string& hash) {
    ItemFile columns = file_columns(file, bytes, quarantine);
    // The hash is stored only when it is exactly 64 characters long; with any other length,
    // including an empty one, the column stays unset and the file is still recorded.
    if (hash.size() == 64) columns.hash = hash;
    return RowSnapshot::serialize(conn, entry, RowSnapshot{RowSnapshot::PlainFile{}}, columns);
}

// Makes repeated calls for the same file harmless: if this entry already holds an unrestored,
// directly recycled plain file with the same path, size and hash, the answer is true and no second
// item is added. Without a 64-character hash there is nothing to compare, so an item is added each
// time.
bool journal_plain_file_once(catalog::Connection& conn, int64_t entry, const std::filesystem::path& file,
                             int64_t bytes, const std::string& hash) {
    if (hash.size() == 64) {
        auto st = conn.prepare(
            "SELECT EXISTS(SELECT 1 FROM undo_items WHERE journal_id=?1 AND restored=0 AND file_real_path=?2 AND "
            "file_bytes=?3 AND file_hash=?4 AND recycle_mode='direct' AND json_extract(row_json,'$.kind')='plain_file')");
        if (!st) return false;
        st->bind(1, entry).bind(2, file.string()).bind(3, bytes).bind(4, hash);
        auto row = st->step();
        // A failed lookup is reported as false and not read as "not there yet", which could add
        // the item twice.
        if (!row) return false;
        if (*row && st->column_int(0) != 0) return true;
    }
    return journal_plain_file(conn, entry, file, bytes, std::nullopt, hash);
}

bool journal_companion(catalog::Connection& conn, int64_t entry, int64_t companion_id, int64_t photo_item_id,
                       const std::optional<std::filesystem::path>& quarantine) {
    // A companion that belongs to no photo has a NULL photo_id, which is recorded as 0.
    auto st = conn.prepare(
        "SELECT COALESCE(photo_id,0), kind, source_key, source_name, path, bytes, hash FROM photo_companions WHERE id=?1");
    if (!st) return false;
    st->bind(1, companion_id);
    auto row = st->step();
    if (!row || !*row) return false;
    RowSnapshot::Companion c{photo_item_id, st->column_int(0), st->column_text(1), st->column_text(2),
                             st->column_text(3), st->column_text(4), st->column_int(5), st->column_text(6)};
    // Path and size are copied out before `c` is moved. Function arguments are evaluated in no
    // fixed order, so reading c.path inside the call below could find it already emptied.
    const std::filesystem::path file(c.path);
    const int64_t bytes = c.bytes;
    return RowSnapshot::serialize(conn, entry, RowSnapshot{std::move(c)}, file_columns(file, bytes, quarantine));
}

}  // namespace journal
