#include "catbackup/collect.h"

#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "catbackup/library.h"
#include "catbackup/sections.h"
#include "core/text.h"
#include "core/utf8.h"

namespace catbackup {

namespace {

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
    ColumnReader(catalog::Statement& st, std::string_view table) : st_(st), table_(table) {}

    std::string text(int col, std::string_view name) {
        if (!error_.empty()) return {};
        const int type = st_.column_type(col);
        if (type != SQLITE_TEXT) return mismatch(name, type, "text"), std::string();
        std::string v = st_.column_text(col);
        if (!core::utf8_valid(v))
            error_ = fmt::format("{}.{} holds text that is not valid UTF-8, which a backup cannot carry", table_, name);
        return v;
    }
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
    bool flag(int col, std::string_view name) { return integer(col, name) != 0; }

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

  private:
    void mismatch(std::string_view name, int type, std::string_view wanted) {
        error_ = fmt::format("{}.{} holds {} where {} belongs", table_, name, storage_class_name(type), wanted);
    }
    catalog::Statement& st_;
    std::string_view table_;
    std::string error_;
};

// Runs a statement and hands each row to `take(reader)`; the first database or column
// error ends it.
template <class Take>
Status each_row(catalog::Statement& st, std::string_view table, Take&& take) {
    for (;;) {
        auto row = st.step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return {};
        ColumnReader r(st, table);
        take(r);
        if (!r.ok()) return fail(r.error());
    }
}

template <class Row, class Read>
Result<std::vector<Row>> all_rows(catalog::Connection& conn, std::string_view sql, std::string_view table,
                                  Read&& read) {
    auto st = conn.prepare(sql);
    if (!st) return fail(std::move(st.error()));
    std::vector<Row> rows;
    if (auto ok = each_row(*st, table, [&](ColumnReader& r) { rows.push_back(read(r)); }); !ok)
        return fail(std::move(ok.error()));
    return rows;
}

std::string local_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

int64_t schema_version_of(catalog::Connection& conn) {
    auto v = conn.query_text("SELECT value FROM schema_meta WHERE key='schema_version'");
    if (!v || !*v) return 0;
    return core::signed_decimal(**v).value_or(0);
}

// A correction id of this catalog as the row key of the correction it names: the row at
// that id, or the last one before it when that row is gone. No row at or below it means the
// mark excludes nothing, which "0" says as well.
Result<std::string> id_mark_as_key(catalog::Connection& conn, const IdMark& mark, const std::string& value) {
    const auto id = core::signed_decimal(value);
    if (!id || *id <= 0) return value;  // no id in it: nothing to translate
    auto rows = all_rows<CorrectionRow>(
        conn,
        fmt::format("SELECT hash, original_name, guessed_kind, chosen_kind, score, reasons, move_threshold, source, "
                    "decided_at FROM {} WHERE id <= {} ORDER BY id DESC LIMIT 1",
                    mark.table, *id),
        mark.table, [](ColumnReader& r) {
            return CorrectionRow{r.text(0, "hash"),
                                 r.text(1, "original_name"),
                                 r.text(2, "guessed_kind"),
                                 r.text(3, "chosen_kind"),
                                 r.integer(4, "score"),
                                 r.text(5, "reasons"),
                                 r.integer(6, "move_threshold"),
                                 r.text(7, "source"),
                                 r.text(8, "decided_at")};
        });
    if (!rows) return fail(std::move(rows.error()));
    if (rows->empty()) return std::string("0");
    return std::string(kCorrectionMarkPrefix) + correction_key(rows->front());
}

Result<LearningState> learning_state_rows(catalog::Connection& conn) {
    auto st = conn.prepare("SELECT key, value FROM learning_state ORDER BY key");
    if (!st) return fail(std::move(st.error()));
    LearningState state;
    if (auto ok = each_row(*st, "learning_state",
                           [&](ColumnReader& r) {
                               std::string key = r.text(0, "key");
                               std::string value = r.text(1, "value");
                               if (r.ok()) state.entries[std::move(key)] = std::move(value);
                           });
        !ok)
        return fail(std::move(ok.error()));
    for (const auto& mark : kIdMarks) {
        auto it = state.entries.find(std::string(mark.key));
        if (it == state.entries.end()) continue;
        auto translated = id_mark_as_key(conn, mark, it->second);
        if (!translated) return fail(std::move(translated.error()));
        it->second = std::move(*translated);
    }
    return state;
}

Result<std::vector<AlbumRow>> album_rows(catalog::Connection& conn) {
    struct Album {
        int64_t id;
        AlbumRow row;
    };
    auto albums =
        all_rows<Album>(conn, "SELECT id, name, created_at FROM albums ORDER BY id", "albums", [](ColumnReader& r) {
            return Album{r.integer(0, "id"), AlbumRow{r.text(1, "name"), r.text(2, "created_at"), {}}};
        });
    if (!albums) return fail(std::move(albums.error()));
    std::vector<AlbumRow> out;
    out.reserve(albums->size());
    for (auto& a : *albums) {
        auto st = conn.prepare(
            "SELECT p.hash FROM album_photos ap JOIN photos p ON p.id = ap.photo_id WHERE ap.album_id = ?1 "
            "ORDER BY ap.added_at, ap.photo_id");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, a.id);
        if (auto ok =
                each_row(*st, "photos", [&](ColumnReader& r) { a.row.photo_hashes.push_back(r.text(0, "hash")); });
            !ok)
            return fail(std::move(ok.error()));
        out.push_back(std::move(a.row));
    }
    return out;
}

Result<std::vector<PhotoMark>> photo_mark_rows(catalog::Connection& conn) {
    return all_rows<PhotoMark>(
        conn,
        "SELECT hash, not_a_meme, meme_routable, sort_verdict FROM photos WHERE not_a_meme=1 OR meme_routable IS NOT "
        "NULL OR sort_verdict IS NOT NULL ORDER BY id",
        "photos", [](ColumnReader& r) {
            PhotoMark m;
            m.photo_hash = r.text(0, "hash");
            m.not_a_meme = r.flag(1, "not_a_meme");
            if (auto v = r.opt_integer(2, "meme_routable")) m.meme_routable = *v != 0;
            m.sort_verdict = r.opt_text(3, "sort_verdict");
            return m;
        });
}

std::string unknown_key_note(std::string_view key) {
    return fmt::format("\u201c{}\u201d was asked for and this build does not know it, so nothing was carried for it.",
                       key);
}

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

}  // namespace

Result<std::vector<CorrectionRow>> correction_rows(catalog::Connection& conn, std::string_view table) {
    if (table != "sort_corrections" && table != "pass_corrections")
        return fail(fmt::format("unknown correction table: {}", table));
    return all_rows<CorrectionRow>(
        conn,
        fmt::format("SELECT hash, original_name, guessed_kind, chosen_kind, score, reasons, move_threshold, source, "
                    "decided_at FROM {} ORDER BY id",
                    table),
        table, [](ColumnReader& r) {
            CorrectionRow c;
            c.photo_hash = r.text(0, "hash");
            c.original_name = r.text(1, "original_name");
            c.guessed_kind = r.text(2, "guessed_kind");
            c.chosen_kind = r.text(3, "chosen_kind");
            c.score = r.integer(4, "score");
            c.reasons = r.text(5, "reasons");
            c.move_threshold = r.integer(6, "move_threshold");
            c.source = r.text(7, "source");
            c.decided_at = r.text(8, "decided_at");
            return c;
        });
}

Result<std::vector<MetaProvRow>> meta_provenance_rows(catalog::Connection& conn) {
    return all_rows<MetaProvRow>(
        conn,
        "SELECT p.hash, mp.field, mp.value_text, mp.from_kind, mp.from_name, mp.from_path, mp.merged_at FROM "
        "meta_provenance mp JOIN photos p ON p.id = mp.photo_id ORDER BY mp.id",
        "meta_provenance", [](ColumnReader& r) {
            MetaProvRow m;
            m.photo_hash = r.text(0, "hash");
            m.field = r.text(1, "field");
            m.value_text = r.opt_text(2, "value_text");
            m.from_kind = r.text(3, "from_kind");
            m.from_name = r.text(4, "from_name");
            m.from_path = r.text(5, "from_path");
            m.merged_at = r.text(6, "merged_at");
            return m;
        });
}

Result<CollectedGroups> dup_group_rows(catalog::Connection& conn) {
    struct Group {
        int64_t id;
        DupGroupRow row;
    };
    auto groups = all_rows<Group>(
        conn, "SELECT id, kind, key_hash, threshold, note, resolved_at, created_at FROM dup_groups ORDER BY id",
        "dup_groups", [](ColumnReader& r) {
            Group g;
            g.id = r.integer(0, "id");
            g.row.kind = r.text(1, "kind");
            g.row.key_hash = r.text(2, "key_hash");
            g.row.threshold = r.integer(3, "threshold");
            g.row.note = r.text(4, "note");
            g.row.resolved_at = r.opt_text(5, "resolved_at");
            g.row.created_at = r.text(6, "created_at");
            return g;
        });
    if (!groups) return fail(std::move(groups.error()));
    CollectedGroups out;
    for (auto& g : *groups) {
        auto st = conn.prepare(
            "SELECT m.photo_id, m.duplicate_id, m.bytes, m.width, m.height, m.format, m.taken_at, m.source_path, "
            "m.likeness, m.is_raw_linked, m.kept, (SELECT hash FROM photos WHERE id = m.photo_id), (SELECT hash FROM "
            "duplicates WHERE id = m.duplicate_id) FROM dup_members m WHERE m.group_id = ?1 ORDER BY m.id");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, g.id);
        bool nameable = true;
        if (auto ok = each_row(*st, "dup_members",
                               [&](ColumnReader& r) {
                                   const auto photo_id = r.opt_integer(0, "photo_id");
                                   const auto duplicate_id = r.opt_integer(1, "duplicate_id");
                                   DupMemberRow m;
                                   m.bytes = r.integer(2, "bytes");
                                   m.width = r.opt_integer(3, "width");
                                   m.height = r.opt_integer(4, "height");
                                   m.format = r.text(5, "format");
                                   m.taken_at = r.text(6, "taken_at");
                                   m.source_path = r.text(7, "source_path");
                                   m.likeness = r.integer(8, "likeness");
                                   m.is_raw_linked = r.flag(9, "is_raw_linked");
                                   m.kept = r.flag(10, "kept");
                                   m.photo_hash = r.opt_text(11, "photo hash");
                                   m.duplicate_hash = r.opt_text(12, "duplicate hash");
                                   if ((photo_id && !m.photo_hash) || (duplicate_id && !m.duplicate_hash))
                                       nameable = false;
                                   g.row.members.push_back(std::move(m));
                               });
            !ok)
            return fail(std::move(ok.error()));
        if (!nameable || g.row.members.empty()) {
            ++out.left_out;
            continue;
        }
        out.groups.push_back(std::move(g.row));
    }
    return out;
}

Result<std::vector<LedgerRow>> ledger_rows(catalog::Connection& conn) {
    return all_rows<LedgerRow>(
        conn,
        "SELECT COALESCE(e.hash, (SELECT hash FROM photos WHERE id = e.photo_id)), e.kind, e.from_path, e.to_path, "
        "e.reason, e.at FROM photo_events e ORDER BY e.id",
        "photo_events", [](ColumnReader& r) {
            LedgerRow e;
            e.photo_hash = r.opt_text(0, "hash");
            e.kind = r.text(1, "kind");
            e.from_path = r.opt_text(2, "from_path");
            e.to_path = r.opt_text(3, "to_path");
            e.reason = r.text(4, "reason");
            e.at = r.text(5, "at");
            return e;
        });
}

Result<Body> collect_body(catalog::Connection& conn, const std::string& library_root,
                          const std::vector<std::string>& requested) {
    Body body;
    const std::set<std::string> wanted(requested.begin(), requested.end());  // byte order, each once
    for (const auto& key : wanted)
        if (!find_section(key)) body.notes.push_back(unknown_key_note(key));
    body.schema_version = schema_version_of(conn);

    auto asked = [&](std::string_view key) { return wanted.count(std::string(key)) > 0; };
    // One asked-for section read into its field of the body; the first read that fails is the
    // answer, and nothing after it is read.
    std::optional<std::string> failed;
    const auto carry = [&](std::string_view key, auto read, auto& field) {
        if (failed || !asked(key)) return;
        auto rows = read(conn);
        if (!rows) failed = std::move(rows.error());
        else field = std::move(*rows);
    };
    carry(
        "categories",
        [](catalog::Connection& c) {
            return all_rows<CategoryRow>(
                c, "SELECT code, display, folder, disposition, builtin, enabled FROM categories ORDER BY code",
                "categories", [](ColumnReader& r) {
                    return CategoryRow{r.text(0, "code"),        r.text(1, "display"), r.text(2, "folder"),
                                       r.text(3, "disposition"), r.flag(4, "builtin"), r.flag(5, "enabled")};
                });
        },
        body.categories);
    for (std::string_view table : {"sort_corrections", "pass_corrections"})
        carry(
            table, [&](catalog::Connection& c) { return correction_rows(c, table); },
            table == "sort_corrections" ? body.sort_corrections : body.pass_corrections);
    carry("learning_state", learning_state_rows, body.learning_state);
    carry("albums", album_rows, body.albums);
    carry("photo_marks", photo_mark_rows, body.photo_marks);
    std::optional<CollectedGroups> groups;  // none unless asked for
    carry("dup_decisions", dup_group_rows, groups);
    carry("meta_provenance", meta_provenance_rows, body.meta_provenance);
    carry("ledger", ledger_rows, body.ledger);
    if (failed) return fail(std::move(*failed));
    if (groups) body.dup_decisions = std::move(groups->groups);
    if (groups && groups->left_out > 0)
        body.notes.push_back(fmt::format(
            "{} duplicate group(s) were left out because at least one member could not be named by content hash. A "
            "group missing a member is a decision made about the wrong picture, so it is not carried at all rather "
            "than carried incomplete.",
            groups->left_out));
    body.notes.push_back(
        "This backup carries decisions, not photographs. It does not contain a single image file, and it cannot "
        "rebuild a photo library on its own.");
    body.notes.push_back(sidecars_note(library_root));

    for (const auto& def : section_catalogue())
        if (asked(def.key)) body.sections.emplace_back(def.key);
    for (const auto& key : requested)
        if (!find_section(key) && std::find(body.sections.begin(), body.sections.end(), key) == body.sections.end())
            body.sections.push_back(key);

    body.kind = std::string(kBackupKind);
    body.encryption = std::string(kNoEncryption);
    body.created_at = local_now();
    body.app_version = ORRERIUM_VERSION;
    body.library_root = library_root;
    body.format_version = kBackupFormatVersion;
    return body;
}

}  // namespace catbackup
