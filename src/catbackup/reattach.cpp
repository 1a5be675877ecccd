#include "catbackup/reattach.h"

#include <sqlite3.h>

#include <map>

#include "catbackup/records.h"
#include "catbackup/restore.h"

namespace catbackup {

namespace {

constexpr const char* kCountParked = "SELECT COUNT(*) FROM restore_pending";
constexpr const char* kSupersededNote =
    "These came back, but this library had since been given a different answer for the same photographs. Your newer "
    "decision was kept and the held copy was discarded.";

enum class Fate { LeftParked, Attached, Superseded };

struct ParkedRow {
    int64_t id = 0;
    std::string section;
    std::string payload;
};

Fate fate_of(const SectionOutcome& o) {
    const bool counted_nowhere =
        o.added == 0 && o.already_present == 0 && o.conflicted == 0 && o.parked == 0 && o.detached == 0;
    if (o.parked > 0 || counted_nowhere) return Fate::LeftParked;
    return o.added > 0 ? Fate::Attached : Fate::Superseded;
}

Result<Fate> retry_membership(catalog::Connection& conn, const std::string& payload) {
    auto m = read_membership_payload(payload);
    if (!m) return fail(std::move(m.error()));
    const auto photo = photo_id_by_hash(conn, m->photo_hash);
    if (!photo) return Fate::LeftParked;
    auto find = conn.prepare("SELECT id FROM albums WHERE name=?1");
    if (!find) return Fate::LeftParked;
    find->bind(1, m->album);
    auto row = find->step();
    if (!row || !*row || find->column_type(0) != SQLITE_INTEGER) return Fate::LeftParked;
    const int64_t album = find->column_int(0);
    auto st = conn.prepare("INSERT OR IGNORE INTO album_photos(album_id, photo_id) VALUES (?1,?2)");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, album).bind(2, *photo);
    if (auto ok = st->run(); !ok) return fail(std::move(ok.error()));
    return conn.changes() > 0 ? Fate::Attached : Fate::Superseded;
}

template <class Rec, class ReadPayload, class Restore>
Result<Fate> retry_record(catalog::Connection& conn, const std::string& payload, ReadPayload&& read_payload,
                          Restore&& restore) {
    auto record = read_payload(payload);
    if (!record) return fail(std::move(record.error()));
    auto outcome = restore(conn, std::vector<Rec>{std::move(*record)});
    if (!outcome) return fail(std::move(outcome.error()));
    return fate_of(*outcome);
}

Result<Fate> retry(catalog::Connection& conn, const ParkedRow& row) {
    if (row.section == "albums") return retry_membership(conn, row.payload);
    if (row.section == "photo_marks")
        return retry_record<PhotoMark>(conn, row.payload, read_mark_payload, restore_photo_marks);
    if (row.section == "dup_decisions")
        return retry_record<DupGroupRow>(conn, row.payload, read_group_payload, restore_dup_decisions);
    if (row.section == "meta_provenance")
        return retry_record<MetaProvRow>(conn, row.payload, read_provenance_payload, restore_meta_provenance);
    return Fate::LeftParked;  // a section this build does not retry stays as it was parked
}

}  // namespace

Result<std::vector<std::pair<std::string, int64_t>>> pending_counts(catalog::Connection& conn) {
    auto st = conn.prepare("SELECT section, COUNT(*) FROM restore_pending GROUP BY section ORDER BY section");
    if (!st) return fail(std::move(st.error()));
    std::vector<std::pair<std::string, int64_t>> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        out.emplace_back(st->column_text(0), st->column_int(1));
    }
    return out;
}

core::Json write_reattach_report(const ReattachReport& r) {
    core::Json j = core::Json::object();
    j["waiting"] = r.waiting;
    j["attached"] = r.attached;
    j["superseded"] = r.superseded;
    j["still_waiting"] = r.still_waiting;
    core::Json sections = core::Json::array();
    for (const auto& o : r.sections) sections.push_back(write_outcome(o));
    j["sections"] = std::move(sections);
    return j;
}

Result<ReattachReport> reattach_parked(catalog::Connection& conn) {
    if (auto ok = ensure_pending_table(conn); !ok) return fail(std::move(ok.error()));
    ReattachReport report;
    report.waiting = count_rows(conn, kCountParked);

    std::vector<ParkedRow> eligible;
    {
        auto st = conn.prepare(
            "SELECT r.id, r.section, r.payload FROM restore_pending r WHERE EXISTS (SELECT 1 FROM photos p WHERE "
            "p.hash = r.photo_hash) ORDER BY r.id");
        if (!st) return fail(std::move(st.error()));
        for (;;) {
            auto row = st->step();
            if (!row) return fail(std::move(row.error()));
            if (!*row) break;
            eligible.push_back(ParkedRow{st->column_int(0), st->column_text(1), st->column_text(2)});
        }
    }

    std::map<std::string, SectionOutcome> by_section;
    for (const auto& row : eligible) {
        auto fate = retry(conn, row);
        if (!fate) return fail(std::move(fate.error()));
        if (*fate == Fate::LeftParked) continue;
        auto del = conn.prepare("DELETE FROM restore_pending WHERE id=?1");
        if (!del) return fail(std::move(del.error()));
        del->bind(1, row.id);
        if (auto ok = del->run(); !ok) return fail(std::move(ok.error()));
        SectionOutcome& entry = by_section.try_emplace(row.section, new_outcome(row.section, 0)).first->second;
        ++entry.offered;
        if (*fate == Fate::Attached) {
            ++report.attached;
            ++entry.added;
        } else {
            ++report.superseded;
            ++entry.conflicted;
            entry.note = kSupersededNote;
        }
    }
    report.still_waiting = count_rows(conn, kCountParked);
    for (auto& [key, outcome] : by_section) report.sections.push_back(std::move(outcome));
    return report;
}

}  // namespace catbackup
