// The restorers of the corrections and of the decisions about single photographs: the
// sections whose rows a reattach retries one at a time.
#include <sqlite3.h>

#include <set>

#include <fmt/format.h>

#include "catbackup/collect.h"
#include "catbackup/restore.h"

namespace catbackup {

namespace {

// This library's ids for one member of a group. Either can be empty when the member names no such
// hash; an id that was named but not found never gets this far, because the whole group is given
// up.
struct ResolvedMember {
    std::optional<int64_t> photo_id;
    std::optional<int64_t> duplicate_id;
};

// Every member's photograph and archived duplicate in this library, or none as soon as one
// cannot be found: a group is only ever written with all its members. Two members that hold one
// content (an exact group's copies) are two copies here too, each its own row: a library that
// holds fewer copies than the group does not hold the group yet. Named twice, one copy would
// be both the one kept and the one that goes, and resolving the group would send the kept
// photograph itself to the Trash.
std::optional<std::vector<ResolvedMember>> resolve_members(catalog::Connection& conn, const DupGroupRow& group) {
    std::vector<ResolvedMember> out;
    out.reserve(group.members.size());
    // The ids already taken by earlier members, kept apart for photographs and archived duplicates
    // because the two have separate ids. With two members of one hash and photographs 5 and 9
    // holding it, each member gets a different one; with only 5 here, the second finds none and
    // the group waits.
    std::set<int64_t> photos, duplicates;
    for (const auto& m : group.members) {
        ResolvedMember r;
        if (m.photo_hash) {
            r.photo_id = photo_id_by_hash_apart(conn, *m.photo_hash, photos);
            if (!r.photo_id) return std::nullopt;
            photos.insert(*r.photo_id);
        }
        if (m.duplicate_hash) {
            // An empty hash identifies no file, so the member cannot be resolved and the group is
            // not written.
            if (m.duplicate_hash->empty()) return std::nullopt;
            r.duplicate_id = duplicate_id_by_hash_apart(conn, *m.duplicate_hash, duplicates);
            if (!r.duplicate_id) return std::nullopt;
            duplicates.insert(*r.duplicate_id);
        }
        out.push_back(r);
    }
    return out;
}

// Writes the group row and its members inside one savepoint, which is released only after the last
// member is in. ids must have one entry per member in the same order, as resolve_members returns
// them, because both are read with the same index.
Status insert_group(catalog::Connection& conn, const DupGroupRow& group, const std::vector<ResolvedMember>& ids) {
    auto unit = catalog::Savepoint::begin(conn);
    if (!unit) return fail(std::move(unit.error()));
    auto g = conn.prepare(
        "INSERT INTO dup_groups(kind, key_hash, threshold, note, resolved_at, created_at) VALUES (?1,?2,?3,?4,?5,?6)");
    if (!g) return fail(std::move(g.error()));
    g->bind(1, group.kind)
        .bind(2, group.key_hash)
        .bind(3, group.threshold)
        .bind(4, group.note)
        .bind(5, group.resolved_at)
        .bind(6, group.created_at);
    if (auto ok = g->run(); !ok) return ok;
    // Taken before the member inserts, each of which would replace the connection's last row id.
    const int64_t group_id = conn.last_insert_rowid();
    auto st = conn.prepare(
        "INSERT INTO dup_members(group_id, photo_id, duplicate_id, bytes, width, height, format, taken_at, "
        "source_path, likeness, is_raw_linked, kept) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
    if (!st) return fail(std::move(st.error()));
    for (std::size_t i = 0; i < group.members.size(); ++i) {
        const DupMemberRow& m = group.members[i];
        // SQLite does not accept new values on a statement that has run until it is reset. All
        // twelve parameters are then bound again, so no value of the previous member carries over.
        st->reset();
        st->bind(1, group_id)
            .bind(2, ids[i].photo_id)
            .bind(3, ids[i].duplicate_id)
            .bind(4, m.bytes)
            .bind(5, m.width)
            .bind(6, m.height)
            .bind(7, m.format)
            .bind(8, m.taken_at)
            .bind(9, m.source_path)
            .bind(10, m.likeness)
            .bind(11, static_cast<int64_t>(m.is_raw_linked ? 1 : 0))
            .bind(12, static_cast<int64_t>(m.kept ? 1 : 0));
        if (auto ok = st->run(); !ok) return ok;
    }
    // The release can fail as well, and its status is what the caller gets, so a group is counted
    // as added only after this has worked.
    return unit->release();
}

// Restores the rows of one correction table, sort or pass, depending on the key and the insert
// statement it was made with. It never parks: a correction is complete without its photograph.
class CorrectionRestore final : public RowRestore {
  public:
    CorrectionRestore(std::string_view key, PresentKeys present, catalog::Statement insert, catalog::Connection& conn)
        : RowRestore(key), present_(std::move(present)), insert_(std::move(insert)), conn_(conn) {}

    Status row(const CorrectionRow& r) {
        ++outcome_.offered;
        // Compared by a key made from the correction's contents. A match is skipped as it stands,
        // even if the library's row has no photograph attached.
        auto held = present_.contains(correction_key(r));
        if (!held) return fail(std::move(held.error()));
        if (*held) {
            ++outcome_.already_present;
            return {};
        }
        const auto photo = photo_id_by_hash(conn_, r.photo_hash);
        // Counted before the write and in addition to added. Of 5 corrections with 2 already here
        // and 1 of the new ones lacking its photograph, the outcome shows 2 present, 3 added and 1
        // detached.
        if (!photo) ++outcome_.detached;
        insert_.reset();
        // An empty photo id is stored as NULL, while the hash is stored in any case and still says
        // which photograph was meant.
        insert_.bind(1, photo)
            .bind(2, r.photo_hash)
            .bind(3, r.original_name)
            .bind(4, r.guessed_kind)
            .bind(5, r.chosen_kind)
            .bind(6, r.score)
            .bind(7, r.reasons)
            .bind(8, r.move_threshold)
            .bind(9, r.source)
            .bind(10, r.decided_at);
        if (auto ok = insert_.run(); !ok) return ok;
        ++outcome_.added;
        return {};
    }
    SectionOutcome finish() override {
        if (outcome_.detached > 0)
            outcome_.note = fmt::format(
                "{} of these came in without their photograph, which is normal after a fresh start and costs nothing "
                "\u2014 what Steward learns is fitted from the corrections themselves, never from the pictures.",
                outcome_.detached);
        return outcome_;
    }

  private:
    PresentKeys present_;
    catalog::Statement insert_;
    catalog::Connection& conn_;
};

// Puts back the verdicts stored on the photograph's own row. It needs no set of known keys,
// because reading that row shows whether the verdict is here; a mark repeated in the backup finds
// the first one's values and counts as present.
class PhotoMarkRestore final : public RowRestore {
  public:
    explicit PhotoMarkRestore(catalog::Connection& conn) : RowRestore("photo_marks"), conn_(conn) {}

    // Applies a mark only to a photograph with no verdict at all: not_a_meme 0 and the other two
    // columns NULL. Equal values count as present, other values as a conflict, and a photograph
    // that is not here parks the mark.
    Status row(const PhotoMark& mark) {
        ++outcome_.offered;
        const auto photo = photo_id_by_hash(conn_, mark.photo_hash);
        if (!photo) return park(mark);
        auto st = conn_.prepare("SELECT not_a_meme, meme_routable, sort_verdict FROM photos WHERE id=?1");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, *photo);
        auto row = st->step();
        if (!row) return fail(std::move(row.error()));
        // Deleted between the two statements: the photograph is not here after all, and its
        // verdict waits for it like any other.
        if (!*row) return park(mark);
        const int64_t not_a_meme = st->column_int(0);
        const std::optional<int64_t> routable = st->column_opt_int(1);
        const std::optional<std::string> verdict = st->column_opt_text(2);
        // meme_routable has three states, and unset is not the same as false: a mark of false
        // against a NULL column is unequal. Comparing has_value first also ensures that the mark's
        // value is read only when both sides have one.
        const bool equal = mark.not_a_meme == (not_a_meme != 0) &&
                           mark.meme_routable.has_value() == routable.has_value() &&
                           (!routable || *mark.meme_routable == (*routable != 0)) && mark.sort_verdict == verdict;
        if (equal) {
            ++outcome_.already_present;
            return {};
        }
        // One set column is enough to count as a verdict of the library's own. The mark is then
        // refused as a whole instead of filling in the columns that are still empty.
        if (not_a_meme != 0 || routable || verdict) {
            ++outcome_.conflicted;
            return {};
        }
        auto up = conn_.prepare("UPDATE photos SET not_a_meme=?1, meme_routable=?2, sort_verdict=?3 WHERE id=?4");
        if (!up) return fail(std::move(up.error()));
        // Stays empty, and is bound as NULL, when the mark leaves the question open, so that unset
        // does not turn into 0.
        std::optional<int64_t> routable_value;
        if (mark.meme_routable) routable_value = *mark.meme_routable ? 1 : 0;
        up->bind(1, static_cast<int64_t>(mark.not_a_meme ? 1 : 0))
            .bind(2, routable_value)
            .bind(3, mark.sort_verdict)
            .bind(4, *photo);
        if (auto ok = up->run(); !ok) return ok;
        // SQLite counts the rows the WHERE clause matched, even when the values did not change, so
        // 0 means the id no longer exists. It has to be read before another statement changes the
        // count.
        if (conn_.changes() == 0) return park(mark);  // gone as it was written
        ++outcome_.added;
        return {};
    }
    SectionOutcome finish() override {
        if (outcome_.conflicted > 0)
            outcome_.note = fmt::format(
                "{} photograph(s) already carry a verdict of their own, so the backup's was not applied. Nothing was "
                "overwritten.",
                outcome_.conflicted);
        return outcome_;
    }

  private:
    // Both paths that lose the photograph between statements come here, as does the plain missing
    // one, so the mark is stored the same way and counted once.
    Status park(const PhotoMark& mark) {
        return park_counted(conn_, "photo_marks", mark.photo_hash, mark_key(mark), compact_text(mark), outcome_.parked);
    }
    catalog::Connection& conn_;
};

// Restores duplicate groups whole: a group is already here, written with its members, or parked as
// a single item. The counts are therefore of groups, not of members.
class DupGroupRestore final : public RowRestore {
  public:
    DupGroupRestore(PresentKeys present, catalog::Connection& conn)
        : RowRestore("dup_decisions"), present_(std::move(present)), conn_(conn) {}

    Status row(const DupGroupRow& group) {
        ++outcome_.offered;
        // Computed once and used twice, to look the group up here and as its row key if it has to
        // be parked.
        const std::string key = group_key(group);
        auto held = present_.contains(key);
        if (!held) return fail(std::move(held.error()));
        if (*held) {
            ++outcome_.already_present;
            return {};
        }
        // An empty result means that at least one member is missing, which is an ordinary case and
        // leads to parking. A failure while writing the group is an error and ends the restore.
        if (auto ids = resolve_members(conn_, group)) {
            if (auto ok = insert_group(conn_, group, *ids); !ok) return ok;
            ++outcome_.added;
            return {};
        }
        // A parked row is filed under one hash, so the first member that names a photograph
        // supplies it. The text stays empty if the group consists of archived duplicates alone.
        // The payload carries the full group, so the other members are not lost.
        std::string first_photo;
        for (const auto& m : group.members)
            if (m.photo_hash) {
                first_photo = *m.photo_hash;
                break;
            }
        return park_counted(conn_, "dup_decisions", first_photo, key, compact_text(group), outcome_.parked);
    }
    SectionOutcome finish() override {
        if (outcome_.parked > 0)
            outcome_.note = fmt::format(
                "{} duplicate group(s) are waiting: a group only goes back in when EVERY photograph in it is here, so "
                "you are never shown a duplicate set with a member missing.",
                outcome_.parked);
        return outcome_;
    }

  private:
    PresentKeys present_;
    catalog::Connection& conn_;
};

// Restores where a photograph's details came from. Unlike a correction, such a row describes one
// photograph and is parked until that photograph is here.
class MetaProvRestore final : public RowRestore {
  public:
    MetaProvRestore(PresentKeys present, catalog::Statement insert, catalog::Connection& conn)
        : RowRestore("meta_provenance"), present_(std::move(present)), insert_(std::move(insert)), conn_(conn) {}

    Status row(const MetaProvRow& r) {
        ++outcome_.offered;
        // The same key serves the lookup and the parked row, so both recognise the row by the same
        // identity.
        const std::string key = provenance_key(r);
        auto held = present_.contains(key);
        if (!held) return fail(std::move(held.error()));
        if (*held) {
            ++outcome_.already_present;
            return {};
        }
        const auto photo = photo_id_by_hash(conn_, r.photo_hash);
        if (!photo) return park_counted(conn_, "meta_provenance", r.photo_hash, key, compact_text(r), outcome_.parked);
        insert_.reset();
        insert_.bind(1, *photo)
            .bind(2, r.field)
            .bind(3, r.value_text)
            .bind(4, r.from_kind)
            .bind(5, r.from_name)
            .bind(6, r.from_path)
            .bind(7, r.merged_at);
        if (auto ok = insert_.run(); !ok) return ok;
        ++outcome_.added;
        return {};
    }
    SectionOutcome finish() override {
        // Set without a condition, so the note appears even when no row was added.
        outcome_.note =
            "Where a detail came from is recorded by the donor's name and path. The donor's own catalog id is not "
            "carried, because the same number means a different file in a new library.";
        return outcome_;
    }

  private:
    PresentKeys present_;
    catalog::Statement insert_;
    catalog::Connection& conn_;
};

// Checks at run time that the restorer fits the row's type before handing the row over. A
// mismatch, such as a PhotoMark given to a DupGroupRestore, becomes a failure and nothing is
// written. The check sees the class and not the table: both correction sections use
// CorrectionRestore, so the caller has to pick the right one of those.
template <class Restore, class Row>
Status feed(RowRestore& r, const Row& row) {
    auto* own = dynamic_cast<Restore*>(&r);
    if (!own) return fail("a row was handed to the restorer of another section");
    return own->row(row);
}

// Takes the result of making the restorer, so a failure there is passed on before a row is
// touched. It stops at the first row that fails and returns the error instead of the counts so
// far; finish is reached only when the whole list went through.
template <class Row>
Result<SectionOutcome> restore_list(Result<std::unique_ptr<RowRestore>> made, const std::vector<Row>& rows) {
    if (!made) return fail(std::move(made.error()));
    for (const auto& row : rows)
        if (auto ok = restore_row(**made, row); !ok) return fail(std::move(ok.error()));
    return (*made)->finish();
}

}  // namespace

Status keep_temporary_tables_on_disk(catalog::Connection& conn) { return conn.exec("PRAGMA temp_store=FILE"); }

Result<std::unique_ptr<RowRestore>> corrections_restore(catalog::Connection& conn, std::string_view key) {
    // The key becomes a table name in the SQL below, and a name cannot be bound as a parameter.
    // Accepting just these two words keeps other text out of the statement.
    if (key != "sort_corrections" && key != "pass_corrections")
        return fail(fmt::format("unknown correction table: {}", key));
    // The known keys come from the same correction_key that row uses for the backup's rows. Both
    // sides have to keep using one function, or rows already here would be written again.
    auto present = PresentKeys::build(conn, key, [&](const PresentKeys::Add& add) {
        return each_correction_row(conn, key, [&](CorrectionRow&& r) { return add(correction_key(r)); });
    });
    if (!present) return fail(std::move(present.error()));
    // Prepared once and kept by the restorer for the whole section; the numbering has to agree
    // with the binds in CorrectionRestore::row.
    auto insert = conn.prepare(fmt::format(
        "INSERT INTO {}(photo_id, hash, original_name, guessed_kind, chosen_kind, score, reasons, move_threshold, "
        "source, decided_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
        key));
    if (!insert) return fail(std::move(insert.error()));
    return std::unique_ptr<RowRestore>(new CorrectionRestore(key, std::move(*present), std::move(*insert), conn));
}

// Nothing is read or prepared in advance, so this cannot fail; it returns a Result to match the
// other makers that section_begin and restore_list work with.
Result<std::unique_ptr<RowRestore>> photo_marks_restore(catalog::Connection& conn) {
    return std::unique_ptr<RowRestore>(new PhotoMarkRestore(conn));
}

Result<std::unique_ptr<RowRestore>> dup_decisions_restore(catalog::Connection& conn) {
    // each_dup_group needs a counter to write to. It matters to a caller that collects groups,
    // while here only the keys are wanted.
    int64_t left_out = 0;
    auto present = PresentKeys::build(conn, "dup_decisions", [&](const PresentKeys::Add& add) {
        return each_dup_group(conn, [&](DupGroupRow&& g) { return add(group_key(g)); }, left_out);
    });
    if (!present) return fail(std::move(present.error()));
    return std::unique_ptr<RowRestore>(new DupGroupRestore(std::move(*present), conn));
}

Result<std::unique_ptr<RowRestore>> meta_provenance_restore(catalog::Connection& conn) {
    auto present = PresentKeys::build(conn, "meta_provenance", [&](const PresentKeys::Add& add) {
        return each_meta_provenance_row(conn, [&](MetaProvRow&& r) { return add(provenance_key(r)); });
    });
    if (!present) return fail(std::move(present.error()));
    // from_id is a fixed NULL in the text and not a parameter, so eight columns take seven bound
    // values.
    auto insert = conn.prepare(
        "INSERT INTO meta_provenance(photo_id, field, value_text, from_kind, from_id, from_name, from_path, "
        "merged_at) VALUES (?1,?2,?3,?4,NULL,?5,?6,?7)");
    if (!insert) return fail(std::move(insert.error()));
    return std::unique_ptr<RowRestore>(new MetaProvRestore(std::move(*present), std::move(*insert), conn));
}

// The row's type selects the overload, and the overload names the one class that may receive it. A
// new kind of row needs its own line here and a class with a matching row method.
Status restore_row(RowRestore& r, const CorrectionRow& row) { return feed<CorrectionRestore>(r, row); }
Status restore_row(RowRestore& r, const PhotoMark& row) { return feed<PhotoMarkRestore>(r, row); }
Status restore_row(RowRestore& r, const DupGroupRow& row) { return feed<DupGroupRestore>(r, row); }
Status restore_row(RowRestore& r, const MetaProvRow& row) { return feed<MetaProvRestore>(r, row); }

// The list forms go through the same restorers as the visitor, so a row is judged and counted
// alike whether it comes from a list or from a file being read.
Result<SectionOutcome> restore_corrections(catalog::Connection& conn, std::string_view key,
                                           const std::vector<CorrectionRow>& rows) {
    return restore_list(corrections_restore(conn, key), rows);
}
Result<SectionOutcome> restore_photo_marks(catalog::Connection& conn, const std::vector<PhotoMark>& rows) {
    return restore_list(photo_marks_restore(conn), rows);
}
Result<SectionOutcome> restore_dup_decisions(catalog::Connection& conn, const std::vector<DupGroupRow>& rows) {
    return restore_list(dup_decisions_restore(conn), rows);
}
Result<SectionOutcome> restore_meta_provenance(catalog::Connection& conn, const std::vector<MetaProvRow>& rows) {
    return restore_list(meta_provenance_restore(conn), rows);
}

}  // namespace catbackup
