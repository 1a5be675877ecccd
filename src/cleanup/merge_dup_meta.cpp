// The job "merge_dup_meta": walks every archived duplicate in pages of 256 by id, reads each
// archived file afresh and merges what it carries into the library photo it belongs to.
// Every merge of one run lands in one undo journal entry, so the whole run can be put back.
// Nothing is moved or written to any file; only blanks of library photos are filled, so a
// run started again after a pause or a crash fills nothing twice.
#include <chrono>

#include <fmt/format.h>

#include "cleanup/meta.h"
#include "metamerge/metamerge.h"
#include "recycle/row_proof.h"
#include "metadata/item_file.h"
#include "journal/journal.h"

namespace cleanup {

namespace {

constexpr uint64_t kReportEveryRows = 64;
constexpr auto kReportEvery = std::chrono::milliseconds(200);

core::Json record_of(const cleanup::MergeSweepProgress& p) {
    core::Json j;
    cleanup::to_json(j, p);
    return j;
}

uint64_t count(int64_t n) { return n < 0 ? 0 : static_cast<uint64_t>(n); }

}  // namespace

jobs::JobOutcome run_merge_dup_meta(jobs::JobInputs& in) {
    cleanup::MergeSweepProgress p;
    auto report = [&] { in.progress.report(count(p.donors_done), count(p.donors_total), record_of(p)); };
    in.progress.report(0, 0, record_of(p));

    auto census = cleanup::page_archived_duplicates(in.conn);
    if (!census) return jobs::JobOutcome::failed(census.error());
    p.donors_total = std::max<int64_t>(0, census->donors_available);

    p.phase = "merging";
    const file_guard::Roots roots = recycle::removal_roots(in.root, &in.settings);
    const std::optional<int64_t> entry = journal::open_journal_entry(in.conn, "merge_dup_meta", std::nullopt);
    auto close_entry = [&] {
        if (!entry) return;
        journal::close_journal_entry(in.conn, *entry,
                                  fmt::format("Merged duplicate metadata \u2014 {} photo(s) enriched, {} field(s) filled",
                                              p.photos_enriched, p.fields_merged));
    };

    auto page = in.conn.prepare("SELECT id, original_name FROM duplicates WHERE id > ?1 ORDER BY id LIMIT ?2");
    if (!page) return jobs::JobOutcome::failed(page.error());

    int64_t last = 0;
    uint64_t rows_since_report = 0;
    bool reported = false;
    auto last_report = std::chrono::steady_clock::now();
    for (;;) {
        // A whole page is read before any merge writes, so no statement is left open while
        // merging.
        std::vector<std::pair<int64_t, std::string>> rows;
        page->reset();
        page->bind(1, last).bind(2, cleanup::kArchivePage);
        for (;;) {
            auto row = page->step();
            if (!row)
                return jobs::JobOutcome::failed(
                    fmt::format("Orrerium could not read {}: {}", "this page of archived duplicates", row.error()));
            if (!*row) break;
            rows.emplace_back(page->column_int(0), page->column_text(1));
        }
        page->reset();
        if (rows.empty()) break;

        for (const auto& [id, original_name] : rows) {
            last = id;
            if (*in.stop || *in.pause) {
                const bool cancelled = in.stop->load();
                close_entry();
                p.phase = cancelled ? "cancelled" : "paused";
                p.stopped_early = true;
                return cancelled ? jobs::JobOutcome::cancelled(record_of(p)) : jobs::JobOutcome::paused(record_of(p));
            }
            const auto now = std::chrono::steady_clock::now();
            if (!reported || rows_since_report >= kReportEveryRows || now - last_report >= kReportEvery) {
                report();
                reported = true;
                rows_since_report = 0;
                last_report = now;
            }
            ++rows_since_report;

            const auto photo = cleanup::match_duplicate_photo(in.conn, id);
            if (!photo) {
                ++p.skipped;
                continue;
            }
            const auto donor = metadata::locate_item_file(in.conn, roots, id);
            if (!donor) {
                ++p.skipped;
                continue;
            }
            p.current = original_name;
            ++p.donors_done;
            // A merge that fails fills nothing; the copy still counts as handed over.
            if (auto filled = metamerge::merge_fields(in.conn, *photo, *donor, entry); filled && !filled->empty()) {
                ++p.photos_enriched;
                p.fields_merged += static_cast<int64_t>(filled->size());
            }
        }
    }

    close_entry();
    p.phase = "done";
    p.current.clear();
    report();
    return jobs::JobOutcome::done(record_of(p));
}

}  // namespace cleanup
