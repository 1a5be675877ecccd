/*
 * Turns job events into SQL on the library's catalog: a row is inserted as running, later given
 * its final state, and listed newest first. Around that row it handles the undo journal, retiring
 * entries for a starting job and settling those of a paused job that is cancelled. Ends the
 * catalog refused are held in process memory, laid over the listed rows, and written back once the
 * same catalog takes them. The kept ends and the registered mends are static containers, each
 * reached under its own mutex.
 */
#include "jobs/store.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/paths.h"
#include "core/text.h"
#include "jobs/labels.h"
#include "jobs/params.h"
#include "jobs/progress.h"
#include "journal/journal.h"

namespace jobs {

namespace {

// The last name of the import plan's source folder or archive, or nothing.
std::optional<std::string> plan_source_name(catalog::Connection& conn, int64_t plan_id) {
    auto st = conn.prepare("SELECT COALESCE(source_json,'') FROM dup_plans WHERE id=?1");
    if (!st) return std::nullopt;
    st->bind(1, plan_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    const auto source = core::Json::parse(st->column_text(0), nullptr, false);
    if (!source.is_object()) return std::nullopt;
    auto path = source.find("path");
    if (path == source.end() || !path->is_string()) return std::nullopt;
    std::string text(core::trim_ascii_space(path->get<std::string>()));
    while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    // Both separators count: "/mnt/card\Trip/" has lost its last slash by now, is cut after the
    // backslash and gives "Trip". A path of slashes alone ends empty and gives no name.
    const auto cut = text.find_last_of("/\\");
    std::string name(core::trim_ascii_space(cut == std::string::npos ? text : text.substr(cut + 1)));
    if (name.empty()) return std::nullopt;
    return name;
}

// Reads the first column of the first row, so it also serves for a COUNT. A failed statement and
// an empty result both come back as nothing.
std::optional<int64_t> first_id(catalog::Connection& conn, const char* sql, int64_t arg) {
    auto st = conn.prepare(sql);
    if (!st) return std::nullopt;
    st->bind(1, arg);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_int(0);
}

std::mutex stopped_entry_mutex;
// The caller holds `stopped_entry_mutex` while using the reference. The transparent comparator
// lets a string_view look up a key without building a string.
std::map<std::string, StoppedEntryMend, std::less<>>& stopped_entry_mends() {
    static std::map<std::string, StoppedEntryMend, std::less<>> mends;
    return mends;
}

// Hands back a copy, so the mend runs after the lock is dropped and can take its time without
// holding up a registration.
std::optional<StoppedEntryMend> stopped_entry_mend(std::string_view action) {
    std::lock_guard lock(stopped_entry_mutex);
    const auto& mends = stopped_entry_mends();
    if (auto found = mends.find(action); found != mends.end()) return found->second;
    return std::nullopt;
}

// Jobs are tied to the journal by different columns. Ordinary work owns entries through
// `source_job_id`, and its open ones are closed; an undo run is found through `restore_job_id`,
// and the entry it was restoring is put back on offer.
void settle_undo_of_cancelled(catalog::Connection& conn, const CancelledJob& job) {
    if (job.kind != "undo_restore") {
        std::vector<std::pair<int64_t, std::string>> open;
        if (auto st = conn.prepare("SELECT id, action FROM undo_journal WHERE source_job_id=?1 AND state='open'")) {
            st->bind(1, job.id);
            for (auto row = st->step(); row && *row; row = st->step())
                open.emplace_back(st->column_int(0), st->column_text(1));
        }
        for (const auto& [entry, action] : open) {
            // The run was cut off by a kill: what it did but had not yet journalled goes into
            // the entry first, else closing would leave that work outside Undo (or drop an
            // entry that holds no item yet).
            if (auto mend = stopped_entry_mend(action)) (*mend)(conn, job.id, entry);
            journal::close_journal_entry(conn, entry, "stopped partway through");
        }
        return;
    }
    auto entry = first_id(conn, "SELECT id FROM undo_journal WHERE restore_job_id=?1 AND state='restoring'", job.id);
    if (!entry) return;
    const auto restored =
        first_id(conn, "SELECT COUNT(*) FROM undo_items WHERE journal_id=?1 AND restored=1", *entry).value_or(0);
    // The state follows what was really put back: with 3 items marked restored the entry becomes
    // `partially_restored`, with 0 it returns to `restorable`. A failed count reads as 0.
    auto st = conn.prepare("UPDATE undo_journal SET state=?2 WHERE id=?1");
    if (!st) return;
    st->bind(1, *entry).bind(2, restored > 0 ? "partially_restored" : "restorable");
    (void)st->run();
}

}  // namespace

UndoSupersedeMode undo_supersede_mode(const std::string& kind, const core::Json& params) {
    using K = UndoSupersedeMode::Kind;
    if (kind == "export" || kind == "relocate" || kind == "undo_restore" || kind == "export_convert" ||
        kind == "catalog_export")
        return {K::None, 0};
    // A `dup_plan` job without a usable `plan_id` falls through to `All`, as no plan can be
    // spared. `AllAndStopped` is never picked here; a caller that needs it sets it itself.
    if (kind == "dup_plan")
        if (auto plan = param_int(params, "plan_id")) return {K::AllButPlan, *plan};
    return {K::All, 0};
}

void supersede_undo(catalog::Connection& conn, const UndoSupersedeMode& mode, std::optional<int64_t> keep_open_of) {
    using K = UndoSupersedeMode::Kind;
    if (mode.kind == K::None) return;
    std::string sql = mode.kind == K::AllAndStopped
                          ? "UPDATE undo_journal SET state='superseded' WHERE state IN ('open','restorable','partially_restored')"
                          : "UPDATE undo_journal SET state='superseded' WHERE state IN ('open','restorable')";
    // `IS NOT` compares NULL like an ordinary value, so entries without a plan are retired too;
    // with `<>` the test would be NULL for them and they would stay on offer. The source job test
    // below works the same way.
    if (mode.kind == K::AllButPlan) sql += " AND plan_id IS NOT ?2";
    // The job that resumes keeps its own entries: the open one it goes on writing, and one it
    // closed before a kill cut it off ahead of its row saying so, which still undoes its work.
    if (keep_open_of) sql += " AND source_job_id IS NOT ?1";
    auto st = conn.prepare(sql);
    if (!st) return;
    // The placeholders are numbered, so each bind reaches its own clause whichever of the two
    // optional conditions was added.
    if (keep_open_of) st->bind(1, *keep_open_of);
    if (mode.kind == K::AllButPlan) st->bind(2, mode.plan_id);
    (void)st->run();
}

GateHolder job_title(catalog::Connection* conn, const std::string& kind, const core::Json& params) {
    if (kind == "catalog_export" && param_mode(params) == "immich_compare")
        return new_gate_holder(kind, "Comparing your library with Immich", "Connected libraries");
    if (kind == "import_plan") {
        std::optional<std::string> name;
        if (conn)
            if (auto plan = param_int(params, "plan_id")) name = plan_source_name(*conn, *plan);
        const std::string mode = param_mode(params).value_or("");
        if (mode == "go") return job_headline(kind, name ? "Importing " + *name : "Importing photos", "Import");
        if (mode == "scan") {
            auto holder = job_headline(kind, name ? "Scanning " + *name : "Scanning photos for the import", "Import");
            holder.allows_manual_changes = true;
            return holder;
        }
    }
    return new_gate_holder(kind, "", "");
}

std::string stored_json(const core::Json& value) {
    // Bytes that are not valid UTF-8 are replaced instead of making `dump` throw, so an odd file
    // name in the value can't keep a job from being recorded.
    return sorted_keys(value).dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

Result<int64_t> insert_running_job(catalog::Connection& conn, const std::string& kind, const core::Json& params) {
    auto st = conn.prepare(
        "INSERT INTO jobs(kind, state, params_json, started_at) VALUES (?1, 'running', ?2, "
        "datetime('now','localtime'))");
    if (!st) return fail(st.error());
    st->bind(1, kind).bind(2, stored_json(params));
    if (auto done = st->run(); !done) return fail(done.error());
    // Has to follow the insert directly: another insert on this connection in between would change
    // the id returned.
    return conn.last_insert_rowid();
}

Status write_final_state(catalog::Connection& conn, int64_t job_id, const FinalState& final) {
    // `?1` appears twice, so one bind sets the state and decides the finish time: "failed" stamps
    // it, "paused" leaves it as it was. The row's earlier state is not tested, unlike in
    // `mark_running_job_failed`.
    auto st = conn.prepare(
        "UPDATE jobs SET state=?1, progress_json=?2, error=?3, finished_at=CASE WHEN ?1 IN "
        "('done','cancelled','failed') THEN datetime('now','localtime') ELSE finished_at END WHERE id=?4");
    if (!st) return fail(st.error());
    st->bind(1, final.state).bind(2, stored_json(final.progress)).bind(3, final.error).bind(4, job_id);
    return st->run();
}

Result<std::optional<int64_t>> running_job_id(catalog::Connection& conn) {
    return conn.query_int("SELECT id FROM jobs WHERE state='running' ORDER BY id DESC LIMIT 1");
}

int64_t stored_checkpoint(catalog::Connection& conn, std::optional<int64_t> job_id) {
    if (!job_id) return 0;
    auto v = conn.query_int("SELECT checkpoint FROM jobs WHERE id=?1", *job_id);
    return v && *v ? **v : 0;
}

void mark_running_job_failed(const std::filesystem::path& root, int64_t job_id, const std::string& message) {
    // Opens its own connection from the root, so it needs nothing from the job it gives up on. If
    // that job reached its end in the meantime, the state test matches no row and the recorded
    // result stands.
    auto conn = catalog::open_catalog(root);
    if (!conn) return;
    auto st = conn->prepare(
        "UPDATE jobs SET state='failed', error=?1, finished_at=datetime('now','localtime') WHERE id=?2 AND "
        "state='running'");
    if (!st) return;
    st->bind(1, message).bind(2, job_id);
    (void)st->run();
}

void to_json(core::Json& j, const JobRow& r) {
    j = core::Json::object();
    j["id"] = r.id;
    j["kind"] = r.kind;
    j["state"] = r.state;
    j["params_json"] = r.params_json;
    j["progress_json"] = r.progress_json;
    j["error"] = core::or_null(r.error);
    j["added_at"] = r.added_at;
    j["started_at"] = core::or_null(r.started_at);
    j["finished_at"] = core::or_null(r.finished_at);
}

Result<std::vector<JobRow>> recent_jobs(catalog::Connection& conn, int64_t limit) {
    auto st = conn.prepare(
        "SELECT id, kind, state, params_json, progress_json, error, added_at, started_at, finished_at FROM jobs "
        "ORDER BY id DESC LIMIT ?1");
    if (!st) return fail(st.error());
    st->bind(1, limit);
    std::vector<JobRow> rows;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(fmt::format("Orrerium could not read your recent jobs: {}", row.error()));
        if (!*row) break;
        // These are `kind`, `state`, `params_json`, `progress_json` and `added_at`, plain strings
        // in `JobRow`. A NULL in one fails the whole list instead of passing as empty text; the
        // other text columns may be NULL and are read as optional.
        for (int col : {1, 2, 3, 4, 6})
            if (st->is_null(col))
                return fail(fmt::format("Orrerium could not read your recent jobs: job {} has an empty column",
                                        st->column_int(0)));
        rows.push_back(JobRow{st->column_int(0), st->column_text(1), st->column_text(2), st->column_text(3),
                              st->column_text(4), st->column_opt_text(5), st->column_text(6),
                              st->column_opt_text(7), st->column_opt_text(8)});
    }
    return rows;
}

namespace {

std::mutex unrecorded_mutex;
// Callers hold `unrecorded_mutex` for as long as they use the returned reference.
std::vector<UnrecordedEnd>& unrecorded_slot() {
    static std::vector<UnrecordedEnd> ends;
    return ends;
}

bool same_root(const std::filesystem::path& a, const std::filesystem::path& b) {
    return paths_equal_ignore_case(a.string(), b.string());
}

}  // namespace

FinalState unrecorded_final(FinalState final, const std::string& why) {
    std::string sentence;
    // A failure with its own message keeps it in front: "Card removed" with `why` "disk full"
    // becomes "Card removed. Orrerium could not note this in the library's catalog either: disk
    // full". Other outcomes, and a failure without a message, get a sentence built from the state.
    if (final.state == "failed" && final.error && !final.error->empty()) {
        sentence = *final.error;
        // The body's own failure may be the very reason (the catalog gone): said once.
        if (sentence.find(why) == std::string::npos) {
            if (sentence.back() != '.' && sentence.back() != '!' && sentence.back() != '?') sentence += '.';
            sentence += fmt::format(" Orrerium could not note this in the library's catalog either: {}", why);
        }
    } else {
        const char* what = final.state == "done"        ? "This job finished its work"
                           : final.state == "paused"    ? "This job was paused"
                           : final.state == "cancelled" ? "This job was stopped"
                                                        : "This job ended";
        sentence = fmt::format(
            "{}, but Orrerium could not note its end in the library's catalog, so it is shown as failed: {}", what,
            why);
    }
    final.state = "failed";
    final.error = sentence;
    // Progress that is an array or plain text would make the assignments by key below throw, so it
    // is replaced first. In an object, the other keys survive.
    if (!final.progress.is_object()) final.progress = core::Json::object();
    final.progress["phase"] = "failed";
    final.progress["error"] = sentence;
    return final;
}

void keep_unrecorded_end(UnrecordedEnd end) {
    std::lock_guard lock(unrecorded_mutex);
    auto& ends = unrecorded_slot();
    // One end is kept per job and library, the latest. The comparison reads `end`, so it has to
    // come before the move.
    std::erase_if(ends, [&](const UnrecordedEnd& e) { return e.row.id == end.row.id && same_root(e.root, end.root); });
    ends.push_back(std::move(end));
}

std::vector<UnrecordedEnd> unrecorded_ends(const std::filesystem::path& root) {
    std::vector<UnrecordedEnd> out;
    {
        std::lock_guard lock(unrecorded_mutex);
        for (const auto& e : unrecorded_slot())
            if (same_root(e.root, root)) out.push_back(e);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.row.id > b.row.id; });
    return out;
}

void record_unrecorded_ends(catalog::Connection& conn, const std::filesystem::path& root) {
    const auto place = catalog::catalog_place(conn);
    std::lock_guard lock(unrecorded_mutex);
    // The predicate's answer decides each end's fate: true forgets it, false keeps it for another
    // try. The lock is held through the writes, so an end being kept at the same moment waits its
    // turn.
    std::erase_if(unrecorded_slot(), [&](const UnrecordedEnd& e) {
        if (!same_root(e.root, root)) return false;
        // Another catalog at the library's place holds other rows under the same ids.
        if (!place || place->device != e.catalog_device || place->inode != e.catalog_inode) return true;
        // The finish time is the kept one, not the moment of this write. If the row is no longer
        // running, the update changes nothing but still succeeds, and the end is forgotten.
        auto st = conn.prepare(
            "UPDATE jobs SET state=?1, progress_json=?2, error=?3, finished_at=?4 WHERE id=?5 AND state='running'");
        if (!st) return false;
        st->bind(1, e.final.state)
            .bind(2, stored_json(e.final.progress))
            .bind(3, e.final.error)
            .bind(4, e.row.finished_at)
            .bind(5, e.row.id);
        return static_cast<bool>(st->run());
    });
}

std::vector<JobRow> with_unrecorded_ends(std::vector<JobRow> rows, const std::filesystem::path& root) {
    // Rows are only swapped, never added: an end whose job is not in the list is passed over, and
    // the order holds because the ids stay the same.
    for (const auto& e : unrecorded_ends(root))
        for (auto& row : rows)
            if (row.id == e.row.id) row = e.row;
    return rows;
}

void mend_stopped_entries_of(const std::string& action, StoppedEntryMend mend) {
    std::lock_guard lock(stopped_entry_mutex);
    stopped_entry_mends()[action] = std::move(mend);
}

std::vector<CancelledJob> cancel_paused_jobs(catalog::Connection& conn) {
    std::vector<CancelledJob> jobs;
    // One statement both cancels the jobs and reports them, so none can slip in between two
    // queries and be cancelled without being listed here.
    auto st = conn.prepare(
        "UPDATE jobs SET state='cancelled', finished_at=datetime('now','localtime') WHERE state='paused' "
        "RETURNING id, kind");
    if (!st) {
        std::fprintf(stderr, "Orrerium could not finish stopping a paused job: %s\n", st.error().c_str());
        return {};
    }
    for (;;) {
        auto row = st->step();
        if (!row) {
            std::fprintf(stderr,
                         "Orrerium could not finish stopping a paused job: Orrerium could not read the jobs it just "
                         "stopped: %s\n",
                         row.error().c_str());
            return {};
        }
        if (!*row) break;
        jobs.push_back(CancelledJob{st->column_int(0), st->column_text(1)});
    }
    // Settling waits until every row is read, since it runs statements of its own on the same
    // connection.
    for (const auto& job : jobs) settle_undo_of_cancelled(conn, job);
    return jobs;
}

std::string plan_query_error(const std::string& context, const std::string& error) {
    // Goes by SQLite's wording: "no such column: source_json" gets the upgrade hint, while
    // "database is locked" is passed on with just the context in front.
    if (error.find("no such column") != std::string::npos || error.find("no such table") != std::string::npos)
        return fmt::format("{}: this catalog hasn't been upgraded for import plans yet (schema v65) \u2014 {}", context,
                           error);
    return fmt::format("{}: {}", context, error);
}

Status set_plan_phase(catalog::Connection& conn, int64_t plan_id, const std::string& phase) {
    static constexpr std::array<std::string_view, 11> kPhases{"done",     "ready",    "stale",    "survey",
                                                              "scoring",  "merging",  "planning", "sweeping",
                                                              "executing", "verifying", "abandoned"};
    if (std::find(kPhases.begin(), kPhases.end(), phase) == kPhases.end())
        return fail(fmt::format("dup_plans row {}: `{}` is not a phase this table admits", plan_id, phase));
    auto st = conn.prepare(
        "UPDATE dup_plans SET phase=?2, finished_at = CASE WHEN ?3 THEN datetime('now','localtime') ELSE "
        "finished_at END WHERE id=?1");
    if (!st) return fail(st.error());
    // The flag is bound as an integer: "done" and "abandoned" give 1 and stamp the time, "ready"
    // gives 0 and keeps the old value.
    st->bind(1, plan_id).bind(2, phase).bind(3, int64_t{phase == "done" || phase == "abandoned"});
    if (auto r = st->run(); !r) return r;
    // An UPDATE that matches nothing is no error in SQL, so the count of changed rows is what
    // reveals a missing plan. Setting the phase a plan already has still counts as a change.
    if (conn.changes() == 0) return fail(fmt::format("dup_plans row {} does not exist", plan_id));
    return {};
}

bool paths_equal_ignore_case(const std::string& a, const std::string& b) {
    // An empty path equals nothing, not even another empty one.
    if (a.empty() || b.empty()) return false;
    if (core::fold_path_text(a) == core::fold_path_text(b)) return true;
    return core::normalize_path(a) == core::normalize_path(b);
}

}  // namespace jobs
