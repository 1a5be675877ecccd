/*
 * Keeps an import plan's records in the catalog: the plan itself in `dup_plans`, its folders in
 * `dup_plan_dirs` and its file rows in `dup_plan_files`. The functions hold no state between
 * calls; the id that `insert_plan` answers ties the three tables together. Row decisions are later
 * written by group, while states are written by row id. Most writes are single statements that
 * join whatever transaction the caller has open; merging a preflight section, inserting rows in
 * batches and recording decisions manage their own unit of writes.
 */
#include "importplan/plan_model.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "importplan/commit_batch.h"
#include "jobs/store.h"

namespace importplan {

namespace {

// The position of a phase in `kPhaseOrder`, counted from 0, so that two phases can be compared as
// numbers. A phase not in the list has no rank, which callers must take as "cannot be compared",
// not as the lowest.
std::optional<std::size_t> phase_rank(std::string_view phase) {
    const auto* end = std::end(kPhaseOrder);
    const auto* at = std::find(std::begin(kPhaseOrder), end, phase);
    if (at == end) return std::nullopt;
    return static_cast<std::size_t>(at - std::begin(kPhaseOrder));
}

// A unit of writes: its own IMMEDIATE transaction, or a savepoint inside the caller's.
struct WriteUnit {
    // `begin_unit` fills exactly one of the two, and `commit` ends whichever is set.
    std::optional<catalog::Transaction> tx;
    std::optional<catalog::Savepoint> sp;
    Status commit() {
        if (tx) return tx->commit();
        if (sp) return sp->release();
        return {};
    }
};
// SQLite does not nest BEGIN, so a connection already in a transaction gets a savepoint instead.
// Releasing that savepoint makes nothing durable by itself: the writes last only if the caller's
// outer transaction commits.
Result<WriteUnit> begin_unit(catalog::Connection& conn) {
    WriteUnit unit;
    if (conn.in_transaction()) {
        auto sp = catalog::Savepoint::begin(conn);
        if (!sp) return fail(std::move(sp.error()));
        unit.sp.emplace(std::move(*sp));
    } else {
        auto tx = catalog::Transaction::begin(conn);
        if (!tx) return fail(std::move(tx.error()));
        unit.tx.emplace(std::move(*tx));
    }
    return unit;
}

}  // namespace

Result<int64_t> insert_plan(catalog::Connection& conn, std::string_view kind, std::string_view rule,
                            int64_t permanent, std::string_view library_fp) {
    auto st = conn.prepare("INSERT INTO dup_plans(kind, rule, permanent, library_fp) VALUES (?1, ?2, ?3, ?4)");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, kind).bind(2, rule).bind(3, permanent).bind(4, library_fp);
    if (auto done = st->run(); !done) return fail(std::move(done.error()));
    // The rowid belongs to the connection's latest insert, so it must be read before anything else
    // is inserted on it.
    return conn.last_insert_rowid();
}

// Moves a plan's phase forward and never back between two phases that have a rank. With the plan
// at rank 3, a request for rank 1 answers success and writes nothing, while rank 3 or 4 is
// written. When the plan is not found, or either phase has no rank, the comparison is skipped and
// the request goes on to `jobs::set_plan_phase`.
Status advance_plan_phase(catalog::Connection& conn, int64_t plan_id, const std::string& phase) {
    auto st = conn.prepare("SELECT phase FROM dup_plans WHERE id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, plan_id);
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (*row) {
        const auto now = phase_rank(st->column_text(0));
        const auto wanted = phase_rank(phase);
        if (now && wanted && *wanted < *now) return {};
    }
    return jobs::set_plan_phase(conn, plan_id, phase);
}

// Replaces the whole value under `key` and leaves the other sections as they were; nothing inside
// a section is merged.
Status merge_preflight_section(catalog::Connection& conn, int64_t plan_id, const std::string& key,
                               const core::Json& value) {
    // Read and write under one lock, so that two writers of different sections never
    // undo each other.
    auto unit = begin_unit(conn);
    if (!unit) return fail(std::move(unit.error()));
    core::Json object = core::Json::object();
    {
        auto st = conn.prepare("SELECT COALESCE(preflight_json,'') FROM dup_plans WHERE id=?1");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, plan_id);
        auto row = st->step();
        if (!row) return fail(std::move(row.error()));
        // Without this check the UPDATE below would match no row and still count as a success.
        if (!*row) return fail(fmt::format("dup_plans row {} does not exist", plan_id));
        // Parsing is told not to throw. A NULL column arrives as an empty string, which is not
        // valid JSON, so the section then goes into a fresh object; so does one merged over stored
        // text that is no object.
        auto stored = core::Json::parse(st->column_text(0), nullptr, false);
        if (stored.is_object()) object = std::move(stored);
    }
    object[key] = value;
    auto st = conn.prepare("UPDATE dup_plans SET preflight_json=?2 WHERE id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, plan_id).bind(2, jobs::stored_json(object));
    if (auto done = st->run(); !done) return done;
    return unit->commit();
}

// A failed query, a plan that does not exist and a stored value that is not a JSON object all give
// the same empty answer, so a caller cannot tell them apart.
std::optional<core::Json> plan_preflight(catalog::Connection& conn, int64_t plan_id) {
    auto st = conn.prepare("SELECT COALESCE(preflight_json,'') FROM dup_plans WHERE id=?1");
    if (!st) return std::nullopt;
    st->bind(1, plan_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    auto preflight = core::Json::parse(st->column_text(0), nullptr, false);
    if (!preflight.is_object()) return std::nullopt;
    return preflight;
}

// Gives the id of the plan's folder row, adding the row if needed. The id is read back by a SELECT
// because an ignored insert leaves `last_insert_rowid` at some earlier row.
Result<int64_t> intern_plan_dir(catalog::Connection& conn, int64_t plan_id, std::string_view rel_dir) {
    auto ins = conn.prepare("INSERT OR IGNORE INTO dup_plan_dirs(plan_id, rel_dir) VALUES (?1, ?2)");
    if (!ins) return fail(std::move(ins.error()));
    ins->bind(1, plan_id).bind(2, rel_dir);
    if (auto done = ins->run(); !done) return fail(std::move(done.error()));
    auto sel = conn.prepare("SELECT id FROM dup_plan_dirs WHERE plan_id=?1 AND rel_dir=?2");
    if (!sel) return fail(std::move(sel.error()));
    sel->bind(1, plan_id).bind(2, rel_dir);
    auto row = sel->step();
    if (!row) return fail(std::move(row.error()));
    // OR IGNORE can also skip a row for a broken constraint other than a duplicate, so finding
    // none here is possible and is reported.
    if (!*row) return fail(fmt::format("the folder of plan {} was not recorded", plan_id));
    return sel->column_int(0);
}

Status insert_plan_rows(catalog::Connection& conn, int64_t plan_id, const std::vector<NewPlanRow>& rows,
                        std::size_t batch) {
    if (rows.empty()) return {};
    auto st = conn.prepare(
        "INSERT INTO dup_plan_files(plan_id, group_id, member_id, photo_id, dup_id, steward_photo_id, role, dir_id, "
        "name, bytes, hash, action, refusal, fingerprint, meta_plan_json, has_embedded_original) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
    if (!st) return fail(std::move(st.error()));
    CommitBatch writes(conn, batch);
    for (const NewPlanRow& r : rows) {
        writes.begin();
        // One prepared statement serves every row; SQLite refuses new bindings on a statement that
        // has run until it is reset.
        st->reset();
        st->bind(1, plan_id)
            .bind(2, r.group_id)
            .bind(3, r.member_id)
            .bind(4, r.photo_id)
            .bind(5, r.dup_id)
            .bind(6, r.steward_photo_id)
            .bind(7, r.role)
            .bind(8, r.dir_id)
            .bind(9, r.name)
            .bind(10, r.bytes)
            .bind(11, r.hash)
            .bind(12, r.action)
            .bind(13, r.refusal)
            .bind(14, r.fingerprint)
            .bind(15, r.meta_plan_json)
            .bind(16, int64_t{r.has_embedded_original});
        if (auto done = st->run(); !done) {
            writes.abandon();
            return done;
        }
        if (auto ticked = writes.tick(); !ticked) return ticked;
    }
    return writes.finish();
}

// Writes the decisions in one transaction of its own, so it must not be called with one already
// open on the connection. A decision is matched by plan and group, so it reaches every row of that
// group, and a later decision for the same group overwrites an earlier one.
Status record_row_decisions(catalog::Connection& conn, int64_t plan_id, const std::vector<RowDecision>& decisions) {
    if (decisions.empty()) return {};
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) return fail(std::move(tx.error()));
    auto st = conn.prepare(
        "UPDATE dup_plan_files SET action=?3, refusal=?4, fingerprint=?5, meta_plan_json=?6, "
        "has_embedded_original=?7 WHERE plan_id=?1 AND group_id=?2");
    if (!st) return fail(std::move(st.error()));
    for (const RowDecision& d : decisions) {
        st->reset();
        st->bind(1, plan_id)
            .bind(2, d.group_id)
            .bind(3, d.action)
            .bind(4, d.refusal)
            .bind(5, d.fingerprint)
            .bind(6, d.meta_plan_json)
            .bind(7, int64_t{d.has_embedded_original});
        if (auto done = st->run(); !done) return done;
    }
    return tx->commit();
}

Status set_plan_row_state(catalog::Connection& conn, int64_t row_id, const std::string& state,
                          const std::optional<std::string>& error, int64_t add_attempts, std::optional<int> os_errno) {
    static constexpr std::array<std::string_view, 6> kStates{"planned", "staged", "kept", "gone", "failed", "vanished"};
    if (std::find(kStates.begin(), kStates.end(), state) == kStates.end())
        return fail(fmt::format("dup_plan_files row {}: `{}` is not a state this table admits", row_id, state));
    // True for `kept`, `gone`, `failed` and `vanished`. Only these stamp `acted_at`; setting a row
    // to `planned` or `staged` leaves an earlier stamp as it was.
    const bool final = state != "planned" && state != "staged";
    auto st = conn.prepare(
        "UPDATE dup_plan_files SET state=?2, error=?3, os_errno=?4, attempts=attempts+?5, "
        "acted_at=CASE WHEN ?6 THEN datetime('now','localtime') ELSE acted_at END WHERE id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, row_id).bind(2, state).bind(3, error);
    // The system's error number is stored only beside an error sentence. A call without an error
    // clears both columns, so nothing from an earlier attempt lingers.
    if (error && os_errno) st->bind(4, int64_t{*os_errno});
    else st->bind_null(4);
    st->bind(5, add_attempts).bind(6, int64_t{final});
    if (auto ran = st->run(); !ran) return ran;
    // A caller that names a row the plan no longer has must hear it: its outcome was not kept.
    if (conn.changes() == 0) return fail(fmt::format("dup_plan_files row {} does not exist", row_id));
    return {};
}

// The first mode written stays. After "copy", a call with "move" leaves "copy" in place and still
// answers success, so a caller that needs the mode in force must read it from the plan.
Status freeze_transfer_mode(catalog::Connection& conn, int64_t plan_id, std::string_view mode) {
    auto st = conn.prepare("UPDATE dup_plans SET transfer_mode=COALESCE(transfer_mode, ?2) WHERE id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, plan_id).bind(2, mode);
    return st->run();
}

Status write_plan_eta(catalog::Connection& conn, int64_t plan_id, const EtaRecord& eta) {
    core::Json record = core::Json::object();
    record["bytes_left"] = eta.bytes_left;
    record["files_left"] = eta.files_left;
    // An unknown time is kept as a JSON null inside the record, which differs from the SQL NULL
    // that `clear_plan_eta` writes for no estimate at all.
    record["seconds"] = core::or_null(eta.seconds);
    auto st = conn.prepare("UPDATE dup_plans SET eta_json=?2 WHERE id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, plan_id).bind(2, record.dump());
    return st->run();
}

Status clear_plan_eta(catalog::Connection& conn, int64_t plan_id) {
    auto st = conn.prepare("UPDATE dup_plans SET eta_json=NULL WHERE id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, plan_id);
    return st->run();
}

}  // namespace importplan
