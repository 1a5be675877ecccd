// The thumbnail rebuild job: the photo list read once, chunks of it rebuilt on a worker pool
// the governor sizes anew before each chunk, the outcomes written from the job's own thread,
// and a checkpoint after each whole chunk so a paused or interrupted run goes on from there.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "catalog/sqlite.h"
#include "core/filekinds.h"
#include "core/threads.h"
#include "fullcopy/camera_jpeg.h"
#include "fullcopy/fullcopy.h"
#include "fullcopy/jpeg_frame.h"
#include "governor/governor.h"
#include "imaging/decode.h"
#include "imaging/embedded_previews.h"
#include "imaging/thumbs.h"
#include "library/derived_copies.h"
#include "library/file_acts.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/proven_read.h"
#include "imaging/pictures.h"
#include "jobs/params.h"
#include "platform/trash.h"
#include "settings/settings.h"

namespace thumbs {

namespace {

using Clock = std::chrono::steady_clock;

bool param_flag(const core::Json& params, const char* key) {
    if (!params.is_object()) return false;
    const auto it = params.find(key);
    return it != params.end() && it->is_boolean() && it->get<bool>();
}

RegenMode mode_of(const core::Json& params) {
    if (param_flag(params, "only_ghosts")) return RegenMode::Ghosts;
    if (param_flag(params, "only_missing")) return RegenMode::Missing;
    return RegenMode::All;
}

// The governor's count of workers that decode whole photographs, bounded by memory.
uint64_t worker_count(const settings::Settings& settings, const fs::path& root) {
    const std::string paths[] = {root.string()};
    return std::max<uint64_t>(1, governor::budget_for_job(settings.perf_mode, paths).full_copy_workers);
}

int64_t read_checkpoint(catalog::Connection& conn, std::optional<int64_t> job_id) {
    if (!job_id) return 0;
    auto st = conn.prepare("SELECT checkpoint FROM jobs WHERE id=?1");
    if (!st) return 0;
    st->bind(1, *job_id);
    auto row = st->step();
    if (!row || !*row) return 0;
    return st->column_int(0);
}

Result<std::vector<ThumbRegenItem>> read_items(catalog::Connection& conn, const fs::path& root,
                                              const settings::Settings& settings, RegenMode mode, int64_t checkpoint) {
    std::string sql =
        "SELECT id, hash, rel_path, COALESCE(original_abs_path,''), raw_linked,\n"
        "       original_name,\n"
        "       (SELECT a.rel_path FROM artifacts a WHERE a.photo_id = photos.id AND a.tier = 'thumb')\n"
        "FROM photos\n"
        "WHERE is_video=0 AND id > ?1";
    // Missing: no thumbnail the page may show, which only a row recording its content gives (a
    // row an older version wrote without it proves nothing, and its file is never shown).
    if (mode == RegenMode::Missing)
        sql += " AND (has_thumb=0 OR NOT EXISTS (SELECT 1 FROM artifacts a WHERE a.photo_id = photos.id AND "
               "a.tier = 'thumb' AND a.content_hash IS NOT NULL))";
    sql += "\nORDER BY id";
    auto st = conn.prepare(sql);
    if (!st) return fail(std::move(st.error()));
    st->bind(1, checkpoint);
    std::vector<ThumbRegenItem> items;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(fmt::format("Orrerium could not read the photos that need a thumbnail: {}", row.error()));
        if (!*row) break;
        ThumbRegenItem item;
        item.photo_id = st->column_int(0);
        item.key = st->column_text(1);
        item.raw_linked = st->column_int(4) != 0;
        item.source = item.raw_linked ? fs::path(st->column_text(3)) : root / st->column_text(2);
        item.original_name = st->column_text(5);
        item.thumb_folder = library::picture_filing_root(root, settings, item.original_name).thumbs;
        item.roots = file_guard::Roots::of(root, settings);
        item.recorded_rel = st->column_opt_text(6).value_or("");
        items.push_back(std::move(item));
    }
    return items;
}

void clear_rebuild_folders(const std::vector<ThumbRegenItem>& items) {
    std::vector<fs::path> seen;
    for (const auto& item : items) {
        // Paths compared name by name: "a/b" and "a//b/" are one folder.
        fs::path folder = item.thumb_folder.lexically_normal();
        if (folder.filename().empty()) folder = folder.parent_path();
        if (std::find(seen.begin(), seen.end(), folder) != seen.end()) continue;
        seen.push_back(folder);
        remove_rebuild_folder(folder);
    }
}

uint64_t count_done_before(catalog::Connection& conn, int64_t checkpoint) {
    auto st = conn.prepare("SELECT COUNT(*) FROM photos WHERE is_video=0 AND id <= ?1");
    if (!st) return 0;
    st->bind(1, checkpoint);
    auto row = st->step();
    if (!row || !*row) return 0;
    return static_cast<uint64_t>(std::max<int64_t>(0, st->column_int(0)));
}

// Runs the chunk's items on `workers` threads (the job's own thread when 1); answers the
// results in the order they were finished. A worker that throws ends the run once the
// others have finished.
std::vector<ThumbRegenResult> run_chunk(catalog::Connection& conn, std::span<const ThumbRegenItem> chunk,
                                        uint64_t workers, RegenMode mode, const fs::path& root,
                                        const core::SharedFlag& stop, const core::SharedFlag& pause) {
    ChunkWork work;
    work.items = chunk;
    work.mode = mode;
    work.library_root = root;
    if (workers <= 1) {
        for (const auto& item : chunk) {
            if (stop->load() || pause->load()) break;
            work.results.push_back(rebuild_thumbnail(&conn, mode, root, item));
        }
        return std::move(work.results);
    }
    core::run_on_workers(workers, [&] { regen_worker(stop, pause, work); });
    return std::move(work.results);
}

void apply_result(catalog::Connection& conn, const ThumbRegenResult& r, RegenCounters& counters) {
    auto run = [&](const char* sql, auto&&... binds) {
        auto st = conn.prepare(sql);
        if (!st) return;
        int i = 0;
        (st->bind(++i, binds), ...);
        (void)st->run();  // a catalog error here never stops the run
    };
    switch (r.outcome) {
        case ThumbOutcome::Made:
            run("UPDATE photos SET has_thumb=?1 WHERE id=?2", int64_t{1}, r.photo_id);
            run("INSERT OR REPLACE INTO artifacts(photo_id, tier, rel_path, bytes, content_hash)\n"
                "VALUES (?1, 'thumb', ?2, ?3, ?4)",
                r.photo_id, r.rel_path, static_cast<int64_t>(r.bytes), r.hash);
            // Photos with the same content share the thumbnail file: every row naming it
            // describes the bytes made now.
            run("UPDATE artifacts SET bytes=?2, content_hash=?3 WHERE tier='thumb' AND rel_path=?1", r.rel_path,
                static_cast<int64_t>(r.bytes), r.hash);
            ++counters.rebuilt;
            counters.bytes += r.bytes;
            break;
        case ThumbOutcome::NotMade:
            run("UPDATE photos SET has_thumb=?1 WHERE id=?2", int64_t{0}, r.photo_id);
            run("DELETE FROM artifacts WHERE photo_id=?1 AND tier='thumb'", r.photo_id);
            ++counters.failed;
            break;
        case ThumbOutcome::Kept: ++counters.kept; break;
        case ThumbOutcome::NotReplaced:
            ++counters.not_replaced;
            if (counters.not_replaced_notes.size() < kMaxNotReplacedNotes) counters.not_replaced_notes.push_back(r.note);
            break;
        case ThumbOutcome::RebuildFailed: ++counters.failed; break;
        case ThumbOutcome::SourceRefused:
            ++counters.source_refused;
            if (counters.source_refused_notes.size() < kMaxNotReplacedNotes)
                counters.source_refused_notes.push_back(r.note);
            break;
    }
}

// The JPEG frame of the first 64 KiB of an open file, if any.
std::optional<fullcopy_xmp::JpegFrame> head_frame(int fd) {
    std::vector<uint8_t> head(64 * 1024);
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t r = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    head.resize(got);
    return fullcopy_xmp::jpeg_frame_info(head);
}

// Whether the photo's original can still give colour: a RAW extension an installed codec
// develops, or a three-component JPEG inside the file, found in the bytes its row proves (read
// once, through the proof). The guard's refusal when the file there is not the photo's: it
// decides nothing.
file_guard::Guarded<bool> original_offers_colour(catalog::Connection& conn, const file_guard::Roots& roots,
                                                 const ThumbRegenResult& r) {
    if (imaging::codecs_develop_raw(core::lower_after_last_dot(r.source.filename().native()))) return true;
    imaging::PreviewScanner scanner;
    bool scanning = true;
    auto read = proven_read::stream_photo(conn, roots, r.photo_id, [&](std::span<const uint8_t> chunk) {
        // Read to the end whatever was found: only the whole file proves what the scan saw.
        if (scanning) scanning = scanner.feed(chunk);
        return true;
    });
    if (!read) return std::unexpected(std::move(read.error()));
    for (const auto& p : scanner.finish())
        if (p.frame && p.frame->components == 3) return true;
    return false;
}

// After a ghost was replaced: a grey full-quality copy the program rendered goes to the Trash
// (to be made again in colour when the photo is next opened), and the photo is measured again.
// The camera's own JPEG kept as the copy is the user's photograph and never goes; a rendered
// copy goes only when it is the one its row records, proven, and sent by its name while that
// name still leads to it, and only when the photo's own file, proven, offers colour: a file at
// the photo's place that is not its own keeps the copy, with the guard's sentence. Photos of one
// content share one copy, as grey for each of them: every row naming the file goes with it, or
// the others would name a file gone.
void repair_after_ghost(catalog::Connection& conn, const file_guard::Roots& roots, const ThumbRegenResult& r,
                        RegenCounters& counters) {
    if (auto row = file_guard::read_artifact(conn, r.photo_id, "full"); row && !fullcopy::is_camera_jpeg_row(row->rel_path))
        if (auto copy = file_guard::prove_artifact(roots, *row, file_guard::Act::Recycle)) {
            const auto frame = head_frame(copy->fd());
            const auto colour = frame && frame->components == 1 ? original_offers_colour(conn, roots, r)
                                                                : file_guard::Guarded<bool>(false);
            if (!colour) {
                ++counters.full_copies_kept;
                if (counters.full_copies_kept_notes.size() < kMaxNotReplacedNotes)
                    counters.full_copies_kept_notes.push_back(colour.error().sentence);
            }
            if (colour && *colour && copy->still_the_same()) {
                // The send and the rows naming the copy go as one recorded act: a kill between
                // them has the next launch take the rows, never leaving them naming a file gone.
                auto sent = library::trash_derived_copy(conn, *copy, *row);
                if (!sent) std::fprintf(stderr, "%s\n", sent.error().c_str());
                if (sent && *sent) ++counters.full_copies_dropped;
            }
        }
    if (refresh_photo_analysis(conn, lookalike_index::process_index(), r.photo_id, roots, r.original_name, r.raw_linked))
        ++counters.phashes_repaired;
}

}  // namespace

core::Json regen_progress(RegenMode mode, uint64_t workers, uint64_t done, const RegenCounters& c, uint64_t total) {
    core::Json j = core::Json::object();
    j["phase"] = "thumb_regen";
    j["mode"] = mode_word(mode);
    j["rebuilt"] = c.rebuilt;
    j["failed"] = c.failed;
    j["kept"] = c.kept;
    j["not_replaced"] = c.not_replaced;
    j["not_replaced_notes"] = c.not_replaced_notes;
    j["source_refused"] = c.source_refused;
    j["source_refused_notes"] = c.source_refused_notes;
    j["full_copies_dropped"] = c.full_copies_dropped;
    j["full_copies_kept"] = c.full_copies_kept;
    j["full_copies_kept_notes"] = c.full_copies_kept_notes;
    j["phashes_repaired"] = c.phashes_repaired;
    j["remaining"] = done > total ? 0 : total - done;
    j["bytes"] = c.bytes;
    j["workers"] = workers;
    return j;
}

void regen_worker(const core::SharedFlag& stop, const core::SharedFlag& pause, ChunkWork& work) {
    // Workers run beside one another: each records its replacements on a connection of its own.
    auto conn = catalog::open_catalog(work.library_root);
    catalog::Connection* own = conn ? &*conn : nullptr;
    while (!stop->load() && !pause->load()) {
        const std::size_t i = work.next.fetch_add(1);
        if (i >= work.items.size()) return;
        ThumbRegenResult result = rebuild_thumbnail(own, work.mode, work.library_root, work.items[i]);
        std::lock_guard lock(work.results_mutex);
        work.results.push_back(std::move(result));
    }
}

jobs::JobOutcome run_thumb_regen(jobs::JobInputs& in) {
    in.progress.phase_started("preparing");
    // A codec installed since the last question is seen by this run.
    decode::forget_codec_extensions();

    const RegenMode mode = mode_of(in.params);
    const auto job_id = jobs::param_int(in.params, "job_id");
    const int64_t checkpoint = read_checkpoint(in.conn, job_id);

    auto items = read_items(in.conn, in.root, in.settings, mode, checkpoint);
    if (!items) return jobs::JobOutcome::failed(items.error());
    clear_rebuild_folders(*items);

    const uint64_t already = checkpoint > 0 && mode != RegenMode::Missing ? count_done_before(in.conn, checkpoint) : 0;
    const uint64_t total = items->size() + already;
    uint64_t done = already;
    RegenCounters counters;

    const uint64_t first_workers = worker_count(in.settings, in.root);
    const std::size_t chunk_size = static_cast<std::size_t>(std::max<uint64_t>(1, 8 * first_workers));
    uint64_t workers = first_workers;
    auto last_report = Clock::now();
    const file_guard::Roots roots = file_guard::Roots::of(in.root, in.settings);

    for (std::size_t at = 0; at < items->size();) {
        if (in.stop->load()) return jobs::JobOutcome::cancelled(regen_progress(mode, workers, done, counters, total));
        if (in.pause->load()) return jobs::JobOutcome::paused(regen_progress(mode, workers, done, counters, total));
        workers = worker_count(in.settings, in.root);

        const std::span<const ThumbRegenItem> chunk(items->data() + at, std::min(chunk_size, items->size() - at));
        at += chunk.size();
        const auto results = run_chunk(in.conn, chunk, workers, mode, in.root, in.stop, in.pause);

        for (const auto& r : results) {
            if (r.outcome == ThumbOutcome::Made) rebuild_step("placed");
            apply_result(in.conn, r, counters);
        }
        if (mode == RegenMode::Ghosts)
            for (const auto& r : results)
                if (r.outcome == ThumbOutcome::Made) repair_after_ghost(in.conn, roots, r, counters);

        const bool whole = results.size() == chunk.size();
        if (whole && job_id)
            if (auto st = in.conn.prepare("UPDATE jobs SET checkpoint=?1 WHERE id=?2")) {
                st->bind(1, chunk.back().photo_id).bind(2, *job_id);
                (void)st->run();
            }
        done += results.size();
        if (Clock::now() - last_report > std::chrono::milliseconds(200) || done >= total) {
            in.progress.report(done, total, regen_progress(mode, workers, done, counters, total));
            last_report = Clock::now();
        }
        if (!whole) {
            auto detail = regen_progress(mode, workers, done, counters, total);
            return in.stop->load() ? jobs::JobOutcome::cancelled(std::move(detail))
                                   : jobs::JobOutcome::paused(std::move(detail));
        }
    }
    in.progress.report(total, total, regen_progress(mode, workers, total, counters, total));

    core::Json result = core::Json::object();
    result["phase"] = "thumb_regen";
    result["mode"] = mode_word(mode);
    result["rebuilt"] = counters.rebuilt;
    result["failed"] = counters.failed;
    result["kept"] = counters.kept;
    result["not_replaced"] = counters.not_replaced;
    result["not_replaced_notes"] = counters.not_replaced_notes;
    result["source_refused"] = counters.source_refused;
    result["source_refused_notes"] = counters.source_refused_notes;
    result["full_copies_dropped"] = counters.full_copies_dropped;
    result["full_copies_kept"] = counters.full_copies_kept;
    result["full_copies_kept_notes"] = counters.full_copies_kept_notes;
    result["phashes_repaired"] = counters.phashes_repaired;
    result["remaining"] = 0;
    result["bytes"] = counters.bytes;
    result["total"] = total;
    // A run in which every photo failed asks the user to fix the cause and press Resume: its
    // checkpoint is dropped, so Resume tries those photos again instead of carrying on after them.
    if (counters.rebuilt + counters.kept + counters.not_replaced + counters.source_refused == 0 && counters.failed > 0 &&
        job_id)
        if (auto st = in.conn.prepare("UPDATE jobs SET checkpoint=0 WHERE id=?1")) {
            st->bind(1, *job_id);
            (void)st->run();
        }
    // A thumbnail left because it is not the recorded one, or because its photo's file is not
    // the one recorded, is kept, not failed.
    return jobs::done_outcome("thumbnails",
                              counters.rebuilt + counters.kept + counters.not_replaced + counters.source_refused,
                              counters.failed, std::move(result));
}

}  // namespace thumbs
