#include "catbackup/restore.h"

#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <set>

#include <fmt/format.h>

#include "catalog/migrations.h"
#include "catbackup/collect.h"
#include "catbackup/sections.h"
#include "categories/folder_names.h"
#include "core/text.h"

namespace catbackup {

namespace {

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += items[i];
    }
    return out;
}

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
    auto st = conn.prepare("SELECT code, display, folder, disposition, builtin, enabled FROM categories WHERE code=?1");
    if (!st) return std::nullopt;
    st->bind(1, code);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return CategoryRow{st->column_text(0), st->column_text(1),     st->column_text(2),
                       st->column_text(3), st->column_int(4) != 0, st->column_int(5) != 0};
}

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
    if (core::trim_white_space(row.folder).empty()) return std::nullopt;
    auto others = folder_names::other_category_folders(conn, row.code);
    if (!others) return fail(std::move(others.error()));
    return folder_names::check_category_folder(row.folder, *others);
}

Result<SectionOutcome> restore_categories(catalog::Connection& conn, const std::vector<CategoryRow>& rows) {
    SectionOutcome o = new_outcome("categories", static_cast<int64_t>(rows.size()));
    std::vector<std::string> left_alone, refused;
    for (const auto& row : rows) {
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
        auto refusal = folder_refusal(conn, row);
        if (!refusal) return fail(std::move(refusal.error()));
        if (*refusal) {
            ++o.conflicted;
            refused.push_back(row.code);
            continue;
        }
        auto st = update ? conn.prepare(
                               "UPDATE categories SET display=?1, folder=?2, disposition=?3, enabled=?4 WHERE "
                               "code=?5")
                         : conn.prepare(
                               "INSERT INTO categories(code, display, folder, disposition, builtin, enabled) "
                               "VALUES (?1,?2,?3,?4,?5,?6)");
        if (!st) return fail(std::move(st.error()));
        const int64_t enabled = row.enabled ? 1 : 0;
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
    std::vector<std::string> notes;
    if (!left_alone.empty())
        notes.push_back(fmt::format("Already here and set differently, so left alone: {}. Nothing was overwritten.",
                                    joined(left_alone)));
    if (!refused.empty())
        notes.push_back(fmt::format(
            "Not restored, because their folder is not one a category may have (it must be a name inside the library): "
            "{}.",
            joined(refused)));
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
    if (!value.starts_with(kCorrectionMarkPrefix)) {
        const auto id = core::signed_decimal(value);
        if (id && *id > 0) return std::optional<std::string>();
        return std::optional<std::string>(value);
    }
    const std::string_view wanted = std::string_view(value).substr(kCorrectionMarkPrefix.size());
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
        const CorrectionRow c{st->column_text(1), st->column_text(2), st->column_text(3),
                              st->column_text(4), st->column_int(5),  st->column_text(6),
                              st->column_int(7),  st->column_text(8), st->column_text(9)};
        if (correction_key(c) == wanted) found = st->column_int(0);
    }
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

Result<SectionOutcome> restore_learning_state(catalog::Connection& conn, const LearningState& state) {
    SectionOutcome o = new_outcome("learning_state", static_cast<int64_t>(state.entries.size()));
    std::vector<std::string> left_alone, unplaced;
    for (const auto& [key, carried] : state.entries) {  // ascending byte order of the keys
        std::string value = carried;
        if (const IdMark* mark = id_mark_for(key)) {
            auto placed = place_id_mark(conn, *mark, carried);
            if (!placed) return fail(std::move(placed.error()));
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
    auto st = conn.prepare("SELECT id FROM albums WHERE name=?1");
    if (!st) return std::nullopt;
    st->bind(1, name);
    auto row = st->step();
    if (!row || !*row || st->column_type(0) != SQLITE_INTEGER) return std::nullopt;
    return st->column_int(0);
}

// One album with all its memberships, written or parked together, or nothing of it.
Status restore_album(catalog::Connection& conn, const AlbumRow& album, SectionOutcome& o) {
    auto unit = catalog::Savepoint::begin(conn);
    if (!unit) return fail(std::move(unit.error()));
    int64_t added = 0, present = 0, parked = 0;
    auto id = album_by_name(conn, album.name);
    if (id) {
        ++present;
    } else {
        auto st = conn.prepare("INSERT INTO albums(name, created_at) VALUES (?1,?2)");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, album.name).bind(2, album.created_at);
        if (auto ok = st->run(); !ok) return ok;
        id = conn.last_insert_rowid();
        ++added;
    }
    for (const auto& hash : album.photo_hashes) {
        if (const auto photo = photo_id_by_hash(conn, hash)) {
            auto st = conn.prepare("INSERT OR IGNORE INTO album_photos(album_id, photo_id) VALUES (?1,?2)");
            if (!st) return fail(std::move(st.error()));
            st->bind(1, *id).bind(2, *photo);
            if (auto ok = st->run(); !ok) return ok;
            continue;
        }
        if (auto ok = park_counted(conn, "albums", hash, row_key({"album_photo", album.name, hash}),
                                   membership_payload(album.name, hash), parked);
            !ok)
            return ok;
    }
    if (auto ok = unit->release(); !ok) return ok;
    o.added += added;
    o.already_present += present;
    o.parked += parked;
    return {};
}

Result<SectionOutcome> restore_albums(catalog::Connection& conn, const std::vector<AlbumRow>& rows) {
    SectionOutcome o = new_outcome("albums", static_cast<int64_t>(rows.size()));
    for (const auto& album : rows)
        if (auto ok = restore_album(conn, album, o); !ok) return fail(std::move(ok.error()));
    if (o.parked > 0)
        o.note = fmt::format(
            "{} album membership(s) are waiting for their photographs. The albums themselves are here and will fill in "
            "when the pictures are imported.",
            o.parked);
    return o;
}

// ---- ledger

constexpr std::string_view kEventKinds[] = {"imported", "held",     "duplicate", "routed", "refiled",
                                            "moved",    "recycled", "restored",  "copied", "purged"};

bool recognised_kind(std::string_view kind) {
    for (auto k : kEventKinds)
        if (k == kind) return true;
    return false;
}

std::optional<std::string> unless_empty(const std::optional<std::string>& v) {
    if (!v || v->empty()) return std::nullopt;
    return v;
}

Result<SectionOutcome> restore_ledger(catalog::Connection& conn, const std::vector<LedgerRow>& rows) {
    SectionOutcome o = new_outcome("ledger", static_cast<int64_t>(rows.size()));
    auto held = ledger_rows(conn);
    if (!held) return fail(std::move(held.error()));
    std::set<std::string> present;
    for (const auto& e : *held) present.insert(ledger_fingerprint(e));
    held->clear();
    std::set<std::string> unknown_kinds;
    int64_t unknown_events = 0;
    for (const auto& e : rows) {
        if (present.count(ledger_fingerprint(e))) {
            ++o.already_present;
            continue;
        }
        if (!recognised_kind(e.kind)) {
            ++o.conflicted;
            ++unknown_events;
            unknown_kinds.insert(e.kind);
            continue;
        }
        std::optional<int64_t> photo;
        if (e.photo_hash && !e.photo_hash->empty()) photo = photo_id_by_hash(conn, *e.photo_hash);
        if (!photo) ++o.detached;
        auto st = conn.prepare(
            "INSERT INTO photo_events(photo_id, hash, kind, from_path, to_path, reason,\n"
            "                          job_id, batch_id, ref_table, ref_id, at)\n"
            "     VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)");
        Status written = st ? Status{} : Status(fail(st.error()));
        if (st) {
            st->bind(1, photo)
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
            written = st->run();
        }
        if (written) {
            ++o.added;
            continue;
        }
        std::fputs(
            fmt::format("ledger: could not restore a '{}' event from {}: {}\n", e.kind, e.at, written.error()).c_str(),
            stderr);
        ++o.conflicted;
    }
    std::vector<std::string> notes;
    if (o.detached > 0)
        notes.push_back(fmt::format(
            "{} of these events are about photographs that are not in this library. They are kept anyway \u2014 the "
            "history of a photograph you no longer have is still history.",
            o.detached));
    if (unknown_events > 0)
        notes.push_back(fmt::format(
            "{} event(s) named a kind this build does not recognise ({}) and were not written. Nothing was guessed at.",
            unknown_events, joined(std::vector<std::string>(unknown_kinds.begin(), unknown_kinds.end()))));
    o.note = joined_sentences(notes);
    return o;
}

}  // namespace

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

Result<RestoreReport> restore_sections(catalog::Connection& conn, Body body, const std::vector<std::string>& chosen) {
    if (auto ok = ensure_pending_table(conn); !ok) return fail(std::move(ok.error()));
    const std::set<std::string> wanted(chosen.begin(), chosen.end());
    RestoreReport report;
    report.format_version = body.format_version;
    report.created_at = std::move(body.created_at);
    report.app_version = std::move(body.app_version);
    report.library_root = std::move(body.library_root);
    report.unknown_sections = unknown_sections(body.sections);
    report.notes = std::move(body.notes);

    auto take = [&](std::string_view key) { return wanted.count(std::string(key)) > 0; };
    auto add = [&](Result<SectionOutcome> outcome) -> Status {
        if (!outcome) return fail(std::move(outcome.error()));
        report.sections.push_back(std::move(*outcome));
        return {};
    };
    Status step;
    if (take("categories") && body.categories) step = add(restore_categories(conn, *body.categories));
    if (step && take("sort_corrections") && body.sort_corrections)
        step = add(restore_corrections(conn, "sort_corrections", *body.sort_corrections));
    if (step && take("pass_corrections") && body.pass_corrections)
        step = add(restore_corrections(conn, "pass_corrections", *body.pass_corrections));
    if (step && take("learning_state") && body.learning_state)
        step = add(restore_learning_state(conn, *body.learning_state));
    if (step && take("albums") && body.albums) step = add(restore_albums(conn, *body.albums));
    if (step && take("photo_marks") && body.photo_marks) step = add(restore_photo_marks(conn, *body.photo_marks));
    if (step && take("dup_decisions") && body.dup_decisions)
        step = add(restore_dup_decisions(conn, *body.dup_decisions));
    if (step && take("meta_provenance") && body.meta_provenance)
        step = add(restore_meta_provenance(conn, *body.meta_provenance));
    if (step && take("ledger") && body.ledger) step = add(restore_ledger(conn, *body.ledger));
    if (!step) return fail(std::move(step.error()));

    if (report.sections.empty()) {
        report.notes.push_back(
            "Nothing was chosen, so nothing was changed. The backup file was read and checked, and it is intact.");
        return report;
    }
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
