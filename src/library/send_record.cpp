/*
 * Keeps the records of files a removal is sending away and tells a later launch what became of
 * those not marked sent. begin_item stores the facts an item's files share in an intent and comes
 * first, since record files each one under the id it answers. mark_sent turns records to sent and
 * counts them; forget_sent and end_settled delete sent records and then end the items left without
 * files. unsent reads the open records back, and judge weighs one against the disk, the undo
 * snapshots and the Trash, leaving it to the caller to act on the verdict.
 */
#include "library/send_record.h"

#include <charconv>
#include <variant>

#include <fmt/format.h>

#include "core/text.h"
#include "journal/snapshot.h"
#include "library/content_proofs.h"
#include "library/kept_copy.h"
#include "library/move_intent.h"
#include "library/parking.h"
#include "library/row_write.h"

namespace send_record {

namespace fs = std::filesystem;

namespace {

// Joins integers only, so the text can go straight into a statement: 3 and 7 give "3,7". No ids
// give an empty list, which SQLite accepts: `IN ()` matches no row and `NOT IN ()` matches every
// row.
std::string id_list(const std::vector<int64_t>& ids) {
    std::string list;
    for (std::size_t i = 0; i < ids.size(); ++i) list += (i ? "," : "") + std::to_string(ids[i]);
    return list;
}

// Works on the text alone: "/a/./b" and "/a/x/../b" both become "/a/b", and symbolic links are not
// resolved. Both sides of a comparison must pass through it.
std::string place_key(const fs::path& p) { return p.lexically_normal().string(); }

// What the item an intent records is, read in a statement: `i` is the intent's row.
std::string item_fact(std::string_view key) { return fmt::format("json_extract(i.payload, '$.{}')", key); }

// The intents of removals' items, as the rows `i`.
std::string items_table() { return fmt::format("file_intents i WHERE i.kind='{}'", kKind); }

// Items none of whose files is recorded any more end: nothing of them is left to settle.
void end_emptied_items(catalog::Connection& conn) {
    // Gathered first and ended after the loop, so the query is no longer walking file_intents
    // while its rows are being ended.
    std::vector<int64_t> emptied;
    // An item just begun, with no file recorded yet, matches too. Nothing that ends up here may
    // run between begin_item and the item's first record.
    if (auto st = conn.prepare(fmt::format("SELECT i.id FROM {} AND NOT EXISTS (SELECT 1 FROM intent_files f WHERE "
                                           "f.intent_id=i.id)",
                                           items_table()))) {
        for (;;) {
            auto row = st->step();
            if (!row || !*row) break;
            emptied.push_back(st->column_int(0));
        }
    }
    for (const int64_t id : emptied) (void)move_intent::complete(conn, id);
}

// json_extract reads a JSON null back as SQL NULL, which is what the IS NULL tests on the job and
// the data home below rely on.
core::Json or_null(const std::optional<int64_t>& v) { return v ? core::Json(*v) : core::Json(nullptr); }

// "<device>:<inode>:<size>:<modification ns>": how an older version recorded a file about to
// go. It lacks the inode change time, so a file taken out of the Trash and put back at its place
// (the same inode, length and modification time) reads as unchanged by it.
std::string older_identity_text(const file_guard::Identity& id) {
    return fmt::format("{}:{}:{}:{}", static_cast<uint64_t>(id.device), static_cast<uint64_t>(id.inode), id.size,
                       id.mtime_ns);
}

// The undo items of the send's item, seq in (after, last]; none without an entry.
bool has_undo_span(const Send& s) {
    // A missing bound counts as 0: no `undo_after` with `undo_last` 4 spans items 1 to 4, while 4
    // and 4 span none.
    return s.journal_id && s.undo_last.value_or(0) > s.undo_after.value_or(0);
}

// Each photo snapshot among the send's item's undo items, until `seen` answers true.
template <class Seen>
bool any_photo_snapshot(catalog::Connection& conn, const Send& s, Seen seen) {
    // False covers a statement that failed as well as a search that found nothing. A row that does
    // not read as a snapshot is passed over and the search goes on.
    if (!has_undo_span(s)) return false;
    auto st = conn.prepare("SELECT row_json FROM undo_items WHERE journal_id=?1 AND seq>?2 AND seq<=?3 ORDER BY seq");
    if (!st) return false;
    st->bind(1, *s.journal_id).bind(2, s.undo_after.value_or(0)).bind(3, s.undo_last.value_or(0));
    for (;;) {
        auto row = st->step();
        if (!row || !*row) return false;
        auto snapshot = journal::read_row_json(st->column_text(0));
        if (!snapshot) continue;
        const auto* photo = std::get_if<journal::PhotoSnapshot>(&snapshot->value);
        if (photo && seen(*photo)) return true;
    }
}

// With the root "/lib", "cache/a.jpg" becomes "/lib/cache/a.jpg", while an absolute "/ext/a.jpg"
// stays as it is.
fs::path place_of(const fs::path& root, std::string_view stored) {
    const fs::path p{std::string(core::trim_white_space(stored))};
    return p.is_absolute() ? p : root / p;
}

bool names_derived_copy(catalog::Connection& conn, const fs::path& root, const Send& s) {
    if (s.undo_item) return false;
    const std::string wanted = place_key(s.path);
    return any_photo_snapshot(conn, s, [&](const journal::PhotoSnapshot& photo) {
        // An artifact of tier "original_copy" is passed over even when its place matches, so judge
        // never treats such a file as a copy that can be made again.
        for (const auto& a : photo.artifacts)
            if (a.tier != "original_copy" && place_key(place_of(root, a.rel_path)) == wanted) return true;
        return false;
    });
}

bool names_own_file(catalog::Connection& conn, std::optional<int64_t> undo_item) {
    if (!undo_item) return false;
    auto st = conn.prepare(
        "SELECT json_extract(row_json, '$.kind') IN ('photo','duplicate','review_reinsert','plain_file') FROM "
        "undo_items WHERE id=?1");
    if (!st) return false;
    st->bind(1, *undo_item);
    // An undo item that no longer exists gives no row, and so false.
    auto row = st->step();
    return row && *row && st->column_int(0) != 0;
}

}  // namespace

Result<int64_t> begin_item(catalog::Connection& conn, const Send& first) {
    move_intent::Intent i;
    i.kind = kKind;
    i.payload["journal_id"] = or_null(first.journal_id);
    i.payload["job_id"] = or_null(first.job_id);
    i.payload["undo_after"] = or_null(first.undo_after);
    i.payload["undo_last"] = or_null(first.undo_last);
    // Kept as 1 or 0 so that unsent can read an integer; its COALESCE turns a payload without the
    // key into 0, which is false.
    i.payload["permanent"] = first.permanent ? 1 : 0;
    i.payload["data_home"] = first.data_home ? core::Json(*first.data_home) : core::Json(nullptr);
    i.payload["duplicate"] = first.duplicate ? 1 : 0;
    if (auto begun = move_intent::begin_in_step(conn, i); !begun) return fail(std::move(begun.error()));
    // The id exists only once begin_in_step has succeeded.
    return i.id;
}

Result<int64_t> record(catalog::Connection& conn, const Send& send) {
    move_intent::IntentFile file;
    file.intent_id = send.item;
    file.path = send.path;
    file.bytes = send.bytes;
    file.identity = send.identity;
    file.undo_item = send.undo_item;
    // A file recorded with `sent` already true is never counted by mark_sent, which turns only
    // records where it is 0.
    file.sent = send.sent;
    return move_intent::add_file(conn, file);
}

Sent mark_sent(catalog::Connection& conn, const std::vector<int64_t>& ids) {
    Sent counted;
    if (ids.empty()) return counted;
    // Only the records this statement turns: one already marked was counted when it was.
    auto st = conn.prepare("UPDATE intent_files SET sent=1 WHERE sent=0 AND id IN (" + id_list(ids) +
                           ") RETURNING bytes");
    if (!st) return counted;
    // One row comes back for each record turned. Of ids 4, 5 and 6 with 5 sent earlier, `files` is
    // 2 and `bytes` is the sum of 4 and 6. `items` is not filled in here and stays 0.
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        ++counted.files;
        counted.bytes += st->column_int(0);
    }
    (void)library::bump_counter(conn, "files_ever_recycled", counted.files);
    (void)library::bump_counter(conn, "bytes_ever_reclaimed", counted.bytes);
    return counted;
}

Status drop_item(catalog::Connection& conn, int64_t item) { return move_intent::complete(conn, item); }

void drop(catalog::Connection& conn, int64_t id) {
    (void)conn.exec("DELETE FROM intent_files WHERE id=" + std::to_string(id));
    end_emptied_items(conn);
}

Result<std::vector<Send>> unsent(catalog::Connection& conn) {
    auto st = conn.prepare(fmt::format(
        "SELECT f.id, {}, {}, f.intent_id, f.path, f.identity, {}, {}, COALESCE({}, 0), {}, f.undo_item, f.bytes, "
        "COALESCE({}, 0) FROM intent_files f JOIN file_intents i ON i.id=f.intent_id WHERE i.kind='{}' AND f.sent=0 "
        "ORDER BY f.intent_id, f.id",
        item_fact("journal_id"), item_fact("job_id"), item_fact("undo_after"), item_fact("undo_last"),
        item_fact("permanent"), item_fact("data_home"), item_fact("duplicate"), kKind));
    if (!st) return fail(st.error());
    std::vector<Send> out;
    for (;;) {
        auto row = st->step();
        // A failed step fails the whole answer: a list cut short would read as if the remaining
        // files had been settled.
        if (!row) return fail(row.error());
        if (!*row) break;
        Send s;
        // The column numbers follow the order of the SELECT above, so a column added in its middle
        // shifts all those after it. `sent` keeps its false, as the query takes only unsent
        // records.
        s.id = st->column_int(0);
        s.journal_id = st->column_opt_int(1);
        s.job_id = st->column_opt_int(2);
        s.item = st->column_int(3);
        s.path = fs::path(st->column_text(4));
        s.identity = st->column_text(5);
        s.undo_after = st->column_opt_int(6);
        s.undo_last = st->column_opt_int(7);
        s.permanent = st->column_int(8) != 0;
        s.data_home = st->column_opt_text(9);
        s.undo_item = st->column_opt_int(10);
        const int64_t bytes = st->column_int(11);
        // A negative length becomes 0; cast as it is, -1 would turn into the largest 64-bit
        // number.
        s.bytes = bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
        s.duplicate = st->column_int(12) != 0;
        out.push_back(std::move(s));
    }
    return out;
}

std::set<std::string> unsent_places(catalog::Connection& conn, const std::vector<int64_t>& except) {
    std::set<std::string> places;
    auto st = conn.prepare("SELECT path FROM intent_files WHERE sent=0 AND id NOT IN (" + id_list(except) + ")");
    // An empty set also stands for a statement that could not be prepared.
    if (!st) return places;
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        // The same normal form as place_key, which callers must give a path before they look it up
        // here.
        places.insert(fs::path(st->column_text(0)).lexically_normal().string());
    }
    return places;
}

std::set<int64_t> unsent_undo_items(catalog::Connection& conn) {
    std::set<int64_t> ids;
    auto st = conn.prepare("SELECT DISTINCT undo_item FROM intent_files WHERE sent=0 AND undo_item IS NOT NULL");
    if (!st) return ids;
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        ids.insert(st->column_int(0));
    }
    return ids;
}

Sent sent_by_job(catalog::Connection& conn, int64_t job) {
    Sent out;
    // SUM over no rows is NULL, hence the COALESCE. Three sent files, two of them of one item,
    // count as 3 files and 2 items.
    if (auto st = conn.prepare(fmt::format("SELECT COUNT(*), COALESCE(SUM(f.bytes), 0), COUNT(DISTINCT f.intent_id) FROM "
                                           "intent_files f JOIN file_intents i ON i.id=f.intent_id WHERE i.kind='{}' "
                                           "AND {}=?1 AND f.sent=1",
                                           kKind, item_fact("job_id")))) {
        st->bind(1, job);
        if (auto row = st->step(); row && *row) out = {st->column_int(0), st->column_int(1), st->column_int(2)};
    }
    return out;
}

std::vector<EntrySent> sent_by_commands(catalog::Connection& conn, const std::string& data_home) {
    std::vector<EntrySent> out;
    // `sent` is 0 or 1, so its sum is the number of files sent. The CASE gives NULL for an unsent
    // file, which COUNT DISTINCT passes over: files of items 3, 3 and 4 marked 1, 1 and 0 give 2
    // files and 1 item. An entry with nothing sent yet is still listed, with zeros.
    auto st = conn.prepare(fmt::format(
        "SELECT {0} AS entry, SUM(f.sent), COUNT(DISTINCT CASE WHEN f.sent=1 THEN f.intent_id END) FROM intent_files f "
        "JOIN file_intents i ON i.id=f.intent_id WHERE i.kind='{3}' AND {1} IS NULL AND {0} IS NOT NULL AND ({2} IS "
        "NULL OR {2}=?1) GROUP BY entry",
        item_fact("journal_id"), item_fact("job_id"), item_fact("data_home"), kKind));
    if (!st) return out;
    st->bind(1, data_home);
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        // The bytes are not queried and stand as 0.
        out.push_back({st->column_int(0), Sent{st->column_int(1), 0, st->column_int(2)}});
    }
    return out;
}

std::set<int64_t> entries_left_to_others(catalog::Connection& conn, const std::string& data_home) {
    std::set<int64_t> out;
    // An item without a recorded data home is not listed here, while sent_by_commands counts it
    // for whichever program asks.
    auto st = conn.prepare(fmt::format(
        "SELECT DISTINCT {0} FROM intent_files f JOIN file_intents i ON i.id=f.intent_id WHERE i.kind='{2}' AND "
        "f.sent=0 AND {0} IS NOT NULL AND {1} IS NOT NULL AND {1}<>?1",
        item_fact("journal_id"), item_fact("data_home"), kKind));
    if (!st) return out;
    st->bind(1, data_home);
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        out.insert(st->column_int(0));
    }
    return out;
}

void forget_sent(catalog::Connection& conn, const std::vector<int64_t>& ids, std::optional<int64_t> job) {
    // Both deletions ask for sent=1: a file of the job that has not gone keeps its record, and
    // with it the item's intent, for the next launch to judge.
    if (!ids.empty()) (void)conn.exec("DELETE FROM intent_files WHERE sent=1 AND id IN (" + id_list(ids) + ")");
    if (job)
        if (auto st = conn.prepare(fmt::format("DELETE FROM intent_files WHERE sent=1 AND intent_id IN (SELECT i.id FROM "
                                               "{} AND {}=?1)",
                                               items_table(), item_fact("job_id")))) {
            st->bind(1, *job);
            (void)st->run();
        }
    end_emptied_items(conn);
}

// A record goes when its item has no job, when the job's row is gone, or when the job is in a
// state other than the three listed. An item sent in part loses its sent records but keeps its
// intent while an unsent one remains.
void end_settled(catalog::Connection& conn) {
    (void)conn.exec(fmt::format(
        "DELETE FROM intent_files WHERE sent=1 AND intent_id IN (SELECT i.id FROM {0} AND ({1} IS NULL OR NOT EXISTS "
        "(SELECT 1 FROM jobs WHERE jobs.id={1} AND jobs.state IN ('queued','running','paused'))))",
        items_table(), item_fact("job_id")));
    end_emptied_items(conn);
}

std::vector<std::string> other_data_homes(catalog::Connection& conn, const std::string& data_home) {
    std::vector<std::string> named;
    // Compared as text, so "/data" and "/data/" are two different homes.
    if (auto st = conn.prepare(fmt::format("SELECT DISTINCT {0} FROM {1} AND {0} IS NOT NULL AND {0}<>?1",
                                           item_fact("data_home"), items_table()))) {
        st->bind(1, data_home);
        for (;;) {
            auto row = st->step();
            if (!row || !*row) break;
            named.push_back(st->column_text(0));
        }
    }
    return named;
}

void rename_data_home(catalog::Connection& conn, const std::string& from, const std::string& to) {
    // The table needs the alias `i`, since item_fact names the intent's row by it. json_set
    // changes this one key and leaves the rest of the payload as it was.
    if (auto up = conn.prepare(fmt::format("UPDATE file_intents AS i SET payload=json_set(i.payload, '$.data_home', ?1) "
                                           "WHERE i.kind='{}' AND {}=?2",
                                           kKind, item_fact("data_home")))) {
        up->bind(1, to).bind(2, from);
        (void)up->run();
    }
}

std::string identity_of(const file_guard::Identity& proven) { return file_guard::identity_record(proven); }

bool still_as_recorded(const file_guard::Identity& now, std::string_view recorded) {
    // A text that reads as the whole record is decided by it alone; the shorter form is tried only
    // when it does not, and a text in neither form matches no file.
    if (const auto whole = file_guard::parse_identity_record(recorded)) return *whole == now;
    return older_identity_text(now) == recorded;
}

std::optional<platform::FileStamp> stamp_of(std::string_view text) {
    if (const auto whole = file_guard::parse_identity_record(text))
        return platform::FileStamp{whole->device, whole->inode, whole->size, whole->mtime_ns};
    // The shorter form: "1:22:300:4000" gives device 1, inode 22, size 300 and modification time
    // 4000. The time is read as signed, since it may lie before the epoch.
    uint64_t parts[4] = {};
    int64_t mtime = 0;
    std::size_t at = 0;
    for (int k = 0; k < 4; ++k) {
        // The first three parts end at a colon and the last runs to the end of the text. "1:2:3"
        // finds no third colon and "1:2:3:" has an empty last part, so both give none.
        const std::size_t end = k < 3 ? text.find(':', at) : text.size();
        if (end == std::string_view::npos || end == at) return std::nullopt;
        const std::string_view part = text.substr(at, end - at);
        const char* first = part.data();
        const char* last = part.data() + part.size();
        const auto read = k < 3 ? std::from_chars(first, last, parts[k]) : std::from_chars(first, last, mtime);
        // The number must fill its whole part. A fifth field would leave a colon inside the last
        // one, where reading stops short, and the text is refused.
        if (read.ec != std::errc() || read.ptr != last) return std::nullopt;
        at = end + 1;
    }
    return platform::FileStamp{static_cast<dev_t>(parts[0]), static_cast<ino_t>(parts[1]), parts[2], mtime};
}

std::optional<platform::TrashSlot> TrashLookup::find(const fs::path& path, const platform::FileStamp& stamp) {
    if (!by_place_) {
        // Filled before the listing is tried, so a Trash that could not be listed is not asked
        // again: later calls find nothing and unlisted() stays true.
        by_place_.emplace();
        auto found = list_ ? list_() : platform::trash_list(platform::trash_places());
        unlisted_ = !found;
        if (found)
            for (auto& e : *found) by_place_->emplace(place_key(e.original), std::move(e));
    }
    // One place may have several items in the Trash, such as a file deleted, made again and
    // deleted again. They share a key, and the stamp picks out the one recorded.
    const auto [first, last] = by_place_->equal_range(place_key(path));
    // The stamp is read from the stored file at each lookup and not kept from the listing. The
    // info file lies at "T/info/<name>.trashinfo", so two steps up from it is T, the Trash folder
    // of the slot.
    for (auto it = first; it != last; ++it)
        if (platform::stamp_of(it->second.stored) == stamp)
            return platform::TrashSlot{path, it->second.info.parent_path().parent_path(), it->second.stored.filename().string()};
    return std::nullopt;
}

std::optional<RecordedBytes> recorded_bytes(catalog::Connection& conn, const fs::path& root, const Send& f) {
    // A length and a hash count only as a pair; one that is negative or malformed is treated as
    // not recorded, and the search goes on to the next source.
    const auto valid = [](int64_t bytes, const std::string& hash) {
        return bytes >= 0 && library::detail::is_hash_text(hash);
    };
    if (f.undo_item)
        if (auto st = conn.prepare("SELECT file_hash, file_bytes FROM undo_items WHERE id=?1")) {
            st->bind(1, *f.undo_item);
            // Both columns must be set. An undo item without them falls through to the snapshots
            // below.
            if (auto row = st->step(); row && *row && !st->is_null(0) && !st->is_null(1)) {
                const std::string hash = st->column_text(0);
                const int64_t bytes = st->column_int(1);
                if (valid(bytes, hash)) return RecordedBytes{static_cast<uint64_t>(bytes), hash};
            }
        }
    const std::string wanted = place_key(f.path);
    std::optional<RecordedBytes> found;
    (void)any_photo_snapshot(conn, f, [&](const journal::PhotoSnapshot& photo) {
        // The empty path is ruled out because place_of would turn it into the root itself.
        if (photo.raw_linked == 0 && !photo.rel_path.empty() && place_key(place_of(root, photo.rel_path)) == wanted) {
            const std::string hash = journal::file_bytes_of(photo);
            if (valid(photo.size, hash)) found = RecordedBytes{static_cast<uint64_t>(photo.size), hash};
            // A photo at the right place whose hash is not valid does not end the search: its
            // artifacts and the later snapshots are still looked at.
            if (found) return true;
        }
        // The test that `content_hash` is set must stay ahead of the one that reads it.
        for (const auto& a : photo.artifacts)
            if (a.tier != "original_copy" && a.content_hash && valid(a.bytes, *a.content_hash) &&
                place_key(place_of(root, a.rel_path)) == wanted) {
                found = RecordedBytes{static_cast<uint64_t>(a.bytes), *a.content_hash};
                return true;
            }
        return false;
    });
    return found;
}

Judged judge(catalog::Connection& conn, const fs::path& root, const Send& f, TrashLookup& trash) {
    Judged out;
    out.derived_copy = names_derived_copy(conn, root, f);
    // Only a derived copy is looked at with the library's root, so that a cache folder missing
    // under it means the copy is gone. Any other file goes in without a root, and its missing
    // folder is not read that way.
    switch (kept_copy::look_at(f.path, out.derived_copy ? root : fs::path())) {
        case kept_copy::Standing::Gone: {
            // Sent for good, nothing can be found of it; sent to the Trash, it is there, found by
            // the file it is, whose going the kill kept from being recorded.
            if (f.permanent) {
                out.kind = Judged::Kind::Went;
                return out;
            }
            const auto stamp = stamp_of(f.identity);
            out.slot = stamp ? trash.find(f.path, *stamp) : std::nullopt;
            // Asked after find, since the Trash is listed on the first find and unlisted() is
            // false until then. A failed listing must not become Vanished, which says that the
            // file was not sent.
            if (!out.slot && trash.unlisted()) {
                // Where it went cannot be told now.
                out.kind = Judged::Kind::Waits;
                out.trash_unseen = true;
                return out;
            }
            if (!out.slot) {
                out.kind = Judged::Kind::Vanished;
                return out;
            }
            // `own_file` is filled only where the Trash holds the file; a permanent send returned
            // above with it false.
            out.kind = Judged::Kind::Went;
            out.own_file = names_own_file(conn, f.undo_item);
            return out;
        }
        // The Trash is not asked here: a place that cannot be reached does not tell whether the
        // file has left it.
        case kept_copy::Standing::Unreachable: out.kind = Judged::Kind::Waits; return out;
        case kept_copy::Standing::Ordinary: {
            // Only as the bytes recorded of it, proven: the place, length and times it was
            // recorded with are a new file's too once it took the freed inode. And only while it
            // is the very file recorded, never moved since: one the kill cut off after the Trash
            // took it, and that the user then took back out of the Trash, stands there again with
            // its bytes.
            const auto recorded = recorded_bytes(conn, root, f);
            auto proven = library::prove_by_record(f.path, recorded ? recorded->bytes : 0,
                                                   recorded ? recorded->hash : std::string(), file_guard::Act::Recycle);
            // Two separate tests. A file taken back out of the Trash holds the recorded bytes and
            // passes the first, but the renames moved its inode change time, so it fails the
            // second when the whole record was kept.
            if (proven && still_as_recorded(proven->identity(), f.identity)) {
                out.kind = Judged::Kind::Stands;
                return out;
            }
            // A file whose bytes were proven but which is not the one recorded ends as Other,
            // since `proven` holds then. Either kind goes on to the Trash lookup below.
            if (!proven && proven.error().kind == file_guard::Refusal::Kind::Unproven) out.kind = Judged::Kind::Unrecorded;
            else out.kind = Judged::Kind::Other;
            break;
        }
        case kept_copy::Standing::Other: out.kind = Judged::Kind::Other; break;
    }
    // Another file at its place: the one recorded may still be in the Trash, where the removal
    // sent it before the kill.
    if (!f.permanent)
        if (const auto stamp = stamp_of(f.identity)) {
            // A hit fills `slot` and `own_file` and leaves the kind as it is, so the caller learns
            // both that another file stands at the place and where the recorded one lies.
            out.slot = trash.find(f.path, *stamp);
            if (out.slot) out.own_file = names_own_file(conn, f.undo_item);
        }
    return out;
}

}  // namespace send_record
