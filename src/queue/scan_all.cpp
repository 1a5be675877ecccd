/*
 * Collects the uncounted rows of both queues into one list, takes the work gate on the calling
 * thread, and hands both to a job thread that scans the list in order. The list is fixed at the
 * start, so a source queued later waits for another run. The thread gets a copy of the settings
 * but not the catalog connection, which serves only for the listing.
 */
#include "queue/scan_all.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "queue/archive_scan.h"
#include "queue/queue.h"
#include "queue/folder_scan.h"
#include "jobs/gate.h"
#include "jobs/labels.h"
#include "jobs/runner.h"
#include "settings/settings.h"

namespace queue {

namespace {

struct Uncounted {
    std::string added_at;
    bool folder = true;
    int64_t id = 0;
};

// Appends to `out`, so one vector gathers both tables. A total below zero marks a row without a
// count.
void read_uncounted(catalog::Connection& conn, const char* table, bool folder, std::vector<Uncounted>& out) {
    auto st = conn.prepare(fmt::format("SELECT added_at, id FROM {} WHERE state='queued' AND total < 0", table));
    if (!st) return;
    for (;;) {
        auto more = st->step();
        if (!more || !*more) return;
        if (st->is_null(0) || st->is_null(1)) continue;
        out.push_back({st->column_text(0), folder, st->column_int(1)});
    }
}

struct Runner {
    ScanAllList list;
    settings::Settings settings;
    core::SharedFlag stop;
    // Shared because the thread's closure copies the runner: every copy refers to the same guard.
    std::shared_ptr<jobs::WorkGateGuard> guard;
};

// Puts a failed source back to queued if its scan left it at scanning, as `read_uncounted` picks
// only queued rows and would pass it over on the next run.
void repair_scanning(const settings::Settings& s, bool folder, int64_t id) {
    if (!s.library_root) return;
    auto conn = catalog::open_catalog(*s.library_root);
    if (!conn) return;
    const char* table = folder ? "import_queue" : "archive_queue";
    bool scanning = false;
    if (auto st = conn->prepare(fmt::format("SELECT state FROM {} WHERE id=?1", table))) {
        st->bind(1, id);
        auto more = st->step();
        scanning = more && *more && st->column_text(0) == "scanning";
    }
    if (!scanning) return;
    if (auto st = conn->prepare(fmt::format("UPDATE {} SET state=?1 WHERE id=?2", table))) {
        st->bind(1, "queued").bind(2, id);
        (void)st->run();
    }
}

void run_scan_all(Runner runner) {
    for (const auto& [folder, id] : runner.list) {
        if (runner.stop->load()) break;
        const ProgressSink progress = folder ? ProgressSink(&emit_queue_progress) : ProgressSink(&emit_archive_progress);
        Status result;
        // An exception becomes an ordinary failure, so the remaining sources are still scanned and
        // the gate is still released below.
        try {
            result = folder ? scan_queued_folder(runner.settings, id, runner.stop, progress, &lightroom::emit_catalog_notice)
                            : scan_queued_archive(runner.settings, id, runner.stop, progress, &lightroom::emit_catalog_notice);
        } catch (...) {
            result = fail("the scan crashed: " + crash_message(std::current_exception()));
        }
        if (result) continue;
        repair_scanning(runner.settings, folder, id);
        emit_scan_failed(result.error());
    }
    command::emit_to_page("scan_all_done", core::Json(nullptr));
    // Released by hand, as another copy of the runner may still hold the guard.
    runner.guard->release();
}

}  // namespace

Status start_scan_all(command::State& state) {
    auto lib = library_context(state);
    if (!lib) return fail(std::move(lib.error()));
    std::vector<Uncounted> rows;
    read_uncounted(lib->conn, "import_queue", true, rows);
    read_uncounted(lib->conn, "archive_queue", false, rows);
    std::sort(rows.begin(), rows.end(), [](const Uncounted& a, const Uncounted& b) {
        // On equal dates folders come first, since `!folder` is false for them: folder 7 goes
        // before archive 3. Ids come from two tables, so they decide only within one kind.
        return std::make_tuple(a.added_at, !a.folder, a.id) < std::make_tuple(b.added_at, !b.folder, b.id);
    });
    if (rows.empty()) return fail("Nothing left to scan \u2014 every queued item already has its count.");
    ScanAllList list;
    for (const auto& r : rows) list.emplace_back(r.folder, r.id);

    const auto holder = jobs::job_headline("scan_all", fmt::format("Scanning {} queued items", list.size()), "Import");
    auto guard = jobs::wait_for_work_gate(state, holder);
    if (!guard) return fail(std::move(guard.error()));
    // Cleared only once the gate is held and before the thread starts: a stop left over from
    // earlier work would end the run before its first source.
    state.stop_requested->store(false);
    state.pause_requested->store(false);
    jobs::emit_gate_status(state);

    Runner runner{std::move(list), lib->settings, state.stop_requested,
                  std::make_shared<jobs::WorkGateGuard>(std::move(*guard))};
    std::string error;
    // If the thread cannot be made, the runner (and with it the gate) is dropped here.
    if (!jobs::start_job_thread([runner]() mutable { run_scan_all(std::move(runner)); }, error))
        return fail("Orrerium could not start that: " + error);
    return {};
}

Status scan_all_start(command::CallContext& ctx) {
    try {
        return start_scan_all(ctx.state);
    } catch (const std::exception& e) {
        return fail(std::string("Orrerium could not start that: ") + e.what());
    } catch (...) {
        return fail("Orrerium could not start that: unexpected crash");
    }
}

}  // namespace queue
