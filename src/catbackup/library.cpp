/*
 * Opens the configured library's catalog and gives the restore code its way of recognising a
 * decision it has met before. A record is turned into text parts, the parts are hashed into one
 * key, and that key is compared as a whole, either by the unique constraint of the parked table or
 * through a temporary table of keys already present. What goes into a key, and in which order,
 * therefore decides which records count as the same. The rest finds rows by content hash and
 * carries one section's counts into JSON.
 */
#include "catbackup/library.h"

#include <sqlite3.h>

#include <algorithm>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "catbackup/sections.h"
#include "platform/digest.h"
#include "settings/settings.h"

namespace catbackup {

namespace {

// UNIQUE(section, row_key) is what makes a second parking of the same decision a no-op in
// park_row. AUTOINCREMENT never hands out a deleted row's id again, so ascending id stays the
// order of parking even after resolved rows are removed.
constexpr const char* kPendingTableText =
    "CREATE TABLE IF NOT EXISTS restore_pending(\n"
    "             id         INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "             section    TEXT NOT NULL,\n"
    "             photo_hash TEXT NOT NULL,\n"
    "             row_key    TEXT NOT NULL,\n"
    "             payload    TEXT NOT NULL,\n"
    "             parked_at  TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "             UNIQUE(section, row_key)\n"
    "         );\n"
    "         CREATE INDEX IF NOT EXISTS idx_restore_pending_hash\n"
    "             ON restore_pending(photo_hash);";

// The NUL after each part keeps the boundaries in the hash: "ab","c" is hashed as ab, NUL, c, NUL,
// while "a","bc" gives a, NUL, bc, NUL, so the two keys differ.
template <class Parts>
std::string key_of_parts(const Parts& parts) {
    platform::Blake3 hasher;
    static constexpr char kNul = '\0';
    for (const auto& part : parts) {
        hasher.update(std::string_view(part));
        // The length is given explicitly because a view made from a C string would end at the NUL
        // and add nothing to the hash.
        hasher.update(std::string_view(&kNul, 1));
    }
    return hasher.hex();
}

}  // namespace

Result<OpenLibrary> open_library(const command::State& state) {
    std::optional<std::string> root = state.settings_copy().library_root;
    if (!root) return fail(kNoLibraryConfigured);
    auto conn = catalog::open_catalog(*root);
    if (!conn) return fail(std::move(conn.error()));
    return OpenLibrary{std::move(*conn), std::move(*root)};
}

// A zero may mean no rows, a failed query or a first column that is not an integer, such as the
// NULL of a SUM over nothing, so it can't serve as proof that a table is empty.
int64_t count_rows(catalog::Connection& conn, std::string_view sql) {
    auto st = conn.prepare(sql);
    if (!st) return 0;
    auto row = st->step();
    if (!row || !*row || st->column_type(0) != SQLITE_INTEGER) return 0;
    return st->column_int(0);
}

Status ensure_pending_table(catalog::Connection& conn) { return conn.exec(kPendingTableText); }

std::string row_key(std::initializer_list<std::string_view> parts) { return key_of_parts(parts); }
std::string row_key(const std::vector<std::string>& parts) { return key_of_parts(parts); }

std::string correction_key(const CorrectionRow& r) {
    // The parts are only views, so the two numbers need named strings that live until row_key has
    // hashed them.
    const std::string score = std::to_string(r.score), threshold = std::to_string(r.move_threshold);
    return row_key({r.photo_hash, r.original_name, r.guessed_kind, r.chosen_kind, score, r.reasons, threshold, r.source,
                    r.decided_at});
}

// Only the photograph's hash enters beside the fixed tag, so two marks for one photograph share a
// key whatever else they say.
std::string mark_key(const PhotoMark& r) { return row_key({"photo_mark", r.photo_hash}); }

std::string group_key(const DupGroupRow& r) {
    std::vector<std::string> members;
    members.reserve(r.members.size());
    // An absent hash is written as empty, so a member with only photograph hash h2 becomes
    // "p:h2|d:" and one with only duplicate hash d1 becomes "p:|d:d1".
    for (const auto& m : r.members)
        members.push_back("p:" + m.photo_hash.value_or("") + "|d:" + m.duplicate_hash.value_or(""));
    // Sorting makes the key independent of the order in which the members were listed. Repeated
    // members are kept, so two copies of one content do not give the same key as a single one.
    std::sort(members.begin(), members.end());
    std::string joined;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) joined += ',';
        joined += members[i];
    }
    return row_key({r.kind, joined});
}

// An absent value and an empty one give the same key here, as do absent hashes and paths in
// ledger_fingerprint.
std::string provenance_key(const MetaProvRow& r) {
    return row_key(
        {r.photo_hash, r.field, r.value_text.value_or(""), r.from_kind, r.from_name, r.from_path, r.merged_at});
}

std::string ledger_fingerprint(const LedgerRow& r) {
    return row_key(
        {r.photo_hash.value_or(""), r.kind, r.from_path.value_or(""), r.to_path.value_or(""), r.reason, r.at});
}

namespace {

// `table` is one of the two names below, never outside input.
std::optional<int64_t> id_by_hash(catalog::Connection& conn, const char* table, std::string_view hash) {
    // Without this test an empty hash would match a row that is stored with an empty hash.
    if (hash.empty()) return std::nullopt;
    // SQL parameters can stand for values but not for table names, so the name goes into the text
    // and only the hash is bound.
    auto st = conn.prepare(fmt::format("SELECT id FROM {} WHERE hash=?1 LIMIT 1", table));
    if (!st) return std::nullopt;
    st->bind(1, hash);
    auto row = st->step();
    if (!row || !*row || st->column_type(0) != SQLITE_INTEGER) return std::nullopt;
    return st->column_int(0);
}

// The lowest id of `table` with this hash that `taken` does not hold.
std::optional<int64_t> id_by_hash_apart(catalog::Connection& conn, const char* table, std::string_view hash,
                                        const std::set<int64_t>& taken) {
    if (hash.empty()) return std::nullopt;
    auto st = conn.prepare(fmt::format("SELECT id FROM {} WHERE hash=?1 ORDER BY id", table));
    if (!st) return std::nullopt;
    st->bind(1, hash);
    for (;;) {
        auto row = st->step();
        if (!row || !*row || st->column_type(0) != SQLITE_INTEGER) return std::nullopt;
        // With rows 4, 9 and 12 sharing a hash and 4 taken, the answer is 9; once all three are
        // taken, the next step yields no row and the loop ends with none. The caller has to add
        // each id it uses to the set.
        if (const int64_t id = st->column_int(0); !taken.contains(id)) return id;
    }
}

}  // namespace

std::optional<int64_t> photo_id_by_hash_apart(catalog::Connection& conn, std::string_view hash,
                                              const std::set<int64_t>& taken) {
    return id_by_hash_apart(conn, "photos", hash, taken);
}

std::optional<int64_t> duplicate_id_by_hash_apart(catalog::Connection& conn, std::string_view hash,
                                                  const std::set<int64_t>& taken) {
    return id_by_hash_apart(conn, "duplicates", hash, taken);
}

// When several rows share the hash, the query sets no order among them; callers that need distinct
// rows use the _apart form.
std::optional<int64_t> photo_id_by_hash(catalog::Connection& conn, std::string_view hash) {
    return id_by_hash(conn, "photos", hash);
}

Result<bool> park_row(catalog::Connection& conn, std::string_view section, std::string_view photo_hash,
                      std::string_view key, std::string_view payload) {
    // The table must exist by now, so ensure_pending_table comes first; otherwise preparing fails.
    auto st = conn.prepare(std::string("INSERT OR IGNORE INTO ") + kPendingTable +
                           "(section, photo_hash, row_key, payload) VALUES (?1,?2,?3,?4)");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, section).bind(2, photo_hash).bind(3, key).bind(4, payload);
    if (auto ok = st->run(); !ok) return fail(std::move(ok.error()));
    // An ignored insert changes no row, which is how a repeat is told from a new one. The count
    // belongs to the latest write, so it is read before any other.
    return conn.changes() > 0;
}

Status park_counted(catalog::Connection& conn, std::string_view section, std::string_view photo_hash,
                    std::string_view key, std::string_view payload, int64_t& parked) {
    auto stored = park_row(conn, section, photo_hash, key, payload);
    if (!stored) return fail(std::move(stored.error()));
    if (*stored) ++parked;
    return {};
}

Result<PresentKeys> PresentKeys::build(catalog::Connection& conn, std::string_view name,
                                       const std::function<Status(const Add&)>& fill) {
    // The table outlives this object on the connection, hence the DELETE that empties what an
    // earlier build left. Two sets built under one name on one connection share the table, so the
    // later build replaces the earlier one's keys.
    const std::string table = fmt::format("temp.qz_present_{}", name);
    if (auto ok = conn.exec(fmt::format("CREATE TABLE IF NOT EXISTS {}(k TEXT PRIMARY KEY) WITHOUT ROWID; DELETE FROM {};",
                                        table, table));
        !ok)
        return fail(std::move(ok.error()));
    auto insert = conn.prepare(fmt::format("INSERT OR IGNORE INTO {}(k) VALUES (?1)", table));
    if (!insert) return fail(std::move(insert.error()));
    // One unit for the filling: only the temporary table is written, and the library's rows
    // are read as they stood when it began.
    const bool own_unit = !conn.in_transaction();
    // Inside a caller's transaction no savepoint is opened, and a failed filling is left for that
    // caller to roll back.
    if (own_unit)
        if (auto ok = conn.exec("SAVEPOINT qz_present"); !ok) return fail(std::move(ok.error()));
    auto filled = fill([&](const std::string& key) -> Status {
        // A statement that has been stepped must be reset before SQLite accepts new bindings. Keys
        // offered twice are ignored by the insert.
        insert->reset();
        insert->bind(1, key);
        return insert->run();
    });
    if (own_unit) {
        // ROLLBACK TO undoes the work but leaves the savepoint open, so RELEASE has to follow.
        // Their own result is dropped so that the filling's error is the one reported.
        if (!filled) {
            (void)conn.exec("ROLLBACK TO qz_present; RELEASE qz_present");
            return fail(std::move(filled.error()));
        }
        if (auto ok = conn.exec("RELEASE qz_present"); !ok) return fail(std::move(ok.error()));
    } else if (!filled) {
        return fail(std::move(filled.error()));
    }
    auto find = conn.prepare(fmt::format("SELECT 1 FROM {} WHERE k=?1", table));
    if (!find) return fail(std::move(find.error()));
    return PresentKeys(std::move(*find));
}

Result<bool> PresentKeys::contains(const std::string& key) {
    // A hit leaves the statement standing on its row until the next call, so the reset comes
    // first.
    find_.reset();
    find_.bind(1, key);
    return find_.step();
}

SectionOutcome new_outcome(std::string_view key, int64_t offered) {
    SectionOutcome o;
    o.key = std::string(key);
    o.label = section_label(key);
    o.offered = offered;
    return o;
}

// Zero counts and an empty note are written too, so each section's object has the same members.
core::Json write_outcome(const SectionOutcome& o) {
    core::Json j = core::Json::object();
    j["key"] = o.key;
    j["label"] = o.label;
    j["offered"] = o.offered;
    j["added"] = o.added;
    j["already_present"] = o.already_present;
    j["conflicted"] = o.conflicted;
    j["parked"] = o.parked;
    j["detached"] = o.detached;
    j["note"] = o.note;
    return j;
}

}  // namespace catbackup
