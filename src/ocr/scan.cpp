// The text scan: the work list read once in photo-id order, chunks of it read on workers the
// governor sizes before each chunk, results written from the job's own thread only, and a
// checkpoint after every whole chunk, so that a pause resumes where it stopped.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <span>

#include "core/threads.h"
#include "governor/governor.h"
#include "imaging/decode.h"
#include "imaging/proven_picture.h"
#include "jobs/params.h"
#include "jobs/store.h"
#include "ocr/ocr.h"
#include "passes/passes.h"

namespace ocr {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The whole work list is built up front. Photos that already have a photo_text row are left out,
// so those saved from a chunk that was cut short are not read again on resuming. run_ocr_scan
// relies on the id order, because it stores a chunk's last id as the checkpoint. An error fails
// the whole list rather than dropping one photo from it.
Result<std::vector<OcrWorkItem>> read_work(catalog::Connection& conn, const file_guard::Roots& roots, int64_t checkpoint) {
    auto st = conn.prepare(
        "SELECT id, original_name, COALESCE(rel_path,''), COALESCE(original_abs_path,''), raw_linked, is_video FROM "
        "photos WHERE id > ?1 AND NOT EXISTS (SELECT 1 FROM photo_text t WHERE t.photo_id = photos.id) ORDER BY id");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, checkpoint);
    std::vector<OcrWorkItem> items;
    for (;;) {
        auto row = st->step();
        if (!row) return fail("Orrerium could not read the photos still to be scanned for text: " + row.error());
        if (!*row) break;
        const std::string name = st->column_text(1);
        // Columns 5 and 4 are is_video and raw_linked. A refused photo is passed over silently: it
        // counts neither in the total nor as unreadable.
        if (text_reading_refusal(name, st->column_int(5) != 0, st->column_int(4) != 0)) continue;
        OcrWorkItem item;
        item.original_name = name;
        item.extension = meme_detector::extension_of(name);
        item.photo_id = st->column_int(0);
        auto source = proven_read::photo_source(conn, roots, item.photo_id);
        if (!source) return fail("Orrerium could not read the photos still to be scanned for text: " + source.error());
        item.source = std::move(*source);
        items.push_back(std::move(item));
    }
    return items;
}

// Reads the chunk on `workers` threads (the job's own when 1); results in the order they were
// finished. A flag raised meanwhile leaves the rest of the chunk unread.
std::vector<OcrPhotoResult> read_chunk(std::span<const OcrWorkItem> chunk, uint64_t workers,
                                       const core::SharedFlag& stop, const core::SharedFlag& pause,
                                       const PhotoReader& read) {
    std::vector<OcrPhotoResult> results;
    std::atomic<std::size_t> next{0};
    std::mutex lock;
    // The workers borrow next, lock and results by reference, so this call has to outlast them.
    // Each index is handed out once: with a chunk of 8 and 3 workers, 0 to 7 are read and a worker
    // leaves on drawing 8 or more. The flags are checked before a photo is claimed, so one already
    // claimed is still read to its end.
    core::run_on_workers(workers, [&] {
        while (!stop->load() && !pause->load()) {
            const std::size_t at = next.fetch_add(1);
            if (at >= chunk.size()) return;
            OcrPhotoResult r = read(chunk[at]);
            // Taken only after the read, so photos are read in parallel and just the append waits
            // its turn.
            std::lock_guard guard(lock);
            results.push_back(std::move(r));
        }
    });
    return results;
}

// Counts a result as either read or unreadable, never both. An unreadable photo gets no photo_text
// row, so a later scan starting below its id lists it again. Messages stop being collected at
// kMaxErrors while the count goes on.
void keep_result(catalog::Connection& conn, OcrPhotoResult& r, ScanCounters& c) {
    c.current = r.original_name;
    if (!r.reading) {
        ++c.unreadable;
        if (c.errors.size() < kMaxErrors) c.errors.push_back(r.failure.value_or(r.original_name));
        return;
    }
    const auto& t = *r.reading;
    auto st = conn.prepare(
        "INSERT OR REPLACE INTO photo_text (photo_id, text, word_count, line_count, text_density, coverage, engine, "
        "lang, truncated, scanned_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9, datetime('now','localtime'))");
    bool written = false;
    if (st) {
        st->bind(1, r.photo_id).bind(2, t.text).bind(3, int64_t{t.word_count}).bind(4, int64_t{t.line_count});
        st->bind(5, static_cast<double>(t.text_density)).bind(6, static_cast<double>(t.coverage));
        st->bind(7, importer::kTextEngine).bind(8, t.lang).bind(9, int64_t{t.truncated ? 1 : 0});
        written = st->run().has_value();
    }
    if (!written) {
        ++c.unreadable;
        return;
    }
    // Reached only once the text row is written, so a photo whose text could not be saved gets no
    // vote, pass evidence or meme score here.
    if (r.vote) record_vote(conn, r.photo_id, *r.vote);
    if (t.word_count > 0) ++c.with_text;
    ++c.read;
    keep_what_the_text_says(conn, r);
}

float reading_legibility(const glimmer::ocr::TextRecord& reading) {
    float n = 0;
    for (const auto& w : reading.words) n += w.legible_characters();
    return n;
}

}  // namespace

// Best effort: a failure in here is ignored and the text row already written stays. Score and
// reasons are replaced each time, but meme_routable is held at 0 while not_a_meme is 1, whatever
// the new judgement says; a NULL there counts as 0.
void keep_what_the_text_says(catalog::Connection& conn, const OcrPhotoResult& r) {
    if (!r.reading) return;
    const auto& t = *r.reading;
    (void)passes::score_pass_evidence(conn, r.photo_id, r.original_name, t.text, t.word_count);
    if (!r.meme) return;
    if (auto up = conn.prepare(
            "UPDATE photos SET meme_score=?1, meme_reasons=?2, meme_routable=CASE WHEN COALESCE(not_a_meme,0)=1 THEN 0 "
            "ELSE ?3 END WHERE id=?4")) {
        up->bind(1, int64_t{r.meme->score}).bind(2, meme_detector::reasons_text(*r.meme));
        up->bind(3, int64_t{r.meme->routable ? 1 : 0}).bind(4, r.photo_id);
        (void)up->run();
    }
}

// Runs on worker threads, so it works from the item alone and takes no catalog connection. The
// reading is filled in last: an early return leaves it empty, which is how keep_result tells a
// failure from a success.
OcrPhotoResult read_one_photo(const OcrWorkItem& item) {
    OcrPhotoResult r;
    r.original_name = item.original_name;
    r.photo_id = item.photo_id;
    auto seen = imaging::read_proven_picture(item.source);
    if (!seen) {
        r.failure = item.original_name + ": " + seen.error().sentence;
        return r;
    }
    umbra::Picture* const picture = &seen->picture;
    const auto backend = glimmer::ocr::open_backend();
    const auto finding = glimmer::ocr::find_text(*picture);
    // The recogniser turns lines that run up or down a picture by itself, as often the wrong
    // way as the right one, and reads an upside-down page as nonsense: a photo stored on its
    // side or upside down is read the way its vote turns it, and its text, the passes found
    // in it and its meme score come from that reading.
    if (const auto sample = vote_sample(finding, picture->width, picture->height))
        r.vote = vote_on_sample(*picture, *sample, *backend);
    // Without a vote the picture is read as stored. Otherwise picture and finding must be turned
    // together, or the places found would no longer match the pixels; the finding's turn is given
    // the width and height from before turning.
    const uint8_t rotation = r.vote ? r.vote->rotation : 0;
    auto reading = rotation == 0 ? glimmer::ocr::read_found_text(*backend, *picture, finding)
                                 : glimmer::ocr::read_found_text(*backend, turned(*picture, rotation),
                                                                 turned(finding, picture->width, picture->height, rotation));
    if (!reading) {
        r.failure = item.original_name + ": " + reading.error().display();
        return r;
    }
    if (finding.everywhere) {
        // Marks all over the picture leave no sample: the whole copy is read at its turns.
        r.vote = vote_orientation(*picture, *backend, &*reading);
        // The turned reading wins only when it is strictly more legible: 41 against 40 replaces
        // the first, 40 against 40 keeps it, and so does a failed second reading. The vote stays
        // in the result either way.
        if (r.vote && r.vote->rotation != 0)
            if (auto upright = glimmer::ocr::read_text(*backend, turned(*picture, r.vote->rotation));
                upright && reading_legibility(*upright) > reading_legibility(*reading))
                reading = std::move(upright);
    }
    // Taken after the choice of reading, so the meme judgement rests on the text that is kept, and
    // before the reading is moved into the result.
    const meme_detector::TextFacts facts{reading->text_density, reading->word_count, reading->line_count};
    r.meme = meme_detector::judge_picture(*picture, seen->held.path(), item.original_name, item.extension, facts);
    r.reading = std::move(*reading);
    return r;
}

core::Json progress_detail(const ScanCounters& c, const glimmer::ocr::OcrCapability& capability, uint64_t done,
                           uint64_t total) {
    core::Json j = core::Json::object();
    j["phase"] = "ocr_scan";
    j["engine"] = importer::kTextEngine;
    j["language"] = capability.engine_language ? core::Json(*capability.engine_language) : core::Json(nullptr);
    j["read"] = c.read;
    j["with_text"] = c.with_text;
    j["unreadable"] = c.unreadable;
    // The counts are unsigned: with done at 12 and total at 10, a plain subtraction would wrap to
    // a huge number.
    j["remaining"] = done >= total ? 0 : total - done;
    j["current"] = c.current;
    j["workers"] = c.workers;
    j["errors"] = c.errors;
    return j;
}

jobs::JobOutcome run_ocr_scan(jobs::JobInputs& in) { return run_ocr_scan(in, &read_one_photo); }

jobs::JobOutcome run_ocr_scan(jobs::JobInputs& in, const PhotoReader& read) {
    in.progress.phase_started("preparing");
    // A language or a codec installed since the last run is seen by this one.
    glimmer::ocr::forget_availability();
    decode::forget_codec_extensions();
    const auto capability = glimmer::ocr::availability();
    if (!capability->available) return jobs::JobOutcome::failed(glimmer::ocr::OcrError::unavailable(capability->detail).display());

    const auto job_id = jobs::param_int(in.params, "job_id");
    const int64_t checkpoint = jobs::stored_checkpoint(in.conn, job_id);
    auto items = read_work(in.conn, file_guard::Roots::of(in.root, in.settings), checkpoint);
    if (!items) return jobs::JobOutcome::failed(items.error());
    uint64_t done = 0;
    // Photos up to the checkpoint count as done, so a resumed job does not start again from zero:
    // 118 photos up to there and 30 items left show as 118 of 148.
    if (checkpoint >= 1)
        if (auto before = in.conn.query_int("SELECT COUNT(*) FROM photos WHERE id <= ?1", checkpoint); before && *before)
            done = static_cast<uint64_t>(std::max<int64_t>(0, **before));
    const uint64_t total = done + items->size();

    ScanCounters c;
    c.workers = governor::job_workers_now(in.settings.perf_mode, in.root.string());
    // Fixed by the first worker count: 3 workers give chunks of 12, so 30 items go as 12, 12 and
    // 6. The governor's later answers change the threads used on a chunk, not its size.
    const std::size_t chunk_size = static_cast<std::size_t>(4 * c.workers);

    auto last = Clock::now();
    for (std::size_t at = 0; at < items->size();) {
        if (in.stop->load()) return jobs::JobOutcome::cancelled(progress_detail(c, *capability, done, total));
        if (in.pause->load()) return jobs::JobOutcome::paused(progress_detail(c, *capability, done, total));
        c.workers = governor::job_workers_now(in.settings.perf_mode, in.root.string());
        const std::span<const OcrWorkItem> chunk(items->data() + at, std::min(chunk_size, items->size() - at));
        at += chunk.size();
        auto results = read_chunk(chunk, c.workers, in.stop, in.pause, read);
        // Kept in photo order, whichever worker finished first: the failures named and the
        // photo shown as current follow the library, not the race between the workers.
        std::sort(results.begin(), results.end(),
                  [](const OcrPhotoResult& a, const OcrPhotoResult& b) { return a.photo_id < b.photo_id; });
        for (auto& r : results) keep_result(in.conn, r, c);

        // Fewer results than photos means a flag cut the chunk short, and the checkpoint then
        // stays where it was. Results are saved before it moves; in the other order, a run ending
        // in between would skip photos on resuming.
        const bool whole = results.size() == chunk.size();
        if (whole && job_id)
            if (auto st = in.conn.prepare("UPDATE jobs SET checkpoint=?1 WHERE id=?2")) {
                // In id order the last id is the highest: a chunk of 41, 42 and 47 stores 47, and
                // resuming asks for ids above 47, which also passes over unreadable photos in that
                // chunk.
                st->bind(1, chunk.back().photo_id).bind(2, *job_id);
                (void)st->run();
            }
        done += results.size();
        // Reports are held to about five a second, but the chunk that reaches the total is
        // reported however soon it comes.
        if (Clock::now() - last > std::chrono::milliseconds(200) || done >= total) {
            in.progress.report(done, total, progress_detail(c, *capability, done, total));
            last = Clock::now();
        }
        if (!whole) {
            auto detail = progress_detail(c, *capability, done, total);
            return in.stop->load() ? jobs::JobOutcome::cancelled(std::move(detail))
                                   : jobs::JobOutcome::paused(std::move(detail));
        }
    }
    // Also reached with an empty work list. Passing the total as done makes the remaining count 0.
    c.current.clear();
    auto detail = progress_detail(c, *capability, total, total);
    in.progress.report(total, total, detail);
    return jobs::JobOutcome::done(std::move(detail));
}

}  // namespace ocr
