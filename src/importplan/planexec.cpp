/*
 * Carries out a plan row by row: pages of live rows are read from the catalog, joined with their
 * folders and fingerprints, and handed to a PlanExecutor that does the actual work. The loop in
 * run_plan checks each file against its recorded fingerprint, lets the executor act, and writes
 * the row's new state before counting it. That stored state is what makes a run resumable, since a
 * later run reads just the rows still planned, condemned or staged. Checkpoints, time estimates
 * and progress reports happen between rows, and so do the tests for stop, pause and a vanished
 * library.
 */
#include "importplan/planexec.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "catalog/gone_note.h"
#include "core/text.h"
#include "importplan/plan_model.h"

namespace planexec {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The totals are read once; the other figures start from the catalog, so a resumed run continues
// the earlier count, and are then raised in memory as rows are recorded. `refused` counts rows in
// state "vanished".
struct Counts {
    int64_t rows_total = 0, bytes_total = 0, rows_done = 0, bytes_done = 0, rows_committed = 0, refused = 0,
            failed = 0;
};

// Rows per second and bytes per second of this run, blended as samples come.
struct Rates {
    // Empty until the first sample, which sets the starting point and yields no rate.
    std::optional<Clock::time_point> at;
    int64_t rows_at = 0, bytes_at = 0;
    std::optional<double> rows_rate, bytes_rate;

    void sample(int64_t rows, int64_t bytes) {
        const auto now = Clock::now();
        if (!at) {
            at = now;
            rows_at = rows;
            bytes_at = bytes;
            return;
        }
        const double secs = std::chrono::duration<double>(now - *at).count();
        // Intervals under a millisecond would give wild rates. The starting point stays where it
        // was, so the work done meanwhile counts in the next sample.
        if (secs < 0.001) return;
        const double r = static_cast<double>(std::max<int64_t>(rows - rows_at, 0)) / secs;
        const double b = static_cast<double>(std::max<int64_t>(bytes - bytes_at, 0)) / secs;
        if (!rows_rate) {
            rows_rate = r;
            bytes_rate = b;
        } else {
            // Smooths out jumps: an old rate of 10 rows per second and a new reading of 20 give
            // 0.8 * 10 + 0.2 * 20 = 12.
            rows_rate = 0.8 * *rows_rate + 0.2 * r;
            bytes_rate = 0.8 * *bytes_rate + 0.2 * b;
        }
        at = now;
        rows_at = rows;
        bytes_at = bytes;
    }
};

// Takes the slower of the two forecasts. With 100 files left at 2 per second and 600 MB left at 10
// MB per second, the files need 50 seconds and the bytes 60, so the answer is 60. With no positive
// rate there is no estimate.
std::optional<int64_t> eta_seconds(const Rates& rates, int64_t files_left, int64_t bytes_left) {
    if (!rates.rows_rate) return std::nullopt;
    const double rr = *rates.rows_rate, br = rates.bytes_rate.value_or(0);
    double t = 0;
    if (rr > 0) {
        t = static_cast<double>(files_left) / rr;
        if (br > 0) t = std::max(t, static_cast<double>(bytes_left) / br);
    } else if (br > 0) {
        t = static_cast<double>(bytes_left) / br;
    } else {
        return std::nullopt;
    }
    // The upper bound also keeps the value within what llround can return as an integer.
    if (!std::isfinite(t) || t < 0 || t > 1e15) return std::nullopt;
    // Whole seconds: the reader rounds a minute or more up to whole minutes, and keeps what is
    // less than a minute as it is.
    return std::llround(t);
}

// One call fills either the two totals or the five progress figures, never both, so run_plan calls
// it twice on the same Counts.
Status read_counts(catalog::Connection& conn, int64_t plan_id, Counts& c, bool totals) {
    if (totals) {
        auto st = conn.prepare("SELECT COUNT(*), COALESCE(SUM(bytes),0) FROM dup_plan_files WHERE plan_id=?1");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, plan_id);
        auto row = st->step();
        if (!row) return fail(std::move(row.error()));
        if (*row) {
            c.rows_total = st->column_int(0);
            c.bytes_total = st->column_int(1);
        }
        return {};
    }
    auto st = conn.prepare(
        "SELECT COUNT(*) FILTER (WHERE state NOT IN ('planned','condemned','staged')), "
        "COALESCE(SUM(bytes) FILTER (WHERE state=?2),0), COUNT(*) FILTER (WHERE state=?2), "
        "COUNT(*) FILTER (WHERE state=?3), COUNT(*) FILTER (WHERE state=?4) FROM dup_plan_files WHERE plan_id=?1");
    if (!st) return fail(std::move(st.error()));
    // These names must stay the ones state_name writes, or rows recorded by this run would drop
    // out of the counts of the next.
    st->bind(1, plan_id).bind(2, "kept").bind(3, "vanished").bind(4, "failed");
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (*row) {
        c.rows_done = st->column_int(0);
        c.bytes_done = st->column_int(1);
        c.rows_committed = st->column_int(2);
        c.refused = st->column_int(3);
        c.failed = st->column_int(4);
    }
    return {};
}

core::Json progress_object(const std::string& phase, int64_t plan_id, const Counts& c, PlanExecutor& executor) {
    core::Json p = core::Json::object();
    p["phase"] = phase;
    p["plan_id"] = plan_id;
    p["rows_done"] = c.rows_done;
    p["rows_total"] = c.rows_total;
    p["bytes_done"] = c.bytes_done;
    p["bytes_total"] = c.bytes_total;
    p["rows_committed"] = c.rows_committed;
    p["refused"] = c.refused;
    p["failed"] = c.failed;
    core::Json extra = executor.detail();
    // The executor's keys are copied last, so one with the same name as a standard figure replaces
    // it.
    if (extra.is_object())
        for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
    return p;
}

void clear_eta(catalog::Connection& conn, int64_t plan_id) { (void)importplan::clear_plan_eta(conn, plan_id); }

}  // namespace

// Columns are read by position, so the order here must match the select list in read_live_rows; a
// column added there in the middle shifts those after it.
PlanFileRow plan_file_row_at(const catalog::Statement& st) {
    PlanFileRow r;
    r.id = st.column_int(0);
    r.plan_id = st.column_int(1);
    r.group_id = st.column_opt_int(2);
    r.member_id = st.column_opt_int(3);
    r.photo_id = st.column_opt_int(4);
    r.dup_id = st.column_opt_int(5);
    r.steward_photo_id = st.column_opt_int(6);
    r.role = st.column_text(7);
    r.dir_id = st.column_int(8);
    r.name = st.column_text(9);
    r.bytes = st.column_int(10);
    r.hash = st.column_opt_text(11);
    r.action = st.column_text(12);
    r.refusal = st.column_text(13);
    r.state = st.column_text(14);
    r.attempts = st.column_int(15);
    r.error = st.column_opt_text(16);
    r.acted_at = st.column_opt_text(17);
    return r;
}

// Pages by id rather than by offset: recorded rows leave the live states, so an offset would skip
// rows that moved up. A row passed by the cursor is not met again in the same run, even if it is
// still live.
Result<std::vector<PlanFileRow>> read_live_rows(catalog::Connection& conn, int64_t plan_id, int64_t cursor,
                                                int64_t limit) {
    auto st = conn.prepare(
        "SELECT id, plan_id, group_id, member_id, photo_id, dup_id, steward_photo_id, role, dir_id, name, bytes, hash, "
        "action, refusal, state, attempts, error, acted_at FROM dup_plan_files WHERE plan_id=?1 AND id>?2 AND state IN "
        "('planned','condemned','staged') ORDER BY id LIMIT ?3");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, plan_id).bind(2, cursor).bind(3, limit);
    std::vector<PlanFileRow> rows;
    for (;;) {
        auto more = st->step();
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        rows.push_back(plan_file_row_at(*st));
    }
    return rows;
}

namespace {

struct RowFacts {
    std::string folder, fingerprint;
    std::optional<std::string> meta_plan;
};

// Repeats the filter, order and page size of read_live_rows so that both queries cover the same
// rows. The two must change together. The left join keeps a row whose folder record is missing,
// with a blank folder.
Result<std::map<int64_t, RowFacts>> read_page_facts(catalog::Connection& conn, int64_t plan_id, int64_t cursor) {
    auto st = conn.prepare(
        "SELECT f.id, COALESCE(d.rel_dir,''), COALESCE(f.fingerprint,''), f.meta_plan_json FROM dup_plan_files f "
        "LEFT JOIN dup_plan_dirs d ON d.id = f.dir_id WHERE f.plan_id=?1 AND f.id>?2 AND f.state IN "
        "('planned','condemned','staged') ORDER BY f.id LIMIT ?3");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, plan_id).bind(2, cursor).bind(3, kPageRows);
    std::map<int64_t, RowFacts> facts;
    for (;;) {
        auto more = st->step();
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        facts[st->column_int(0)] = RowFacts{st->column_text(1), st->column_text(2), st->column_opt_text(3)};
    }
    return facts;
}

// The work items of a page of live rows read after `cursor`, with their folders, recorded
// fingerprints and metadata plans, and where the executor says each file is.
Result<std::vector<PlanWorkItem>> work_items_of(catalog::Connection& conn, int64_t plan_id, int64_t cursor,
                                                const std::vector<PlanFileRow>& page, PlanExecutor& executor) {
    auto facts = read_page_facts(conn, plan_id, cursor);
    if (!facts) return fail(std::move(facts.error()));
    std::vector<PlanWorkItem> items;
    items.reserve(page.size());
    for (const PlanFileRow& r : page) {
        const auto it = facts->find(r.id);
        // A row without facts gets blank ones, and a blank fingerprint means run_plan makes no
        // comparison for it.
        const RowFacts f = it == facts->end() ? RowFacts{} : it->second;
        PlanWorkItem item{r.id, r.name, r.action, r.hash, f.folder, f.fingerprint, f.meta_plan, std::nullopt, r.bytes};
        // The executor decides where the file is and may give no path, in which case run_plan also
        // skips the comparison.
        item.path = executor.locate(r, f.folder);
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace

// The names are stored in the catalog. The return after the switch covers a value outside the
// enumeration, which counts as failed.
std::string_view state_name(RowOutcome::Kind kind) {
    switch (kind) {
        case RowOutcome::Kind::Kept: return "kept";
        case RowOutcome::Kind::Gone: return "gone";
        case RowOutcome::Kind::Vanished: return "vanished";
        case RowOutcome::Kind::Failed: return "failed";
    }
    return "failed";
}

std::optional<MetaFieldEntry> meta_field_entry(std::string_view name) {
    for (const MetaFieldEntry& e : kMetaFields)
        if (e.name == name) return e;
    return std::nullopt;
}

// Gives "size:seconds", so 2,048 bytes modified at second 1700000000 read as "2048:1700000000". A
// file that cannot be examined gives "0:0", and times before 1970 count as 0. Recorded
// fingerprints are compared as text, so whatever records them has to use this exact form.
std::string file_fingerprint(const fs::path& path) {
    struct stat st {};
    int64_t size = 0, seconds = 0;
    if (::stat(path.c_str(), &st) == 0) {
        size = static_cast<int64_t>(st.st_size);
        if (st.st_mtim.tv_sec > 0) seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    }
    return fmt::format("{}:{}", size, seconds);
}

std::string changed_file_refusal(std::string_view name, std::string_view recorded, std::string_view now) {
    return fmt::format(
        "Refused: \u201c{}\u201d is not the file this plan decided about. It was {} when the plan was made, and it "
        "is {} now. A decision made about different bytes is not one to act on, so nothing was done to this file. It "
        "is exactly where you left it. Scan again to decide it afresh.",
        name, recorded, now);
}

// Errors before the loop return directly, while exits from inside it go through `leave`, which
// lets the executor finish first. The exception is a library that is gone: those returns skip both
// the finish and the checkpoint.
jobs::JobOutcome run_plan(catalog::Connection& conn, int64_t plan_id, PlanExecutor& executor,
                          const core::SharedFlag& stop, const core::SharedFlag& pause, const ProgressSink& sink,
                          const RunObserver& observe) {
    const std::string phase = executor.phase();
    // Which catalog file this run writes to, taken before anything else can happen.
    const std::optional<catalog::CatalogPlace> place = catalog::catalog_place(conn);
    if (sink.phase_started) sink.phase_started(phase);

    Counts c;
    if (auto ok = read_counts(conn, plan_id, c, true); !ok)
        return jobs::JobOutcome::failed(fmt::format("reading this plan's totals: {}", ok.error()));
    if (auto ok = read_counts(conn, plan_id, c, false); !ok)
        return jobs::JobOutcome::failed(fmt::format("reading this plan's progress: {}", ok.error()));
    // Removes an estimate left by an earlier run, which says nothing about the speed of this one.
    clear_eta(conn, plan_id);

    // A flag that was not supplied counts as not raised.
    auto raised = [](const core::SharedFlag& f) { return f && f->load(); };
    // The library's folder deleted under the run: every further row would be filed into a
    // library without a catalog, so the run ends failed at once, and nothing more is done.
    auto library_gone = [&]() -> std::optional<jobs::JobOutcome> {
        // Without a known catalog place there is nothing to test against, so the run goes on as if
        // the library were there.
        if (!place) return std::nullopt;
        auto gone = catalog::catalog_gone_sentence(*place);
        if (!gone) return std::nullopt;
        // The job's own record goes with the catalog: the sentence is kept where the next
        // launch still finds it.
        catalog::keep_gone_note(place->file.parent_path().parent_path(), *gone);
        return jobs::JobOutcome::failed_with_progress(std::move(*gone), progress_object(phase, plan_id, c, executor));
    };
    // `recorded` and `bytes_handled` cover this run alone, unlike the counts in `c`, so rows
    // settled by an earlier run do not inflate the rates. The cursor may start at 0 because
    // settled rows are filtered out by state.
    int64_t recorded = 0, bytes_handled = 0, cursor = 0;
    Rates rates;
    // Between checkpoints the count still moves file by file, at most a few times a second.
    Clock::time_point last_report = Clock::now();
    auto report_now = [&] {
        last_report = Clock::now();
        if (sink.report)
            sink.report(static_cast<uint64_t>(std::max<int64_t>(c.rows_done, 0)),
                        static_cast<uint64_t>(std::max(c.rows_total, c.rows_done)),
                        progress_object(phase, plan_id, c, executor));
    };

    // Every way out of the loop but its end.
    auto leave = [&](jobs::JobOutcome::Kind kind, std::string error = {}) {
        // Finish comes first so that the progress built next carries the executor's details as
        // they stand afterwards.
        executor.finish(conn);
        core::Json p = progress_object(phase, plan_id, c, executor);
        switch (kind) {
            case jobs::JobOutcome::Kind::Paused: return jobs::JobOutcome::paused(std::move(p));
            case jobs::JobOutcome::Kind::Cancelled: return jobs::JobOutcome::cancelled(std::move(p));
            default: return jobs::JobOutcome::failed_with_progress(std::move(error), std::move(p));
        }
    };
    // Stop is tested before pause, so a run with both raised ends cancelled.
    auto flagged = [&]() -> std::optional<jobs::JobOutcome::Kind> {
        if (raised(stop)) return jobs::JobOutcome::Kind::Cancelled;
        if (raised(pause)) return jobs::JobOutcome::Kind::Paused;
        return std::nullopt;
    };

    for (;;) {
        if (auto f = flagged()) return leave(*f);
        auto page = read_live_rows(conn, plan_id, cursor, kPageRows);
        if (!page)
            return leave(jobs::JobOutcome::Kind::Failed,
                         fmt::format("Orrerium could not read {}: {}", "this duplicate plan's live rows", page.error()));
        // No live rows after the cursor: the normal end of the run.
        if (page->empty()) break;
        auto read_items = work_items_of(conn, plan_id, cursor, *page, executor);
        if (!read_items) return leave(jobs::JobOutcome::Kind::Failed, read_items.error());
        const std::vector<PlanWorkItem> items = std::move(*read_items);
        // Near the page's end the executor also sees the next page, so the work it does
        // ahead of the rows does not run dry at every page boundary.
        std::vector<PlanWorkItem> with_next;
        // Allows one attempt per page; without it, a next page that is empty or unreadable would
        // be queried again for each remaining row.
        bool next_read = false;

        for (std::size_t i = 0; i < page->size(); ++i) {
            const PlanFileRow& row = (*page)[i];
            const PlanWorkItem& item = items[i];
            // Moving the cursor before the row is handled loses nothing on an early exit: it is
            // local to this run, and the row keeps its live state for the next one.
            cursor = row.id;
            if (auto f = flagged()) return leave(*f);

            // Looked at before the checkpoint, whose disposal of sources would otherwise act
            // for a library that is no longer there.
            if (auto gone = library_gone()) return std::move(*gone);
            // Zero passes this test, so the first row brings a checkpoint and the starting sample
            // for the rates before any work is done.
            if (recorded % kReportEvery == 0) {
                executor.checkpoint(conn);
                rates.sample(recorded, bytes_handled);
                const int64_t files_left = std::max<int64_t>(c.rows_total - c.rows_done, 0);
                const int64_t bytes_left = std::max<int64_t>(c.bytes_total - c.bytes_done, 0);
                // Until 50 rows are recorded in this run, the rates rest on too little to publish
                // an estimate.
                if (recorded < 50)
                    clear_eta(conn, plan_id);
                else
                    (void)importplan::write_plan_eta(
                        conn, plan_id, importplan::EtaRecord{eta_seconds(rates, files_left, bytes_left), files_left,
                                                             bytes_left});
                report_now();
            } else if (Clock::now() - last_report >= sink.every) {
                report_now();
            }

            // Asked again because the checkpoint and the report may have taken time, and the steps
            // below begin work on the file.
            if (auto gone = library_gone()) return std::move(*gone);
            // The view begins at the current row, so the executor sees this item first and the
            // upcoming ones after it.
            std::span<const PlanWorkItem> ahead = std::span<const PlanWorkItem>(items).subspan(i);
            // Only a full page can have another behind it. The subtraction counts the rows left,
            // the current one included: if a page held 100 rows and the tail were 10, this would
            // begin at index 90.
            if (page->size() == static_cast<std::size_t>(kPageRows) && page->size() - i <= kAheadTail) {
                if (!next_read) {
                    next_read = true;
                    // A next page that cannot be read here is read, and its fault reported,
                    // when the run gets to it.
                    if (auto next = read_live_rows(conn, plan_id, page->back().id, kPageRows); next && !next->empty())
                        if (auto more = work_items_of(conn, plan_id, page->back().id, *next, executor);
                            more && !more->empty()) {
                            // The current page's items stay in front, so index i names the same
                            // row in the joined list as in the page.
                            with_next = items;
                            with_next.insert(with_next.end(), std::make_move_iterator(more->begin()),
                                             std::make_move_iterator(more->end()));
                        }
                }
                if (!with_next.empty()) ahead = std::span<const PlanWorkItem>(with_next).subspan(i);
            }
            executor.look_ahead(ahead);
            // Asked after the look-ahead and before acting, so a reason that stops the run leaves
            // this row unrecorded and live.
            if (auto why = executor.cannot_go_on()) return leave(jobs::JobOutcome::Kind::Failed, std::move(*why));

            RowOutcome outcome;
            // Trimming serves only to recognise a blank fingerprint; the comparison below uses the
            // text as recorded.
            const std::string_view recorded_fp = core::trim_white_space(item.fingerprint);
            std::string now_fp;
            if (item.path && !recorded_fp.empty()) now_fp = file_fingerprint(*item.path);
            // The file is no longer the one the plan decided about, as when "2048:1700000000" was
            // recorded and "4096:1700000000" is found. The executor is not asked to act, and the
            // row becomes "vanished" with the reason as its message.
            if (item.path && !recorded_fp.empty() && now_fp != item.fingerprint) {
                outcome = RowOutcome{RowOutcome::Kind::Vanished, changed_file_refusal(row.name, item.fingerprint, now_fp),
                                     0};
            } else {
                outcome = executor.act(conn, row, item);
                // A negative size from the executor would pull the byte counts backwards.
                outcome.bytes = std::max<int64_t>(outcome.bytes, 0);
            }
            if (observe) observe(RunPoint::Acted, row.id);

            // A row the executor does not call settled is not recorded: the run ends as cancelled
            // and the row stays live for a later run.
            if (!executor.row_settled(row.id)) return leave(jobs::JobOutcome::Kind::Cancelled);

            const bool failed = outcome.kind == RowOutcome::Kind::Failed;
            // The state is stored before any counter moves, so the progress shown does not run
            // ahead of the catalog. A failed write ends the run.
            if (auto ok = importplan::set_plan_row_state(conn, row.id, std::string(state_name(outcome.kind)),
                                                         outcome.message, failed ? 1 : 0);
                !ok)
                return leave(jobs::JobOutcome::Kind::Failed,
                             fmt::format("plan {} row {}: {}", plan_id, row.id, ok.error()));
            if (observe) observe(RunPoint::Recorded, row.id);

            ++c.rows_done;
            switch (outcome.kind) {
                case RowOutcome::Kind::Kept:
                    // Bytes count as done just for kept rows, matching the sum read_counts takes
                    // from the catalog. A row that is gone raises rows_done and nothing else.
                    c.bytes_done += outcome.bytes;
                    ++c.rows_committed;
                    break;
                case RowOutcome::Kind::Vanished: ++c.refused; break;
                case RowOutcome::Kind::Failed: ++c.failed; break;
                case RowOutcome::Kind::Gone: break;
            }
            ++recorded;
            // Bytes of each outcome count here, whatever its kind, because this figure measures
            // speed rather than what was kept.
            bytes_handled += outcome.bytes;
        }
    }

    // The last checkpoint must not act for a deleted library either, so the test comes before it.
    if (auto gone = library_gone()) return std::move(*gone);
    // Covers the rows recorded since the last regular checkpoint; the executor finishes only after
    // that.
    executor.checkpoint(conn);
    executor.finish(conn);
    {
        // The final figure is taken from the catalog. If the query fails, the count kept in memory
        // stands.
        auto st = conn.prepare("SELECT COUNT(*) FROM dup_plan_files WHERE plan_id=?1 AND state=?2");
        if (st) {
            st->bind(1, plan_id).bind(2, "kept");
            if (auto row = st->step(); row && *row) c.rows_committed = st->column_int(0);
        }
    }
    clear_eta(conn, plan_id);
    core::Json p = progress_object(phase, plan_id, c, executor);
    const auto total = static_cast<uint64_t>(std::max(c.rows_total, c.rows_done));
    // Reports the total as both figures so that a finished run shows as complete.
    if (sink.report) sink.report(total, total, p);
    return jobs::JobOutcome::done(std::move(p));
}

}  // namespace planexec
