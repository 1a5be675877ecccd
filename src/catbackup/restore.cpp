/*
 * Restores the chosen sections of a backup into the open catalog while the backup's rows are being
 * read. RestoreVisitor takes the callbacks: section_begin sets up a restorer, the row callbacks
 * feed it, and section_end turns its counts and note into a SectionOutcome kept in done_.
 * Categories are gathered and written when their section ends, learning state is written as soon
 * as it arrives, and albums and ledger events go in one row at a time through AlbumRestore and
 * LedgerRestore. Rows of a section that was not chosen find no restorer and are dropped without
 * error. Once the sections have been read, report combines their outcomes with the backup's header
 * and moves done_ out, so it is called last and once.
 */
#include "catbackup/restore.h"

#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <set>

#include <fmt/format.h>

#include "catalog/migrations.h"
#include "catbackup/collect.h"
#include "catbackup/sections.h"
#include "categories/categories.h"
#include "categories/folder_names.h"
#include "core/text.h"

namespace catbackup {

namespace {

// The separator goes before each item but the first, so one item stands bare and an empty list
// gives an empty string: {"a", "b"} becomes "a, b".
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += items[i];
    }
    return out;
}

// Builds a section's note from the sentences that apply to it. With none the result is empty,
// which leaves the section without a note.
std::string joined_sentences(const std::vector<std::string>& sentences) {
    std::string out;
    for (const auto& s : sentences) {
        if (!out.empty()) out += ' ';
        out += s;
    }
    return out;
}

// ---- categories

std::optional<CategoryRow> stored_category(catalog::Connection& conn, std::string_view code) {
    // The column order here fixes the indexes read below, and the fields must fill CategoryRow in
    // its own order, because restore_categories compares the result with a backup row as a whole.
    auto st = conn.prepare("SELECT code, display, folder, disposition, builtin, enabled FROM categories WHERE code=?1");
    if (!st) return std::nullopt;
    st->bind(1, code);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return CategoryRow{st->column_text(0), st->column_text(1),     st->column_text(2),
                       st->column_text(3), st->column_int(4) != 0, st->column_int(5) != 0};
}

// Matches the exact lower-case words; "Keep" or an empty string gives none. The caller then skips
// the disposition rule and lets the write itself decide.
std::optional<categories::Disposition> known_disposition(std::string_view word) {
    if (word == "keep") return categories::Disposition::keep;
    if (word == "move") return categories::Disposition::move;
    if (word == "recycle") return categories::Disposition::recycle;
    return std::nullopt;
}

// True for a built-in category that still equals its entry in kBuiltinCategories in each of the
// five compared fields. One change is enough to make it the user's own: a built-in that ships
// enabled and was switched off here no longer matches, so restore_categories leaves it alone.
bool at_shipped_settings(const CategoryRow& row) {
    if (!row.builtin) return false;
    for (const auto& b : catalog::kBuiltinCategories)
        if (b.code == row.code && b.display == row.display && b.folder == row.folder &&
            b.disposition == row.disposition && b.enabled == row.enabled)
            return true;
    return false;
}

// Why the folder a backup gives a category may not be written here: it must stay a name
// inside the library, by the rule every category folder is held to. An empty folder files
// nothing anywhere and is always allowed.
Result<std::optional<std::string>> folder_refusal(catalog::Connection& conn, const CategoryRow& row) {
    // Tested on the trimmed text, so a folder of blanks counts as empty too and the lookup of the
    // other folders is not made.
    if (core::trim_white_space(row.folder).empty()) return std::nullopt;
    // The category's own code is passed so that the folders compared against are those of the
    // other categories; otherwise an update that keeps its folder would collide with itself.
    auto others = folder_names::other_category_folders(conn, row.code);
    if (!others) return fail(std::move(others.error()));
    return folder_names::check_category_folder(row.folder, *others);
}

// Sorts each backup row into one of four cases: identical here, counted as present; here at
// shipped settings, updated; here with other settings, left alone; not here, inserted. Only the
// two writing cases go on to the folder and disposition rules. A refusal by a rule counts as a
// conflict and the loop continues, while a database error ends the section with that error.
Result<SectionOutcome> restore_categories(catalog::Connection& conn, const std::vector<CategoryRow>& rows) {
    SectionOutcome o = new_outcome("categories", static_cast<int64_t>(rows.size()));
    std::vector<std::string> left_alone, refused, not_allowed;
    for (const auto& row : rows) {
        // Read again for each row, not once for the list, so a code that appears twice in the
        // backup meets what the first one wrote: an identical second row is counted as already
        // present.
        const auto present = stored_category(conn, row.code);
        if (present && *present == row) {
            ++o.already_present;
            continue;
        }
        const bool update = present && at_shipped_settings(*present);
        if (present && !update) {
            ++o.conflicted;
            left_alone.push_back(row.code);
            continue;
        }
        // Checked before any write and against the folders as they stand now, including those that
        // earlier rows of this loop have just written. Two backup categories that clash with each
        // other are therefore judged in list order.
        auto refusal = folder_refusal(conn, row);
        if (!refusal) return fail(std::move(refusal.error()));
        if (*refusal) {
            ++o.conflicted;
            refused.push_back(row.code);
            continue;
        }
        // What a category does with its photos passes the rules Settings holds it to; a word
        // that is none of the three is left to the catalog, which refuses it.
        if (const auto wanted = known_disposition(row.disposition))
            if (auto why = categories::disposition_refusal(row.code, row.display, *wanted)) {
                ++o.conflicted;
                not_allowed.push_back(fmt::format("{} ({})", row.code, *why));
                continue;
            }
        // The UPDATE does not touch the builtin column, so a category that is built in here stays
        // so whatever the backup row says. The INSERT takes the flag from the row.
        auto st = update ? conn.prepare(
                               "UPDATE categories SET display=?1, folder=?2, disposition=?3, enabled=?4 WHERE "
                               "code=?5")
                         : conn.prepare(
                               "INSERT INTO categories(code, display, folder, disposition, builtin, enabled) "
                               "VALUES (?1,?2,?3,?4,?5,?6)");
        if (!st) return fail(std::move(st.error()));
        const int64_t enabled = row.enabled ? 1 : 0;
        // The two statements number their parameters differently: ?5 is the code in the UPDATE but
        // the builtin flag in the INSERT. A change to either SQL text has to be matched in its own
        // chain of binds.
        if (update)
            st->bind(1, row.display).bind(2, row.folder).bind(3, row.disposition).bind(4, enabled).bind(5, row.code);
        else
            st->bind(1, row.code)
                .bind(2, row.display)
                .bind(3, row.folder)
                .bind(4, row.disposition)
                .bind(5, static_cast<int64_t>(row.builtin ? 1 : 0))
                .bind(6, enabled);
        if (auto ok = st->run(); !ok) return fail(std::move(ok.error()));
        ++o.added;
    }
    // The three lists hold category codes by reason, and their sizes add up to the conflicted
    // count. Each list that is not empty gives one sentence, so the user can tell a kept setting
    // from a refused one.
    std::vector<std::string> notes;
    if (!left_alone.empty())
        notes.push_back(fmt::format("Already here and set differently, so left alone: {}. Nothing was overwritten.",
                                    joined(left_alone)));
    if (!refused.empty())
        notes.push_back(fmt::format(
            "Not restored, because their folder is not one a category may have (it must be a name inside the library): "
            "{}.",
            joined(refused)));
    if (!not_allowed.empty())
        notes.push_back(fmt::format(
            "Not restored, because Settings would not let them be set that way: {}.", joined(not_allowed)));
    o.note = joined_sentences(notes);
    return o;
}

// ---- learning state

const IdMark* id_mark_for(std::string_view key) {
    for (const auto& mark : kIdMarks)
        if (mark.key == key) return &mark;
    return nullptr;
}

// A mark the backup carries as the row key of a correction, as this library's id of that
// correction (the last one with that key); none when the library does not hold it, or when
// the value is a bare id, which names a row of some other library.
Result<std::optional<std::string>> place_id_mark(catalog::Connection& conn, const IdMark& mark,
                                                 const std::string& value) {
    // Without the prefix the value names no correction by its key. A positive number such as "42"
    // is another library's id and gives none, while "0" or text that is not a number points at no
    // row and passes through unchanged.
    if (!value.starts_with(kCorrectionMarkPrefix)) {
        const auto id = core::signed_decimal(value);
        if (id && *id > 0) return std::optional<std::string>();
        return std::optional<std::string>(value);
    }
    // What follows the prefix is a correction_key, which is built from a correction's contents and
    // so can be compared between libraries whose ids differ.
    const std::string_view wanted = std::string_view(value).substr(kCorrectionMarkPrefix.size());
    // The key is computed in code from the row's fields, so the table is scanned instead of being
    // searched in SQL. It is read at this moment, so corrections written earlier in the same
    // restore are found too. The table name comes from the mark's entry and not from the backup.
    auto st =
        conn.prepare(fmt::format("SELECT id, hash, original_name, guessed_kind, chosen_kind, score, reasons, "
                                 "move_threshold, source, decided_at FROM {} ORDER BY id",
                                 mark.table));
    if (!st) return fail(std::move(st.error()));
    std::optional<int64_t> found;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        // Column 0 is the id, so the correction's own fields start at column 1. Their order has to
        // agree with CorrectionRow, or the computed keys would match nothing.
        const CorrectionRow c{st->column_text(1), st->column_text(2), st->column_text(3),
                              st->column_text(4), st->column_int(5),  st->column_text(6),
                              st->column_int(7),  st->column_text(8), st->column_text(9)};
        // No break on a match: rows come in ascending id, so a later match replaces an earlier
        // one. If ids 3 and 8 both have the wanted key, the result is "8".
        if (correction_key(c) == wanted) found = st->column_int(0);
    }
    // An empty value inside a successful result means the correction is not here. It is kept apart
    // from the failures above, which end the restore.
    if (!found) return std::optional<std::string>();
    return std::optional<std::string>(std::to_string(*found));
}

std::optional<std::string> stored_learning_value(catalog::Connection& conn, const std::string& key) {
    auto st = conn.prepare("SELECT value FROM learning_state WHERE key=?1");
    if (!st) return std::nullopt;
    st->bind(1, key);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_text(0);
}

// Adds the keys this library lacks and never replaces a value that is set here. Each key ends in
// exactly one count: added, already present or conflicted.
Result<SectionOutcome> restore_learning_state(catalog::Connection& conn, const LearningState& state) {
    SectionOutcome o = new_outcome("learning_state", static_cast<int64_t>(state.entries.size()));
    std::vector<std::string> left_alone, unplaced;
    for (const auto& [key, carried] : state.entries) {  // ascending byte order of the keys
        std::string value = carried;
        // Translation comes before the comparison, because the library stores its own id. If the
        // carried mark resolves to "8" and "8" is stored here, the key counts as already present,
        // which is how a second restore of the same backup recognises it.
        if (const IdMark* mark = id_mark_for(key)) {
            auto placed = place_id_mark(conn, *mark, carried);
            if (!placed) return fail(std::move(placed.error()));
            // A mark that cannot be placed is not written at all, since a stored id has to name a
            // correction of this library.
            if (!*placed) {
                ++o.conflicted;
                unplaced.push_back(key);
                continue;
            }
            value = std::move(**placed);
        }
        const auto present = stored_learning_value(conn, key);
        if (!present) {
            auto st = conn.prepare("INSERT INTO learning_state(key, value) VALUES (?1,?2)");
            if (!st) return fail(std::move(st.error()));
            st->bind(1, key).bind(2, value);
            if (auto ok = st->run(); !ok) return fail(std::move(ok.error()));
            ++o.added;
        } else if (*present == value) {
            ++o.already_present;
        } else {
            ++o.conflicted;
            left_alone.push_back(key);
        }
    }
    std::vector<std::string> notes;
    if (!left_alone.empty())
        notes.push_back(fmt::format("Already set to something else here, so left alone: {}.", joined(left_alone)));
    if (!unplaced.empty())
        notes.push_back(
            fmt::format("Left as they are here, because the corrections they point at are not in this library: {}.",
                        joined(unplaced)));
    o.note = joined_sentences(notes);
    return o;
}

// ---- albums

std::optional<int64_t> album_by_name(catalog::Connection& conn, const std::string& name) {
    // Albums are matched by their exact name, which is the only identity a backup album has in
    // common with one here.
    auto st = conn.prepare("SELECT id FROM albums WHERE name=?1");
    if (!st) return std::nullopt;
    st->bind(1, name);
    auto row = st->step();
    // An id column that does not hold an integer is treated as no match, so the id used for the
    // memberships is a real one.
    if (!row || !*row || st->column_type(0) != SQLITE_INTEGER) return std::nullopt;
    return st->column_int(0);
}

// One album with all its memberships, written or parked together, or nothing of it: the
// album and its memberships are one unit, whose rows arrive one at a time.
class AlbumRestore {
  public:
    // The section's total is not known when it begins, so offered starts at 0 and grows by one
    // with each album.
    explicit AlbumRestore(catalog::Connection& conn) : conn_(conn), outcome_(new_outcome("albums", 0)) {}

    // Opens the album's savepoint, then finds the album by name or creates it. It must succeed
    // before photo is called, because photo relies on id_ and name_. An album that already exists
    // keeps its own created_at and simply gains the memberships it lacks.
    Status begin(const std::string& name, const std::string& created_at) {
        ++outcome_.offered;
        auto unit = catalog::Savepoint::begin(conn_);
        if (!unit) return fail(std::move(unit.error()));
        unit_.emplace(std::move(*unit));
        name_ = name;
        // These counts belong to the current album only. They reach the section's outcome in end,
        // so an album that fails part way adds nothing to the added, present or parked totals.
        added_ = present_ = parked_ = 0;
        id_ = album_by_name(conn_, name);
        if (id_) {
            ++present_;
            return {};
        }
        auto st = conn_.prepare("INSERT INTO albums(name, created_at) VALUES (?1,?2)");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, name).bind(2, created_at);
        if (auto ok = st->run(); !ok) return ok;
        // Has to be read straight after the insert, before another insert on this connection
        // changes the value.
        id_ = conn_.last_insert_rowid();
        ++added_;
        return {};
    }
    // Links a photograph that is in the library, or parks the membership under its hash for later.
    // Parked rows are written inside the album's savepoint too, so they share its fate.
    Status photo(const std::string& hash) {
        if (const auto photo = photo_id_by_hash(conn_, hash)) {
            // Prepared at the first membership that needs it and then reused for later albums as
            // well, since the album id is a bound parameter.
            if (!insert_) {
                // OR IGNORE lets a membership that is already there pass without an error. It is
                // not counted either: the added and present counts are about albums, not pictures.
                auto st = conn_.prepare("INSERT OR IGNORE INTO album_photos(album_id, photo_id) VALUES (?1,?2)");
                if (!st) return fail(std::move(st.error()));
                insert_.emplace(std::move(*st));
            }
            insert_->reset();
            insert_->bind(1, *id_).bind(2, *photo);
            return insert_->run();
        }
        // The row key holds the album's name and the hash instead of ids, because those two still
        // mean the same when the membership is attached later.
        return park_counted(conn_, "albums", hash, row_key({"album_photo", name_, hash}), membership_payload(name_, hash),
                            parked_);
    }
    // Releases the savepoint first and adds up the counts only if that worked. A new album with 10
    // photographs, 3 of them not here, adds 1 to added and 3 to parked.
    Status end() {
        if (auto ok = unit_->release(); !ok) return ok;
        unit_.reset();
        outcome_.added += added_;
        outcome_.already_present += present_;
        outcome_.parked += parked_;
        return {};
    }
    SectionOutcome finish() {
        if (outcome_.parked > 0)
            outcome_.note = fmt::format(
                "{} album membership(s) are waiting for their photographs. The albums themselves are here and will "
                "fill in when the pictures are imported.",
                outcome_.parked);
        return outcome_;
    }

  private:
    catalog::Connection& conn_;
    SectionOutcome outcome_;
    // Holds a value from begin until end has released it, so end may only follow a successful
    // begin.
    std::optional<catalog::Savepoint> unit_;
    std::optional<catalog::Statement> insert_;
    std::string name_;
    std::optional<int64_t> id_;
    int64_t added_ = 0, present_ = 0, parked_ = 0;
};

// ---- ledger

constexpr std::string_view kEventKinds[] = {"imported", "held",     "duplicate", "routed", "refiled",
                                            "moved",    "recycled", "restored",  "copied", "purged"};

bool recognised_kind(std::string_view kind) {
    for (auto k : kEventKinds)
        if (k == kind) return true;
    return false;
}

// Turns an empty string into none, so that a hash or path without content is stored as NULL and
// not as "".
std::optional<std::string> unless_empty(const std::optional<std::string>& v) {
    if (!v || v->empty()) return std::nullopt;
    return v;
}

// The library's events are known by their fingerprints, taken once when the section begins:
// two identical events in the file are both written.
class LedgerRestore {
  public:
    // The way to get a restorer: building the set of known fingerprints can fail, and a
    // constructor could not return that error. The constructor is private so that none exists
    // without its set.
    static Result<std::unique_ptr<LedgerRestore>> make(catalog::Connection& conn) {
        auto present = PresentKeys::build(conn, "ledger", [&](const PresentKeys::Add& add) {
            return each_ledger_row(conn, [&](LedgerRow&& e) { return add(ledger_fingerprint(e)); });
        });
        if (!present) return fail(std::move(present.error()));
        return std::unique_ptr<LedgerRestore>(new LedgerRestore(conn, std::move(*present)));
    }

    // Checks in order whether the event is known here, whether its kind is recognised, and then
    // writes it. A known event counts as present before its kind is looked at. Failing to look up
    // the fingerprint ends the restore, but failing to write one event does not.
    Status row(const LedgerRow& e) {
        ++o_.offered;
        auto held = present_.contains(ledger_fingerprint(e));
        if (!held) return fail(std::move(held.error()));
        if (*held) {
            ++o_.already_present;
            return {};
        }
        if (!recognised_kind(e.kind)) {
            ++o_.conflicted;
            ++unknown_events_;
            unknown_kinds_.insert(e.kind);
            return {};
        }
        std::optional<int64_t> photo;
        if (e.photo_hash && !e.photo_hash->empty()) photo = photo_id_by_hash(conn_, *e.photo_hash);
        // A missing photograph does not hold an event back: it is written with a NULL photo_id and
        // keeps its hash. Events that name no hash at all are counted as detached too. This count
        // overlaps added, so the two must not be summed.
        if (!photo) ++o_.detached;
        if (!insert_) {
            auto st = conn_.prepare(
                "INSERT INTO photo_events(photo_id, hash, kind, from_path, to_path, reason,\n"
                "                          job_id, batch_id, ref_table, ref_id, at)\n"
                "     VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)");
            // If preparing fails, insert_ stays empty, the connection's error text is used for
            // this event, and the next event tries again.
            if (st) insert_.emplace(std::move(*st));
        }
        Status written = insert_ ? Status{} : Status(fail(conn_.last_error()));
        if (insert_) {
            insert_->reset();
            insert_->bind(1, photo)
                .bind(2, unless_empty(e.photo_hash))
                .bind(3, e.kind)
                .bind(4, unless_empty(e.from_path))
                .bind(5, unless_empty(e.to_path))
                .bind(6, e.reason)
                .bind_null(7)
                .bind_null(8)
                .bind_null(9)
                .bind_null(10)
                .bind(11, e.at);
            written = insert_->run();
        }
        if (written) {
            ++o_.added;
            return {};
        }
        // A failed write is reported on stderr with the event's kind and time, counted as a
        // conflict, and the section goes on. One event the catalog refuses does not cost the rest
        // of the history.
        std::fputs(
            fmt::format("ledger: could not restore a '{}' event from {}: {}\n", e.kind, e.at, written.error()).c_str(),
            stderr);
        ++o_.conflicted;
        return {};
    }

    SectionOutcome finish() {
        std::vector<std::string> notes;
        if (o_.detached > 0)
            notes.push_back(fmt::format(
                "{} of these events are about photographs that are not in this library. They are kept anyway \u2014 "
                "the history of a photograph you no longer have is still history.",
                o_.detached));
        if (unknown_events_ > 0)
            notes.push_back(fmt::format(
                "{} event(s) named a kind this build does not recognise ({}) and were not written. Nothing was guessed "
                "at.",
                unknown_events_, joined(std::vector<std::string>(unknown_kinds_.begin(), unknown_kinds_.end()))));
        o_.note = joined_sentences(notes);
        return o_;
    }

  private:
    LedgerRestore(catalog::Connection& conn, PresentKeys present)
        : conn_(conn), present_(std::move(present)), o_(new_outcome("ledger", 0)) {}
    catalog::Connection& conn_;
    PresentKeys present_;
    SectionOutcome o_;
    std::optional<catalog::Statement> insert_;
    std::set<std::string> unknown_kinds_;
    int64_t unknown_events_ = 0;
};

}  // namespace

// Sections appear in the order in which they were finished. The field names are what a reader of
// the JSON depends on, so renaming one changes the report's format.
core::Json write_report(const RestoreReport& r) {
    core::Json j = core::Json::object();
    j["format_version"] = r.format_version;
    j["created_at"] = r.created_at;
    j["app_version"] = r.app_version;
    j["library_root"] = r.library_root;
    core::Json sections = core::Json::array();
    for (const auto& o : r.sections) sections.push_back(write_outcome(o));
    j["sections"] = std::move(sections);
    j["unknown_sections"] = r.unknown_sections;
    j["notes"] = r.notes;
    return j;
}

// The section being restored, at most one at a time.
struct RestoreVisitor::Sections {
    std::string key;
    std::vector<CategoryRow> categories;  // a handful: the table of categories is small
    std::unique_ptr<RowRestore> rows;
    std::optional<AlbumRestore> albums;
    std::unique_ptr<LedgerRestore> ledger;
    std::optional<SectionOutcome> learning;
};

RestoreVisitor::RestoreVisitor(catalog::Connection& conn, const std::vector<std::string>& chosen)
    : conn_(conn), chosen_(chosen.begin(), chosen.end()), s_(std::make_unique<Sections>()) {}
// Defined here, where Sections is a complete type, because destroying the unique_ptr needs its
// definition and the header only declares it.
RestoreVisitor::~RestoreVisitor() = default;

Status RestoreVisitor::section_begin(std::string_view key) {
    // Replacing the state first discards the previous section's restorer, so rows cannot reach the
    // wrong one.
    s_ = std::make_unique<Sections>();
    if (!chosen_.count(std::string(key))) return {};
    s_->key = std::string(key);
    // Starts as a success holding a null pointer. Categories, learning state, albums and ledger
    // never assign it, so they pass the check below and leave rows null.
    Result<std::unique_ptr<RowRestore>> made = std::unique_ptr<RowRestore>();
    if (key == "sort_corrections" || key == "pass_corrections") made = corrections_restore(conn_, key);
    else if (key == "photo_marks") made = photo_marks_restore(conn_);
    else if (key == "dup_decisions") made = dup_decisions_restore(conn_);
    else if (key == "meta_provenance") made = meta_provenance_restore(conn_);
    else if (key == "albums") s_->albums.emplace(conn_);
    else if (key == "ledger") {
        auto ledger = LedgerRestore::make(conn_);
        if (!ledger) return fail(std::move(ledger.error()));
        s_->ledger = std::move(*ledger);
    }
    if (!made) return fail(std::move(made.error()));
    s_->rows = std::move(*made);
    return {};
}

Status RestoreVisitor::section_end(std::string_view key) {
    // A section that was not chosen left the key empty, so it ends here and gets no outcome in the
    // report.
    if (s_->key != key) return {};
    // Decided by key and not by whether rows were gathered, so a chosen categories section with no
    // rows still reports an outcome of zero.
    if (key == "categories") {
        auto outcome = restore_categories(conn_, s_->categories);
        if (!outcome) return fail(std::move(outcome.error()));
        done_.push_back(std::move(*outcome));
    } else if (s_->rows) {
        done_.push_back(s_->rows->finish());
    } else if (s_->albums) {
        done_.push_back(s_->albums->finish());
    } else if (s_->ledger) {
        done_.push_back(s_->ledger->finish());
    } else if (s_->learning) {
        done_.push_back(std::move(*s_->learning));
    }
    s_ = std::make_unique<Sections>();
    return {};
}

Status RestoreVisitor::category(CategoryRow&& row) {
    if (s_->key == "categories") s_->categories.push_back(std::move(row));
    return {};
}
// The key is not needed, because section_begin already made the restorer for the right correction
// table.
Status RestoreVisitor::correction(std::string_view, CorrectionRow&& row) {
    return s_->rows ? restore_row(*s_->rows, row) : Status{};
}
Status RestoreVisitor::learning_state(LearningState&& state) {
    // Written at once, since the state arrives as a single value. Its outcome waits in s_ until
    // section_end files it in order with the others.
    if (s_->key != "learning_state") return {};
    auto outcome = restore_learning_state(conn_, state);
    if (!outcome) return fail(std::move(outcome.error()));
    s_->learning = std::move(*outcome);
    return {};
}
Status RestoreVisitor::album_begin(const std::string& name, const std::string& created_at) {
    return s_->albums ? s_->albums->begin(name, created_at) : Status{};
}
Status RestoreVisitor::album_photo(std::string&& hash) { return s_->albums ? s_->albums->photo(hash) : Status{}; }
Status RestoreVisitor::album_end() { return s_->albums ? s_->albums->end() : Status{}; }
Status RestoreVisitor::photo_mark(PhotoMark&& row) { return s_->rows ? restore_row(*s_->rows, row) : Status{}; }
Status RestoreVisitor::dup_group(DupGroupRow&& row) { return s_->rows ? restore_row(*s_->rows, row) : Status{}; }
Status RestoreVisitor::meta_provenance(MetaProvRow&& row) {
    return s_->rows ? restore_row(*s_->rows, row) : Status{};
}
Status RestoreVisitor::ledger(LedgerRow&& row) { return s_->ledger ? s_->ledger->row(row) : Status{}; }

RestoreReport RestoreVisitor::report(const BodyHeader& header) {
    RestoreReport report;
    report.format_version = header.format_version;
    report.created_at = header.created_at;
    report.app_version = header.app_version;
    report.library_root = header.library_root;
    report.unknown_sections = unknown_sections(header.sections);
    report.notes = header.notes;
    // Moves the outcomes out, which leaves the visitor with none to report again.
    report.sections = std::move(done_);
    if (report.sections.empty()) {
        report.notes.push_back(
            "Nothing was chosen, so nothing was changed. The backup file was read and checked, and it is intact.");
        return report;
    }
    // Parked and added are summed over the sections. With 4 parked and 0 added, the notes say that
    // 4 items are waiting and then that 0 were restored; the message that everything was already
    // here needs both sums to be zero.
    int64_t parked = 0, added = 0;
    for (const auto& o : report.sections) {
        parked += o.parked;
        added += o.added;
    }
    if (parked > 0)
        report.notes.push_back(fmt::format(
            "{} item(s) are waiting for photographs this library does not have yet. They are held, not lost. Import "
            "your photos, then run Re-attach and they go in automatically.",
            parked));
    if (added == 0 && parked == 0)
        report.notes.push_back(
            "Everything in this backup was already here. Nothing was changed, and nothing was lost \u2014 this is what "
            "restoring the same backup twice looks like.");
    else
        report.notes.push_back(fmt::format("{} item(s) restored.", added));
    return report;
}

}  // namespace catbackup
