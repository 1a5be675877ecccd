// The restorers of the corrections and of the decisions about single photographs: the
// sections whose rows a reattach retries one at a time.
#include <sqlite3.h>

#include <set>

#include <fmt/format.h>

#include "catbackup/collect.h"
#include "catbackup/restore.h"

namespace catbackup {

namespace {

struct ResolvedMember {
    std::optional<int64_t> photo_id;
    std::optional<int64_t> duplicate_id;
};

// Every member's photograph and archived duplicate in this library, or none as soon as one
// cannot be found: a group is only ever written with all its members.
std::optional<std::vector<ResolvedMember>> resolve_members(catalog::Connection& conn, const DupGroupRow& group) {
    std::vector<ResolvedMember> out;
    out.reserve(group.members.size());
    for (const auto& m : group.members) {
        ResolvedMember r;
        if (m.photo_hash) {
            r.photo_id = photo_id_by_hash(conn, *m.photo_hash);
            if (!r.photo_id) return std::nullopt;
        }
        if (m.duplicate_hash) {
            if (m.duplicate_hash->empty()) return std::nullopt;
            r.duplicate_id = duplicate_id_by_hash(conn, *m.duplicate_hash);
            if (!r.duplicate_id) return std::nullopt;
        }
        out.push_back(r);
    }
    return out;
}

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
    const int64_t group_id = conn.last_insert_rowid();
    for (std::size_t i = 0; i < group.members.size(); ++i) {
        const DupMemberRow& m = group.members[i];
        auto st = conn.prepare(
            "INSERT INTO dup_members(group_id, photo_id, duplicate_id, bytes, width, height, format, taken_at, "
            "source_path, likeness, is_raw_linked, kept) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
        if (!st) return fail(std::move(st.error()));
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
    return unit->release();
}

}  // namespace

Result<SectionOutcome> restore_corrections(catalog::Connection& conn, std::string_view key,
                                           const std::vector<CorrectionRow>& rows) {
    if (key != "sort_corrections" && key != "pass_corrections")
        return fail(fmt::format("unknown correction table: {}", key));
    SectionOutcome o = new_outcome(key, static_cast<int64_t>(rows.size()));
    auto held = correction_rows(conn, key);
    if (!held) return fail(std::move(held.error()));
    std::set<std::string> present;
    for (const auto& r : *held) present.insert(correction_key(r));
    const std::string insert = fmt::format(
        "INSERT INTO {}(photo_id, hash, original_name, guessed_kind, chosen_kind, score, reasons, move_threshold, "
        "source, decided_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
        key);
    for (const auto& r : rows) {
        if (present.count(correction_key(r))) {
            ++o.already_present;
            continue;
        }
        const auto photo = photo_id_by_hash(conn, r.photo_hash);
        if (!photo) ++o.detached;
        auto st = conn.prepare(insert);
        if (!st) return fail(std::move(st.error()));
        st->bind(1, photo)
            .bind(2, r.photo_hash)
            .bind(3, r.original_name)
            .bind(4, r.guessed_kind)
            .bind(5, r.chosen_kind)
            .bind(6, r.score)
            .bind(7, r.reasons)
            .bind(8, r.move_threshold)
            .bind(9, r.source)
            .bind(10, r.decided_at);
        if (auto ok = st->run(); !ok) return fail(std::move(ok.error()));
        ++o.added;
    }
    if (o.detached > 0)
        o.note = fmt::format(
            "{} of these came in without their photograph, which is normal after a fresh start and costs nothing "
            "\u2014 what Steward learns is fitted from the corrections themselves, never from the pictures.",
            o.detached);
    return o;
}

Result<SectionOutcome> restore_photo_marks(catalog::Connection& conn, const std::vector<PhotoMark>& rows) {
    SectionOutcome o = new_outcome("photo_marks", static_cast<int64_t>(rows.size()));
    for (const auto& mark : rows) {
        const auto photo = photo_id_by_hash(conn, mark.photo_hash);
        if (!photo) {
            if (auto ok = park_counted(conn, "photo_marks", mark.photo_hash, mark_key(mark), compact_text(mark), o.parked);
                !ok)
                return fail(std::move(ok.error()));
            continue;
        }
        auto st = conn.prepare("SELECT not_a_meme, meme_routable, sort_verdict FROM photos WHERE id=?1");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, *photo);
        auto row = st->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) continue;  // gone between the two statements: nothing to compare with
        const int64_t not_a_meme = st->column_int(0);
        const std::optional<int64_t> routable = st->column_opt_int(1);
        const std::optional<std::string> verdict = st->column_opt_text(2);
        const bool equal = mark.not_a_meme == (not_a_meme != 0) &&
                           mark.meme_routable.has_value() == routable.has_value() &&
                           (!routable || *mark.meme_routable == (*routable != 0)) && mark.sort_verdict == verdict;
        if (equal) {
            ++o.already_present;
            continue;
        }
        if (not_a_meme != 0 || routable || verdict) {
            ++o.conflicted;
            continue;
        }
        auto up = conn.prepare("UPDATE photos SET not_a_meme=?1, meme_routable=?2, sort_verdict=?3 WHERE id=?4");
        if (!up) return fail(std::move(up.error()));
        std::optional<int64_t> routable_value;
        if (mark.meme_routable) routable_value = *mark.meme_routable ? 1 : 0;
        up->bind(1, static_cast<int64_t>(mark.not_a_meme ? 1 : 0))
            .bind(2, routable_value)
            .bind(3, mark.sort_verdict)
            .bind(4, *photo);
        if (auto ok = up->run(); !ok) return fail(std::move(ok.error()));
        ++o.added;
    }
    if (o.conflicted > 0)
        o.note = fmt::format(
            "{} photograph(s) already carry a verdict of their own, so the backup's was not applied. Nothing was "
            "overwritten.",
            o.conflicted);
    return o;
}

Result<SectionOutcome> restore_dup_decisions(catalog::Connection& conn, const std::vector<DupGroupRow>& rows) {
    SectionOutcome o = new_outcome("dup_decisions", static_cast<int64_t>(rows.size()));
    auto held = dup_group_rows(conn);
    if (!held) return fail(std::move(held.error()));
    std::set<std::string> present;
    for (const auto& g : held->groups) present.insert(group_key(g));
    for (const auto& group : rows) {
        const std::string key = group_key(group);
        if (present.count(key)) {
            ++o.already_present;
            continue;
        }
        if (auto ids = resolve_members(conn, group)) {
            if (auto ok = insert_group(conn, group, *ids); !ok) return fail(std::move(ok.error()));
            ++o.added;
            continue;
        }
        std::string first_photo;
        for (const auto& m : group.members)
            if (m.photo_hash) {
                first_photo = *m.photo_hash;
                break;
            }
        if (auto ok = park_counted(conn, "dup_decisions", first_photo, key, compact_text(group), o.parked); !ok)
            return fail(std::move(ok.error()));
    }
    if (o.parked > 0)
        o.note = fmt::format(
            "{} duplicate group(s) are waiting: a group only goes back in when EVERY photograph in it is here, so you "
            "are never shown a duplicate set with a member missing.",
            o.parked);
    return o;
}

Result<SectionOutcome> restore_meta_provenance(catalog::Connection& conn, const std::vector<MetaProvRow>& rows) {
    SectionOutcome o = new_outcome("meta_provenance", static_cast<int64_t>(rows.size()));
    auto held = meta_provenance_rows(conn);
    if (!held) return fail(std::move(held.error()));
    std::set<std::string> present;
    for (const auto& r : *held) present.insert(provenance_key(r));
    for (const auto& r : rows) {
        const std::string key = provenance_key(r);
        if (present.count(key)) {
            ++o.already_present;
            continue;
        }
        const auto photo = photo_id_by_hash(conn, r.photo_hash);
        if (!photo) {
            if (auto ok = park_counted(conn, "meta_provenance", r.photo_hash, key, compact_text(r), o.parked); !ok)
                return fail(std::move(ok.error()));
            continue;
        }
        auto st = conn.prepare(
            "INSERT INTO meta_provenance(photo_id, field, value_text, from_kind, from_id, from_name, from_path, "
            "merged_at) VALUES (?1,?2,?3,?4,NULL,?5,?6,?7)");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, *photo)
            .bind(2, r.field)
            .bind(3, r.value_text)
            .bind(4, r.from_kind)
            .bind(5, r.from_name)
            .bind(6, r.from_path)
            .bind(7, r.merged_at);
        if (auto ok = st->run(); !ok) return fail(std::move(ok.error()));
        ++o.added;
    }
    o.note =
        "Where a detail came from is recorded by the donor's name and path. The donor's own catalog id is not carried, "
        "because the same number means a different file in a new library.";
    return o;
}

}  // namespace catbackup
