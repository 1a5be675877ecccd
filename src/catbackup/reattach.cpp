/*
 * Walks the parked decisions whose photograph is now in the library, applies each one and deletes
 * those that were settled. Each row's payload is decoded according to its section, then goes to
 * that section's restorer or, for an album, straight into the membership table. A restorer gives
 * no verdict on a single row, so the verdict is read from how its running counts moved. Rows that
 * stay held are passed over by id, and the report is built from the verdicts along with a count of
 * the table before and after.
 */
#include "catbackup/reattach.h"

#include <sqlite3.h>

#include <map>
#include <memory>

#include <fmt/format.h>

#include "catbackup/records.h"
#include "catbackup/restore.h"

namespace catbackup {

namespace {

constexpr const char* kCountParked = "SELECT COUNT(*) FROM restore_pending";
constexpr const char* kSupersededNote =
    "These came back, but this library had since been given a different answer for the same photographs. Your newer "
    "decision was kept and the held copy was discarded.";
// Rows are read a page at a time, and no statement over the table is open while one is
// resolved and deleted.
constexpr int64_t kPage = 256;

// Attached and Superseded both end with the parked row being deleted; LeftParked keeps it for a
// later run.
enum class Fate { LeftParked, Attached, Superseded };

// The strings are owned copies, so a row stays usable after the statement that read it is gone.
// The section decides how the payload is decoded.
struct ParkedRow {
    int64_t id = 0;
    std::string section;
    std::string payload;
};

// What a restorer's counts moved by for the one row just handed to it.
Fate fate_of(const SectionOutcome& before, const SectionOutcome& after) {
    // The counts run on over all rows a restorer has handled, so only the difference speaks of
    // this row: added going from 4 to 5 means this one was added.
    const int64_t added = after.added - before.added, present = after.already_present - before.already_present,
                  conflicted = after.conflicted - before.conflicted, parked = after.parked - before.parked,
                  detached = after.detached - before.detached;
    // A restorer that parks the row again through park_counted counts nothing when that key is
    // still held, so no movement at all has to mean that the row stays.
    const bool counted_nowhere = added == 0 && present == 0 && conflicted == 0 && parked == 0 && detached == 0;
    // This is tested before the additions, because a row that was parked, even in part, must not
    // be deleted.
    if (parked > 0 || counted_nowhere) return Fate::LeftParked;
    return added > 0 ? Fate::Attached : Fate::Superseded;
}

Result<Fate> retry_membership(catalog::Connection& conn, const AlbumMembership& m) {
    const auto photo = photo_id_by_hash(conn, m.photo_hash);
    // A missing photograph or album keeps the membership held. The album is not created here, so
    // the row waits until one of that name exists.
    if (!photo) return Fate::LeftParked;
    auto find = conn.prepare("SELECT id FROM albums WHERE name=?1");
    if (!find) return Fate::LeftParked;
    find->bind(1, m.album);
    auto row = find->step();
    if (!row || !*row || find->column_type(0) != SQLITE_INTEGER) return Fate::LeftParked;
    const int64_t album = find->column_int(0);
    auto st = conn.prepare("INSERT OR IGNORE INTO album_photos(album_id, photo_id) VALUES (?1,?2)");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, album).bind(2, *photo);
    if (auto ok = st->run(); !ok) return fail(std::move(ok.error()));
    // An ignored insert changes no row, and the membership is then settled as Superseded.
    return conn.changes() > 0 ? Fate::Attached : Fate::Superseded;
}

// A payload this build cannot read is no reason to stop: the row stays held, and the run
// says which and why.
struct Unreadable {
    std::string reason;
};

// Keeps a reference to the connection and the restorers made on it, so the connection must outlive
// this object.
class Retrier {
  public:
    explicit Retrier(catalog::Connection& conn) : conn_(conn) {}

    // The row's fate, or why its payload cannot be read (as the error of the inner result).
    Result<std::expected<Fate, Unreadable>> retry(const ParkedRow& row) {
        using Answer = std::expected<Fate, Unreadable>;
        // The outer result succeeds and the inner one carries the reason, which makes the caller
        // skip this row; an outer error ends the whole run.
        auto unreadable = [](std::string why) -> Result<Answer> { return Answer(std::unexpected(Unreadable{std::move(why)})); };
        // An album's payload is one photograph's membership rather than a whole album, so it is
        // applied directly and not through a restorer.
        if (row.section == "albums") {
            auto m = read_membership_payload(row.payload);
            if (!m) return unreadable(std::move(m.error()));
            auto fate = retry_membership(conn_, *m);
            if (!fate) return fail(std::move(fate.error()));
            return Answer(*fate);
        }
        if (row.section == "photo_marks") {
            auto mark = read_mark_payload(row.payload);
            if (!mark) return unreadable(std::move(mark.error()));
            return through(row.section, photo_marks_restore, *mark);
        }
        if (row.section == "dup_decisions") {
            auto group = read_group_payload(row.payload);
            if (!group) return unreadable(std::move(group.error()));
            return through(row.section, dup_decisions_restore, *group);
        }
        if (row.section == "meta_provenance") {
            auto prov = read_provenance_payload(row.payload);
            if (!prov) return unreadable(std::move(prov.error()));
            return through(row.section, meta_provenance_restore, *prov);
        }
        return Answer(Fate::LeftParked);  // a section this build does not retry stays as it was parked
    }

  private:
    // One restorer per section for the run, made when its first row comes.
    template <class Make, class Row>
    Result<std::expected<Fate, Unreadable>> through(const std::string& section, Make&& make, const Row& row) {
        // A section seen for the first time gets an empty slot here, which the test below fills.
        // Reusing the restorer is also why its counts have to be compared before and after.
        auto& slot = restorers_[section];
        if (!slot) {
            auto made = make(conn_);
            if (!made) return fail(std::move(made.error()));
            slot = std::move(*made);
        }
        // This has to be a copy, taken before the row is handed over, or there would be nothing to
        // compare with.
        const SectionOutcome before = slot->outcome();
        if (auto ok = restore_row(*slot, row); !ok) return fail(std::move(ok.error()));
        return std::expected<Fate, Unreadable>(fate_of(before, slot->outcome()));
    }

    catalog::Connection& conn_;
    std::map<std::string, std::unique_ptr<RowRestore>> restorers_;
};

Result<std::vector<ParkedRow>> eligible_page(catalog::Connection& conn, int64_t after_id) {
    // Paging goes by id and not by offset because rows are deleted between pages: after 256
    // deletions, an offset of 256 would jump over 256 rows not yet tried. EXISTS gives a parked
    // row once even when several photographs share its hash, where a join would repeat it.
    auto st = conn.prepare(
        "SELECT r.id, r.section, r.payload FROM restore_pending r WHERE r.id > ?1 AND EXISTS (SELECT 1 FROM photos p "
        "WHERE p.hash = r.photo_hash) ORDER BY r.id LIMIT ?2");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, after_id).bind(2, kPage);
    std::vector<ParkedRow> page;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        page.push_back(ParkedRow{st->column_int(0), st->column_text(1), st->column_text(2)});
    }
    return page;
}

}  // namespace

// Sections with nothing parked do not appear. The table must already exist, since this does not
// create it.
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
    j["unreadable"] = r.unreadable;
    return j;
}

Result<ReattachReport> reattach_parked(catalog::Connection& conn) {
    // Comes first because the page query fails without the table.
    if (auto ok = ensure_pending_table(conn); !ok) return fail(std::move(ok.error()));
    if (auto ok = keep_temporary_tables_on_disk(conn); !ok) return fail(std::move(ok.error()));
    ReattachReport report;
    // Counts every parked row, including those whose photograph is still absent and which no page
    // will return.
    report.waiting = count_rows(conn, kCountParked);

    std::map<std::string, SectionOutcome> by_section;
    struct Skipped {
        int64_t rows = 0;
        std::vector<std::string> first;  // the first reasons, enough to find the rows
    };
    std::map<std::string, Skipped> unreadable;
    // A new entry starts with nothing offered, since rows are counted only as they are settled.
    // References into a std::map stay valid when other sections are added.
    auto entry_of = [&](const std::string& section) -> SectionOutcome& {
        return by_section.try_emplace(section, new_outcome(section, 0)).first->second;
    };
    Retrier retrier(conn);
    for (int64_t after = 0;;) {
        auto page = eligible_page(conn, after);
        if (!page) return fail(std::move(page.error()));
        if (page->empty()) break;
        for (const auto& row : *page) {
            // The position moves on whatever becomes of the row. Otherwise a full page of rows
            // that stay held would be fetched again without end.
            after = row.id;
            auto fate = retrier.retry(row);
            if (!fate) return fail(std::move(fate.error()));
            // The outer result was tested above; this tests the inner one, and the Fate itself is
            // reached by a second dereference.
            if (!*fate) {
                ++report.unreadable;
                entry_of(row.section);
                Skipped& skipped = unreadable[row.section];
                ++skipped.rows;
                if (skipped.first.size() < 3) skipped.first.push_back(fmt::format("row {}: {}", row.id, fate->error().reason));
                continue;
            }
            // Such a row adds nothing to its section's entry and shows only in the final count.
            if (**fate == Fate::LeftParked) continue;
            auto del = conn.prepare("DELETE FROM restore_pending WHERE id=?1");
            if (!del) return fail(std::move(del.error()));
            del->bind(1, row.id);
            if (auto ok = del->run(); !ok) return fail(std::move(ok.error()));
            SectionOutcome& entry = entry_of(row.section);
            ++entry.offered;
            if (**fate == Fate::Attached) {
                ++report.attached;
                ++entry.added;
            } else {
                ++report.superseded;
                ++entry.conflicted;
                // Assigned and not appended, so many superseded rows leave one sentence. This
                // would overwrite other text, which is why the unreadable rows are described only
                // after the loop.
                entry.note = kSupersededNote;
            }
        }
    }
    // With five unreadable rows in a section, the note says 5, quotes the first three reasons and
    // ends them with "; and more".
    for (const auto& [section, skipped] : unreadable) {
        SectionOutcome& entry = entry_of(section);
        std::string reasons;
        for (const auto& r : skipped.first) reasons += (reasons.empty() ? "" : "; ") + r;
        const std::string held = fmt::format(
            "{} held decision(s) could not be read, so they were skipped and stay held, untouched ({}{}).", skipped.rows,
            reasons, skipped.rows > static_cast<int64_t>(skipped.first.size()) ? "; and more" : "");
        entry.note = entry.note.empty() ? held : entry.note + " " + held;
    }
    // Counted afresh and not worked out. For example, of 10 waiting, 4 lack a photograph, 4 are
    // attached, 1 is superseded and 1 is unreadable: five are deleted and five remain.
    report.still_waiting = count_rows(conn, kCountParked);
    // The map's order gives the byte order of the sections. The outcomes are moved out, so the map
    // is not to be read after this.
    for (auto& [key, outcome] : by_section) report.sections.push_back(std::move(outcome));
    return report;
}

}  // namespace catbackup
