/*
 * Runs both kinds of library reorganisation in one function: the body chosen for the job decides
 * between the two, and each run goes through analysis, a photo-by-photo walk and a closing
 * summary. The analysis supplies only the room check and the expected total; the walk classifies
 * each photo afresh and hands it to the movers of restructure.cpp. One progress record is passed
 * through it all: the movers count their successes and refusals in it, and each outcome built here
 * for a stop or a finish carries it serialized. The undo entry is looked up only after the
 * analysis has passed, so a run stopped or refused before then touches no entry.
 */
#include "restructure/job.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/filekinds.h"
#include "core/text.h"
#include "journal/journal.h"
#include "jobs/params.h"
#include "jobs/store.h"
#include "platform/sysinfo.h"
#include "restructure/analysis.h"
#include "settings/published.h"

namespace restructure {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The text must equal the name install_job_bodies registers. If the two drift apart, a conform run
// is taken for a target run and looks for a "target" parameter.
bool conform_run(const jobs::JobInputs& in) { return in.choice.body == "library_restructure:conform"; }

std::string photos_word(uint64_t n) { return n == 1 ? "photo" : "photos"; }

// The file an undo item of this run says it moved the photo to, when the catalog still names
// the place it came from: the run was cut off between the move and its catalog change. Found
// by the journal rather than by content, so a photo whose file was rewritten since its import
// is found too.
std::optional<fs::path> journalled_destination(catalog::Connection& conn, const fs::path& root,
                                               std::optional<int64_t> entry, const PhotoRow& photo) {
    if (!entry) return std::nullopt;
    // The text search only narrows the rows, and the parsed snapshot decides below. The newest
    // item comes first, so the latest recorded destination is tried before older ones.
    auto st = conn.prepare(
        "SELECT row_json FROM undo_items WHERE journal_id=?1 AND restored=0 AND instr(row_json, ?2) > 0 "
        "ORDER BY seq DESC");
    if (!st) return std::nullopt;
    // The closing comma keeps ids apart: the pattern for photo 12 does not match "photo_id":123.
    st->bind(1, *entry).bind(2, fmt::format("\"photo_id\":{},", photo.id));
    for (;;) {
        auto row = st->step();
        if (!row || !*row) return std::nullopt;
        auto snapshot = journal::read_row_json(st->column_text(0));
        if (!snapshot) continue;
        const auto* moved = std::get_if<journal::RowSnapshot::FileRelocated>(&snapshot->value);
        // The item counts only while the catalog still names the place the photo came from; once
        // the row has followed the file, from_rel and rel_path differ.
        if (!moved || moved->photo_id != photo.id || moved->from_rel != photo.rel_path) continue;
        // A destination outside the library is recorded as an absolute path and must not be joined
        // to the root.
        const fs::path there = fs::path(moved->to_rel).is_absolute() ? fs::path(moved->to_rel) : root / moved->to_rel;
        // A destination that is gone, or is a link, does not end the search: the next older item
        // is tried.
        if (core::is_plain_file(there) && !fs::is_symlink(there)) return there;
    }
}


}  // namespace

// The state text doubles as the phase shown to the user. Any value other than "cancelled" gives a
// paused outcome.
jobs::JobOutcome stopped_outcome(catalog::Connection& conn, std::optional<int64_t> undo_entry,
                                 RestructureProgress& progress, const std::string& state) {
    progress.phase = state;
    progress.current.clear();
    progress.stopped_early = true;
    if (state == "cancelled") {
        // The count comes from the entry's items not yet put back, so photos moved before an
        // earlier pause are included; this run's own count serves only when that query fails.
        if (undo_entry)
            journal::close_journal_entry(conn, *undo_entry,
                                         fmt::format("Reorganised {} photos before stopping",
                                                     photos_in_entry(conn, *undo_entry, progress.moved)));
        return jobs::JobOutcome::cancelled(progress.serialize());
    }
    return jobs::JobOutcome::paused(progress.serialize());
}

jobs::JobOutcome run_library_restructure(jobs::JobInputs& in, const MoveHooks& hooks) {
    const bool conform = conform_run(in);
    const auto from = organize::LibraryLayout::parse(in.settings.library_layout);
    // A conform run keeps the layout, so both progress fields name the same one, and the equality
    // test below has to leave it out.
    const auto to = conform ? from : organize::LibraryLayout::parse(jobs::param_text(in.params, "target"));
    if (!conform && from == to)
        return jobs::JobOutcome::failed(
            fmt::format("The library is already organised as {}. Nothing to do.", from.label()));

    const platform::ThreadBackgroundMode background;
    RestructureProgress p;
    p.from_layout = std::string(from.value());
    p.to_layout = std::string(to.value());
    in.progress.report(0, 0, p.serialize());

    // Stands in for a stop or pause flag the job was started without, so the analysis is given a
    // flag either way.
    const std::atomic<bool> never{false};
    const std::function<void(uint64_t, uint64_t, core::Json)> report = [&](uint64_t d, uint64_t t, core::Json detail) {
        in.progress.report(d, t, std::move(detail));
    };
    const jobs::PrepareContext control{in.stop ? *in.stop : never, in.pause ? *in.pause : never, report};

    int64_t to_move = 0;
    if (conform) {
        auto analysis = analyze_conform(in.conn, in.root, in.settings, &control);
        if (!analysis) {
            // A raised flag comes back from the analysis as an error with a marker text, so the
            // markers are tested before the error is treated as a failure.
            if (analysis.error() == jobs::kStepPaused) return stopped_outcome(in.conn, std::nullopt, p, "paused");
            if (analysis.error() == jobs::kStepCancelled) return stopped_outcome(in.conn, std::nullopt, p, "cancelled");
            return jobs::JobOutcome::failed(analysis.error());
        }
        // Files move one at a time, so room for the largest is enough: a largest file of
        // 50,000,000 bytes asks for 51,000,000, however many others move. Free space is raised to
        // at least 0 before the cast, since a negative number would turn into a huge unsigned one.
        if (!analysis->fits)
            return jobs::JobOutcome::failed(fmt::format(
                "Not enough room to move safely. The largest file this would move needs about {} free and the "
                "library's drive has {}. Nothing was moved.",
                core::size_text(static_cast<uint64_t>(analysis->bytes_required)),
                core::size_text(static_cast<uint64_t>(std::max<int64_t>(analysis->free_bytes, 0)))));
        to_move = analysis->to_move;
    } else {
        auto plan = plan_layout_change(in.conn, in.root, in.settings, to, &control);
        if (!plan) {
            if (plan.error() == jobs::kStepPaused) return stopped_outcome(in.conn, std::nullopt, p, "paused");
            if (plan.error() == jobs::kStepCancelled) return stopped_outcome(in.conn, std::nullopt, p, "cancelled");
            return jobs::JobOutcome::failed(plan.error());
        }
        if (!plan->fits)
            return jobs::JobOutcome::failed(fmt::format(
                "Not enough room to move safely. The largest file this would move needs about {} free and the "
                "tightest drive involved has {}. Nothing was moved.",
                core::size_text(static_cast<uint64_t>(plan->bytes_required)),
                core::size_text(static_cast<uint64_t>(std::max<int64_t>(plan->free_bytes, 0)))));
        to_move = plan->to_move;
    }

    p.photos_total = static_cast<uint64_t>(std::max<int64_t>(to_move, 0));
    std::optional<int64_t> job_id;
    // When the lookup fails the id stays empty, and the moves are recorded without a job.
    if (auto running = jobs::running_job_id(in.conn); running) job_id = *running;
    // A resumed run is the same job and keeps adding to the entry its first run opened, open
    // still or already closed (a run killed after closing its entry and before its job was
    // marked done comes back paused).
    const std::optional<int64_t> entry = journal::open_journal_entry(in.conn, "library_restructure", std::nullopt);
    const auto keys = settings::managed_roots_from_settings(in.settings);
    const auto roots = file_guard::Roots::of(in.root, in.settings);
    p.phase = "moving";

    auto last_report = Clock::now();
    // Starting above the limit of 62 makes the first photo report at once.
    int since_report = 64;
    for (int64_t after = 0;;) {
        auto page = photo_page(in.conn, after);
        if (!page) return jobs::JobOutcome::failed(fmt::format("could not read the catalog: {}", page.error()));
        if (page->empty()) break;
        // Paging goes by id, which a move does not change, so changing paths during the walk
        // neither skips nor repeats a photo.
        after = page->back().id;
        for (const auto& photo : *page) {
            // Stop is tested before pause, so a job with both flags raised ends as cancelled.
            if (core::raised(in.stop)) return stopped_outcome(in.conn, entry, p, "cancelled");
            if (core::raised(in.pause)) return stopped_outcome(in.conn, entry, p, "paused");

            // The undo entry is asked before the photo is given up: a journalled file is adopted
            // by changing the catalog alone. Either way the photo counts as done.
            const auto missing = [&](const fs::path& current) {
                if (auto moved = journalled_destination(in.conn, in.root, entry, photo)) {
                    p.current = photo.original_name;
                    move_photo_to_layout(in.conn, roots, entry, job_id, photo, *moved, p);
                } else {
                    ++p.skipped;
                    p.error(fmt::format("{}: not on disk at {} \u2014 left alone", photo.original_name,
                                        current.string()));
                }
                ++p.photos_done;
            };
            if (conform) {
                auto place = classify_photo_place(in.conn, in.settings, in.root, keys, photo);
                // An unreadable category costs only this photo; the walk goes on.
                if (!place) {
                    ++p.skipped;
                    p.error(fmt::format("{}: {}", photo.original_name, place.error()));
                    ++p.photos_done;
                } else {
                    switch (place->kind) {
                        case PhotoPlace::Kind::ToMove:
                            p.current = photo.original_name;
                            // The mover returns nothing: it raises either moved or skipped in the
                            // progress record, and the photo counts as done in both cases.
                            relocate_photo_file(in.conn, roots, entry, job_id, photo, place->current, place->home, p,
                                                hooks);
                            ++p.photos_done;
                            break;
                        // The file already stands in its home folder, so only the catalog has to
                        // follow; a success counts as recovered, not as moved.
                        case PhotoPlace::Kind::FoundInHome:
                            p.current = photo.original_name;
                            move_photo_to_layout(in.conn, roots, entry, job_id, photo, place->found, p);
                            ++p.photos_done;
                            break;
                        case PhotoPlace::Kind::Missing: missing(place->current); break;
                        // Photos that need no move, or cannot have one, leave photos_done alone,
                        // because the total it is measured against is the number to move.
                        case PhotoPlace::Kind::InPlace: ++p.already_filed; break;
                        case PhotoPlace::Kind::Cannot:
                        // A conform run has no counter of its own for photos without a usable home
                        // and uses not_dated for them.
                        case PhotoPlace::Kind::NoHome: ++p.not_dated; break;
                    }
                }
            } else {
                const auto place = classify_for_layout(photo, in.root, from, to);
                switch (place.kind) {
                    case LayoutPlace::Kind::ToMove:
                        p.current = photo.original_name;
                        relocate_photo_file(in.conn, roots, entry, job_id, photo, place.current, place.destination, p,
                                            hooks);
                        ++p.photos_done;
                        break;
                    case LayoutPlace::Kind::FoundInTarget:
                        p.current = photo.original_name;
                        move_photo_to_layout(in.conn, roots, entry, job_id, photo, place.found, p);
                        ++p.photos_done;
                        break;
                    case LayoutPlace::Kind::Missing: missing(place.current); break;
                    case LayoutPlace::Kind::NotDated: ++p.not_dated; break;
                    case LayoutPlace::Kind::AlreadyFiled: ++p.already_filed; break;
                }
            }

            // Limits reports to one every 200 milliseconds or every 64 photos: after a report, 63
            // photos raise the counter from 0 to 63, and the next one passes the test.
            if (since_report > 62 || Clock::now() - last_report >= std::chrono::milliseconds(200)) {
                in.progress.report(p.photos_done, p.photos_total, p.serialize());
                last_report = Clock::now();
                since_report = 0;
            } else {
                ++since_report;
            }
        }
    }

    p.phase = "done";
    p.current.clear();
    if (conform) {
        p.layout_now_settable = true;
    } else {
        auto refusal = layout_setting_refusal(in.conn, in.root, from, to);
        // True only when the query succeeded and returned no refusal; a catalog error leaves the
        // setting reported as not changeable.
        p.layout_now_settable = refusal && !*refusal;
    }
    const uint64_t n = p.moved + p.recovered;
    if (entry) {
        // The summary describes what an undo would put back, the outcome only this run. If 30
        // photos moved before a pause and 20 after it, the entry says 50 and the job reports 20.
        const uint64_t undone = photos_in_entry(in.conn, *entry, n);
        const std::string summary =
            conform ? fmt::format("Moved {} {} into the library's folders", undone, photos_word(undone))
                    : fmt::format("Reorganised {} {} into {}", undone, photos_word(undone), to.label());
        journal::close_journal_entry(in.conn, *entry, summary);
    }
    // Sent past the limit above, so the final counts and the "done" phase are reported even when
    // the last photos were not.
    in.progress.report(p.photos_done, p.photos_total, p.serialize());
    return jobs::done_outcome("photos", n, p.error_count, p.serialize());
}

void install_job_bodies() {
    // Registers the finishers that let the catalog follow a photo or side file whose move was cut
    // off after the file had gone.
    register_move_recovery();
    // The lambda is needed because the run function takes a second parameter, and its default
    // value is not part of the function's type.
    const auto body = [](jobs::JobInputs& in) { return run_library_restructure(in); };
    jobs::install_program_body("library_restructure:target", body);
    jobs::install_program_body("library_restructure:conform", body);
}

}  // namespace restructure
