/*
 * Records in the catalog's schema_meta table how a session ended, and reports the work it left
 * unfinished. recover_interrupted_work is the entry for the start of a session: it turns leftover
 * active rows to paused, notes the job ids, and marks the session open. A mark already standing
 * means an unclean close and starts an integrity check on a thread of its own. Later the
 * interrupted_work command joins the noted ids with the jobs and plan rows and adds the check's
 * verdict. The two halves meet through the interrupted_jobs and unclean_check keys, so both must
 * agree on the text stored there.
 */
#include "app/session.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "app/dispatcher.h"
#include "catalog/catalog.h"

namespace lib {

namespace fs = std::filesystem;

// A missing row, a failed query and a value that is not text all come back as nullopt, so callers
// cannot tell them apart. The type is asked before the text is read, because SQLite may convert a
// column when it is read as text.
std::optional<std::string> get_schema_meta(db::Connection& conn, std::string_view key) {
    auto stmt = conn.prepare("SELECT value FROM schema_meta WHERE key=?1");
    if (!stmt) return std::nullopt;
    stmt->bind(1, key);
    auto row = stmt->step();
    if (!row || !*row || stmt->column_type(0) != 3 /* SQLITE_TEXT */) return std::nullopt;
    return stmt->column_text(0);
}

Status set_schema_meta(db::Connection& conn, std::string_view key, std::string_view value) {
    auto stmt = conn.prepare("INSERT OR REPLACE INTO schema_meta(key, value) VALUES (?1, ?2)");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, key).bind(2, value);
    return stmt->run();
}

namespace {

Status delete_schema_meta(db::Connection& conn, std::string_view key) {
    auto stmt = conn.prepare("DELETE FROM schema_meta WHERE key=?1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, key);
    return stmt->run();
}

// A JSON array of integers; anything else reads as no ids.
std::vector<int64_t> read_id_list(const std::optional<std::string>& text) {
    std::vector<int64_t> ids;
    if (!text) return ids;
    const auto j = Json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return ids;
    for (const auto& v : j) {
        // One bad element discards the whole list rather than being skipped: [4,9] gives 4 and 9,
        // while [4,7.5] gives nothing.
        if (!v.is_number_integer()) return {};
        // Above INT64_MAX the conversion to int64_t would turn the number negative, so it is
        // refused first.
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return {};
        ids.push_back(v.get<int64_t>());
    }
    return ids;
}

// Runs an UPDATE and answers how many rows it changed.
Result<int64_t> update(db::Connection& conn, std::string_view sql) {
    if (auto done = conn.exec(sql); !done) return fail(done.error());
    // changes() speaks of the connection's latest write, so no other statement may come between
    // the exec and this call.
    return conn.changes();
}

// Rows still running or scanning are taken as cut off; queued ones keep their state. An error is
// only printed, so the recovery steps after this one still run.
void pause_interrupted_imports(db::Connection& conn) {
    auto changed = update(conn, "UPDATE import_queue SET state='paused' WHERE state IN ('running','scanning')");
    if (!changed) std::fprintf(stderr, "queue recovery failed: %s\n", changed.error().c_str());
    else if (*changed > 0) std::fprintf(stderr, "recovered %lld interrupted import(s) as paused\n", static_cast<long long>(*changed));
}

void pause_interrupted_jobs(db::Connection& conn) {
    std::vector<int64_t> ids;
    // The ids are read before the UPDATE, because afterwards these rows look like any job that was
    // already paused. Unlike the import queues, queued jobs are paused too.
    auto stmt = conn.prepare("SELECT id FROM jobs WHERE state IN ('running','queued')");
    Status read_ok = {};
    if (!stmt) read_ok = fail(stmt.error());
    else {
        for (;;) {
            auto row = stmt->step();
            if (!row) {
                read_ok = fail(row.error());
                break;
            }
            if (!*row) break;
            ids.push_back(stmt->column_int(0));
        }
    }
    // A read that broke off part way leaves the rows as they are; pausing them now would lose
    // which ones were interrupted.
    if (!read_ok) {
        std::fprintf(stderr, "job recovery failed: %s\n", read_ok.error().c_str());
        return;
    }
    auto changed = update(conn, "UPDATE jobs SET state='paused' WHERE state IN ('running','queued')");
    if (!changed) {
        std::fprintf(stderr, "job recovery failed: %s\n", changed.error().c_str());
        return;
    }
    if (!ids.empty()) {
        // Kept in order of first recording; ids are only ever added.
        std::vector<int64_t> listed = read_id_list(get_schema_meta(conn, "interrupted_jobs"));
        // Merges with the ids noted by earlier sessions: a list of 4, 7 and newly found 7, 9
        // becomes 4, 7, 9.
        for (int64_t id : ids)
            if (std::find(listed.begin(), listed.end(), id) == listed.end()) listed.push_back(id);
        (void)set_schema_meta(conn, "interrupted_jobs", Json(listed).dump());
    }
    if (*changed > 0) std::fprintf(stderr, "recovered %lld interrupted job(s) as paused\n", static_cast<long long>(*changed));
}

void pause_interrupted_archive_imports(db::Connection& conn) {
    auto changed = update(conn, "UPDATE archive_queue SET state='paused' WHERE state IN ('running','scanning')");
    if (!changed) std::fprintf(stderr, "archive queue recovery failed: %s\n", changed.error().c_str());
    else if (*changed > 0)
        std::fprintf(stderr, "recovered %lld interrupted archive import(s) as paused\n", static_cast<long long>(*changed));
}

// The prefix is the one check_catalog_after_unclean_close writes. An absent value is no failure.
bool is_failure_text(const std::optional<std::string>& v) { return v && v->starts_with("failed: "); }

}  // namespace

// Returns whether the previous session left its mark. Call it once per session: a second call
// finds the "1" the first one wrote and answers true.
bool mark_session_open(db::Connection& conn) {
    // Has to be read before the next line overwrites it. An absent or unreadable mark counts as a
    // clean close.
    const bool unclean = get_schema_meta(conn, "session_open") == std::optional<std::string>("1");
    (void)set_schema_meta(conn, "session_open", "1");
    const auto check = get_schema_meta(conn, "unclean_check");
    if (!unclean) {
        // A clean close settles a finished or pending check; a failure stays for the user to see.
        if (check == std::optional<std::string>("ok") || check == std::optional<std::string>("pending"))
            (void)delete_schema_meta(conn, "unclean_check");
    } else if (!is_failure_text(check)) {
        (void)set_schema_meta(conn, "unclean_check", "pending");
    }
    return unclean;
}

// Runs on a detached thread, so it opens a connection of its own instead of sharing the caller's.
// If that fails it returns without a verdict, and the stored value stays as mark_session_open left
// it.
void check_catalog_after_unclean_close(const fs::path& library_root) {
    auto conn = db::open_catalog(library_root, settings::PerfMode::Balanced);
    if (!conn) return;
    (void)conn->set_busy_timeout(30000);
    std::string verdict;
    // quick_check answers a single row "ok" for a sound database, otherwise one row per problem,
    // here at most five.
    auto stmt = conn->prepare("PRAGMA quick_check(5)");
    if (!stmt) verdict = "failed: " + stmt.error();
    else {
        std::vector<std::string> lines;
        for (;;) {
            auto row = stmt->step();
            if (!row) {
                // An error while stepping replaces the rows gathered so far, so an earlier "ok"
                // cannot pass as the verdict.
                lines = {row.error()};
                break;
            }
            if (!*row) break;
            lines.push_back(stmt->column_text(0));
        }
        if (lines.size() == 1 && lines[0] == "ok") verdict = "ok";
        else {
            std::string detail;
            for (const auto& l : lines) detail += (detail.empty() ? "" : "; ") + l;
            verdict = "failed: " + detail;
        }
    }
    (void)set_schema_meta(*conn, "unclean_check", verdict);
}

// Must run before this session starts any import or job, since every active row it finds is
// treated as left over from the last one.
void recover_interrupted_work(db::Connection& conn, const fs::path& library_root) {
    pause_interrupted_imports(conn);
    pause_interrupted_jobs(conn);
    // mark_session_open has written "pending" by the time the thread starts, so it cannot
    // overwrite the thread's verdict. std::thread copies the path, which therefore outlives the
    // caller's reference.
    if (mark_session_open(conn)) {
        std::fprintf(stderr, "the last session did not close cleanly; checking the catalog\n");
        std::thread(check_catalog_after_unclean_close, library_root).detach();
    }
    pause_interrupted_archive_imports(conn);
}

// ---- the interrupted-work report ----------------------------------------------------------

void to_json(Json& j, const InterruptedWorkItem& item) {
    j = Json::object();
    j["job_id"] = item.job_id;
    j["kind"] = item.kind;
    j["left"] = item.left;
    j["total"] = item.total;
}

void to_json(Json& j, const InterruptedWork& report) {
    j = Json::object();
    j["work"] = report.work;
    j["catalog_check"] = report.catalog_check;
    j["check_detail"] = report.check_detail ? Json(*report.check_detail) : Json(nullptr);
}

namespace {

// An integer plan id that fits 64 bits; fractions and larger numbers do not count.
std::optional<int64_t> plan_id_of(const Json& params) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find("plan_id");
    if (it == params.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return it->get<int64_t>();
}

// Done and total rows of a plan: for post-import work the rows kept, for an import the rows
// past planned, condemned and staged.
Result<std::pair<int64_t, int64_t>> plan_row_counts(db::Connection& conn, int64_t plan_id, std::string_view plan_kind) {
    // SUM over a comparison counts the rows where it holds, and COALESCE turns the NULL of a plan
    // without rows into 0. For an import with rows planned, staged and kept this gives 1 done of
    // 3.
    const char* sql = plan_kind == "postprocess"
                          ? "SELECT COALESCE(SUM(state='kept'),0), COUNT(*) FROM dup_plan_files WHERE plan_id=?1"
                          : "SELECT COALESCE(SUM(state NOT IN ('planned','condemned','staged')),0), COUNT(*) "
                            "FROM dup_plan_files WHERE plan_id=?1";
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, plan_id);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::pair<int64_t, int64_t>{0, 0};
    return std::pair{stmt->column_int(0), stmt->column_int(1)};
}

// Looks for a different running job of the same kind on the same plan. The plan id sits inside the
// JSON parameters, so it is compared here and not in SQL. A read error answers false, which keeps
// the paused job in the report.
bool another_run_of_plan(db::Connection& conn, std::string_view kind, int64_t id, int64_t plan_id) {
    auto stmt = conn.prepare("SELECT params_json FROM jobs WHERE kind=?1 AND state='running' AND id<>?2");
    if (!stmt) return false;
    stmt->bind(1, kind).bind(2, id);
    for (;;) {
        auto row = stmt->step();
        if (!row || !*row) return false;
        if (plan_id_of(Json::parse(stmt->column_text(0), nullptr, false)) == plan_id) return true;
    }
}

}  // namespace

InterruptedWork interrupted_work_in(db::Connection& conn) {
    InterruptedWork report;
    // A job that cannot be read or does not qualify is passed over, so one bad row does not cost
    // the whole report.
    for (int64_t id : read_id_list(get_schema_meta(conn, "interrupted_jobs"))) {
        auto stmt = conn.prepare("SELECT kind, state, params_json FROM jobs WHERE id=?1");
        if (!stmt) continue;
        stmt->bind(1, id);
        auto row = stmt->step();
        if (!row || !*row) continue;
        const std::string kind = stmt->column_text(0);
        // Noted ids stay in the list, so a job that has since been resumed or finished is filtered
        // out by its present state.
        if (stmt->column_text(1) != "paused") continue;
        const Json params = Json::parse(stmt->column_text(2), nullptr, false);
        const auto plan_id = plan_id_of(params);
        // Past this point params is known to be a JSON object, which the "mode" lookup below
        // relies on; text that failed to parse gives no plan id and stops here.
        if (!plan_id) continue;
        std::string work_kind, plan_kind;
        if (kind == "postprocess") {
            work_kind = "process";
            plan_kind = "postprocess";
        } else if (kind == "import_plan" && params.contains("mode") && params["mode"] == "go") {
            work_kind = "import";
            plan_kind = "import";
        } else {
            continue;
        }
        // Another job is already carrying this plan on, so the paused one is not offered as
        // unfinished.
        if (another_run_of_plan(conn, kind, id, *plan_id)) continue;
        auto counts = plan_row_counts(conn, *plan_id, plan_kind);
        if (!counts) continue;
        const auto [done, total] = *counts;
        // With 45 of 120 rows done the entry says 75 left of 120. Empty and completed plans are
        // left out.
        if (total > 0 && done < total) report.work.push_back({id, work_kind, total - done, total});
    }
    const auto check = get_schema_meta(conn, "unclean_check");
    if (!check) report.catalog_check = "not_run";
    else if (*check == "ok") report.catalog_check = "ok";
    else if (*check == "pending") report.catalog_check = "pending";
    else {
        report.catalog_check = "failed";
        // The prefix "failed: " is eight characters long, so substr(8) keeps just the detail; a
        // value of any other form is passed on whole.
        report.check_detail = check->size() > 7 && check->starts_with("failed: ") ? check->substr(8) : *check;
    }
    return report;
}

namespace {

Result<InterruptedWork> interrupted_work(CallContext& ctx) {
    const settings::Settings s = ctx.state.settings_copy();
    // Having no library is not an error here: the caller gets an empty report.
    if (!s.library_root) return InterruptedWork{};
    auto conn = db::open_catalog(*s.library_root, s.perf_mode);
    if (!conn) return fail(conn.error());
    return interrupted_work_in(*conn);
}

}  // namespace

void register_session_commands(CommandTable& table) { table.bind<&interrupted_work>("interrupted_work"); }

}  // namespace lib
