/*
 * Turns the decisions held in a catalog into one JSON object, written piece by piece through a
 * JsonWriter. write_body drives it: it settles which sections were asked for, writes the header
 * fields, then the sections in a fixed order, then the notes. Rows travel from a SQLite statement
 * through ColumnReader, which checks their types, into a row struct and on to a callback that
 * writes them. Catalog row ids mean nothing outside their own database, so photographs and
 * corrections are named by content hash or by a key built from the row. The first failure stops
 * the walk and comes back as a Status, leaving the JSON in the writer unfinished.
 */
#include "catbackup/collect.h"

#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "catbackup/library.h"
#include "catbackup/sections.h"
#include "catbackup/stream.h"
#include "core/dates.h"
#include "core/text.h"
#include "core/utf8.h"

namespace catbackup {

namespace {

// Worded to fit after "holds" in a mismatch message. SQLITE_NULL has no case of its own and falls
// to the default.
std::string_view storage_class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "an integer";
        case SQLITE_FLOAT: return "a real number";
        case SQLITE_TEXT: return "text";
        case SQLITE_BLOB: return "a blob";
        default: return "NULL";
    }
}

// Reads the columns of the current row by the types the backup carries them as; the first
// mismatch is kept and names the column.
class ColumnReader {
  public:
    // Keeps a reference to the statement and a view of the table name, so both must outlive the
    // reader. It reads whatever row the statement stands on, and callers make a new reader per row
    // so that an error never carries over.
    ColumnReader(catalog::Statement& st, std::string_view table) : st_(st), table_(table) {}

    // Once an error is stored, this returns an empty string without looking at the column, so a
    // row can be read in one go and checked with ok() at the end. The returned value means nothing
    // until that check has passed.
    std::string text(int col, std::string_view name) {
        if (!error_.empty()) return {};
        const int type = st_.column_type(col);
        // The type is tested before the value is read because SQLite would otherwise convert: an
        // integer 5 read as text comes back as "5" and the wrong type would go unnoticed. The
        // comma records the mismatch first and then yields the empty result.
        if (type != SQLITE_TEXT) return mismatch(name, type, "text"), std::string();
        std::string v = st_.column_text(col);
        // SQLite does not check the encoding of text it stores, so bytes that are not UTF-8 can
        // sit in a TEXT column. JSON text has to be valid Unicode, hence a failure here instead of
        // a damaged string.
        if (!core::utf8_valid(v))
            error_ = fmt::format("{}.{} holds text that is not valid UTF-8, which a backup cannot carry", table_, name);
        return v;
    }
    // NULL is a legitimate value here and stores no error. Anything else goes through text(), so a
    // number in the column is still a mismatch.
    std::optional<std::string> opt_text(int col, std::string_view name) {
        if (st_.column_type(col) == SQLITE_NULL) return std::nullopt;
        return text(col, name);
    }
    int64_t integer(int col, std::string_view name) {
        if (!error_.empty()) return 0;
        const int type = st_.column_type(col);
        if (type != SQLITE_INTEGER) return mismatch(name, type, "an integer"), 0;
        return st_.column_int(col);
    }
    std::optional<int64_t> opt_integer(int col, std::string_view name) {
        if (st_.column_type(col) == SQLITE_NULL) return std::nullopt;
        return integer(col, name);
    }
    // Any integer other than 0 counts as true. A mismatch gives false, which ok() then tells apart
    // from a real 0.
    bool flag(int col, std::string_view name) { return integer(col, name) != 0; }

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

  private:
    // Overwrites error_ without looking, so the callers return early when an error is already
    // there; that is what keeps the first one. A NULL hash read for albums gives "albums.hash
    // holds NULL where text belongs".
    void mismatch(std::string_view name, int type, std::string_view wanted) {
        error_ = fmt::format("{}.{} holds {} where {} belongs", table_, name, storage_class_name(type), wanted);
    }
    catalog::Statement& st_;
    std::string_view table_;
    std::string error_;
};

// Runs a statement and hands each row, read by `read`, to `take`.
template <class Row, class Read>
Status each_of(catalog::Connection& conn, std::string_view sql, std::string_view table, Read&& read,
               const std::function<Status(Row&&)>& take) {
    // The statement lives for the whole walk and rows are handled one at a time, so a large table
    // is never held in memory here. No parameters are bound, so the SQL has to be complete as
    // passed.
    auto st = conn.prepare(sql);
    if (!st) return fail(std::move(st.error()));
    for (;;) {
        auto row = st->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return {};
        ColumnReader r(*st, table);
        Row value = read(r);
        // Checked before take, so a row with a bad column is never handed on half filled.
        if (!r.ok()) return fail(r.error());
        // A failure from the callback ends the walk at once and is returned unchanged.
        if (auto ok = take(std::move(value)); !ok) return ok;
    }
}

// A failed query, a missing row, a NULL and a value that is no decimal number all give 0; none of
// them stops the backup.
int64_t schema_version_of(catalog::Connection& conn) {
    auto v = conn.query_text("SELECT value FROM schema_meta WHERE key='schema_version'");
    if (!v || !*v) return 0;
    return core::signed_decimal(**v).value_or(0);
}

// Expects the nine columns in this order from `first` on, as the SELECTs in id_mark_as_key and
// each_correction_row list them. The braces guarantee evaluation from left to right, so with two
// bad columns the error names the earlier one.
CorrectionRow correction_of(ColumnReader& r, int first) {
    return CorrectionRow{r.text(first, "hash"),
                         r.text(first + 1, "original_name"),
                         r.text(first + 2, "guessed_kind"),
                         r.text(first + 3, "chosen_kind"),
                         r.integer(first + 4, "score"),
                         r.text(first + 5, "reasons"),
                         r.integer(first + 6, "move_threshold"),
                         r.text(first + 7, "source"),
                         r.text(first + 8, "decided_at")};
}

// A correction id of this catalog as the row key of the correction it names: the row at
// that id, or the last one before it when that row is gone. No row at or below it means the
// mark excludes nothing, which "0" says as well.
Result<std::string> id_mark_as_key(catalog::Connection& conn, const IdMark& mark, const std::string& value) {
    // Text that does not parse, and ids of 0 or less, go back exactly as they were stored.
    const auto id = core::signed_decimal(value);
    // For a larger id the query takes the highest id not above it. With rows 40 and 45 and a mark
    // of "42", row 40 is chosen, so the mark still covers the same corrections: those up to 40 and
    // not 45.
    if (!id || *id <= 0) return value;  // no id in it: nothing to translate
    std::optional<CorrectionRow> found;
    auto ok = each_of<CorrectionRow>(
        conn,
        fmt::format("SELECT hash, original_name, guessed_kind, chosen_kind, score, reasons, move_threshold, source, "
                    "decided_at FROM {} WHERE id <= {} ORDER BY id DESC LIMIT 1",
                    mark.table, *id),
        mark.table, [](ColumnReader& r) { return correction_of(r, 0); },
        [&](CorrectionRow&& c) -> Status {
            found = std::move(c);
            return {};
        });
    if (!ok) return fail(std::move(ok.error()));
    if (!found) return std::string("0");
    // The prefix sets a translated mark apart from a plain number, which is what the early return
    // and the "0" case produce.
    return std::string(kCorrectionMarkPrefix) + correction_key(*found);
}

// Unlike the row sections, this one is collected whole before anything is written, because some
// values must be rewritten first. A failed translation therefore surfaces before any entry has
// been emitted.
Result<LearningState> learning_state_rows(catalog::Connection& conn) {
    LearningState state;
    auto ok = each_of<std::pair<std::string, std::string>>(
        conn, "SELECT key, value FROM learning_state ORDER BY key", "learning_state",
        [](ColumnReader& r) { return std::pair<std::string, std::string>{r.text(0, "key"), r.text(1, "value")}; },
        [&](std::pair<std::string, std::string>&& kv) -> Status {
            state.entries[std::move(kv.first)] = std::move(kv.second);
            return {};
        });
    if (!ok) return fail(std::move(ok.error()));
    for (const auto& mark : kIdMarks) {
        auto it = state.entries.find(std::string(mark.key));
        // A mark the catalog does not have stays absent from the backup; find is used so that
        // looking for it does not create an empty entry.
        if (it == state.entries.end()) continue;
        auto translated = id_mark_as_key(conn, mark, it->second);
        if (!translated) return fail(std::move(translated.error()));
        it->second = std::move(*translated);
    }
    return state;
}

// The albums, by id, each followed by its photographs' hashes as the statement steps.
Status write_albums(catalog::Connection& conn, JsonWriter& w) {
    auto albums = conn.prepare("SELECT id, name, created_at FROM albums ORDER BY id");
    if (!albums) return fail(std::move(albums.error()));
    // Prepared once and rerun for each album. The join passes over memberships whose photo row is
    // gone, and photo_id settles the order of photographs added at the same moment.
    auto members = conn.prepare(
        "SELECT p.hash FROM album_photos ap JOIN photos p ON p.id = ap.photo_id WHERE ap.album_id = ?1 "
        "ORDER BY ap.added_at, ap.photo_id");
    if (!members) return fail(std::move(members.error()));
    w.begin_array();
    for (;;) {
        auto row = albums->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        ColumnReader r(*albums, "albums");
        const int64_t id = r.integer(0, "id");
        const std::string name = r.text(1, "name");
        const std::string created_at = r.text(2, "created_at");
        // Tested before begin_object, so an album with a bad column leaves no partial object of
        // its own.
        if (!r.ok()) return fail(r.error());
        w.begin_object();
        w.key("name"), w.string(name);
        w.key("created_at"), w.string(created_at);
        w.key("photo_hashes");
        // An album without photographs still gets an array, an empty one.
        w.begin_array();
        // SQLite refuses a bind on a statement that has been stepped and not reset, so the reset
        // has to come before the bind. The album id serves just for this lookup and is not written
        // out.
        members->reset();
        members->bind(1, id);
        for (;;) {
            auto m = members->step();
            if (!m) return fail(std::move(m.error()));
            if (!*m) break;
            ColumnReader mr(*members, "photos");
            const std::string hash = mr.text(0, "hash");
            if (!mr.ok()) return fail(mr.error());
            w.string(hash);
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    return {};
}

std::string unknown_key_note(std::string_view key) {
    return fmt::format("\u201c{}\u201d was asked for and this build does not know it, so nothing was carried for it.",
                       key);
}

// Just the first path is filled in with `root`. The later <library_root>, <hh> and <hash> are
// literal text that shows the reader the naming pattern.
std::string sidecars_note(std::string_view root) {
    return fmt::format(
        "Edit sidecars are NOT in this file. They live in {}/.orrerium/edits/ , inside the library folder, so copy "
        "that "
        "folder off the drive by hand before deleting a library. Orrerium never writes an edit into a best copy. Edits "
        "live in <library_root>/.orrerium/edits/<hh>/<hash>.xmp, named by the photo's content hash. When a sidecar and "
        "the catalog disagree, the sidecar wins on content and the catalog is refit from it \u2014 because the sidecar "
        "is the durable artefact and the catalog row is a rebuildable index. A catalog row whose sidecar has gone "
        "missing is kept and flagged, never deleted.",
        root);
}

// Writes one section as rows arrive from its reader.
template <class Row>
Status write_rows(JsonWriter& w, const std::function<Status(const std::function<Status(Row&&)>&)>& each) {
    // `each` is a producer: it is given a callback and calls it once per row, so rows go to the
    // writer as they are read. If it fails, the array stays open and the caller must treat the
    // output as incomplete.
    w.begin_array();
    auto ok = each([&](Row&& row) -> Status {
        emit(w, row);
        return {};
    });
    if (!ok) return ok;
    w.end_array();
    return {};
}

}  // namespace

std::string local_now() { return core::now_local_text(); }

Status each_correction_row(catalog::Connection& conn, std::string_view table,
                           const std::function<Status(CorrectionRow&&)>& take) {
    // A table name cannot be a bound parameter and is formatted into the SQL below, so it is held
    // to these two names before any statement is built.
    if (table != "sort_corrections" && table != "pass_corrections")
        return fail(fmt::format("unknown correction table: {}", table));
    return each_of<CorrectionRow>(
        conn,
        fmt::format("SELECT hash, original_name, guessed_kind, chosen_kind, score, reasons, move_threshold, source, "
                    "decided_at FROM {} ORDER BY id",
                    table),
        table, [](ColumnReader& r) { return correction_of(r, 0); }, take);
}

// The inner join leaves out entries whose photo row no longer exists, since there would be no hash
// to name them by. They are not counted anywhere.
Status each_meta_provenance_row(catalog::Connection& conn, const std::function<Status(MetaProvRow&&)>& take) {
    return each_of<MetaProvRow>(
        conn,
        "SELECT p.hash, mp.field, mp.value_text, mp.from_kind, mp.from_name, mp.from_path, mp.merged_at FROM "
        "meta_provenance mp JOIN photos p ON p.id = mp.photo_id ORDER BY mp.id",
        "meta_provenance",
        [](ColumnReader& r) {
            MetaProvRow m;
            m.photo_hash = r.text(0, "hash");
            m.field = r.text(1, "field");
            m.value_text = r.opt_text(2, "value_text");
            m.from_kind = r.text(3, "from_kind");
            m.from_name = r.text(4, "from_name");
            m.from_path = r.text(5, "from_path");
            m.merged_at = r.text(6, "merged_at");
            return m;
        },
        take);
}

// Hands over whole groups, in id order. `left_out` is added to and never set to zero here, so the
// caller must start it at 0.
Status each_dup_group(catalog::Connection& conn, const std::function<Status(DupGroupRow&&)>& take, int64_t& left_out) {
    auto groups =
        conn.prepare("SELECT id, kind, key_hash, threshold, note, resolved_at, created_at FROM dup_groups ORDER BY id");
    if (!groups) return fail(std::move(groups.error()));
    // The hashes come from subqueries and not from joins on purpose of the check below: a member
    // whose photo or duplicate row is gone still appears, with a NULL hash. A join would drop it
    // silently and the group would look complete.
    auto members = conn.prepare(
        "SELECT m.photo_id, m.duplicate_id, m.bytes, m.width, m.height, m.format, m.taken_at, m.source_path, "
        "m.likeness, m.is_raw_linked, m.kept, (SELECT hash FROM photos WHERE id = m.photo_id), (SELECT hash FROM "
        "duplicates WHERE id = m.duplicate_id) FROM dup_members m WHERE m.group_id = ?1 ORDER BY m.id");
    if (!members) return fail(std::move(members.error()));
    // One group at a time: a group is a handful of copies of one picture.
    for (;;) {
        auto row = groups->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return {};
        ColumnReader r(*groups, "dup_groups");
        const int64_t id = r.integer(0, "id");
        DupGroupRow g;
        g.kind = r.text(1, "kind");
        g.key_hash = r.text(2, "key_hash");
        g.threshold = r.integer(3, "threshold");
        g.note = r.text(4, "note");
        g.resolved_at = r.opt_text(5, "resolved_at");
        g.created_at = r.text(6, "created_at");
        if (!r.ok()) return fail(r.error());
        // The same statement serves all groups, so it is reset before the next id is bound.
        members->reset();
        members->bind(1, id);
        bool nameable = true;
        for (;;) {
            auto m = members->step();
            if (!m) return fail(std::move(m.error()));
            if (!*m) break;
            ColumnReader mr(*members, "dup_members");
            const auto photo_id = mr.opt_integer(0, "photo_id");
            const auto duplicate_id = mr.opt_integer(1, "duplicate_id");
            DupMemberRow member;
            member.bytes = mr.integer(2, "bytes");
            member.width = mr.opt_integer(3, "width");
            member.height = mr.opt_integer(4, "height");
            member.format = mr.text(5, "format");
            member.taken_at = mr.text(6, "taken_at");
            member.source_path = mr.text(7, "source_path");
            member.likeness = mr.integer(8, "likeness");
            member.is_raw_linked = mr.flag(9, "is_raw_linked");
            member.kept = mr.flag(10, "kept");
            member.photo_hash = mr.opt_text(11, "photo hash");
            member.duplicate_hash = mr.opt_text(12, "duplicate hash");
            if (!mr.ok()) return fail(mr.error());
            // An id that is set but finds no hash marks the group. With photo_id 7 and no photos
            // row 7, the subquery gives NULL and nameable turns false. An id that is itself NULL
            // is no reason to drop the group. The loop goes on to the remaining members, so a type
            // mismatch in one of them still fails the backup.
            if ((photo_id && !member.photo_hash) || (duplicate_id && !member.duplicate_hash)) nameable = false;
            g.members.push_back(std::move(member));
        }
        // A group without members is left out and counted in the same way as one with a member
        // that cannot be named.
        if (!nameable || g.members.empty()) {
            ++left_out;
            continue;
        }
        if (auto ok = take(std::move(g)); !ok) return ok;
    }
}

// The hash stored with the event wins; the photo's current hash is the fallback. When both are
// missing the event is still carried, with no hash.
Status each_ledger_row(catalog::Connection& conn, const std::function<Status(LedgerRow&&)>& take) {
    return each_of<LedgerRow>(
        conn,
        "SELECT COALESCE(e.hash, (SELECT hash FROM photos WHERE id = e.photo_id)), e.kind, e.from_path, e.to_path, "
        "e.reason, e.at FROM photo_events e ORDER BY e.id",
        "photo_events",
        [](ColumnReader& r) {
            LedgerRow e;
            e.photo_hash = r.opt_text(0, "hash");
            e.kind = r.text(1, "kind");
            e.from_path = r.opt_text(2, "from_path");
            e.to_path = r.opt_text(3, "to_path");
            e.reason = r.text(4, "reason");
            e.at = r.text(5, "at");
            return e;
        },
        take);
}

// Expects a writer positioned for a value and closes the object it opens only on success. It
// starts no transaction: a caller that needs the sections to agree with each other while another
// connection writes must hold one around the call. `library_root` and `created_at` are written as
// given.
Status write_body(catalog::Connection& conn, const std::string& library_root, const std::vector<std::string>& requested,
                  JsonWriter& w, const std::string& created_at, const std::function<void()>& at_created_at) {
    const std::set<std::string> wanted(requested.begin(), requested.end());  // byte order, each once
    auto asked = [&](std::string_view key) { return wanted.count(std::string(key)) > 0; };
    std::vector<std::string> notes;
    for (const auto& key : wanted)
        if (!find_section(key)) notes.push_back(unknown_key_note(key));
    // Known keys come first in catalogue order, whatever order they were requested in. Unknown
    // ones follow in request order, once each. If x, albums, x is requested and x is unknown, the
    // list is albums, x, with a single note about x.
    std::vector<std::string> sections;
    for (const auto& def : section_catalogue())
        if (asked(def.key)) sections.emplace_back(def.key);
    for (const auto& key : requested)
        if (!find_section(key) && std::find(sections.begin(), sections.end(), key) == sections.end())
            sections.push_back(key);

    w.begin_object();
    w.key("kind"), w.string(kBackupKind);
    w.key("format_version"), w.unsigned_integer(kBackupFormatVersion);
    w.key("encryption"), w.string(kNoEncryption);
    w.key("created_at");
    // Runs after the key has gone to the writer and before its value does, so the caller can act
    // at exactly that point. The test is needed because calling an empty std::function throws.
    if (at_created_at) at_created_at();
    w.string(created_at);
    w.key("app_version"), w.string(ORRERIUM_VERSION);
    w.key("library_root"), w.string(library_root);
    w.key("schema_version"), w.integer(schema_version_of(conn));
    w.key("sections");
    w.begin_array();
    for (const auto& key : sections) w.string(key);
    w.end_array();

    // Filled while dup_decisions is written and read afterwards for the notes, which is one reason
    // the notes come last.
    int64_t groups_left_out = 0;
    // The key is written whether or not the section was asked for. null therefore means "not asked
    // for", while an empty array means "asked for, but there was nothing to carry".
    auto section = [&](std::string_view key, const std::function<Status()>& write) -> Status {
        w.key(key);
        if (!asked(key)) return w.null(), Status{};
        return write();
    };
    // From here on `ok` holds the first failure: each later section runs only while it is still
    // good, so nothing more is written after an error.
    auto ok = section("categories", [&] {
        return write_rows<CategoryRow>(w, [&](const std::function<Status(CategoryRow&&)>& take) {
            return each_of<CategoryRow>(
                conn, "SELECT code, display, folder, disposition, builtin, enabled FROM categories ORDER BY code",
                "categories",
                [](ColumnReader& r) {
                    return CategoryRow{r.text(0, "code"),        r.text(1, "display"), r.text(2, "folder"),
                                       r.text(3, "disposition"), r.flag(4, "builtin"), r.flag(5, "enabled")};
                },
                take);
        });
    });
    // The lambda captures `table` by reference, which works because section() calls it before the
    // loop moves on.
    for (std::string_view table : {"sort_corrections", "pass_corrections"})
        if (ok)
            ok = section(table, [&] {
                return write_rows<CorrectionRow>(w, [&](const std::function<Status(CorrectionRow&&)>& take) {
                    return each_correction_row(conn, table, take);
                });
            });
    if (ok)
        ok = section("learning_state", [&]() -> Status {
            // Read completely before emit, so an error in the rows or in a mark leaves just the
            // key written.
            auto state = learning_state_rows(conn);
            if (!state) return fail(std::move(state.error()));
            emit(w, *state);
            return {};
        });
    if (ok) ok = section("albums", [&] { return write_albums(conn, w); });
    if (ok)
        ok = section("photo_marks", [&] {
            // Photographs that carry none of the three marks are not selected, so a row's absence
            // from the section means there was nothing to record for it.
            return write_rows<PhotoMark>(w, [&](const std::function<Status(PhotoMark&&)>& take) {
                return each_of<PhotoMark>(
                    conn,
                    "SELECT hash, not_a_meme, meme_routable, sort_verdict FROM photos WHERE not_a_meme=1 OR "
                    "meme_routable IS NOT NULL OR sort_verdict IS NOT NULL ORDER BY id",
                    "photos",
                    [](ColumnReader& r) {
                        PhotoMark m;
                        m.photo_hash = r.text(0, "hash");
                        m.not_a_meme = r.flag(1, "not_a_meme");
                        // Set only when the column is not NULL, so a stored 0 (an explicit no)
                        // stays distinct from no decision at all.
                        if (auto v = r.opt_integer(2, "meme_routable")) m.meme_routable = *v != 0;
                        m.sort_verdict = r.opt_text(3, "sort_verdict");
                        return m;
                    },
                    take);
            });
        });
    if (ok)
        ok = section("dup_decisions", [&] {
            return write_rows<DupGroupRow>(w, [&](const std::function<Status(DupGroupRow&&)>& take) {
                return each_dup_group(conn, take, groups_left_out);
            });
        });
    if (ok)
        ok = section("meta_provenance", [&] {
            return write_rows<MetaProvRow>(
                w, [&](const std::function<Status(MetaProvRow&&)>& take) { return each_meta_provenance_row(conn, take); });
        });
    if (ok)
        ok = section("ledger", [&] {
            return write_rows<LedgerRow>(
                w, [&](const std::function<Status(LedgerRow&&)>& take) { return each_ledger_row(conn, take); });
        });
    // The object is left open here, so the caller has to discard what was written.
    if (!ok) return ok;

    if (asked("dup_decisions") && groups_left_out > 0)
        notes.push_back(fmt::format(
            "{} duplicate group(s) were left out because at least one member could not be named by content hash. A "
            "group missing a member is a decision made about the wrong picture, so it is not carried at all rather "
            "than carried incomplete.",
            groups_left_out));
    // This note and the next are added whatever was requested, so the notes array is never empty.
    // They follow any notes on unknown keys and left-out groups.
    notes.push_back(
        "This backup carries decisions, not photographs. It does not contain a single image file, and it cannot "
        "rebuild a photo library on its own.");
    notes.push_back(sidecars_note(library_root));
    w.key("notes");
    w.begin_array();
    for (const auto& n : notes) w.string(n);
    w.end_array();
    w.end_object();
    return {};
}

}  // namespace catbackup
