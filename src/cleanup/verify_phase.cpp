// The check that ends a cleanup plan: what the plan did, proved against the disk and the
// catalog, its groups closed, and the library's own missing-file scan for what it touched.
#include <sys/stat.h>

#include <map>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "cleanup/execute_phase.h"
#include "cleanup/move_aside.h"
#include "cleanup/sweep.h"
#include "cleanup/wizard.h"
#include "duplicates/groups.h"
#include "importplan/plan_model.h"
#include "importplan/planexec.h"
#include "core/text.h"
#include "library/derived_copies.h"
#include "library/file_guard.h"
#include "library/kept_copy.h"
#include "library/orphan_scan.h"
#include "recycle/row_proof.h"
#include "recycle/remove_item.h"
#include "journal/journal.h"

namespace cleanup {

namespace fs = std::filesystem;

namespace {

// Caps the notes and not the count: with 60 disagreements the summary reports 60 and carries the
// first 50 sentences.
constexpr std::size_t kMaxVerifyNotes = 50;
// Progress goes out before rows 1, 26, 51 and so on, since the counter is tested before it is
// raised.
constexpr uint64_t kVerifyReportEvery = 25;
constexpr const char* kNoPlanToVerify =
    "there is no open duplicate plan to verify \u2014 \u201cFind every copy\u201d has not run for this job";

// One plan row as it stood when the phase began. The ids are empty where the column is NULL, and
// `hash` is empty where nothing was recorded. The fields are filled by position, so their order
// has to follow the SELECT in run_verify_phase.
struct VerifyRow {
    std::optional<int64_t> group_id, member_id, photo_id, dup_id;
    std::string role, name, rel_dir, state, hash;
    int64_t bytes = 0;
};

// Adds a sentence without counting a disagreement, for what the user should know but the plan did
// not get wrong. Once the list is full the text is dropped.
void verify_note(VerifySummary& s, std::string text) {
    if (s.notes.size() < kMaxVerifyNotes) s.notes.push_back(std::move(text));
}
// Counts before noting, so the number stays true even when the sentence no longer fits in the
// list.
void disagree(VerifySummary& s, std::string text) {
    ++s.disagreements;
    verify_note(s, std::move(text));
}

// A failed query and one that yields no value both come back as nullopt, so a caller that needs
// certainty tests for a value before it compares the number.
std::optional<int64_t> count_by_id(catalog::Connection& conn, const char* sql, int64_t id) {
    auto v = conn.query_int(sql, id);
    return v ? *v : std::nullopt;
}

std::string kept_but_gone(std::string_view name) {
    return fmt::format("\u201c{}\u201d was kept, but its file is no longer on disk \u2014 something outside this cleanup "
                       "removed it. This is recorded, not silently fixed; reconnect the drive if it has gone offline, "
                       "or run \u201cFind every copy\u201d again.",
                       name);
}

// What a kept row's file is measured by: a copy of the photograph (the kept one or one kept
// by a guard) by the bytes its row records (kept_copy.h); a side file by what the plan
// recorded of it (sweep.h), or, where nothing was recorded, by an ordinary file standing
// there. None when it holds what it should; else the disagreement.
std::optional<std::string> kept_row_disagreement(catalog::Connection& conn, const file_guard::Roots& roots,
                                                 const VerifyRow& r, const fs::path& path) {
    // Turns a failed proof into the user's sentence: a missing file reads as removed, while every
    // other refusal reads as changed or replaced and carries the proof's own reason.
    const auto differs = [&](const file_guard::Refusal& why) -> std::optional<std::string> {
        if (why.kind == file_guard::Refusal::Kind::Missing) return kept_but_gone(r.name);
        return fmt::format("\u201c{}\u201d was kept, but the file at its place is not the copy the catalog records "
                           "({}) \u2014 something outside this cleanup changed or replaced it. This is recorded, not "
                           "silently fixed; run \u201cFind every copy\u201d again to look at it afresh.",
                           r.name, why.what);
    };
    // A copy with a catalog id is proven through that row, and the photo id wins when both ids are
    // set. An original or duplicate with neither id has no row to measure against and drops to the
    // plain look at the end.
    if ((r.role == "original" || r.role == "duplicate") && (r.photo_id || r.dup_id)) {
        auto proven = kept_copy::prove_kept_copy(
            conn, roots, r.photo_id ? kept_copy::KeptCopy::photo(*r.photo_id) : kept_copy::KeptCopy::duplicate(*r.dup_id));
        if (proven) return std::nullopt;
        return differs(proven.error());
    }
    // Only side files come in here. A RAW companion is passed over and is judged solely by whether
    // an ordinary file stands at its place.
    if (r.role != "original" && r.role != "duplicate" && r.role != "raw_companion") {
        // The name relative to the library root, as the sweep builds it: "2021/05" and "a.xmp"
        // give "2021/05/a.xmp", and an empty folder gives "a.xmp" without a leading slash.
        const std::string stored = r.rel_dir.empty() ? r.name : r.rel_dir + "/" + r.name;
        // The same proof the sweep asks for before it sends a file, but with Act::Read, because
        // here the file is only checked.
        auto proven = prove_plan_side_file(conn, roots, path, stored, r.role, r.photo_id, r.bytes, r.hash,
                                           file_guard::Act::Read);
        if (!proven) return differs(proven.error());
        // Success has two forms. A held proof settles the row; an empty one means there was
        // nothing recorded to compare with, and control goes on to the plain look below.
        if (*proven) return std::nullopt;
    }
    // Anything but an ordinary file counts as gone here, a place that cannot be reached included;
    // the sentence covers that by asking for the drive to be reconnected.
    if (kept_copy::look_at(path) != kept_copy::Standing::Ordinary) return kept_but_gone(r.name);
    return std::nullopt;
}

}  // namespace

// Gives the one shape used both for the plan's stored "verify" section and for the job's progress
// detail. `notes` can be shorter than `disagreements` because of the cap, and it can also hold
// notes that are not disagreements.
core::Json verify_summary_json(const VerifySummary& s) {
    core::Json j = core::Json::object();
    j["rows_checked"] = s.rows_checked;
    j["retired"] = s.retired;
    j["already_retired"] = s.already_retired;
    j["groups_resolved"] = s.groups_resolved;
    j["disagreements"] = s.disagreements;
    j["notes"] = s.notes;
    return j;
}

// Works in a fixed order: read the plan's rows and group members, check each row and retire what
// went, forget side copies left in the Trash, close the groups, then scan the library and move the
// plan to "done". No position is saved, so a run after a pause or stop starts again at the first
// row with fresh counts; the steps therefore have to tolerate work that is already done.
jobs::JobOutcome run_verify_phase(jobs::JobInputs& in, lookalike_index::LockedIndex& index) {
    in.progress.phase_started("verifying");
    catalog::Connection& conn = in.conn;
    const auto plan = cleanup::plan_job_params(conn, in.params);
    if (!plan) return jobs::JobOutcome::failed(kNoPlanToVerify);
    const int64_t plan_id = *plan;
    VerifySummary s;
    // Captures the summary by reference, so each call reports the counts as they are at that
    // moment.
    const auto detail = [&] {
        core::Json j = verify_summary_json(s);
        j["phase"] = "verifying";
        j["plan_id"] = plan_id;
        return j;
    };

    // All rows are read into memory and the statement is closed at the end of this block, before
    // the loops below delete catalog rows and open transactions on the same connection.
    std::vector<VerifyRow> rows;
    {
        // The LEFT JOIN keeps rows that have no folder; they come back with an empty `rel_dir`
        // instead of dropping out of the check.
        auto st = conn.prepare(
            "SELECT f.group_id, f.member_id, f.photo_id, f.dup_id, f.role, f.name, COALESCE(d.rel_dir,''), f.state, "
            "COALESCE(f.hash,''), f.bytes FROM dup_plan_files f LEFT JOIN dup_plan_dirs d ON d.id = f.dir_id WHERE "
            "f.plan_id=?1 ORDER BY f.id");
        // The journal is not open yet, so the early failures in this block return directly,
        // without finish_with_journal.
        if (!st) return jobs::JobOutcome::failed_with_progress(st.error(), detail());
        st->bind(1, plan_id);
        for (;;) {
            auto more = st->step();
            if (!more)
                return jobs::JobOutcome::failed_with_progress(
                    fmt::format("Orrerium could not read {}: {}", "this plan's rows", more.error()), detail());
            if (!*more) break;
            // The hash is trimmed so that one holding only blanks counts as not recorded.
            rows.push_back({st->column_opt_int(0), st->column_opt_int(1), st->column_opt_int(2), st->column_opt_int(3),
                            st->column_text(4), st->column_text(5), st->column_text(6), st->column_text(7),
                            std::string(core::trim_white_space(st->column_text(8))), st->column_int(9)});
        }
    }
    // Asks for the plan's journal under the same kind as the sweep. From here on each way out
    // except a pause goes through finish_with_journal, which closes the entry. Without an entry
    // the groups are still closed, but no undo item is written for them.
    const std::optional<int64_t> journal = journal::open_plan_journal(conn, "recycle_all_duplicates", plan_id);

    // `group_ids` names each group once for the closing loop. `touched` holds the photos of all
    // the plan's rows, kept ones too, so that the library scan can tell this plan's missing files
    // from others.
    std::set<int64_t> group_ids;
    std::unordered_set<int64_t> touched;
    for (const VerifyRow& r : rows) {
        if (r.group_id) group_ids.insert(*r.group_id);
        if (r.photo_id) touched.insert(*r.photo_id);
    }
    // The members are copied now because the undo record of a closed group describes them as they
    // were before their rows were retired below. A group whose members cannot be read gets an
    // empty list and goes on.
    std::map<int64_t, std::vector<catalog::GroupMemberRow>> members_at_start;
    for (const int64_t g : group_ids) {
        auto m = groups::load_group_members(conn, g);
        members_at_start[g] = m ? std::move(*m) : std::vector<catalog::GroupMemberRow>{};
    }

    const file_guard::Roots roots = recycle::removal_roots(in.root, &in.settings);
    // remove_catalog_rows needs somewhere to put its outcome, but nothing here reads it: success
    // is judged by counting the rows again.
    recycle::MassOutcome scratch;
    uint64_t n = 0;
    for (const VerifyRow& r : rows) {
        if (in.stop && in.stop->load()) {
            (void)importplan::merge_preflight_section(conn, plan_id, "verify", verify_summary_json(s));
            return finish_with_journal(conn, journal, jobs::JobOutcome::cancelled(detail()));
        }
        // A pause saves the summary and returns without closing the journal entry, so the resumed
        // run can go on with it. A stop, just above, closes it.
        if (in.pause && in.pause->load()) {
            (void)importplan::merge_preflight_section(conn, plan_id, "verify", verify_summary_json(s));
            return jobs::JobOutcome::paused(detail());
        }
        if (n++ % kVerifyReportEvery == 0) in.progress.report(0, 0, detail());
        ++s.rows_checked;

        // The file is looked at first: a row's catalog entry is retired only when the file it
        // names is gone from a place that answers. A file back at its place (restored from the
        // Trash, moved away and back) keeps its entry, and so does one that cannot be looked at.
        const fs::path path = cleanup::plan_file_path(in.root, r.rel_dir, r.name);
        // One look serves both the report and the decision to retire, so the two cannot disagree
        // about the same row.
        const kept_copy::Standing standing = kept_copy::look_at(path);
        if (r.state == "gone" && standing == kept_copy::Standing::Unreachable) {
            disagree(s, fmt::format("\u201c{}\u201d was recycled, but its place could not be looked at now, so its "
                                    "catalog entry was not retired. This is recorded, not silently fixed; run this step "
                                    "again once the drive it lives on answers.",
                                    r.name));
        } else if (r.state == "gone" && standing != kept_copy::Standing::Gone) {
            disagree(s, fmt::format("\u201c{}\u201d was recycled, but a file is still on disk at the path the catalog "
                                    "recorded for it \u2014 something outside this cleanup restored or recreated it. "
                                    "This is recorded, not silently fixed.",
                                    r.name));
        } else if (r.state == "kept") {
            // Only "kept" rows are measured against their record. A row in a state other than
            // "gone" or "kept" is counted as checked and draws no disagreement here.
            if (auto differs = kept_row_disagreement(conn, roots, r, path)) disagree(s, std::move(*differs));
        }

        // Retiring needs all of this at once: a duplicate, recorded as gone, its place seen to be
        // empty, and an id to retire by. An original's entry is never retired in this loop.
        if (r.role == "duplicate" && r.state == "gone" && standing == kept_copy::Standing::Gone &&
            (r.photo_id || r.dup_id)) {
            // The table follows the id that is set, with the photo first. The same query runs
            // before and after the removal, so both counts speak of the same row.
            const char* count_sql = r.photo_id ? "SELECT COUNT(*) FROM photos WHERE id=?1"
                                               : "SELECT COUNT(*) FROM duplicates WHERE id=?1";
            const int64_t id = r.photo_id ? *r.photo_id : *r.dup_id;
            const auto before = count_by_id(conn, count_sql, id);
            // The place the plan recorded is empty, but the photo may stand elsewhere now (taken
            // back from the Trash and filed into another folder since): its rows go only once
            // the file its own row names is gone too, and any doubt about that file keeps them.
            std::optional<std::string> filed_elsewhere;
            // Asked only while the photo's row still exists; with no row there is no other place
            // it could name.
            if (r.photo_id && before && *before != 0)
                if (auto back = recycled_photo_back(conn, roots, *r.photo_id))
                    filed_elsewhere = fmt::format("\u201c{}\u201d was recycled, but {}, so its catalog entry was "
                                                  "not retired. This is recorded, not silently fixed.",
                                                  r.name, *back);
            if (filed_elsewhere) {
                disagree(s, std::move(*filed_elsewhere));
            } else if (!before || *before == 0) {
                ++s.already_retired;
            } else {
                // The target says which rows go: a library photo by its id and hash, an archived
                // duplicate through its group membership when the plan knows one, or else by the
                // duplicate's id alone.
                recycle::ResolvedItem item;
                if (r.photo_id) {
                    std::string hash;
                    // The hash comes from the photo's present row and not from the plan. It stays
                    // empty if that row cannot be read.
                    if (auto st = conn.prepare("SELECT COALESCE(hash,'') FROM photos WHERE id=?1")) {
                        st->bind(1, *r.photo_id);
                        if (auto row = st->step(); row && *row) hash = st->column_text(0);
                    }
                    item.target = recycle::LibraryPhotoTarget{*r.photo_id, hash};
                } else if (r.member_id) {
                    item.target = recycle::GroupMemberDuplicateTarget{*r.member_id, *r.dup_id};
                } else {
                    item.target = recycle::ArchivedDuplicateTarget{*r.dup_id};
                }
                auto removed = recycle::remove_catalog_rows(conn, item, scratch);
                // The index drops the photo only after the catalog removal succeeded and named
                // one. The lock is held across both the loaded check and the removal, and an index
                // that is not loaded is left alone.
                if (removed && removed->photo_id) {
                    std::lock_guard lock(index.mutex);
                    if (index.loaded.load()) index.index.remove(*removed->photo_id);
                }
                // The recount decides, not the call's return: 1 before and 0 after is retired,
                // while a row still there or a count that cannot be read is a disagreement.
                const auto after = count_by_id(conn, count_sql, id);
                if (after && *after == 0)
                    ++s.retired;
                else
                    disagree(s, fmt::format("\u201c{}\u201d was recycled, but its catalog entry could not be retired "
                                            "cleanly. This is recorded, not silently fixed.",
                                            r.name));
            }
        }

    }

    // A copy the plan sent with its photo (the photo's thumbnail, its side file) whose photo kept
    // its rows above, its own file taken back from the Trash by hand since: the copy stayed in
    // the Trash, and the rows that name it go with the plan's record that it went, after every
    // photo's rows are settled, so that none is left naming a file in the Trash.
    for (const VerifyRow& r : rows) {
        // Leaves only side files that went and belong to a photo. Originals, duplicates and RAW
        // companions are not handled here. A failure is noted and the loop goes on to the next
        // row.
        if (r.state != "gone" || !r.photo_id || r.role == "duplicate" || r.role == "original" ||
            r.role == "raw_companion")
            continue;
        if (auto forgot = library::forget_copy_left_in_trash(conn, in.root, *r.photo_id,
                                                             cleanup::plan_file_path(in.root, r.rel_dir, r.name), r.bytes);
            !forgot)
            disagree(s, fmt::format("\u201c{}\u201d went to the Trash, and its catalog entry could not be retired ({}). "
                                    "This is recorded, not silently fixed.",
                                    r.name, forgot.error()));
    }

    // Groups are closed after the row loop, when the duplicates that could be retired have left
    // the catalog.
    for (const int64_t g : group_ids) {
        std::optional<int64_t> kept;
        // The copy to keep is the member on the plan's "original" row. A group with no such row,
        // or with no member id on it, is skipped and stays as it is.
        if (auto st = conn.prepare(
                "SELECT member_id FROM dup_plan_files WHERE plan_id=?1 AND group_id=?2 AND role='original' LIMIT 1")) {
            st->bind(1, plan_id).bind(2, g);
            if (auto row = st->step(); row && *row && !st->is_null(0)) kept = st->column_int(0);
        }
        if (!kept) continue;
        // Read before the change, to tell a group closed now from one closed earlier. A state that
        // cannot be read counts as not closed.
        const auto resolved_before = count_by_id(conn, "SELECT resolved_at IS NOT NULL FROM dup_groups WHERE id=?1", g);
        const bool was_resolved = resolved_before && *resolved_before != 0;
        (void)conn.exec("BEGIN IMMEDIATE");
        recycle::ResolvedItem item;
        // Runs inside the transaction opened above, so that the group's closing and its undo item
        // are committed together. The return value is ignored because the query below shows
        // whether the group is closed.
        item.target = recycle::GroupResolutionTarget{g, {*kept}};
        (void)recycle::remove_catalog_rows(conn, item, scratch);
        // Only the step from open to closed is counted and journalled. When the phase runs again
        // over a group it closed before, it adds neither a count nor a second undo item.
        if (!was_resolved) {
            const auto now = count_by_id(conn, "SELECT resolved_at IS NOT NULL FROM dup_groups WHERE id=?1", g);
            if (now && *now != 0) {
                ++s.groups_resolved;
                if (journal) {
                    std::vector<journal::RecycledMemberSnapshot> left;
                    // Uses the members saved at the start, and passes over the kept copy and
                    // RAW-linked members.
                    for (const catalog::GroupMemberRow& m : members_at_start[g]) {
                        if (m.id == *kept || m.is_raw_linked != 0) continue;
                        // Rebuilds the path under which the member's removal was journalled: a
                        // library photo's below the root, otherwise the archive path as stored. A
                        // member with neither gets no snapshot.
                        std::string file;
                        if (m.photo_id && !m.rel_path.empty())
                            file = (in.root / m.rel_path).string();
                        else if (!m.archive_path.empty())
                            file = m.archive_path;
                        if (file.empty()) continue;
                        // Matches on the exact path text within this entry, and takes the newest
                        // item if there are several. A member with no item here, such as one whose
                        // removal this entry does not hold, is left out of the snapshot.
                        auto st = conn.prepare(
                            "SELECT id FROM undo_items WHERE journal_id=?1 AND file_real_path=?2 ORDER BY id DESC LIMIT 1");
                        if (!st) continue;
                        st->bind(1, *journal).bind(2, file);
                        auto row = st->step();
                        if (!row || !*row) continue;
                        journal::RecycledMemberSnapshot snap;
                        // Ties the snapshot to the undo item of the file itself, while the fields
                        // below keep the member's details from before its row was retired.
                        snap.sibling_item_id = st->column_int(0);
                        snap.is_photo = m.photo_id.has_value();
                        snap.bytes = m.bytes;
                        snap.width = m.width;
                        snap.height = m.height;
                        snap.format = m.format;
                        snap.taken_at = m.taken_at;
                        snap.source_path = m.source_path;
                        snap.likeness = m.likeness;
                        snap.is_raw_linked = m.is_raw_linked;
                        left.push_back(std::move(snap));
                    }
                    journal::journal_group_resolved(conn, *journal, g, {*kept}, left);
                }
            }
        }
        (void)conn.exec("COMMIT");
    }

    // Runs after all catalog changes, so that entries retired above are not reported as missing
    // files. A failed scan becomes a note, not a disagreement, and the phase still finishes.
    auto scan = library::scan_orphans(in.root, std::nullopt, std::nullopt, library::kNoScanLimit);
    if (!scan) {
        verify_note(s, fmt::format(
                    "Orrerium checked every photograph this cleanup touched, and the wider whole-library check it also "
                    "runs could not be completed this time, so the rest of your library was NOT checked ({}). Nothing "
                    "was changed because of that \u2014 run Verify Library when you want the whole picture.",
                    scan.error()));
    } else {
        // Missing files of the plan's photos each count as a disagreement; the rest are only
        // totalled. Three missing files with one in `touched` give one disagreement and a single
        // note about 2 files.
        uint64_t elsewhere = 0;
        for (const library::MissingFile& m : scan->missing) {
            if (touched.contains(m.photo_id))
                disagree(s, fmt::format("the library's own verify found \u201c{}\u201d ({}) missing for a photo this "
                                        "cleanup touched \u2014 recorded, not silently fixed",
                                        m.rel_path, m.tier));
            else
                ++elsewhere;
        }
        if (elsewhere >= 1)
            verify_note(s, fmt::format("While checking, Orrerium also noticed {} file{} the catalog names elsewhere in your "
                                "library that {} not on the disk. They have nothing to do with this cleanup \u2014 none "
                                "of them belongs to a photograph it touched \u2014 so nothing was done about them here "
                                "and this step's own counts do not include them. Run Verify Library when you want to "
                                "look at them properly.",
                                elsewhere, elsewhere == 1 ? "" : "s", elsewhere == 1 ? "is" : "are"));
    }

    (void)importplan::merge_preflight_section(conn, plan_id, "verify", verify_summary_json(s));
    // Comes after the summary is stored, so a plan marked "done" has had its result written first.
    // Disagreements do not hold the plan back; only a failure to change the phase fails the job
    // here.
    if (auto moved = importplan::advance_plan_phase(conn, plan_id, "done"); !moved)
        return finish_with_journal(conn, journal, jobs::JobOutcome::failed_with_progress(moved.error(), detail()));
    in.progress.report(1, 1, detail());
    return finish_with_journal(conn, journal, jobs::JobOutcome::done(detail()));
}

// Binds the four plan phases to their job names. The first three each make their own probe as a
// local of the body, which keeps it alive for the whole phase it is passed to.
void install_phase_bodies() {
    jobs::install_program_body("dup_plan:plan_adjudicate", [](jobs::JobInputs& in) {
        const auto probe = trashroom::system_probe();
        return cleanup::run_adjudicate_phase(in, probe);
    });
    jobs::install_program_body("dup_plan:plan_execute", [](jobs::JobInputs& in) {
        const auto probe = trashroom::system_probe();
        return cleanup::run_execute_phase(in, probe);
    });
    jobs::install_program_body("dup_plan:plan_sweep", [](jobs::JobInputs& in) {
        const auto probe = trashroom::system_probe();
        return run_sweep_phase(in, probe);
    });
    // The check sends nothing to the Trash, so it takes no probe. It takes the lookalike index
    // instead, from which it drops the photos it retires.
    jobs::install_program_body("dup_plan:plan_verify",
                               [](jobs::JobInputs& in) { return run_verify_phase(in, lookalike_index::process_index()); });
}

}  // namespace cleanup
