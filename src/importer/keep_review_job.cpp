/*
 * Reads the ids of the whole queue first, then hands them one at a time to the decision and turns
 * its answers into tallies. The same tallies feed the progress reports, the undo entry's closing
 * sentence and the final outcome, so every way out of the loop describes the work done so far.
 */
#include "importer/keep_review_job.h"

#include <fmt/format.h>

#include <chrono>

#include "journal/journal.h"

namespace importer {

namespace {

constexpr auto kReportGap = std::chrono::milliseconds(251);

std::string summary(const std::string& rule, const KeepReviewProgress& p) {
    return fmt::format("Applied \"{}\" to the review queue \u2014 {} replaced, {} archived", rule, p.swapped, p.refused);
}

}  // namespace

core::Json keep_review_record(const KeepReviewProgress& p) {
    core::Json j = core::Json::object();
    j["swapped"] = p.swapped;
    j["refused"] = p.refused;
    j["skipped"] = p.skipped;
    j["error_count"] = p.error_count;
    j["errors"] = p.errors;
    j["left_in_place"] = p.left_in_place;
    return j;
}

jobs::JobOutcome run_keep_review(jobs::JobInputs& in, const KeepDecision& decide) {
    in.progress.phase_started("preparing");
    const std::string& rule = in.choice.rule;
    // Without an entry the run still goes on; the decisions then get an empty journal and there is
    // nothing to close.
    const std::optional<int64_t> journal = journal::open_journal_entry(in.conn, "apply_keep_review", std::nullopt);

    // The ids are gathered and the statement ended before the first decision, so decisions may
    // change the queue without disturbing the walk.
    std::vector<int64_t> ids;
    {
        auto st = in.conn.prepare("SELECT id FROM review_queue ORDER BY id");
        if (!st) return jobs::JobOutcome::failed(st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return jobs::JobOutcome::failed(fmt::format("Orrerium could not read the held review files: {}", row.error()));
            if (!*row) break;
            ids.push_back(st->column_int(0));
        }
    }
    const uint64_t total = ids.size();
    in.progress.report(0, total, core::Json{{"phase", "applying"}});

    KeepReviewProgress p;
    auto last_report = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Stop and pause are looked at only between items, so a decision once begun runs to its
        // end. Stop comes first: with both set, the run is cancelled and its entry closed.
        if (in.stop && in.stop->load()) {
            if (journal) journal::close_journal_entry(in.conn, *journal, summary(rule, p));
            return jobs::JobOutcome::cancelled(keep_review_record(p));
        }
        // A paused run keeps its undo entry open for the run that resumes it.
        if (in.pause && in.pause->load()) return jobs::JobOutcome::paused(keep_review_record(p));

        auto answer = decide(KeepItem{in.conn, in.root, in.settings, lookalike_index::process_index(), rule, ids[i], journal,
                                      &p.left_in_place});
        if (!answer) {
            ++p.error_count;
            p.errors.push_back(fmt::format("item {}: {}", ids[i], answer.error()));
        } else {
            switch (*answer) {
                case KeepAnswer::Swapped: ++p.swapped; break;
                case KeepAnswer::Refused: ++p.refused; break;
                case KeepAnswer::Skipped: ++p.skipped; break;
                // Such an item shows only in the reported position, not in the tallies.
                case KeepAnswer::NothingToCount: break;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        // The last item is reported however recent the previous report was, so a queue of 3 ends
        // at 3 of 3. An empty queue has only the 0 of 0 sent above.
        if (now - last_report >= kReportGap || i + 1 == ids.size()) {
            in.progress.report(i + 1, total, keep_review_record(p));
            last_report = now;
        }
    }
    if (journal) journal::close_journal_entry(in.conn, *journal, summary(rule, p));
    // Failures are passed apart from the rest: 6 swapped, 2 refused, 1 skipped and 1 failed give 9
    // and 1.
    return jobs::done_outcome("held files", p.swapped + p.refused + p.skipped, p.error_count, keep_review_record(p));
}

}  // namespace importer
