/*
 * Turns work left in a running state by an earlier session into paused work, and keeps a
 * per-library record of whether that session ended properly. Recovery is a chain of independent
 * UPDATEs: a failed one is printed to standard error and the next still runs. The session marker,
 * the check result and the list of interrupted jobs are all text values in `schema_meta`. After an
 * unclean close a background thread opens its own connection, checks the database and replaces the
 * "pending" result with its verdict.
 */
#include "catalog/session.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/json.h"
#include "core/threads.h"

namespace catalog {

namespace fs = std::filesystem;

std::optional<std::string> get_schema_meta(Connection& conn, std::string_view key) {
    auto stmt = conn.prepare("SELECT value FROM schema_meta WHERE key=?1");
    if (!stmt) return std::nullopt;
    stmt->bind(1, key);
    auto row = stmt->step();
    // The stored type is asked for before the text is read, because column_text would turn an
    // integer 1 into "1" and hide that the value is not text.
    if (!row || !*row || stmt->column_type(0) != 3 /* SQLITE_TEXT */) return std::nullopt;
    return stmt->column_text(0);
}

Status set_schema_meta(Connection& conn, std::string_view key, std::string_view value) {
    auto stmt = conn.prepare("INSERT OR REPLACE INTO schema_meta(key, value) VALUES (?1, ?2)");
    if (!stmt) return fail(stmt.error());
    // A failed bind is not tested here: the statement remembers it and run() reports it.
    stmt->bind(1, key).bind(2, value);
    return stmt->run();
}

namespace {

Status delete_schema_meta(Connection& conn, std::string_view key) {
    auto stmt = conn.prepare("DELETE FROM schema_meta WHERE key=?1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, key);
    return stmt->run();
}

}  // namespace

std::vector<int64_t> interrupted_job_ids(const std::optional<std::string>& text) {
    std::vector<int64_t> ids;
    if (!text) return ids;
    // The last two arguments switch exceptions off, so malformed text comes back as a discarded
    // value.
    const auto j = core::Json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return ids;
    for (const auto& v : j) {
        if (!v.is_number_integer()) return {};
        // The integer test above also accepts unsigned values. One such as 9223372036854775808
        // would wrap to a negative id when read as int64_t, so it voids the whole list.
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return {};
        ids.push_back(v.get<int64_t>());
    }
    return ids;
}

namespace {

// Runs an UPDATE and answers how many rows it changed.
Result<int64_t> update(Connection& conn, std::string_view sql) {
    // The count belongs to the connection's latest change, so it is read before any other
    // statement runs there.
    if (auto done = conn.exec(sql); !done) return fail(done.error());
    return conn.changes();
}

void pause_interrupted_imports(Connection& conn) {
    auto changed = update(conn, "UPDATE import_queue SET state='paused' WHERE state IN ('running','scanning')");
    if (!changed) std::fprintf(stderr, "queue recovery failed: %s\n", changed.error().c_str());
    else if (*changed > 0) std::fprintf(stderr, "recovered %lld interrupted import(s) as paused\n", static_cast<long long>(*changed));
}

// The ids are collected before the UPDATE, since afterwards these rows can no longer be told from
// jobs that were already paused. If the read fails, the function returns without updating, and the
// jobs keep their state for a later launch to find.
void pause_interrupted_jobs(Connection& conn) {
    std::vector<int64_t> ids;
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
        std::vector<int64_t> listed = interrupted_job_ids(get_schema_meta(conn, "interrupted_jobs"));
        // A job interrupted twice is listed once: a stored [3,5] and the ids 5 and 8 give [3,5,8].
        // A stored value that reads as no ids is replaced by a new list.
        for (int64_t id : ids)
            if (std::find(listed.begin(), listed.end(), id) == listed.end()) listed.push_back(id);
        (void)set_schema_meta(conn, "interrupted_jobs", core::Json(listed).dump());
    }
    if (*changed > 0) std::fprintf(stderr, "recovered %lld interrupted job(s) as paused\n", static_cast<long long>(*changed));
}

void pause_interrupted_archive_imports(Connection& conn) {
    auto changed = update(conn, "UPDATE archive_queue SET state='paused' WHERE state IN ('running','scanning')");
    if (!changed) std::fprintf(stderr, "archive queue recovery failed: %s\n", changed.error().c_str());
    else if (*changed > 0)
        std::fprintf(stderr, "recovered %lld interrupted archive import(s) as paused\n", static_cast<long long>(*changed));
}

// The import history's row of a Go that was running follows its job, which the launch has
// just paused: left "running", the history would show an import nothing is doing.
void pause_interrupted_import_runs(Connection& conn) {
    auto changed = update(conn, "UPDATE batches SET status='paused' WHERE status IN ('running','scanning')");
    if (!changed) std::fprintf(stderr, "import history recovery failed: %s\n", changed.error().c_str());
}

// The prefix must match the one check_catalog_after_unclean_close writes. If they differ,
// mark_session_open no longer recognises a failure and overwrites it.
bool is_failure_text(const std::optional<std::string>& v) { return v && v->starts_with("failed: "); }

}  // namespace

bool mark_session_open(Connection& conn) {
    // The old marker has to be read before the next line sets it to "1", or every launch would
    // look unclean. A missing marker compares unequal to "1", so a library without one counts as
    // cleanly closed.
    const bool unclean = get_schema_meta(conn, "session_open") == std::optional<std::string>("1");
    (void)set_schema_meta(conn, "session_open", "1");
    // After a clean close "ok" and "pending" are removed. After an unclean one, anything but a
    // failure text becomes "pending", while an earlier failure stays until a new check writes its
    // verdict.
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

// Runs on the check thread, so it opens a connection of its own instead of sharing the caller's.
// If the catalog cannot be opened nothing is written and the previous result remains.
void check_catalog_after_unclean_close(const fs::path& library_root) {
    auto conn = open_catalog(library_root);
    if (!conn) return;
    (void)conn->set_busy_timeout(busy_timeout_ms());
    std::string verdict;
    // The argument limits the report to five problems. A sound database answers with the single
    // row "ok".
    auto stmt = conn->prepare("PRAGMA quick_check(5)");
    if (!stmt) verdict = "failed: " + stmt.error();
    else {
        std::vector<std::string> lines;
        for (;;) {
            auto row = stmt->step();
            if (!row) {
                // An error while stepping replaces the lines read so far, so the verdict is that
                // error alone.
                lines = {row.error()};
                break;
            }
            if (!*row) break;
            lines.push_back(stmt->column_text(0));
        }
        // No rows at all also counts as a failure, because only exactly one "ok" passes.
        if (lines.size() == 1 && lines[0] == "ok") verdict = "ok";
        else {
            std::string detail;
            // Two problems "a" and "b" become "failed: a; b".
            for (const auto& l : lines) detail += (detail.empty() ? "" : "; ") + l;
            verdict = "failed: " + detail;
        }
    }
    (void)set_schema_meta(*conn, "unclean_check", verdict);
}

void start_catalog_check(const fs::path& library_root) {
    // The path is captured by value because the thread can still be running after the caller's
    // reference has gone.
    auto started = core::start_background_thread("orr-catcheck", 0, [library_root] {
        check_catalog_after_unclean_close(library_root);
    });
    // Without the check the marker stays "pending" and the next start checks again.
    if (!started) std::fprintf(stderr, "the catalog check could not start: %s\n", started.error().c_str());
}

void mark_session_closed(const fs::path& library_root) {
    // Opening a catalog creates it: a library whose drive is away must not get a new one.
    std::error_code ec;
    // With an error code passed in, the test does not throw, and a path that cannot be examined is
    // treated like a missing catalog.
    if (!fs::is_regular_file(catalog_path(library_root), ec)) return;
    auto conn = open_catalog(library_root);
    // The marker is written before the checkpoint, so that the checkpoint can move it into the
    // main database file as well.
    if (!conn) return;
    (void)set_schema_meta(*conn, "session_open", "0");
    (void)conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

void recover_interrupted_work(Connection& conn, const fs::path& library_root) {
    pause_interrupted_imports(conn);
    pause_interrupted_jobs(conn);
    pause_interrupted_import_runs(conn);
    // The marker goes first because it may write "pending". Were the check started earlier, its
    // verdict could be overwritten by that value.
    if (mark_session_open(conn)) {
        std::fprintf(stderr, "the last session did not close cleanly; checking the catalog\n");
        start_catalog_check(library_root);
    }
    pause_interrupted_archive_imports(conn);
}

void pause_interrupted_work(Connection& conn) {
    pause_interrupted_imports(conn);
    pause_interrupted_jobs(conn);
    pause_interrupted_import_runs(conn);
    pause_interrupted_archive_imports(conn);
}

}  // namespace catalog
