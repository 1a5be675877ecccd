/*
 * Runs the scan first, then walks the stems it left in a temporary table on the same connection,
 * matching and judging the pairs again before acting on them. One PairsProgress carries the run's
 * state: the branches add to its counters, and the same figures feed the progress reports, the
 * journal summary and the outcome. The journal entry opens after the scan and is closed on the
 * exits that follow, whether the run ends, stops on a flag or cannot list the stems. A pair that
 * cannot be settled is counted as skipped and the loop goes on.
 */
#include "pairs/resolve.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "imaging/lookalike_index.h"
#include "journal/journal.h"
#include "library/file_guard.h"
#include "metamerge/metamerge.h"
#include "pairs/pairs.h"
#include "pairs/scan.h"

namespace pairs {

namespace {

// Caps the stored texts and not the count: after 60 errors, errors holds 50 lines and error_count
// says 60.
constexpr std::size_t kMaxPairErrors = 50;
constexpr uint64_t kStemStride = 64;
constexpr auto kReportEvery = std::chrono::milliseconds(200);

// The look-alike index is shared by the process, so its mutex is held across the removal. Called
// once an archive or adoption has succeeded; a JPEG left in place keeps its entry.
void forget_look_alike(int64_t photo_id) {
    auto& shared = lookalike_index::process_index();
    std::lock_guard lock(shared.mutex);
    shared.index.remove(photo_id);
}

// What the entry this run writes into already holds of JPEGs that left the library: a run cut
// short by a kill leaves its entry open for the run that resumes it, and the launch finishes an
// act the kill cut short into that entry (an archive's rows with its undo item). Those JPEGs are
// gone from the catalog, so the resumed run never meets their pairs again; its figures start
// from them, counted as the catalog holds them (an item whose JPEG is back, or never left, is no
// act of the run).
void count_done_before(catalog::Connection& conn, int64_t entry, PairsProgress& p) {
    uint64_t pairs = 0;
    // The inner query folds several undo items of the same kind for one photo into one row with
    // the largest size, so items of 0 and 500 bytes for photo 7 count as one JPEG of 500 bytes.
    auto st = conn.prepare(
        "SELECT kind, COUNT(*), COALESCE(SUM(size), 0) FROM (SELECT json_extract(row_json, '$.kind') AS kind, "
        "json_extract(row_json, '$.photo.photo_id') AS photo, MAX(COALESCE(json_extract(row_json, '$.photo.size'), 0)) "
        "AS size FROM undo_items WHERE journal_id=?1 AND json_valid(row_json) AND json_extract(row_json, '$.kind') IN "
        "('pair_adoption', 'pair_archived') GROUP BY kind, photo) WHERE photo IS NOT NULL AND NOT EXISTS (SELECT 1 "
        "FROM photos WHERE photos.id = photo) GROUP BY kind");
    if (!st) return;
    st->bind(1, entry);
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        const auto count = static_cast<uint64_t>(std::max<int64_t>(st->column_int(1), 0));
        const int64_t bytes = st->column_int(2);
        if (st->column_text(0) == "pair_archived") {
            p.archived += count;
            p.bytes_archived += bytes;
        } else {
            p.adopted += count;
            p.bytes_adopted += bytes;
        }
        pairs += count;
    }
    // Pairs the run resolved before it was cut short count among its pairs, done.
    p.pairs_total += pairs;
    // With 40 pairs settled before the cut and 60 found by the new scan, the run starts at 40 of
    // 100. Pairs kept for review are not added here, because both photos are still in the catalog
    // and the scan meets them again.
    p.pairs_done += pairs;
}

std::string summary_of(const PairsProgress& p) {
    return fmt::format(
        "Resolved RAW + JPEG pairs \u2014 {} camera JPEG(s) adopted as full-quality copies, {} archived, {} kept for "
        "review",
        p.adopted, p.archived, p.kept_both);
}

}  // namespace

core::Json PairsProgress::serialize() const {
    return core::Json{{"phase", phase},
                      {"current", current},
                      {"pairs_total", pairs_total},
                      {"pairs_done", pairs_done},
                      {"adopted", adopted},
                      {"replaced_renders", replaced_renders},
                      {"bytes_adopted", bytes_adopted},
                      {"archived", archived},
                      {"kept_both", kept_both},
                      {"skipped", skipped},
                      {"bytes_archived", bytes_archived},
                      {"fields_merged", fields_merged},
                      {"error_count", error_count},
                      {"errors", errors},
                      {"stopped_early", stopped_early}};
}

void PairsProgress::error(std::string text) {
    ++error_count;
    if (errors.size() < kMaxPairErrors) errors.push_back(std::move(text));
}

// Takes the progress by value, so the caller's figures stay as they were. Any word other than
// "cancelled" ends as paused.
jobs::JobOutcome stopped_outcome(PairsProgress progress, const std::string& word) {
    progress.phase = word;
    progress.current.clear();
    progress.stopped_early = true;
    if (word == "cancelled") return jobs::JobOutcome::cancelled(progress.serialize());
    return jobs::JobOutcome::paused(progress.serialize());
}

jobs::JobOutcome run_resolve_pairs(jobs::JobInputs& in, const TrashSender& send) {
    using Clock = std::chrono::steady_clock;
    PairsProgress p;
    in.progress.report(0, 0, p.serialize());
    auto last_report = Clock::now();
    const auto report = [&] {
        in.progress.report(p.pairs_done, p.pairs_total, p.serialize());
        last_report = Clock::now();
    };

    const std::function<void(uint64_t, uint64_t, core::Json)> scan_report = [&](uint64_t d, uint64_t t,
                                                                                core::Json detail) {
        in.progress.report(d, t, std::move(detail));
        last_report = Clock::now();
    };
    const std::atomic<bool> never{false};
    const jobs::PrepareContext control{in.stop ? *in.stop : never, in.pause ? *in.pause : never, scan_report};
    const SensorOf sensor_of = library_sensor(in.conn, file_guard::Roots::of(in.root, in.settings));
    const SidecarOf sidecar_of = library_sidecar(in.conn, file_guard::Roots::of(in.root, in.settings));
    auto scanned = scan_pairs(in.conn, in.root, sensor_of, sidecar_of, in.stop, &control);
    if (!scanned) {
        const std::string& e = scanned.error();
        // A pause or cancel comes back from the scan as an error text, so the markers are told
        // apart here before the rest counts as a failure. Cancelling has two markers because the
        // scan notices it either in its progress step or by reading the stop flag itself. No
        // journal entry is open yet, so none needs closing.
        if (e == jobs::kStepPaused) return stopped_outcome(p, "paused");
        if (e == jobs::kStepCancelled || e == jobs::kPairScanCancelled) return stopped_outcome(p, "cancelled");
        return jobs::JobOutcome::failed(e);
    }
    // Clamped before the cast, as a negative value would wrap to a huge unsigned total.
    p.pairs_total = static_cast<uint64_t>(std::max<int64_t>(scanned->pairs_found, 0));
    p.phase = "resolving";
    const std::optional<int64_t> entry = journal::open_journal_entry(in.conn, "resolve_pairs", std::nullopt);
    if (entry) count_done_before(in.conn, *entry, p);

    // Reads the temporary table scan_pairs filled, which exists on this connection alone and must
    // not be dropped between the two calls.
    auto stems = candidate_stems(in.conn);
    if (!stems) {
        if (entry) journal::close_journal_entry(in.conn, *entry, summary_of(p));
        return jobs::JobOutcome::failed(
            fmt::format("Orrerium could not read {}: {}", "the stems that might hold a RAW+JPEG pair", stems.error()));
    }

    // The flag the user raised, as the word the run stops with; none to go on.
    const auto stop_word = [&]() -> std::optional<std::string> {
        // Cancel is tested before pause, so a run with both flags raised ends as cancelled.
        if (core::raised(in.stop)) return "cancelled";
        if (core::raised(in.pause)) return "paused";
        return std::nullopt;
    };
    // Closes the entry with the figures reached so far; without this it would stay open as it does
    // after a kill.
    const auto stop_now = [&](const std::string& word) {
        if (entry) journal::close_journal_entry(in.conn, *entry, summary_of(p));
        return stopped_outcome(p, word);
    };
    const auto exchange = [&](int64_t raw_id, int64_t jpeg_id) {
        metamerge::merge_into_kept(in.conn, raw_id, jpeg_id, entry, p.fields_merged);
    };
    const auto unreachable = [&](const PairSide& raw) {
        ++p.skipped;
        p.error(fmt::format("{} is not a RAW Orrerium can reach", raw.original_name));
    };

    uint64_t stems_since_report = 0;
    bool first_stem = true;
    for (const std::string& stem : *stems) {
        if (auto word = stop_word()) return stop_now(*word);
        // The first stem reports at once, so the resolving phase shows without waiting for 64
        // stems or 200 ms to pass.
        if (first_stem || stems_since_report >= kStemStride || Clock::now() - last_report >= kReportEvery) {
            report();
            stems_since_report = 0;
        }
        first_stem = false;
        ++stems_since_report;

        auto photos = photos_of_stem(in.conn, stem);
        if (!photos) {
            p.error(fmt::format("Orrerium could not read the files named {}: {}", stem, photos.error()));
            continue;
        }
        // The list is complete before the first pair is acted on, and match_capture_moments uses a
        // photo once at most, so archiving one pair's JPEG does not take a side away from a later
        // pair of the same stem.
        for (const auto& [raw_id, jpeg_id] : match_capture_moments(*photos)) {
            if (auto word = stop_word()) return stop_now(*word);
            const auto raw = load_pair_side(in.conn, in.root, raw_id);
            const auto jpeg = load_pair_side(in.conn, in.root, jpeg_id);
            if (!raw || !jpeg) {
                ++p.skipped;
                ++p.pairs_done;
                continue;
            }
            p.current = jpeg->original_name;
            // Judged afresh with the same lookups as the scan, because the scan returns tallies
            // and samples and not a verdict per pair.
            const PairVerdict v = classify_pair(*raw, *jpeg, sensor_of, sidecar_of);
            switch (v.kind) {
                case PairVerdict::Kind::Edited:
                    exchange(raw_id, jpeg_id);
                    group_edited_pair(in.conn, raw_id, jpeg_id);
                    ++p.kept_both;
                    break;
                case PairVerdict::Kind::Unrankable:
                    exchange(raw_id, jpeg_id);
                    ++p.skipped;
                    break;
                case PairVerdict::Kind::SmallerPreview: {
                    const auto member = member_file_path(in.conn, in.root, in.settings, raw_id);
                    if (!member) {
                        unreachable(*raw);
                        break;
                    }
                    // The RAW's full copy has to be in place before its JPEG leaves. If it cannot
                    // be made, the metadata is still merged into the RAW, the JPEG stays, and a
                    // later run can meet the pair again.
                    if (auto copy = record_full_copy(in.conn, in.root, in.settings, *member); !copy) {
                        exchange(raw_id, jpeg_id);
                        ++p.skipped;
                        p.error(fmt::format("{} was left in place \u2014 {} has no Quick-View Copy yet: {}",
                                            jpeg->original_name, raw->original_name, copy.error()));
                        break;
                    }
                    // Must come before the archive: the fields are read by the JPEG's catalog id,
                    // and its row is gone once it is archived.
                    if (auto fields = metamerge::read_target_fields(in.conn, jpeg_id))
                        if (auto filled = metamerge::merge_fields(in.conn, raw_id, *fields, entry))
                            p.fields_merged += filled->size();
                    auto archived = archive_jpeg_beside_raw(in.conn, in.root, in.settings, jpeg_id, raw_id, send, {}, entry);
                    if (!archived) {
                        ++p.skipped;
                        p.error(archived.error());
                        break;
                    }
                    ++p.archived;
                    p.bytes_archived += *archived;
                    forget_look_alike(jpeg_id);
                    break;
                }
                case PairVerdict::Kind::FullSibling: {
                    const auto member = member_file_path(in.conn, in.root, in.settings, raw_id);
                    if (!member) {
                        unreachable(*raw);
                        break;
                    }
                    auto adopted = adopt_jpeg_as_full_copy(in.conn, in.root, in.settings, *member, jpeg_id, entry, send);
                    if (!adopted) {
                        ++p.skipped;
                        p.error(adopted.error());
                        break;
                    }
                    // Notes are reported as errors although the pair counts as adopted, so a run
                    // can end with error_count above zero and skipped at zero.
                    for (auto& note : adopted->notes) p.error(std::move(note));
                    ++p.adopted;
                    if (adopted->replaced_render) ++p.replaced_renders;
                    p.bytes_adopted += adopted->bytes;
                    p.fields_merged += adopted->fields_merged;
                    forget_look_alike(jpeg_id);
                    break;
                }
            }
            // The breaks above leave the switch and not the loop, so a pair that failed or was
            // skipped is counted as done too.
            ++p.pairs_done;
            if (Clock::now() - last_report >= kReportEvery) report();
        }
    }

    if (entry) journal::close_journal_entry(in.conn, *entry, summary_of(p));
    p.phase = "done";
    p.current.clear();
    report();
    // Skipped pairs are left out of the count: 3 adopted, 2 archived, 1 kept and 4 skipped give 6.
    return jobs::done_outcome("pairs", p.adopted + p.archived + p.kept_both, p.error_count, p.serialize());
}

}  // namespace pairs
