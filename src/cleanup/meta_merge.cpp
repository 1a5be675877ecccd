// Phase 3 of a cleanup plan, in two halves. The catalog half borrows, from every copy the
// check found carrying something, the fields its kept photo lacks (with provenance, under one
// undo entry) and stamps the copy merged. The write-back half then has the write-back put
// everything the catalog owes into the photos' own files, 25 photos a run, until nothing is
// owed or a run can reach no file. Nothing is deleted here.
//
// A copy is stamped only once its merge went through: a copy whose merge failed or whose
// file could not be read stays owed, so adjudication keeps it and the next run tries again.
#include <algorithm>

#include <fmt/format.h>

#include "cleanup/meta.h"
#include "cleanup/wizard.h"
#include "importplan/plan_model.h"
#include "origmeta/write_back.h"
#include "recycle/row_proof.h"
#include "metadata/item_file.h"
#include "journal/journal.h"

namespace cleanup {

// Past kMaxNotes a text is dropped without a word, so the notes are a sample and the counters are
// the full account. What is noted first wins the places.
void MetaMergeTally::note(std::string text) {
    if (notes.size() < kMaxNotes) notes.push_back(std::move(text));
}

// The nested form, kept with the plan under its "merge" section. With no write-back run that
// examined a photo, origmeta_run_ids holds the two ids as the tally started them.
core::Json meta_merge_summary(const MetaMergeTally& t) {
    core::Json out = core::Json::object();
    out["catalog"] = core::Json{{"rows_merged", t.rows_merged},
                                {"photos_enriched", t.photos_enriched},
                                {"fields_merged", t.fields_merged},
                                {"donor_unreadable", t.donor_unreadable},
                                {"merge_failed", t.merge_failed}};
    out["files"] = core::Json{{"photos_written", t.photos_written},
                              {"into_original", t.into_original},
                              {"sidecar_only", t.sidecar_only},
                              {"working_copy", t.working_copy},
                              {"already_there", t.already_there},
                              {"missing", t.missing},
                              {"failed", t.failed},
                              {"refusals", t.refusals},
                              {"origmeta_run_ids", core::Json::array({t.first_run_id, t.last_run_id})}};
    out["notes"] = t.notes;
    return out;
}

// The flat form, used both for progress reports and as the detail of the job's outcome. It holds
// the done and total counts of each half, which the stored summary leaves out.
core::Json meta_merge_progress(int64_t plan_id, std::string_view half, int64_t catalog_done, int64_t catalog_total,
                               int64_t files_done, int64_t files_total, const MetaMergeTally& t) {
    core::Json out = core::Json::object();
    out["phase"] = "merging";
    out["plan_id"] = plan_id;
    out["half"] = std::string(half);
    out["catalog_done"] = catalog_done;
    out["catalog_total"] = catalog_total;
    out["files_done"] = files_done;
    out["files_total"] = files_total;
    out["photos_enriched"] = t.photos_enriched;
    out["fields_merged"] = t.fields_merged;
    out["merge_failed"] = t.merge_failed;
    out["into_original"] = t.into_original;
    out["sidecar_only"] = t.sidecar_only;
    out["working_copy"] = t.working_copy;
    out["already_there"] = t.already_there;
    out["missing"] = t.missing;
    out["failed"] = t.failed;
    out["refusals"] = t.refusals;
    out["notes"] = t.notes;
    return out;
}

// Pages by scan id: the caller hands back the last id it saw as the cursor, and only rows above it
// come. The cursor is needed because a row whose merge failed is still unstamped and would
// otherwise head every page. A member without a plan row of role "duplicate" finds nothing to join
// and is not returned. An empty vector means the end.
Result<std::vector<OwedMergeRow>> read_owed_merge_row(catalog::Connection& conn, int64_t plan_id, int64_t cursor,
                                                      int64_t limit) {
    // One plan row per member: the first of role "duplicate", whatever its state.
    auto st = conn.prepare(
        "SELECT s.id, s.member_id, s.steward_photo_id, f.photo_id, f.dup_id FROM dup_meta_scan s "
        "JOIN dup_plan_files f ON f.id = (SELECT MIN(g.id) FROM dup_plan_files g WHERE g.plan_id = s.plan_id AND "
        "g.member_id = s.member_id AND g.role = 'duplicate') "
        "WHERE s.plan_id=?1 AND s.carries=1 AND s.merged_at IS NULL AND s.id > ?2 ORDER BY s.id LIMIT ?3");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, plan_id).bind(2, cursor).bind(3, limit);
    std::vector<OwedMergeRow> rows;
    for (;;) {
        auto row = st->step();
        // A step has three answers: an error, no further row, or a row. An error halfway drops the
        // rows already gathered, so the caller never takes a cut page for a whole one.
        if (!row)
            return fail(fmt::format("Orrerium could not read {}: {}", "this page of duplicates whose metadata is still owed",
                                    row.error()));
        if (!*row) return rows;
        rows.push_back(OwedMergeRow{st->column_int(0), st->column_int(1), st->column_int(2), st->column_opt_int(3),
                                    st->column_opt_int(4)});
    }
}

namespace {

// A query that fails and one that finds nothing both give 0, so callers can't tell the two apart.
int64_t merge_count_or_zero(catalog::Connection& conn, std::string_view sql, int64_t plan_id) {
    auto v = conn.query_int(sql, plan_id);
    return v && *v ? **v : 0;
}

// The distinct reasons the write-back gave for the items of one run it refused.
std::vector<std::string> refusal_reasons(catalog::Connection& conn, int64_t run_id) {
    // Best effort: a failed read returns the reasons gathered so far, since they only feed the
    // notes. The limit is kMaxNotes because note() would keep no more than that.
    std::vector<std::string> out;
    auto st = conn.prepare(
        "SELECT DISTINCT reason FROM original_meta_writes WHERE run_id=?1 AND written_to='refused' AND reason<>'' "
        "LIMIT ?2");
    if (!st) return out;
    st->bind(1, run_id).bind(2, static_cast<int64_t>(kMaxNotes));
    for (;;) {
        auto row = st->step();
        if (!row || !*row) return out;
        out.push_back(st->column_text(0));
    }
}

}  // namespace

// Runs both halves in order and can be run again at any point: what is finished lives in the
// catalog as stamps, not in this function. A new run starts its cursor at 0 and sees the unstamped
// rows only, among them those that failed last time.
jobs::JobOutcome run_meta_merge_phase(jobs::JobInputs& in) {
    in.progress.phase_started("merging");
    catalog::Connection& conn = in.conn;
    const auto plan = cleanup::plan_job_params(conn, in.params);
    if (!plan)
        return jobs::JobOutcome::failed("there is no open duplicate plan to merge \u2014 phase 1 has not run for this job");
    const int64_t plan_id = *plan;
    const file_guard::Roots roots = recycle::removal_roots(in.root, &in.settings);

    // The total counts stamped and unstamped rows alike, and the done count starts from the stamps
    // of earlier runs. With 100 carrying copies of which 40 are stamped, a resumed run opens at 40
    // of 100 instead of at 0 of 60.
    const int64_t catalog_total =
        merge_count_or_zero(conn, "SELECT COUNT(*) FROM dup_meta_scan WHERE plan_id=?1 AND carries=1", plan_id);
    int64_t catalog_done = merge_count_or_zero(
        conn, "SELECT COUNT(*) FROM dup_meta_scan WHERE plan_id=?1 AND carries=1 AND merged_at IS NOT NULL", plan_id);
    int64_t files_done = 0, files_total = 0;
    std::string half = "catalog";

    MetaMergeTally tally;
    // Every merge of this run is filed under this one entry. It is optional, and the phase goes on
    // when none could be had.
    const std::optional<int64_t> entry = journal::open_journal_entry(conn, "merge_dup_meta", std::nullopt);
    // These helpers capture by reference, so each call sees the counts, the half and the totals as
    // they stand at that moment.
    const auto close_entry = [&] { origmeta::journal_note(entry, conn, tally.photos_enriched, tally.fields_merged); };
    const auto record = [&] {
        return meta_merge_progress(plan_id, half, catalog_done, catalog_total, files_done, files_total, tally);
    };
    const auto store_summary = [&] {
        (void)importplan::merge_preflight_section(conn, plan_id, "merge", meta_merge_summary(tally));
    };
    // Stop closes the entry; pause leaves it open for the resumed run.
    const auto flagged = [&]() -> std::optional<jobs::JobOutcome> {
        // Stop is looked at before pause, so with both flags set the job ends as cancelled and the
        // entry is closed.
        if (in.stop->load()) {
            store_summary();
            close_entry();
            return jobs::JobOutcome::cancelled(record());
        }
        if (in.pause->load()) {
            store_summary();
            return jobs::JobOutcome::paused(record());
        }
        return std::nullopt;
    };

    // Prepared once, ahead of the first merge, so that a statement that can't be prepared ends the
    // job before anything has been borrowed.
    auto stamp = conn.prepare(
        "UPDATE dup_meta_scan SET merged_at=datetime('now','localtime') WHERE plan_id=?1 AND member_id=?2");
    if (!stamp) {
        close_entry();
        return jobs::JobOutcome::failed_with_progress(stamp.error(), record());
    }

    // The catalog half.
    int64_t cursor = 0;
    // Counts every row looked at, the unreadable and failed ones too, so reports keep coming
    // through a stretch where nothing merges.
    int64_t handled = 0;
    for (;;) {
        auto page = read_owed_merge_row(conn, plan_id, cursor, kPlanPage);
        if (!page) {
            close_entry();
            return jobs::JobOutcome::failed(page.error());
        }
        if (page->empty()) break;
        for (const OwedMergeRow& row : *page) {
            // Moved on before any of the `continue` paths below. If it moved only after success, a
            // page made up of failing rows would be read again without end.
            cursor = row.scan_id;
            // Looked at between rows, so a stop or pause never falls inside a merge and its stamp.
            if (auto stop = flagged()) return std::move(*stop);
            if (handled % kProgressEvery == 0) {
                // Both numbers are cast to unsigned, so done is held at 0 or more first, and the
                // total is never reported below done.
                const int64_t done = std::max<int64_t>(catalog_done, 0);
                in.progress.report(static_cast<uint64_t>(done), static_cast<uint64_t>(std::max(catalog_total, done)),
                                   record());
            }
            ++handled;

            // The photo id comes first when the plan row has both. A row with neither leaves the
            // donor empty and is treated like a copy that could not be read.
            std::optional<metamerge::MergeDonor> donor;
            if (row.photo_id) donor = metamerge::read_target_fields(conn, *row.photo_id);
            else if (row.dup_id) donor = metadata::locate_item_file(conn, roots, *row.dup_id);
            if (!donor) {
                ++tally.donor_unreadable;
                tally.note(fmt::format("member {}'s own copy could not be read, so nothing was borrowed from it \u2014 it "
                                       "stays on the list",
                                       row.member_id));
                continue;
            }

            // One merge lands whole or not at all, its undo item and provenance included.
            auto filled = [&]() -> Result<std::vector<std::string>> {
                // The savepoint is released only after merge_fields succeeded. On the other
                // returns it goes out of scope unreleased, and the caller sees an error and leaves
                // the member unstamped.
                auto unit = catalog::Savepoint::begin(conn);
                if (!unit) return fail(fmt::format("metadata merge failed: {}", unit.error()));
                auto names = metamerge::merge_fields(conn, row.steward_photo_id, *donor, entry);
                if (!names) return names;
                if (auto kept = unit->release(); !kept) return fail(fmt::format("metadata merge failed: {}", kept.error()));
                return names;
            }();
            // Stamping a failed merge would tell adjudication the copy's details have landed.
            if (!filled) {
                ++tally.merge_failed;
                tally.note(fmt::format("member {} could not be merged ({}) \u2014 nothing was borrowed from it, so it "
                                       "stays on the list, is kept, and is tried again next run",
                                       row.member_id, filled.error()));
                continue;
            }
            // An empty list is a success too: the copy had nothing to add, and its row is still
            // stamped below. Three copies that fill 2, 0 and 1 fields give rows_merged 3,
            // photos_enriched 2 and fields_merged 3. The middle counter goes up once per copy that
            // gave something, so two such copies of one kept photo count as 2.
            if (!filled->empty()) {
                ++tally.photos_enriched;
                tally.fields_merged += static_cast<int64_t>(filled->size());
            }

            // The statement is reused for each row and has to be reset before it can be bound
            // again. The merge has already been released here, so if the stamp fails the fields
            // stay borrowed while the member stays owed, and the next run takes it up again.
            stamp->reset();
            stamp->bind(1, plan_id).bind(2, row.member_id);
            if (auto ran = stamp->run(); !ran) {
                store_summary();
                close_entry();
                return jobs::JobOutcome::failed_with_progress(
                    fmt::format("the merge could not be stamped for member {}: {}", row.member_id, ran.error()),
                    record());
            }
            // rows_merged covers this run alone, while catalog_done also holds the stamps of
            // earlier runs.
            ++tally.rows_merged;
            ++catalog_done;
        }
    }

    // The write-back half: every photo of the library that owes fields to its file.
    half = "files";
    // Measured once, before the first write-back run, and not adjusted afterwards. The clamp in
    // the loop allows for files_done growing past it.
    files_total = static_cast<int64_t>(origmeta::load_meta_fields(conn, 0).size());
    int64_t last_total = 0;
    for (;;) {
        // Looked at before each batch, the first included, so a flag raised late in the catalog
        // half is obeyed before any file is written.
        if (auto stop = flagged()) return std::move(*stop);
        // One bar serves both halves. With 50 of 50 copies merged and 25 of 60 photos written, it
        // shows 75 of 110.
        const int64_t done = std::max<int64_t>(catalog_done + files_done, 0);
        last_total = std::max(catalog_total + files_total, done);
        in.progress.report(static_cast<uint64_t>(done), static_cast<uint64_t>(last_total), record());

        const origmeta::WriteBackRun run = origmeta::write_back_run(conn, in.root, kWriteBackBatch);
        // Nothing examined means nothing is owed any more, the normal end. The run's id is not
        // taken into the tally.
        if (run.photos_examined <= 0) break;
        if (tally.first_run_id == 0) tally.first_run_id = run.run_id;
        tally.last_run_id = run.run_id;
        // Fields that went into the file and a sidecar as well count here, so sidecar_only holds
        // just those the file itself did not get.
        tally.into_original +=
            origmeta::run_counts(conn, run.run_id, "embedded") + origmeta::run_counts(conn, run.run_id, "both");
        tally.sidecar_only += origmeta::run_counts(conn, run.run_id, "sidecar");
        tally.working_copy += origmeta::run_counts(conn, run.run_id, "working_copy");
        tally.refusals += origmeta::run_counts(conn, run.run_id, "refused");
        tally.already_there += run.already_there;
        tally.missing += run.missing;
        tally.failed += run.photos_failed;
        // Refusals are noted ahead of the run's own notes, so they get the remaining places first.
        for (auto& reason : refusal_reasons(conn, run.run_id)) tally.note(std::move(reason));
        for (const auto& note : run.notes) tally.note(note);

        // Photos the run could reach, whatever came of them: 25 examined with 3 missing and 2
        // failed gives 20. One reached photo is enough to go on, while 20 missing and 5 failed
        // gives 0 and ends the loop below.
        const int64_t written = run.photos_examined - (run.missing + run.photos_failed);
        // Every recorded outcome settles a field for good, so a run that recorded one made
        // progress; one that recorded none would be offered the same photos again forever.
        if (written >= 1 && merge_count_or_zero(conn, "SELECT COUNT(*) FROM original_meta_writes WHERE run_id=?1",
                                          run.run_id) == 0) {
            // Leaving the loop here, or just below, is not a failure: the job still ends as done,
            // and what is owed stays on record in the catalog.
            tally.note(fmt::format("the write-back recorded nothing for {} photo(s), so their metadata is still owed "
                                   "to their files \u2014 the catalog already holds it, and running this again later "
                                   "finishes the job",
                                   run.photos_examined));
            break;
        }
        if (written < 1) {
            tally.note(fmt::format("{} photo(s) could not be reached on disk, so their metadata is still owed to their "
                                   "files \u2014 the catalog already holds it, and running this again once the files are "
                                   "back finishes the job",
                                   run.photos_examined));
            break;
        }
        files_done += written;
        tally.photos_written += written;
    }

    // Reached from every way out of the write-back loop, so the plan moves on to "planning" even
    // with copies unmerged or files still owed. The missing stamps are what tell the next phase
    // which copies to keep.
    store_summary();
    close_entry();
    if (auto moved = importplan::advance_plan_phase(conn, plan_id, "planning"); !moved)
        return jobs::JobOutcome::failed_with_progress(moved.error(), record());
    // The bar is filled to the last total reported, even if some work was left owed. The detail
    // beside it carries the real counts.
    const auto end = static_cast<uint64_t>(std::max<int64_t>(last_total, 0));
    in.progress.report(end, end, record());
    return jobs::JobOutcome::done(record());
}

}  // namespace cleanup
