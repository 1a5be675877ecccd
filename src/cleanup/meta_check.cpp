// Phase 2 of a cleanup plan: does each copy about to go carry something the kept photo lacks?
// The answer comes from the real merge, run inside a savepoint and rolled back at once, so
// it follows the merge rule exactly and leaves the catalog as it was. Only rows still
// undecided are checked: the verdicts are the phase's memory, and a row whose copy or trial
// merge could not be read stays undecided (and so is kept by adjudication) until a later run
// decides it.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "cleanup/meta.h"
#include "cleanup/wizard.h"
#include "core/text.h"
#include "importplan/plan_model.h"
#include "library/folders.h"
#include "metadata/xmp_summary.h"
#include "origmeta/best_copy.h"
#include "origmeta/sidecar_write.h"
#include "origmeta/write_back.h"
#include "recycle/row_proof.h"
#include "metadata/item_file.h"
#include "sidecars/sidecar_record.h"

namespace cleanup {

namespace fs = std::filesystem;

void MetaCheckTally::note(std::string text) {
    if (notes.size() < kMaxNotes) notes.push_back(std::move(text));
}

core::Json meta_check_summary(const MetaCheckTally& t) {
    core::Json out = core::Json::object();
    out["duplicates_checked"] = t.duplicates_checked;
    out["verdicts_written"] = t.verdicts_written;
    out["carries_yes"] = t.carries_yes;
    out["carries_no"] = t.carries_no;
    out["already_decided"] = t.already_decided;
    out["donor_unreadable"] = t.donor_unreadable;
    out["trial_failed"] = t.trial_failed;
    out["no_scan_queued"] = t.no_scan_queued;
    out["crowns_unreadable"] = t.crowns_unreadable;
    out["fields"] = core::Json{{"reach_a_file", t.reach_a_file}, {"catalog_only", t.catalog_only}};
    out["notes"] = t.notes;
    return out;
}

core::Json meta_check_progress(int64_t plan_id, int64_t checked, int64_t duplicates_total, const MetaCheckTally& t) {
    core::Json out = core::Json::object();
    out["phase"] = "checking";
    out["plan_id"] = plan_id;
    out["duplicates_checked"] = checked;
    out["duplicates_total"] = duplicates_total;
    out["verdicts_written"] = t.verdicts_written;
    out["carries_yes"] = t.carries_yes;
    out["carries_no"] = t.carries_no;
    out["already_decided"] = t.already_decided;
    out["donor_unreadable"] = t.donor_unreadable;
    out["trial_failed"] = t.trial_failed;
    out["fields_that_reach_a_file"] = t.reach_a_file;
    out["fields_catalog_only"] = t.catalog_only;
    out["notes"] = t.notes;
    return out;
}

Result<ProbeResult> probe_scratch_write(catalog::Connection& conn, int64_t kept_photo_id,
                                        const metamerge::MergeDonor& donor) {
    if (auto opened = conn.exec("SAVEPOINT dupmeta_probe"); !opened)
        return fail(fmt::format("the metadata check could not open its scratch point: {}", opened.error()));
    auto merged = metamerge::merge_fields(conn, kept_photo_id, donor, std::nullopt);
    if (auto undone = conn.exec("ROLLBACK TO dupmeta_probe; RELEASE dupmeta_probe"); !undone)
        return fail(fmt::format("the metadata check could not undo its own scratch write ({}) \u2014 the phase stopped "
                                "rather than leave a merge standing in the middle of a check",
                                undone.error()));
    ProbeResult out;
    if (merged) out.fields = std::move(*merged);
    else out.merge_error = std::move(merged.error());
    return out;
}

namespace {

// What the kept photo's own file already holds, for the photo evaluated last.
struct KeptFile {
    enum class State { NotYet, WithFile, WithoutFile };
    int64_t photo_id = 0;
    State state = State::NotYet;
    xmp::CarriedFields holds;
};

// Whether the file holds the write-back field of that name.
bool holds_field(const xmp::CarriedFields& c, std::string_view name) {
    if (name == "description") return c.description;
    if (name == "title") return c.title;
    if (name == "keywords") return c.keywords;
    if (name == "rating") return c.rating;
    if (name == "label") return c.label;
    if (name == "artist") return c.artist;
    if (name == "copyright") return c.copyright;
    if (name == "taken_at") return c.taken_at;
    if (name == "gps_lat") return c.gps_lat;
    return false;
}

void evaluate_kept_file(catalog::Connection& conn, const fs::path& root, int64_t photo_id, KeptFile& kept,
                        MetaCheckTally& tally) {
    kept = KeptFile{photo_id, KeptFile::State::WithoutFile, {}};
    // What the kept photo's file carries is read from the bytes its proof read, never from a
    // second opening of its name: a file put there since its row was written says nothing of it.
    auto proof = origmeta::prove_best_copy(conn, root, photo_id, file_guard::Act::Examine);
    if (!proof) {
        ++tally.crowns_unreadable;
        tally.note(fmt::format("photo {}'s own file is not on disk, so what its bytes already carry is unknown \u2014 the "
                               "catalog merge still stands, and nothing is claimed about the file",
                               photo_id));
        return;
    }
    auto bytes = *proof ? (*proof)->file.read_whole()
                        : file_guard::Guarded<std::vector<uint8_t>>(std::unexpected(proof->error()));
    if (!bytes) {
        ++tally.crowns_unreadable;
        tally.note(fmt::format("photo {}'s own file could not be read as the photo's ({}), so what its bytes already "
                               "carry is unknown \u2014 the catalog merge still stands, and nothing is claimed about "
                               "the file",
                               photo_id, bytes.error().what));
        return;
    }
    kept.state = KeptFile::State::WithFile;
    kept.holds = origmeta::fields_already_in_file(*bytes);
    // The side file the catalog pairs with the photo, whatever its name, read as the bytes its row
    // records: a file at the photo's side-file name that is another's, or one changed since its
    // row was written, says nothing of what the photo carries.
    auto side = sidecar_record::read_photo_sidecar(conn, photo_id, (*proof)->path, origmeta::kMaxSidecarBytes);
    if (side && *side) xmp::carried_flags((*side)->text, kept.holds);
    else if (!side)
        tally.note(fmt::format("photo {}'s side file was not read for what it carries ({}) \u2014 only its own file "
                               "counts",
                               photo_id, side.error().what));
}

// The carried fields counted as reaching the kept photo's file or staying in the catalog.
void account_fields(const std::vector<std::string>& fields, const KeptFile& kept, MetaCheckTally& tally) {
    for (const std::string& name : fields) {
        const bool reaches = kept.state == KeptFile::State::WithFile && planexec::meta_field_entry(name) &&
                             !holds_field(kept.holds, name);
        ++(reaches ? tally.reach_a_file : tally.catalog_only);
    }
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ',';
        out += n;
    }
    return out;
}

// The copy as a merge donor: a library photo's catalog row, else the archived file.
std::optional<metamerge::MergeDonor> read_donor(catalog::Connection& conn, const file_guard::Roots& roots,
                                               const planexec::PlanFileRow& row) {
    if (row.photo_id) return metamerge::read_target_fields(conn, *row.photo_id);
    if (row.dup_id) return metadata::locate_item_file(conn, roots, *row.dup_id);
    return std::nullopt;
}

}  // namespace

jobs::JobOutcome run_meta_check_phase(jobs::JobInputs& in) {
    in.progress.phase_started("checking");
    catalog::Connection& conn = in.conn;
    const auto plan = cleanup::plan_job_params(conn, in.params);
    if (!plan)
        return jobs::JobOutcome::failed("there is no open duplicate plan to check \u2014 phase 1 has not run for this job");
    const int64_t plan_id = *plan;

    int64_t duplicates_total = 0;
    if (auto st = conn.prepare("SELECT COUNT(*) FROM dup_plan_files WHERE plan_id=?1 AND role=?2")) {
        st->bind(1, plan_id).bind(2, "duplicate");
        if (auto row = st->step(); row && *row) duplicates_total = st->column_int(0);
    }

    MetaCheckTally tally;
    KeptFile kept;
    int64_t checked = 0;
    const auto record = [&] { return meta_check_progress(plan_id, checked, duplicates_total, tally); };
    const auto store_summary = [&] {
        (void)importplan::merge_preflight_section(conn, plan_id, "meta_check", meta_check_summary(tally));
    };

    auto verdict = conn.prepare("SELECT carries FROM dup_meta_scan WHERE plan_id=?1 AND member_id=?2");
    auto write = conn.prepare(
        "UPDATE dup_meta_scan SET carries=?3, fields=?4, field_count=?5, scanned_at=datetime('now','localtime') "
        "WHERE plan_id=?1 AND member_id=?2");
    if (!write) return jobs::JobOutcome::failed_with_progress(write.error(), record());

    int64_t cursor = 0;
    for (;;) {
        auto page = record_plan_sidecars(conn, plan_id, cursor, kPlanPage);
        if (!page) return jobs::JobOutcome::failed_with_progress(page.error(), record());
        if (page->empty()) break;
        for (const planexec::PlanFileRow& row : *page) {
            cursor = row.id;
            if (row.role != "duplicate") continue;
            if (in.stop->load()) {
                store_summary();
                return jobs::JobOutcome::cancelled(record());
            }
            if (in.pause->load()) {
                store_summary();
                return jobs::JobOutcome::paused(record());
            }
            if (checked % kProgressEvery == 0)
                in.progress.report(static_cast<uint64_t>(checked),
                                   static_cast<uint64_t>(std::max(duplicates_total, checked)), record());
            ++checked;
            ++tally.duplicates_checked;

            if (!row.member_id) {
                ++tally.no_scan_queued;
                continue;
            }
            const int64_t member = *row.member_id;
            std::optional<int64_t> carries;
            if (verdict) {
                verdict->reset();
                verdict->bind(1, plan_id).bind(2, member);
                if (auto r = verdict->step(); r && *r) carries = verdict->column_int(0);
                verdict->reset();
            }
            if (!carries || !row.steward_photo_id) {
                ++tally.no_scan_queued;
                tally.note(fmt::format("member {} has no metadata check queued \u2014 its group's best copy is an archived "
                                       "record, not a library photo, so there is no catalog row to merge into",
                                       member));
                continue;
            }
            if (*carries == 0 || *carries == 1) {
                ++tally.already_decided;
                continue;
            }

            const auto donor = read_donor(conn, recycle::removal_roots(in.root, &in.settings), row);
            if (!donor) {
                ++tally.donor_unreadable;
                tally.note(fmt::format("member {}'s own copy could not be read, so nothing can be said about what it "
                                       "carries \u2014 it stays undecided and is checked again next run",
                                       member));
                continue;
            }

            auto probe = probe_scratch_write(conn, *row.steward_photo_id, *donor);
            if (!probe) return jobs::JobOutcome::failed_with_progress(probe.error(), record());
            // A merge that fails says nothing about what the copy carries: calling it "nothing"
            // would let adjudication give the copy up with its details unread.
            if (probe->merge_error) {
                ++tally.trial_failed;
                tally.note(fmt::format("member {}'s trial merge failed ({}), so what it carries is unknown \u2014 it "
                                       "stays undecided, is kept, and is checked again next run",
                                       member, *probe->merge_error));
                continue;
            }

            if (kept.state == KeptFile::State::NotYet || kept.photo_id != *row.steward_photo_id)
                evaluate_kept_file(conn, in.root, *row.steward_photo_id, kept, tally);
            account_fields(probe->fields, kept, tally);

            const bool yes = !probe->fields.empty();
            write->reset();
            write->bind(1, plan_id)
                .bind(2, member)
                .bind(3, int64_t{yes ? 1 : 0})
                .bind(4, joined(probe->fields))
                .bind(5, static_cast<int64_t>(probe->fields.size()));
            if (auto ran = write->run(); !ran)
                return jobs::JobOutcome::failed_with_progress(
                    fmt::format("the yes/no could not be recorded for member {}: {}", member, ran.error()), record());
            ++tally.verdicts_written;
            ++(yes ? tally.carries_yes : tally.carries_no);
        }
    }

    store_summary();
    if (auto moved = importplan::advance_plan_phase(conn, plan_id, "merging"); !moved)
        return jobs::JobOutcome::failed_with_progress(moved.error(), record());
    const auto end = static_cast<uint64_t>(std::max(duplicates_total, checked));
    in.progress.report(end, end, record());
    return jobs::JobOutcome::done(record());
}

}  // namespace cleanup
