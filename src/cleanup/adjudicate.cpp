// Adjudication of a cleanup plan, with the guards it shares with the execute phase: the Trash
// room ledger, the information a copy still owes, and the proof that the same photograph
// survives elsewhere.
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "catalog/shared.h"
#include "cleanup/execute_phase.h"
#include "cleanup/limits.h"
#include "cleanup/meta.h"
#include "cleanup/move_aside.h"
#include "cleanup/wizard.h"
#include "core/text.h"
#include "cleanup/lookalikes.h"
#include "importplan/plan_model.h"
#include "importplan/planexec.h"
#include "library/kept_copy.h"
#include "recycle/row_proof.h"
#include "recycle/refusals.h"

namespace cleanup {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kAdjudicatePage = 300;
constexpr uint64_t kAdjudicateReportEvery = 25;

constexpr const char* kNoPlanToAdjudicate =
    "there is no open duplicate plan to decide \u2014 \u201cFind every copy\u201d has not run for this job";

// The fields the write-back puts into a photo's own file, as an SQL list of literals.
std::string written_fields_sql() {
    // Two fields a and b give 'a','b'. The names go into the SQL unescaped, so none of them may
    // contain a single quote.
    std::string out;
    for (const char* field : origmeta::kWriteBackFields) out += fmt::format("{}'{}'", out.empty() ? "" : ",", field);
    return out;
}

std::string size_changed(std::string_view name, int64_t recorded, int64_t now) {
    return fmt::format(
        "\u201c{}\u201d is not the file this plan looked at \u2014 it was {} bytes when the copies were found and it "
        "is {} bytes now. A decision made about different bytes is not one to act on, so nothing was decided for this "
        "file and it is exactly where its owner left it. Run \u201cFind every copy\u201d again to look at it afresh.",
        name, recorded, now);
}

std::string information_pending(std::string_view name) {
    return fmt::format(
        "\u201c{}\u201d was KEPT: some of the information it lent to the copy you are keeping has not been written "
        "into that copy's own file yet. Nothing that carries information is removed before the information has "
        "landed \u2014 run \u201cMove that information into the copies you keep\u201d again, and this copy will be "
        "decided afterwards.",
        name);
}

std::string information_unchecked(std::string_view name) {
    return fmt::format(
        "\u201c{}\u201d was KEPT: Orrerium could not yet tell whether it carries information the copy you are "
        "keeping lacks, so it is not removed on a guess \u2014 run \u201cCheck for extra information\u201d again, "
        "and this copy will be decided afterwards.",
        name);
}

std::string no_contents_record(std::string_view name) {
    return fmt::format(
        "\u201c{}\u201d was KEPT: Orrerium has no record of this file's contents, so it cannot prove that the same "
        "photograph survives anywhere else. It is never sent to the Trash on a guess.",
        name);
}

std::string only_copy(std::string_view name, const fs::path& file) {
    return fmt::format(
        "\u201c{}\u201d was KEPT: it is the only copy of those bytes Orrerium can find. The library photo it was "
        "archived against is no longer on disk, so sending this file to the Trash would lose the photograph itself. "
        "Use \u201cImport anyway\u201d to put it back in the library, or reconnect the drive the library lives on and "
        "try again. ({})",
        name, file.string());
}

// A failed query and an empty result both give 0. That suits the progress figures it is used for
// here, but not a decision about a file.
int64_t adjudicated_count_or_zero(catalog::Connection& conn, const std::string& sql, int64_t plan_id) {
    auto v = conn.query_int(sql, plan_id);
    return v && *v ? **v : 0;
}

}  // namespace

// Books room for one file and returns nothing, or says why it may not go. A refusal leaves the
// booked total of the volume as it was, so a smaller file that comes later can still fit.
std::optional<BinRoomRefusal> reserve_bin_room(BinRoomLedger& ledger, const trashroom::BinProbe& probe,
                                               const fs::path& path, int64_t bytes) {
    const auto root = probe.volume_of_path(path);
    if (!root) return BinRoomRefusal{path.string(), "the system reports no Trash for the volume this file is on"};
    auto fit = ledger.fits.find(*root);
    // Each volume is measured once, at its first file, and the figures stay in the ledger. Files
    // booked afterwards count only through `reserved`; measuring again after some had moved would
    // count them twice.
    if (fit == ledger.fits.end()) fit = ledger.fits.emplace(*root, trashroom::volume_quota_facts(probe, *root)).first;
    const trashroom::VolumeQuota& q = fit->second;
    if (q.no_bin) return BinRoomRefusal{*root, "there is no Trash on this volume"};
    if (q.estimated && !ledger.allow_guessed_size)
        return BinRoomRefusal{*root, "the Trash's size is not on record, so the only figure available is a guess"};

    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // A size of zero or less books nothing, yet the file still needs the margin to be free.
    const uint64_t own = bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
    const uint64_t already = ledger.reserved[*root];
    // Stops at the largest value instead of wrapping round to a small sum that would seem to fit.
    const uint64_t needed = own > kMax - already ? kMax : own + already;
    const uint64_t free = q.quota_bytes > q.used_bytes ? q.quota_bytes - q.used_bytes : 0;
    // The first half keeps margin plus needed from overflowing in the second. With a quota of
    // 1000, 400 used, a margin of 100 and 300 already booked, 600 is free: a file of 200 needs
    // exactly 600 and fits, one of 201 is refused.
    if (needed > kMax - ledger.margin_bytes || free < ledger.margin_bytes + needed)
        return BinRoomRefusal{*root, "the Trash does not have room for it"};
    // `needed` already includes the earlier bookings, so it replaces the total and is not added to
    // it.
    ledger.reserved[*root] = needed;
    return std::nullopt;
}

// Writes are matched by photo and by field, so a photo leaves the set only when each of its lent
// fields has a write on record. With two lent fields and one written, it is still in the set.
std::set<int64_t> photos_with_unwritten_information(catalog::Connection& conn) {
    std::set<int64_t> out;
    auto st = conn.prepare(fmt::format(
        "SELECT DISTINCT p.photo_id FROM meta_provenance p WHERE p.field IN ({0}) AND EXISTS (SELECT 1 FROM photos "
        "WHERE photos.id = p.photo_id) AND NOT EXISTS (SELECT 1 FROM original_meta_writes w WHERE w.photo_id = "
        "p.photo_id AND w.field = p.field)",
        written_fields_sql()));
    if (!st) return out;
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        out.insert(st->column_int(0));
    }
    return out;
}

// Returns the sentence that keeps the copy, or nothing when no information stands in the way. The
// first test concerns the kept photo, so a field still unwritten there holds back every copy that
// names this photo as its steward, whichever copy lent it.
std::optional<std::string> information_refusal(catalog::Connection& conn, const planexec::PlanFileRow& row,
                                               const std::set<int64_t>& unwritten) {
    if (row.steward_photo_id && unwritten.contains(*row.steward_photo_id)) return information_pending(row.name);
    if (!row.member_id) return std::nullopt;
    // The check of this member: a row not yet answered (or whose check failed) and a row whose
    // information was found but not merged both keep the copy; no row means the survey had
    // nothing to check (its kept copy is no library photo).
    auto st = conn.prepare("SELECT carries, merged_at IS NOT NULL FROM dup_meta_scan WHERE plan_id=?1 AND member_id=?2");
    // A check that cannot be read keeps the copy, here and at the step below; only a query that
    // ran and found no row lets it pass.
    if (!st) return information_unchecked(row.name);
    st->bind(1, row.plan_id).bind(2, *row.member_id);
    auto found = st->step();
    if (!found) return information_unchecked(row.name);
    if (!*found) return std::nullopt;
    // 0 means nothing to carry over, and the copy may go. 1 means something was found, and it may
    // go only once `merged_at` is set. Any other value counts as not yet answered and keeps it.
    const int64_t carries = st->column_int(0);
    if (carries == 0) return std::nullopt;
    if (carries == 1) return st->column_int(1) != 0 ? std::nullopt : std::optional(information_pending(row.name));
    return information_unchecked(row.name);
}

std::string lookalike_not_a_copy(std::string_view name) {
    return fmt::format(
        "\u201c{}\u201d was KEPT: it looks like the copy this set is keeping, but it is not the same file \u2014 it "
        "may be a photograph of its own. It goes to the Trash only if you tick it before the extra copies are sent.",
        name);
}

// Returns nothing when the file may go, otherwise the sentence that keeps it. A live copy proven
// by the same hash is enough by itself; the look-alike rule is tried only after that proof has
// failed.
std::optional<std::string> check_member_survives(catalog::Connection& conn, const file_guard::Roots& roots,
                                                 const planexec::PlanFileRow& row, const fs::path& file,
                                                 std::optional<int64_t> min_likeness) {
    // Both this hash and the kept photo's are trimmed, so stray white space in a stored value
    // cannot make equal hashes look different.
    const std::string hash(core::trim_white_space(row.hash.value_or("")));
    if (hash.empty()) return no_contents_record(row.name);
    if (kept_copy::prove_live_copy(conn, roots, hash, file)) return std::nullopt;
    // However alike the two pictures are, a file of other bytes than the photo kept is not a
    // copy of it: two captures of one screen, minutes apart, look all but the same. Such a
    // look-alike goes only when the user ticked it, and then only while the kept photo is
    // proven by its bytes and the two are at least as alike as the plan's floor.
    if (row.steward_photo_id && row.photo_id) {
        auto st = conn.prepare("SELECT COALESCE(hash,'') FROM photos WHERE id=?1");
        // Stays empty when the photo's hash cannot be read. The look-alike branch is then passed
        // over and the file is kept by the last return.
        std::string kept_hash;
        if (st) {
            st->bind(1, *row.steward_photo_id);
            if (auto r = st->step(); r && *r) kept_hash = std::string(core::trim_white_space(st->column_text(0)));
        }
        if (!kept_hash.empty() && kept_hash != hash) {
            // The tick is carried in the row's own refusal column, so the row must be read before
            // a decision overwrites that column. A plan without a floor accepts no look-alike.
            if (min_likeness && row.refusal == kChosenLookalike) {
                const auto likeness = lookalikes::photo_likeness(conn, *row.photo_id, *row.steward_photo_id);
                if (likeness &&
                    kept_copy::prove_kept_copy(conn, roots, kept_copy::KeptCopy::photo(*row.steward_photo_id))) {
                    // A likeness equal to the floor is enough. The stored floor is clamped first,
                    // so a value outside the permitted range is not compared as it stands.
                    if (*likeness >= cleanup::clamp_likeness(*min_likeness)) return std::nullopt;
                }
            }
            return lookalike_not_a_copy(row.name);
        }
    }
    // Reached when the hashes are equal or the kept one is unknown, and no live copy could be
    // proven.
    return only_copy(row.name, file);
}

core::Json adjudicate_tally_json(const AdjudicateTally& t) {
    core::Json j = core::Json::object();
    j["decided"] = t.decided;
    j["already_decided"] = t.already_decided;
    j["condemned"] = t.condemned;
    j["kept"] = t.kept;
    j["skipped_derived"] = t.skipped_derived;
    j["refused_by_law"] = t.refused_by_law;
    j["bytes_condemned"] = t.bytes_condemned;
    j["notes"] = t.notes;
    return j;
}

core::Json adjudicate_checkpoint_json(int64_t plan_id, uint64_t rows_done, uint64_t rows_total,
                                      const AdjudicateTally& t) {
    core::Json j = adjudicate_tally_json(t);
    j["phase"] = "planning";
    j["plan_id"] = plan_id;
    j["rows_done"] = rows_done;
    // The total was counted when the run began, and rows may have been added since. With 100
    // counted and 103 done it reports 103, so progress never passes its end.
    j["rows_total"] = std::max(rows_total, rows_done);
    return j;
}

// Judges the whole payload against the Trash of the library's volume. It refuses nothing: it
// returns a verdict word with its figures, or an empty verdict with the error in the record when
// the measurement failed.
PlanBinVerdict measure_plan_bin(const trashroom::BinProbe& probe, const fs::path& library_root, uint64_t payload_bytes,
                                uint64_t payload_files) {
    PlanBinVerdict v;
    const auto not_measured = [&](std::string why) {
        v.verdict.clear();
        v.record = core::Json{{"error", std::move(why)}, {"payload_bytes", payload_bytes}, {"payload_files", payload_files}};
        return v;
    };
    auto fit = trashroom::bin_fit_for_path(probe, library_root);
    if (!fit) return not_measured(fit.error());
    const trashroom::VolumeQuota& q = *fit;
    // A size of zero is treated as not read, not as a full volume. A volume without a Trash skips
    // this test, since its verdict does not depend on the size.
    if (!q.no_bin && q.volume_bytes == 0)
        return not_measured(fmt::format("the size of the volume at {} could not be read", q.root));
    // Held at zero when more is used than the quota allows: a quota of 500 with 700 used would
    // otherwise wrap to an enormous amount of free room.
    const uint64_t free = q.quota_bytes > q.used_bytes ? q.quota_bytes - q.used_bytes : 0;
    v.record = core::Json{{"drive", q.root},
                          {"quota_bytes", q.quota_bytes},
                          {"used_bytes", q.used_bytes},
                          {"free_bytes", free},
                          {"quota_estimated", q.estimated},
                          {"payload_bytes", payload_bytes},
                          {"payload_files", payload_files},
                          {"safety_margin_bytes", trashroom::kSafetyMargin}};
    // The missing Trash is tested first because the other figures mean nothing without one. In the
    // next test the first half guards the sum against overflow; a payload of exactly the free room
    // less the margin still fits.
    if (q.no_bin) {
        v.verdict = "NO_BIN_ON_VOLUME";
    } else if (payload_bytes > std::numeric_limits<uint64_t>::max() - trashroom::kSafetyMargin ||
               payload_bytes + trashroom::kSafetyMargin > free) {
        v.verdict = "WILL_NOT_FIT";
    } else {
        // The Trash's room is read from the file system, never estimated.
        v.verdict = "FITS";
    }
    return v;
}

// Decides the undecided rows page by page, then measures the Trash for all that is condemned and
// moves the plan to "ready". Each decision is stored before the next row is looked at, and only
// undecided rows are selected, so a run that was paused, cancelled or failed is taken up again
// where it left off.
jobs::JobOutcome run_adjudicate_phase(jobs::JobInputs& in, const trashroom::BinProbe& probe) {
    in.progress.phase_started("planning");
    catalog::Connection& conn = in.conn;
    const auto plan = cleanup::plan_job_params(conn, in.params);
    if (!plan) return jobs::JobOutcome::failed(kNoPlanToAdjudicate);
    const int64_t plan_id = *plan;

    const int64_t start_total = adjudicated_count_or_zero(
        conn, "SELECT COUNT(*) FROM dup_plan_files WHERE plan_id=?1 AND state IN ('planned','condemned','staged')",
        plan_id);
    AdjudicateTally t;
    // Rows decided by earlier runs give this run its starting point: of 1000 rows with 400
    // decided, it starts at 400 of 1000. The other figures in the tally count this run only.
    t.already_decided = static_cast<uint64_t>(std::max<int64_t>(
        adjudicated_count_or_zero(conn,
                      "SELECT COUNT(*) FROM dup_plan_files WHERE plan_id=?1 AND state IN "
                      "('planned','condemned','staged') AND action <> 'undecided'",
                      plan_id),
        0));
    uint64_t rows_done = t.already_decided;
    const uint64_t rows_total = static_cast<uint64_t>(std::max<int64_t>(start_total, 0));
    // Read once for the whole run, as is the floor below. Information written while the run is
    // under way is not noticed until the next one.
    const std::set<int64_t> unwritten = photos_with_unwritten_information(conn);
    const std::optional<int64_t> floor = cleanup::plan_min_likeness(conn, plan_id);

    const auto checkpoint = [&] { return adjudicate_checkpoint_json(plan_id, rows_done, rows_total, t); };
    // A failure to store this summary is ignored, because the decisions themselves are already in
    // their own rows.
    const auto publish = [&] { (void)importplan::merge_preflight_section(conn, plan_id, "plan", adjudicate_tally_json(t)); };
    const auto report = [&] {
        in.progress.report(rows_done, std::max(rows_total, rows_done), checkpoint());
    };

    // The kept copy, proven by its bytes once per run of rows of one group: why it is not, or
    // nothing when it is.
    const file_guard::Roots roots = recycle::removal_roots(in.root, &in.settings);
    // The outer optional says whether anything has been cached, the inner one whether the row has
    // a group. With a single optional, a first row without a group would match the empty cache and
    // skip the proof of its kept copy.
    std::optional<std::optional<int64_t>> cached_group;
    std::optional<file_guard::Refusal> kept_refused;

    // Pages go by the last id seen, not by an offset. Decided rows drop out of the query, so an
    // offset of 300 after the first page would jump over 300 rows still undecided.
    int64_t cursor = 0;
    uint64_t n = 0;
    for (;;) {
        auto st = conn.prepare(
            "SELECT f.id, f.plan_id, f.group_id, f.member_id, f.photo_id, f.dup_id, f.steward_photo_id, f.role, "
            "f.dir_id, f.name, f.bytes, f.hash, f.action, f.refusal, f.state, f.attempts, f.error, f.acted_at, "
            "COALESCE(d.rel_dir,'') FROM dup_plan_files f LEFT JOIN dup_plan_dirs d ON d.id = f.dir_id WHERE "
            "f.plan_id=?1 AND f.id>?2 AND f.state IN ('planned','condemned','staged') AND f.action=?3 ORDER BY f.id "
            "LIMIT ?4");
        if (!st) return jobs::JobOutcome::failed_with_progress(st.error(), checkpoint());
        st->bind(1, plan_id).bind(2, cursor).bind(3, "undecided").bind(4, kAdjudicatePage);
        // The page is read to its end before any row is updated, so the query is not stepping
        // through the table while the table changes.
        std::vector<std::pair<planexec::PlanFileRow, std::string>> page;
        for (;;) {
            auto more = st->step();
            if (!more)
                return jobs::JobOutcome::failed_with_progress(
                    fmt::format("Orrerium could not read {}: {}", "this plan's undecided rows", more.error()),
                    checkpoint());
            if (!*more) break;
            // Columns count from 0, and `rel_dir` is the nineteenth, hence 18. A column added to
            // the query before it moves this index.
            page.emplace_back(planexec::plan_file_row_at(*st), st->column_text(18));
        }
        if (page.empty()) break;

        for (const auto& [row, rel_dir] : page) {
            cursor = row.id;
            // Stop and pause are looked at before the row is touched, so it stays undecided for
            // the next run. Stop wins when both are set.
            if (in.stop && in.stop->load()) {
                publish();
                return jobs::JobOutcome::cancelled(checkpoint());
            }
            if (in.pause && in.pause->load()) {
                publish();
                return jobs::JobOutcome::paused(checkpoint());
            }
            // `n` counts the rows of this run alone, so reports come before its 1st, 26th and 51st
            // row, wherever an earlier run ended.
            if (n % kAdjudicateReportEvery == 0) report();

            // Rows come in id order, not by group. Groups that alternate A, B, A are proven three
            // times, which costs time but changes no decision about which proof a row gets.
            if (!cached_group || *cached_group != row.group_id) {
                cached_group = row.group_id;
                auto kept = cleanup::prove_group_kept_copy(conn, roots, plan_id, row.group_id, row.steward_photo_id);
                kept_refused = kept ? std::nullopt : std::optional(std::move(kept.error()));
            }

            // Keeping is the default, and "recycle" is set in one place only, after every check
            // has let the file through. `by_law` marks the refusals that are counted and noted in
            // the tally.
            std::string action = "keep", refusal, fingerprint;
            bool by_law = false;
            if (row.role == "raw_companion") {
                refusal =
                    "this is the photographer's own RAW file, linked and never owned by Orrerium \u2014 it is listed so "
                    "the catalog knows where it is, and it is never acted on";
                // Counted as a refusal by law. The kept original below is not, so it adds to
                // `kept` without a note.
                by_law = true;
            } else if (row.role == "original") {
                refusal = fmt::format(
                    "\u201c{}\u201d is the copy this set is keeping \u2014 the highest quality picture of the group, "
                    "chosen when the copies were first found, and the one every other copy's information has been "
                    "merged into. The copy you keep is never sent to the Trash by this program.",
                    row.name);
            } else if (row.role != "duplicate") {
                // A role not named here is skipped, never condemned, so a new role does nothing
                // until it has a branch of its own.
                action = "skip";
                refusal = cleanup::generated_file_note(row.name, row.role);
            } else {
                // Set in advance and cleared only when the file is condemned, so each refusal in
                // the chain below counts as one by law.
                by_law = true;
                const fs::path file = cleanup::plan_file_path(in.root, rel_dir, row.name);
                // The first check to object supplies the sentence. The file itself is looked at
                // before the proofs and database guards, and survival comes last, so a file that
                // is gone or has changed is not described as an only copy.
                struct stat sb {};
                const bool present = kept_copy::look_at(file) == kept_copy::Standing::Ordinary &&
                                     ::lstat(file.c_str(), &sb) == 0;
                if (!present) {
                    // A recorded size of zero or less counts as unknown and is not compared. With
                    // 2000 bytes on record and 1999 on disk, the file is kept.
                    refusal = cleanup::not_on_disk_sentence(row.name);
                } else if (row.bytes > 0 && row.bytes != static_cast<int64_t>(sb.st_size)) {
                    refusal = size_changed(row.name, row.bytes, static_cast<int64_t>(sb.st_size));
                } else if (kept_refused) {
                    refusal = cleanup::kept_copy_refusal_sentence(row.name, *kept_refused);
                } else if (auto owed = information_refusal(conn, row, unwritten)) {
                    refusal = *owed;
                } else if (auto guard = row.photo_id ? recycle::recycle_refusal(conn, in.root, *row.photo_id)
                                                     : std::nullopt) {
                    refusal = *guard;
                } else if (auto lone = check_member_survives(conn, roots, row, file, floor)) {
                    refusal = *lone;
                } else {
                    action = "recycle";
                    by_law = false;
                    // Taken only for a file that is to go; for the other rows an empty fingerprint
                    // is stored.
                    fingerprint = planexec::file_fingerprint(file);
                }
            }

            // Action, reason and fingerprint are written in one statement, so a row never shows
            // one without the others. `state` is left alone. The reason replaces whatever the
            // column held, including the mark of a ticked look-alike.
            auto w = conn.prepare("UPDATE dup_plan_files SET action=?2, refusal=?3, fingerprint=?4 WHERE id=?1");
            Status written = w ? Status{} : fail(w.error());
            if (w) {
                w->bind(1, row.id).bind(2, action).bind(3, refusal).bind(4, fingerprint);
                written = w->run();
            }
            // The job ends before this row enters the tally, so the tally counts only decisions
            // that were stored.
            if (!written) {
                publish();
                return jobs::JobOutcome::failed_with_progress(
                    fmt::format("dup_plan_files row {}: {}", row.id, written.error()), checkpoint());
            }

            ++t.decided;
            if (action == "skip") {
                ++t.skipped_derived;
            } else if (action == "recycle") {
                ++t.condemned;
                // A negative size counts as 0; cast directly to unsigned, -1 would add an enormous
                // number of bytes.
                t.bytes_condemned += static_cast<uint64_t>(std::max<int64_t>(row.bytes, 0));
            } else {
                ++t.kept;
                if (by_law) {
                    ++t.refused_by_law;
                    // Notes stop at the limit, but the count above goes on, so `refused_by_law`
                    // may exceed the number of notes.
                    if (t.notes.size() < kMaxNotes) t.notes.push_back(refusal);
                }
            }
            ++rows_done;
            ++n;
        }
    }

    // The verdict of an earlier run is gone before this one is measured: a plan never shows
    // a verdict about bytes it no longer condemns.
    if (auto clear = conn.prepare("UPDATE dup_plans SET bin_verdict='', bin_json='{}' WHERE id=?1")) {
        clear->bind(1, plan_id);
        (void)clear->run();
    }
    // Summed from the table and not from the tally, which knows this run only. With 40 files
    // condemned before a pause and 10 after it, the tally says 10, but the Trash must take 50.
    uint64_t payload_bytes = 0, payload_files = 0;
    if (auto st = conn.prepare(
            "SELECT COALESCE(SUM(MAX(bytes,0)),0), COUNT(*) FROM dup_plan_files WHERE plan_id=?1 AND action='recycle'")) {
        st->bind(1, plan_id);
        if (auto r = st->step(); r && *r) {
            payload_bytes = static_cast<uint64_t>(std::max<int64_t>(st->column_int(0), 0));
            payload_files = static_cast<uint64_t>(std::max<int64_t>(st->column_int(1), 0));
        }
    }
    const PlanBinVerdict verdict = measure_plan_bin(probe, in.root, payload_bytes, payload_files);
    // An unmeasured Trash is stored as well: the verdict stays empty and the record holds the
    // error.
    if (auto st = conn.prepare("UPDATE dup_plans SET bin_verdict=?2, bin_json=?3 WHERE id=?1")) {
        st->bind(1, plan_id).bind(2, verdict.verdict).bind(3, verdict.record.dump());
        (void)st->run();
    }
    publish();
    // The phase moves last, after the summary and the verdict. If it fails, the decisions remain,
    // and another run finds no undecided rows, measures again and retries this step.
    if (auto moved = importplan::advance_plan_phase(conn, plan_id, "ready"); !moved)
        return jobs::JobOutcome::failed_with_progress(moved.error(), checkpoint());
    // The loop reports only before every 25th row. With 30 rows the last report there says 25, and
    // this one brings it to 30.
    report();
    return jobs::JobOutcome::done(checkpoint());
}

}  // namespace cleanup
