// The pass scan: the evidence scorer run again over every photo whose text was read, a page of
// texts at a time in photo order, resumable from the last photo of the last whole page.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/sqlite.h"
#include "jobs/executor.h"
#include "jobs/params.h"
#include "jobs/store.h"
#include "passes/passes.h"
#include "passreview/passreview.h"

namespace passreview {

namespace {

using Clock = std::chrono::steady_clock;

// A failed query, no row and a null all come back as 0, so a count that can't be read lowers the
// figures shown but doesn't stop the scan.
int64_t count_at_start(catalog::Connection& conn, const char* sql) {
    auto v = conn.query_int(sql);
    return v && *v ? **v : 0;
}

struct TextRow {
    int64_t photo_id = 0;
    std::string original_name;
    std::string text;
    uint32_t word_count = 0;
};

}  // namespace

// The same detail serves progress reports and the cancelled, paused and done results. The counts
// are unsigned, so remaining is held at 0 once read passes total: 100 at the start and 103 read
// gives 0, not a huge wrapped number.
core::Json scan_detail(const ScanCounts& c) {
    core::Json j = core::Json::object();
    j["phase"] = "pass_scan";
    j["read"] = c.read;
    j["found"] = c.found;
    j["boarding_passes"] = c.boarding_passes;
    j["tickets"] = c.tickets;
    j["unread"] = c.unread;
    j["remaining"] = c.total > c.read ? c.total - c.read : 0;
    return j;
}

jobs::JobOutcome run_pass_scan(jobs::JobInputs& in) {
    in.progress.phase_started("preparing");
    const auto job_id = jobs::param_int(in.params, "job_id");
    // Without a job id there is no stored position, so the run starts from 0, ahead of the first
    // photo.
    const int64_t checkpoint = job_id ? jobs::stored_checkpoint(in.conn, job_id) : 0;

    ScanCounts c;
    c.total = static_cast<uint64_t>(std::max<int64_t>(
        0, count_at_start(in.conn, "SELECT COUNT(*) FROM photo_text t WHERE EXISTS (SELECT 1 FROM photos p WHERE "
                                  "p.id=t.photo_id)")));
    c.unread = count_at_start(in.conn,
                             "SELECT COUNT(*) FROM photos p WHERE p.is_video=0 AND NOT EXISTS (SELECT 1 FROM photo_text "
                             "t WHERE t.photo_id=p.id)");
    // A resumed run counts the texts up to the checkpoint as read, so progress goes on from there:
    // with 5000 texts and two whole pages behind it, read starts at 4000. The found counts still
    // start at 0.
    if (checkpoint >= 1)
        if (auto before = in.conn.query_int("SELECT COUNT(*) FROM photo_text WHERE photo_id <= ?1", checkpoint);
            before && *before)
            c.read = static_cast<uint64_t>(std::max<int64_t>(0, **before));

    auto last_report = Clock::now();
    int64_t position = checkpoint;
    for (;;) {
        // Both flags are looked at only between pages, when the checkpoint matches what was
        // scored. A request may therefore wait for up to kScanPage texts, and stop wins when both
        // are set.
        if (in.stop->load()) return jobs::JobOutcome::cancelled(scan_detail(c));
        if (in.pause->load()) return jobs::JobOutcome::paused(scan_detail(c));

        // The whole page is read before any of it is scored: the scorer writes on this
        // connection.
        std::vector<TextRow> page;
        {
            // Paging by the last photo id instead of an offset means rows added or removed behind
            // the position can't shift the next page.
            auto st = in.conn.prepare(
                "SELECT t.photo_id, p.original_name, t.text, t.word_count FROM photo_text t JOIN photos p ON p.id = "
                "t.photo_id WHERE t.photo_id > ?1 ORDER BY t.photo_id LIMIT ?2");
            if (!st) return jobs::JobOutcome::failed(st.error());
            st->bind(1, position).bind(2, kScanPage);
            for (;;) {
                auto row = st->step();
                if (!row)
                    return jobs::JobOutcome::failed(
                        "Orrerium could not read the photos whose text has already been read: " + row.error());
                if (!*row) break;
                if (st->is_null(1)) continue;
                // Clamped before the cast to unsigned: a stored -5 becomes 0 instead of about four
                // billion words.
                const int64_t words = st->column_int(3);
                page.push_back(TextRow{st->column_int(0), st->column_text(1), st->column_text(2),
                                       static_cast<uint32_t>(std::clamp<int64_t>(words, 0, INT32_MAX))});
            }
        }

        if (page.empty()) {
            const uint64_t all = std::max(c.total, c.read);
            in.progress.report(all, all, scan_detail(c));
            return jobs::JobOutcome::done(scan_detail(c));
        }
        for (const TextRow& r : page) {
            if (auto found = passes::score_pass_evidence(in.conn, r.photo_id, r.original_name, r.text, r.word_count)) {
                // A detection of another kind raises found alone, so found can exceed the two
                // kinds added together.
                ++c.found;
                if (found->kind == passes::PassKind::boarding_passes) ++c.boarding_passes;
                else if (found->kind == passes::PassKind::tickets) ++c.tickets;
            }
            ++c.read;
            position = r.photo_id;
        }
        // Written only after the whole page is scored. A run cut off inside a page scores that
        // page again on resuming, and none of its photos is skipped.
        if (job_id)
            if (auto up = in.conn.prepare("UPDATE jobs SET checkpoint=?1 WHERE id=?2")) {
                up->bind(1, position).bind(2, *job_id);
                (void)up->run();
            }
        if (Clock::now() - last_report > std::chrono::milliseconds(200)) {
            in.progress.report(c.read, std::max(c.total, c.read), scan_detail(c));
            last_report = Clock::now();
        }
    }
}

}  // namespace passreview
