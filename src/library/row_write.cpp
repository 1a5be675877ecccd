/*
 * Writes the catalog rows of one file as a unit and holds the small helpers that write single rows
 * or read a copy's facts from disk. begin_row hands back a guard that owns a transaction or a
 * savepoint, commit_row and rollback_row empty it, and its destructor rolls back whatever it still
 * holds, so the guard must live until the last write it covers. The row helpers take the
 * connection and not the guard: they run inside whatever is open on it and begin nothing
 * themselves.
 */
#include "library/row_write.h"

#include <sys/stat.h>

#include <algorithm>

#include "library/transfer.h"

namespace library {

// The switch has no default, so a compiler that warns of unhandled enumerators points here when a
// group is added.
std::string_view group_word(library::MetaGroup group) {
    switch (group) {
        case library::MetaGroup::Camera: return "camera";
        case library::MetaGroup::Exposure: return "exposure";
        case library::MetaGroup::Location: return "location";
        case library::MetaGroup::Rights: return "rights";
        case library::MetaGroup::Keywords: return "keywords";
        case library::MetaGroup::Dates: return "dates";
        case library::MetaGroup::Other: break;
    }
    return "other";
}

RowWrite::~RowWrite() { rollback_row(*this); }

RowWrite::RowWrite(RowWrite&& other) noexcept
    : mode_(other.mode_), transaction_(std::move(other.transaction_)), savepoint_(std::move(other.savepoint_)) {
    // Moving from an optional leaves it engaged, holding a moved-from guard. Emptying both makes
    // `other` finished, so the rollback in its destructor has nothing to act on.
    other.transaction_.reset();
    other.savepoint_.reset();
}

Result<RowWrite> begin_row(catalog::Connection& conn) {
    // SQLite does not nest BEGIN, so a connection already in a transaction gets a savepoint
    // instead.
    if (!conn.in_transaction()) {
        auto t = catalog::Transaction::begin(conn);
        if (!t) return fail("Orrerium could not start writing this file to the catalog: " + t.error());
        return RowWrite(std::move(*t));
    }
    // A failed SAVEPOINT sets nothing: there is no "qz_row" of ours to roll back to, and
    // rolling back to the name would reach an enclosing unit's savepoint instead.
    auto s = catalog::Savepoint::begin(conn);
    if (!s) return fail("Orrerium could not start writing this file to the catalog: " + s.error());
    return RowWrite(std::move(*s));
}

Status commit_row(RowWrite& unit) {
    Status kept;
    // At most one of the two guards is held. With neither, `kept` stays a success and a second
    // commit does nothing.
    if (unit.transaction_) kept = unit.transaction_->commit();
    else if (unit.savepoint_) kept = unit.savepoint_->release();
    // Ending what is left rolls back a unit whose commit failed.
    unit.transaction_.reset();
    unit.savepoint_.reset();
    if (!kept) return fail("the catalog did not keep this file's changes: " + kept.error());
    return {};
}

void rollback_row(RowWrite& unit) {
    // Dropping the guards rolls back whatever they still hold.
    unit.transaction_.reset();
    unit.savepoint_.reset();
}

unsigned replace_photo_metadata(catalog::Connection& conn, int64_t photo_id, const std::vector<library::MetaRow>& rows) {
    auto del = conn.prepare("DELETE FROM photo_metadata WHERE photo_id=?1");
    if (!del || !del->bind(1, photo_id).run()) return 0;
    auto ins = conn.prepare("INSERT OR REPLACE INTO photo_metadata(photo_id, grp, key, value) VALUES (?1, ?2, ?3, ?4)");
    // The old rows are already deleted here, so 0 can also mean that the photo now has none; the
    // caller's unit decides whether that stays.
    if (!ins) return 0;
    unsigned written = 0;
    // Of 600 rows, those at index 0 to 511 are written and the last 88 are not looked at.
    const std::size_t n = std::min<std::size_t>(rows.size(), 512);
    for (std::size_t i = 0; i < n; ++i) {
        const library::MetaRow& row = rows[i];
        // SQLite refuses to bind to a statement that has been stepped and not reset. A row that
        // fails is only left out of the count, while one that replaces an earlier row of the same
        // key counts again.
        ins->reset();
        ins->bind(1, photo_id).bind(2, group_word(row.grp)).bind(3, row.key).bind(4, row.value);
        if (ins->run()) ++written;
    }
    return written;
}

Status bump_counter(catalog::Connection& conn, std::string_view key, int64_t amount) {
    if (amount <= 0) return {};
    // A key with no row in `counters` changes nothing and is still a success.
    auto st = conn.prepare("UPDATE counters SET value = value + ?1 WHERE key = ?2");
    if (!st) return fail(std::move(st.error()));
    return st->bind(1, amount).bind(2, key).run();
}

void put_artifact(catalog::Connection& conn, int64_t photo_id, std::string_view tier, std::string_view rel_path,
                  int64_t bytes, std::optional<std::string> content_hash) {
    auto st = conn.prepare(
        "INSERT OR REPLACE INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!st) return;
    (void)st->bind(1, photo_id).bind(2, tier).bind(3, rel_path).bind(4, bytes).bind(5, content_hash).run();
}

CopyFacts copy_facts(const std::filesystem::path& file) {
    CopyFacts out;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
    // Set before the hashing, so a file whose bytes cannot be hashed still answers its length,
    // with no hash.
    out.bytes = static_cast<int64_t>(st.st_size);
    auto digest = hash_file(file);
    if (!digest) return out;
    // Taken again after the read: a file that changed while it was read gets no hash.
    struct stat after {};
    if (::lstat(file.c_str(), &after) != 0 || after.st_size != st.st_size || after.st_ino != st.st_ino) return out;
    out.hash = hash_hex(*digest);
    return out;
}

void put_derived_artifact(catalog::Connection& conn, int64_t photo_id, std::string_view tier,
                          std::string_view rel_path, const std::filesystem::path& file) {
    const CopyFacts facts = copy_facts(file);
    put_artifact(conn, photo_id, tier, rel_path, facts.bytes, facts.hash);
}

// Follows a symbolic link to its target, where copy_facts answers nothing for a link.
uint64_t file_len_or_zero(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace library
