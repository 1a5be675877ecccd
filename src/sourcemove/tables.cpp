/*
 * Keeps the catalog's record of source moves (an offer per import, its runs, one item per file)
 * and answers questions from it. An item starts as 'planned' and becomes 'moved' or 'failed', and
 * a moved one becomes 'undone' once it is back; the counts and the settling go by that word.
 * Settling takes up what a stopped run or undo left unfinished, compares the disk with the
 * recorded token, identity and hash, and writes down what it finds. A photograph's origin is told
 * from its recorded path, the newest move of that path and the bytes now on disk. Functions over
 * the move tables that do not call ensure_tables themselves need it to have run before.
 */
#include "sourcemove/tables.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/text.h"
#include "library/file_acts.h"
#include "library/own_file.h"
#include "library/staged_place.h"
#include "library/transfer.h"
#include "platform/durable.h"

namespace sourcemove {

namespace fs = std::filesystem;

namespace {

// Each statement carries IF NOT EXISTS, so the script can run again on a catalog that already has
// the tables and changes nothing there. For the same reason a column added to a CREATE here does
// not reach an existing table; ensure_tables adds such columns one by one. The index on (run_id,
// state) serves the counts of moved items per run, the one on from_norm the lookup by source path
// in moved_to.
constexpr const char* kTableScript =
    "CREATE TABLE IF NOT EXISTS source_move_offers(\n"
    "  batch_id INTEGER PRIMARY KEY,\n"
    "  state TEXT NOT NULL DEFAULT 'offered',\n"
    "  offered_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS source_move_runs(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  batch_id INTEGER NOT NULL,\n"
    "  destination TEXT NOT NULL,\n"
    "  state TEXT NOT NULL DEFAULT 'open',\n"
    "  moved INTEGER NOT NULL DEFAULT 0,\n"
    "  bytes_moved INTEGER NOT NULL DEFAULT 0,\n"
    "  started_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  finished_at TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_source_move_runs_batch ON source_move_runs(batch_id);\n"
    "CREATE TABLE IF NOT EXISTS source_move_items(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  run_id INTEGER NOT NULL,\n"
    "  from_path TEXT NOT NULL,\n"
    "  from_norm TEXT NOT NULL DEFAULT '',\n"
    "  to_path TEXT NOT NULL DEFAULT '',\n"
    "  size INTEGER NOT NULL DEFAULT 0,\n"
    "  hash TEXT NOT NULL DEFAULT '',\n"
    "  state TEXT NOT NULL DEFAULT 'planned',\n"
    "  note TEXT NOT NULL DEFAULT '',\n"
    "  at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_source_move_items_run ON source_move_items(run_id, state);\n"
    "CREATE INDEX IF NOT EXISTS idx_source_move_items_norm ON source_move_items(from_norm);";

// A regular file, not a folder and not a symbolic link, readable in its facts.
bool tables_regular_file(const std::string& path) {
    // lstat looks at the name itself and does not follow a link, so a symbolic link to a picture
    // gives false here. A path that cannot be examined, for whatever reason, also gives false, the
    // same as an absent one.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An empty recorded hash matches nothing, and a file that cannot be read does not count as holding
// the bytes. The whole file is read, so the cheap checks belong before this one, as settle_one
// orders them.
bool holds_hash(const std::string& path, const std::string& hash) {
    if (hash.empty()) return false;
    auto digest = library::hash_file(path);
    return digest && library::hash_hex(*digest) == hash;
}

std::string read_error(std::string_view what, const std::string& error) {
    return fmt::format("Orrerium could not read {}: {}", what, error);
}

}  // namespace

// Can be called any number of times: the script skips what exists, and each later column is added
// only when the table lacks it. A failure part way returns at once, and the next call goes on with
// the columns still missing.
Status ensure_tables(catalog::Connection& conn) {
    if (auto ok = conn.exec(kTableScript); !ok) return ok;
    // What a move records of its own files, added to tables made before it did.
    for (const char* column : {"token", "identity", "copied", "back_path", "back_token", "back_identity"}) {
        // SQLite's ADD COLUMN has no IF NOT EXISTS and fails on a column that is there, hence the
        // look into the table's description first. The names come from the fixed list above, which
        // is why they can be put straight into the SQL text.
        auto has = conn.query_text(fmt::format(
            "SELECT name FROM pragma_table_info('source_move_items') WHERE name='{}'", column));
        // Two levels are told apart here: the query itself failing, and the query finding no row,
        // which means the column is missing.
        if (!has) return fail(std::move(has.error()));
        if (*has) continue;
        // SQLite refuses to add a NOT NULL column without a default other than NULL, so both types
        // carry one. Rows from before the change get an empty token this way, and settle_one reads
        // that as "nothing was recorded about this file".
        const std::string type = std::string_view(column) == "copied" ? "INTEGER NOT NULL DEFAULT 0" : "TEXT NOT NULL DEFAULT ''";
        if (auto ok = conn.exec(fmt::format("ALTER TABLE source_move_items ADD COLUMN {} {}", column, type)); !ok) return ok;
    }
    return {};
}

// Works whether or not the import has an offer yet: a missing row is inserted, an existing one has
// its state replaced. offered_at is not part of the update, so the time of the first offer stays.
Status set_offer_state(catalog::Connection& conn, int64_t batch_id, std::string_view state) {
    if (auto ok = ensure_tables(conn); !ok) return ok;
    auto st = conn.prepare(
        "INSERT INTO source_move_offers(batch_id, state) VALUES (?1, ?2) "
        "ON CONFLICT(batch_id) DO UPDATE SET state=excluded.state");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, batch_id).bind(2, state);
    return st->run();
}

// An import that already has an offer keeps it in whatever state it is: one set to another state
// by set_offer_state is not turned back to 'offered'. Nothing is reported to the caller, so it
// cannot tell from here whether the offer was written.
void offer_after_import(catalog::Connection& conn, int64_t batch_id) {
    if (!ensure_tables(conn)) return;
    if (auto st = conn.prepare("INSERT OR IGNORE INTO source_move_offers(batch_id, state) VALUES (?1, 'offered')")) {
        st->bind(1, batch_id);
        (void)st->run();
    }
}

// Also renews `at`, which for a moved item is the time moved_to hands out as the moment of the
// move. A write that fails leaves the row as it was, and an item still 'planned' is then found
// again by the next settle_planned that covers its run.
void update_item(catalog::Connection& conn, int64_t item_id, std::string_view state, std::string_view note) {
    if (auto st = conn.prepare(
            "UPDATE source_move_items SET state=?1, note=?2, at=datetime('now','localtime') WHERE id=?3")) {
        st->bind(1, state).bind(2, note).bind(3, item_id);
        (void)st->run();
    }
}

// These words are stored as the run's state and shown as the progress phase, so changing one also
// changes how rows already in the catalog read. The switch has no default, which lets a compiler
// warn when a RunEnd is added; the last return covers a value outside the enum.
std::string_view end_word(RunEnd end) {
    switch (end) {
        case RunEnd::Done: return "done";
        case RunEnd::Paused: return "paused";
        case RunEnd::Cancelled: return "cancelled";
        case RunEnd::Failed: return "failed";
    }
    return "failed";
}

namespace {

// A resumed run's record counts only what happened since its latest start, so the row adds
// it to what earlier starts of the same run already moved.
void add_to_run(catalog::Connection& conn, const SourceMoveProgress& p, std::optional<std::string_view> state) {
    // No run row was made for this progress, so there is nothing to add to. Otherwise the counts
    // are added and not set: a row at 30 moved files whose resumed start moved 12 more ends at 42.
    // One progress record must therefore be passed in once, or its files count twice.
    if (p.run_id <= 0) return;
    // With a state the row is closed and gets its finishing time; without one just the counts
    // grow, and state and finished_at stay as they are.
    const char* sql = state ? "UPDATE source_move_runs SET state=?4, moved=moved+?1, bytes_moved=bytes_moved+?2, "
                              "finished_at=datetime('now','localtime') WHERE id=?3"
                            : "UPDATE source_move_runs SET moved=moved+?1, bytes_moved=bytes_moved+?2 WHERE id=?3";
    if (auto st = conn.prepare(sql)) {
        st->bind(1, static_cast<int64_t>(p.moved)).bind(2, static_cast<int64_t>(p.bytes_moved)).bind(3, p.run_id);
        // Only the closing statement has a fourth parameter.
        if (state) st->bind(4, *state);
        (void)st->run();
    }
}

}  // namespace

// Brings the progress record and the run row to the same end. A pause is the one end that does not
// close the row: its counts are saved, but its state stays, so the next start can go on in it.
// stopped_early is true for a pause, a cancel and a failure alike.
void end_run(catalog::Connection& conn, SourceMoveProgress& progress, RunEnd end) {
    progress.phase = std::string(end_word(end));
    progress.current.clear();
    progress.stopped_early = end != RunEnd::Done;
    if (end == RunEnd::Paused) add_to_run(conn, progress, std::nullopt);
    else add_to_run(conn, progress, end_word(end));
}

// Closes the row as done without touching the progress record. It adds the record's counts just as
// end_run does, so the two are not to be called with the same record.
void finish_run(catalog::Connection& conn, const SourceMoveProgress& progress) {
    add_to_run(conn, progress, std::string_view("done"));
}

// `norm` has to come from core::normalize_path, the form from_norm is compared in. The highest id
// wins, so a file moved, put back and moved again gives its latest place, and an item that was
// undone no longer counts. A failed query looks the same as no move: both give nullopt.
std::optional<std::pair<std::string, std::string>> moved_to(catalog::Connection& conn, const std::string& norm) {
    auto st = conn.prepare(
        "SELECT to_path, at FROM source_move_items WHERE from_norm=?1 AND state='moved' ORDER BY id DESC LIMIT 1");
    if (!st) return std::nullopt;
    st->bind(1, norm);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return std::pair{st->column_text(0), st->column_text(1)};
}

// Reads the sources page by page in path order: start with an empty `after`, then pass the last
// path of the page before, until a page comes back empty. Going by path and not by an offset, a
// page does not shift when rows before it come or go. A file named by several photographs or
// duplicates appears once, and counts as linked if one of its rows is. Its hash is the smallest
// recorded, so it is empty if one row has none; imported_hashes gives the full set.
Result<std::vector<RecordedSource>> batch_sources(catalog::Connection& conn, int64_t batch_id, const std::string& after) {
    auto st = conn.prepare(
        "SELECT src, MIN(hash), MAX(linked) FROM ("
        "SELECT COALESCE(source_path,'') AS src, COALESCE(hash,'') AS hash, COALESCE(raw_linked,0) AS linked "
        "FROM photos WHERE batch_id=?1 "
        "UNION ALL "
        "SELECT COALESCE(source_path,''), COALESCE(hash,''), COALESCE(raw_linked,0) FROM duplicates WHERE batch_id=?1"
        ") WHERE src <> '' AND src > ?2 GROUP BY src ORDER BY src LIMIT ?3");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, batch_id).bind(2, after).bind(3, kSourcePage);
    std::vector<RecordedSource> page;
    for (;;) {
        auto row = st->step();
        // An error part way drops the rows already read, so that a cut-off page is not taken for a
        // complete one.
        if (!row) return fail(read_error("this import's recorded source files", row.error()));
        if (!*row) break;
        page.push_back(RecordedSource{st->column_text(0), st->column_text(1), st->column_int(2) != 0});
    }
    return page;
}

// Collects each hash under which this import knows the source: the one noted in the import event,
// the photograph's present one and those of duplicates. Events count only for photographs the
// catalog still records as coming from this path in this batch. UNION folds equal hashes into one.
// An empty list is a success and means no hash is known, which a caller must keep apart from an
// error.
Result<std::vector<std::string>> imported_hashes(catalog::Connection& conn, int64_t batch_id, const std::string& source) {
    auto st = conn.prepare(
        "SELECT hash FROM photo_events WHERE batch_id=?1 AND kind='imported' AND from_path=?2 AND photo_id IN "
        "(SELECT id FROM photos WHERE batch_id=?1 AND source_path=?2) "
        "UNION SELECT hash FROM photos WHERE batch_id=?1 AND source_path=?2 "
        "UNION SELECT hash FROM duplicates WHERE batch_id=?1 AND source_path=?2");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, batch_id).bind(2, source);
    std::vector<std::string> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(read_error("what this import took in from its source file", row.error()));
        if (!*row) break;
        // An empty hash proves nothing about a file's bytes, so it does not go into the list.
        if (std::string h = st->column_text(0); !h.empty()) out.push_back(std::move(h));
    }
    return out;
}

// The same question for one photograph. Neither the batch's other photographs nor its duplicates
// are asked: if two pictures were imported from one path at different times, each photograph
// recognises only its own bytes there.
Result<std::vector<std::string>> photo_imported_hashes(catalog::Connection& conn, int64_t photo_id,
                                                      const std::string& source) {
    auto st = conn.prepare(
        "SELECT hash FROM photo_events WHERE photo_id=?1 AND kind='imported' AND from_path=?2 "
        "UNION SELECT hash FROM photos WHERE id=?1 AND source_path=?2");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, photo_id).bind(2, source);
    std::vector<std::string> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(read_error("what this photograph's import took in from its source file", row.error()));
        if (!*row) break;
        if (std::string h = st->column_text(0); !h.empty()) out.push_back(std::move(h));
    }
    return out;
}

// Newest import first, and no more than 200, so an older offer can exist without being listed.
Result<std::vector<SourceMoveOffer>> list_offers(catalog::Connection& conn) {
    if (auto ok = ensure_tables(conn); !ok) return fail(std::move(ok.error()));
    auto st = conn.prepare("SELECT batch_id, state, offered_at FROM source_move_offers ORDER BY batch_id DESC LIMIT 200");
    if (!st) return fail(std::move(st.error()));
    std::vector<SourceMoveOffer> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(read_error("the post-import move offers", row.error()));
        if (!*row) break;
        out.push_back(SourceMoveOffer{st->column_int(0), st->column_text(1), st->column_text(2)});
    }
    return out;
}

// `moved` and `restorable` answer different questions. The first is the run's running total, which
// putting files back does not lower; the second counts the items that are still 'moved' at this
// moment. A run that moved 40 files and had 15 put back shows 40 and 25.
Result<std::vector<SourceMoveRun>> list_runs(catalog::Connection& conn, int64_t batch_id) {
    if (auto ok = ensure_tables(conn); !ok) return fail(std::move(ok.error()));
    auto st = conn.prepare(
        "SELECT r.id, r.batch_id, r.destination, r.state, r.moved, r.bytes_moved, r.started_at, r.finished_at, "
        "(SELECT COUNT(*) FROM source_move_items i WHERE i.run_id = r.id AND i.state = 'moved') "
        "FROM source_move_runs r WHERE r.batch_id=?1 ORDER BY r.id DESC LIMIT 50");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, batch_id);
    std::vector<SourceMoveRun> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(read_error("this import's source moves", row.error()));
        if (!*row) break;
        SourceMoveRun r;
        r.id = st->column_int(0);
        r.batch_id = st->column_int(1);
        r.destination = st->column_text(2);
        r.state = st->column_text(3);
        r.moved = st->column_int(4);
        r.bytes_moved = st->column_int(5);
        r.started_at = st->column_text(6);
        // Stays empty for a run that has not been closed, a paused one included.
        r.finished_at = st->column_opt_text(7);
        r.restorable = st->column_int(8);
        out.push_back(std::move(r));
    }
    return out;
}

// Fails only when the catalog cannot be read or has no such photograph; what is wrong on disk is
// told in the note. The answer is built up in steps, and each return leaves a note that fits the
// fields set so far. At most one file is hashed per call, the one at the old path or the one at
// the new, which can still take a while for a large file.
Result<SourceOrigin> photo_source_origin(catalog::Connection& conn, int64_t photo_id) {
    if (auto ok = ensure_tables(conn); !ok) return fail(std::move(ok.error()));
    std::optional<std::string> source;
    {
        auto st = conn.prepare("SELECT source_path FROM photos WHERE id=?1");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, photo_id);
        auto row = st->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return fail(fmt::format("photo {} is not in the catalog", photo_id));
        source = st->column_opt_text(0);
    }

    SourceOrigin o;
    o.photo_id = photo_id;
    // A missing path and one of nothing but white space are treated alike, as no record.
    if (!source || core::trim_white_space(*source).empty()) {
        o.note = "Orrerium has no record of where this photograph came from.";
        return o;
    }
    const std::string& path = *source;
    o.recorded_source = path;
    o.recorded_source_exists = tables_regular_file(path);
    // Looked up by path and not by photograph, so a move made for another import that took the
    // same file is found too.
    const auto moved = moved_to(conn, core::normalize_path(path));
    if (!moved) {
        if (!o.recorded_source_exists) {
            o.note = fmt::format("This photograph came from {}. Nothing is at that path now \u2014 it was moved or "
                                 "deleted outside Orrerium. Orrerium's own copy in your library is unaffected.",
                                 path);
            return o;
        }
        // A file at the name is this photograph's source only while it holds the bytes the
        // import read there: another picture put at that name since (a card reused, a file
        // replaced) is not it, and told as it, the user would keep or remove the wrong file.
        auto known = photo_imported_hashes(conn, photo_id, path);
        if (!known) return fail(std::move(known.error()));
        auto digest = library::hash_file(path);
        if (!digest) {
            o.note = fmt::format("This photograph came from {}. Orrerium could not read the file at that path now ({}), "
                                 "so it cannot tell whether it is the one it imported. Orrerium's own copy in your "
                                 "library is unaffected.",
                                 path, digest.error().message);
            return o;
        }
        const std::string hash = library::hash_hex(*digest);
        o.note = std::find(known->begin(), known->end(), hash) != known->end()
                     ? fmt::format("This photograph came from {}, and that file is still there.", path)
                     : fmt::format("This photograph came from {}. Another file is at that path now \u2014 the one "
                                   "Orrerium imported from there was changed or replaced since. Orrerium's own copy "
                                   "in your library is unaffected.",
                                   path);
        return o;
    }
    const auto& [to, at] = *moved;
    o.moved_to = to;
    o.moved_at = at;
    o.moved_to_exists = tables_regular_file(to);
    // Where the move put it, a file is the one moved only while it holds the bytes the move
    // recorded (an item of a version that recorded none is told as before): another file put
    // at that name since is not it, and the undo leaves it there.
    if (o.moved_to_exists) {
        std::string hash;
        // The condition and the order must stay those of moved_to, so that the hash read here
        // belongs to the same item as the path and time above.
        if (auto st = conn.prepare(
                "SELECT hash FROM source_move_items WHERE from_norm=?1 AND state='moved' ORDER BY id DESC LIMIT 1")) {
            st->bind(1, core::normalize_path(path));
            if (auto row = st->step(); row && *row) hash = st->column_text(0);
        }
        if (!hash.empty() && !holds_hash(to, hash)) {
            o.note = fmt::format("This photograph came from {}. Orrerium moved that source file to {} on {}, and another "
                                 "file is at that path now \u2014 it has been changed or replaced since. Orrerium's own "
                                 "copy in your library is unaffected.",
                                 path, to, at);
            return o;
        }
    }
    o.note = o.moved_to_exists
                 ? fmt::format("This photograph came from {}. You moved that source file to {} on {} using Orrerium, so "
                               "the old path no longer holds it. Orrerium's own copy in your library is unaffected.",
                               path, to, at)
                 : fmt::format("This photograph came from {}. Orrerium moved that source file to {} on {}, and nothing "
                               "is at that path now either \u2014 it has been moved or deleted since. Orrerium's own "
                               "copy in your library is unaffected.",
                               path, to, at);
    return o;
}

// An unknown run is an error and not a zero, so the caller cannot go on with a batch id that
// stands for nothing.
Result<int64_t> run_id_batch(catalog::Connection& conn, int64_t run_id) {
    auto v = conn.query_int("SELECT batch_id FROM source_move_runs WHERE id=?1", run_id);
    if (!v) return fail(std::move(v.error()));
    if (!*v) return fail(fmt::format("there is no source move {}", run_id));
    return **v;
}

// What an undo of the run still has to put back: the number falls as items turn 'undone', and is
// the one list_runs gives as restorable.
Result<int64_t> count_moved(catalog::Connection& conn, int64_t run_id) {
    auto v = conn.query_int("SELECT COUNT(*) FROM source_move_items WHERE run_id=?1 AND state='moved'", run_id);
    if (!v) return fail(std::move(v.error()));
    return v->value_or(0);
}

namespace {

// One 'planned' item as its row recorded it. `copied` decides how the rest is read: for a copy,
// `identity` is that of the new file and `hash` proves it; for a rename it is that of the source
// file, which kept its inode.
struct Planned {
    int64_t id = 0;
    std::string from, to, hash;
    std::string token, identity;
    bool copied = false;
};

own_file::Recorded recorded_of(const Planned& p) {
    // A rename keeps the source's inode, which is what was recorded; a copy is recorded by its
    // own identity and its bytes' proven hash.
    return own_file::Recorded{p.to, p.token, own_file::Identity::parse(p.identity), p.copied ? p.hash : std::string()};
}

// The source goes only while it holds the bytes its copy was proven against, and is the file
// read: another picture put at its name since the kill stays.
int remove_source_file(const std::string& from, const std::string& hash) { return file_acts::remove_holding(from, hash); }

// Decides by what stands at the target, then by whether the source is still there, and each way
// through writes 'moved' or 'failed'. An item is therefore settled once and does not come up again
// as 'planned'. Where the source is gone, a copy that cannot be given its name is kept, since it
// may be the last one.
void settle_one(catalog::Connection& conn, const Planned& p) {
    const bool source_there = tables_regular_file(p.from);
    if (p.token.empty()) {
        // Recorded by a version that kept no record of its own files: whatever stands at the
        // target may be the user's, so it is never removed or taken as the moved file.
        update_item(conn, p.id, "failed",
                    source_there ? fmt::format("the move of {} was interrupted; the file is still there", p.from)
                                 : fmt::format("the move of {} was interrupted, and Orrerium cannot tell whether the "
                                               "file at {} is the one it moved, so it was left alone",
                                               p.from, p.to));
        return;
    }
    const own_file::Recorded recorded = recorded_of(p);
    const own_file::Inspection found = own_file::inspect(recorded);
    using F = own_file::Inspection::Found;
    if (found.found == F::Placed) {
        // In each of these cases there is no source left to remove. Either nothing is at the old
        // path, or the file was renamed and what stands there came later, or the bytes there are
        // not those that were copied. Such a later file stays untouched.
        if (!source_there || !p.copied || !holds_hash(p.from, p.hash)) {
            // The move went through and only its record was lost.
            update_item(conn, p.id, "moved", "");
            return;
        }
        // A proven copy in place and the source not removed yet: finished as the move would
        // have been, or the copy goes again when the source cannot be removed.
        if (remove_source_file(p.from, p.hash) == 0) {
            update_item(conn, p.id, "moved", "");
            return;
        }
        // Taking the copy away brings the file back to a single place. Only when this fails as
        // well does it remain in two, and the note then says so.
        if (auto removed = own_file::remove_own(recorded, found); !removed) {
            update_item(conn, p.id, "failed",
                        fmt::format("{} was copied to {} and verified byte for byte, but the source file could not be "
                                    "removed, nor the copy ({}). Nothing was lost \u2014 the file is now in BOTH places.",
                                    p.from, p.to, removed.error()));
            return;
        }
        update_item(conn, p.id, "failed",
                    fmt::format("{} could not be removed after it was copied, so the copy was taken away again; the "
                                "file is only where it was",
                                p.from));
        return;
    }
    if (found.found == F::Staged) {
        // The source is gone and the staged copy is whole, so the one step missing is to give it
        // its name.
        if (!source_there && found.complete) {
            // Given its name only as the copy proven: a file put at the staging name since the
            // look above stays where it is.
            if (auto placed = library::place_staged(found.path, p.hash, std::nullopt, p.to); placed) {
                update_item(conn, p.id, "moved", "");
                return;
            }
        }
        // With the source still in place the staged copy is surplus, complete or not. It is
        // removed and the item fails, which leaves the file where it was.
        if (source_there) {
            if (auto removed = own_file::remove_own(recorded, found); !removed) {
                update_item(conn, p.id, "failed", removed.error());
                return;
            }
            update_item(conn, p.id, "failed",
                        fmt::format("the move of {} was interrupted before it finished; the file is still there", p.from));
            return;
        }
        // The copy is either incomplete or could not be placed, and no source is left to copy
        // again. Deleting it could destroy the last remains of the file, so its path goes into the
        // note instead.
        update_item(conn, p.id, "failed",
                    fmt::format("the move of {} was interrupted; its copy is at {} and the file is no longer at its "
                                "source, so both were left as they are",
                                p.from, found.path.string()));
        return;
    }
    // Nothing of the run's at the target: what stands there, if anything, is never touched.
    update_item(conn, p.id, "failed",
                source_there
                    ? fmt::format("the move of {} was interrupted before it started; the file is still there", p.from)
                    : fmt::format("the move of {} was interrupted, and the file is now neither there nor at {}", p.from,
                                  p.to));
}

}  // namespace

// An absent id is bound as NULL and switches its condition off: with neither given, the planned
// items of all runs are settled, with both, only those matching both. It must not cover a run that
// is moving files just then, because that run's current item is 'planned' too and would be judged
// as interrupted.
void settle_planned(catalog::Connection& conn, std::optional<int64_t> run_id, std::optional<int64_t> batch_id) {
    std::vector<Planned> planned;
    {
        // The rows are read out in full before the first is settled, because settle_one updates
        // the very table and column this query selects by.
        auto st = conn.prepare(
            "SELECT i.id, i.from_path, i.to_path, i.hash, i.token, i.identity, i.copied FROM source_move_items i "
            "JOIN source_move_runs r ON r.id = i.run_id "
            "WHERE i.state='planned' AND (?1 IS NULL OR i.run_id=?1) AND (?2 IS NULL OR r.batch_id=?2) ORDER BY i.id");
        if (!st) return;
        st->bind(1, run_id).bind(2, batch_id);
        for (;;) {
            auto row = st->step();
            // A read error ends the list like the last row does; the items read so far are settled
            // and the others stay 'planned' for a later call.
            if (!row || !*row) break;
            // The values are matched to the fields by position, and five of them are strings, so a
            // change in the order of the SELECT or of Planned still compiles but mixes up paths,
            // hash and token.
            planned.push_back(Planned{st->column_int(0), st->column_text(1), st->column_text(2), st->column_text(3),
                                      st->column_text(4), st->column_text(5), st->column_int(6) != 0});
        }
    }
    for (const auto& p : planned) settle_one(conn, p);
}

// A back_token that is not empty marks an item as having a put-back under way; settle_put_backs
// looks for exactly that. Three empty strings take the mark away. The state is left at 'moved'
// here and changes only when the file is back.
void record_put_back(catalog::Connection& conn, int64_t item_id, const std::string& back_path, const std::string& token,
                     const std::string& identity) {
    if (auto st = conn.prepare("UPDATE source_move_items SET back_path=?1, back_token=?2, back_identity=?3 WHERE id=?4")) {
        st->bind(1, back_path).bind(2, token).bind(3, identity).bind(4, item_id);
        (void)st->run();
    }
}

// `back` chooses between the file the move placed and the file the undo is putting back. The text
// stored is what Identity::parse later reads for the settling. Unlike record_put_back it reports a
// failed write; an id without a row still counts as success.
Status note_identity(catalog::Connection& conn, int64_t item_id, bool back, const own_file::Identity& identity) {
    auto st = conn.prepare(back ? "UPDATE source_move_items SET back_identity=?1 WHERE id=?2"
                                : "UPDATE source_move_items SET identity=?1 WHERE id=?2");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, identity.text()).bind(2, item_id);
    return st->run();
}

// Settles the put-backs an undo began and did not finish. An item ends in one of three ways:
// 'undone' when the file is back, plain 'moved' again when it is not, or unchanged when a leftover
// could not be removed, so that the next call finds it by its back_token.
void settle_put_backs(catalog::Connection& conn, int64_t run_id) {
    struct Back {
        int64_t id;
        std::string to, token, identity, back_path, back_token, back_identity;
    };
    std::vector<Back> backs;
    {
        auto st = conn.prepare(
            "SELECT id, to_path, token, identity, back_path, back_token, back_identity FROM source_move_items "
            "WHERE run_id=?1 AND state='moved' AND back_token<>'' ORDER BY id");
        if (!st) return;
        st->bind(1, run_id);
        for (;;) {
            auto row = st->step();
            if (!row || !*row) break;
            backs.push_back(Back{st->column_int(0), st->column_text(1), st->column_text(2), st->column_text(3),
                                 st->column_text(4), st->column_text(5), st->column_text(6)});
        }
    }
    using F = own_file::Inspection::Found;
    for (const auto& b : backs) {
        // `back` is the place the undo was writing to, `moved` the place the move had put the
        // file.
        const own_file::Recorded back{b.back_path, b.back_token, own_file::Identity::parse(b.back_identity), {}};
        const own_file::Recorded moved{b.to, b.token, own_file::Identity::parse(b.identity), {}};
        const auto found = own_file::inspect(back);
        if (found.found == F::Placed) {
            // Put back; only the removal of the moved copy (across two drives) may be left.
            const auto still = own_file::inspect(moved);
            // If both paths lead to the same file there is no second copy, and removing one would
            // take away the file just put back. If a real second copy cannot be removed, the item
            // is not marked 'undone', as the file is still in two places.
            if (still.found == F::Placed && own_file::identity_of(b.to) != own_file::identity_of(b.back_path))
                if (auto removed = own_file::remove_own(moved, still); !removed) continue;
            // For an undone item the note holds the path the file went back to, which can differ
            // from the one it came from.
            update_item(conn, b.id, "undone", b.back_path);
            continue;
        }
        // The record is cleared only after the staged leftover is gone. Cleared first, nothing
        // would be left that tells this file apart as the undo's own.
        if (found.found == F::Staged && !own_file::remove_own(back, found)) continue;
        // Without the put-back fields the item is an ordinary moved one, which an undo can take up
        // from the beginning.
        record_put_back(conn, b.id, "", "", "");
    }
}

}  // namespace sourcemove
