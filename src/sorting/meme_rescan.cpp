// The meme rescan: the work list read once in photo-id order, chunks of it scored on workers
// the governor sizes before each chunk, results stored and routed from the job's own thread
// only, and a checkpoint after every whole chunk.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "governor/governor.h"
#include "imaging/decode.h"
#include "imaging/proven_picture.h"
#include "jobs/params.h"
#include "jobs/store.h"
#include "sorting/meme.h"
#include "sorting/organize.h"
#include "steward/steward_adapter.h"

namespace meme {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using meme_detector::MemeKind;

// Only the job's own thread touches these counters; scoring workers hand back results instead, so
// nothing here needs a lock.
struct Counters {
    uint64_t rescored = 0, routed = 0, undecodable = 0;
    std::vector<std::string> errors;
    std::string current;
    uint64_t workers = 1;
};

core::Json rescan_detail(uint8_t threshold, const Counters& c, uint64_t done, uint64_t total, int64_t batch) {
    core::Json j = core::Json::object();
    j["phase"] = "meme_rescan";
    j["threshold"] = threshold;
    j["rescored"] = c.rescored;
    j["routed"] = c.routed;
    j["undecodable"] = c.undecodable;
    // Both counts are unsigned, so a plain subtraction would wrap to a huge number if done passed
    // total. With 7 done of 10 it gives 3, with 10 of 10 it gives 0.
    j["remaining"] = done >= total ? 0 : total - done;
    j["current"] = c.current;
    j["workers"] = c.workers;
    j["batch"] = batch;
    j["errors"] = c.errors;
    return j;
}

// Builds the whole list up front, so that scoring needs no catalog. Photos already routed or
// archived are left out by the query, which also keeps a chunk repeated after a resume from taking
// up those again. A read that fails part way fails the whole list rather than returning a short
// one.
Result<std::vector<RescanItem>> read_work(catalog::Connection& conn, const file_guard::Roots& roots, int64_t checkpoint) {
    auto st = conn.prepare(
        "SELECT p.id, p.original_name, COALESCE(p.rel_path,''), COALESCE(p.original_abs_path,''), p.raw_linked, "
        "p.is_video, COALESCE(p.not_a_meme,0), t.text_density, t.word_count, t.line_count FROM photos p "
        "LEFT JOIN photo_text t ON t.photo_id = p.id WHERE p.id > ?1 AND p.meme_routed_at IS NULL AND "
        "p.meme_archived_at IS NULL ORDER BY p.id");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, checkpoint);
    std::vector<RescanItem> items;
    for (;;) {
        auto row = st->step();
        if (!row) return fail("Orrerium could not read the photos still to be re-checked for memes: " + row.error());
        if (!*row) break;
        const std::string name = st->column_text(1);
        // A reason returned here means the photo is not to be scored. It is dropped before it
        // becomes an item, so it counts neither in the total nor as undecodable.
        if (store_meme_score(name, st->column_int(5) != 0, st->column_int(4) != 0, st->column_int(6) != 0)) continue;
        RescanItem item;
        item.id = st->column_int(0);
        item.original_name = name;
        // The source is resolved here, on the thread that owns the connection, because the workers
        // that later read the file have none.
        auto source = proven_read::photo_source(conn, roots, item.id);
        if (!source) return fail("Orrerium could not read the photos still to be re-checked for memes: " + source.error());
        item.source = std::move(*source);
        // The join leaves these columns null for a photo with no text row. Such an item keeps an
        // empty text, which is not the same as text facts of zero; negative counts are raised to 0
        // before the unsigned cast.
        if (!st->is_null(7))
            item.text = meme_detector::TextFacts{static_cast<float>(st->column_double(7)),
                                                 static_cast<uint32_t>(std::max<int64_t>(0, st->column_int(8))),
                                                 static_cast<uint32_t>(std::max<int64_t>(0, st->column_int(9)))};
        items.push_back(std::move(item));
    }
    return items;
}

// Scores the chunk on `workers` threads (the job's own when 1); results in the order they were
// finished. A flag raised meanwhile leaves the rest of the chunk unscored.
std::vector<Rescored> score_chunk(std::span<const RescanItem> chunk, uint64_t workers, const core::SharedFlag& stop,
                                  const core::SharedFlag& pause, const Scorer& score) {
    std::vector<Rescored> results;
    if (workers <= 1) {
        for (const auto& item : chunk) {
            if (stop->load() || pause->load()) break;
            results.push_back(score(item));
        }
        return results;
    }
    // The counter, the lock and the failure are declared outside the inner block so that they
    // outlive the threads that refer to them.
    std::atomic<std::size_t> next{0};
    std::mutex lock;
    std::exception_ptr failure;
    {
        // Leaving this block joins every jthread, so the failure and the results are read below
        // only once no worker can still write them.
        std::vector<std::jthread> threads;
        threads.reserve(workers);
        for (uint64_t i = 0; i < workers; ++i)
            threads.emplace_back([&] {
                try {
                    while (!stop->load() && !pause->load()) {
                        // Each index is handed out once, so no photo is scored twice. Threads
                        // beyond the number of items draw an index past the end and return.
                        const std::size_t at = next.fetch_add(1);
                        if (at >= chunk.size()) return;
                        // Scoring runs outside the lock, and only the append is serialised. The
                        // scorer is therefore called from several threads at once and must not
                        // share unguarded state.
                        Rescored r = score(chunk[at]);
                        std::lock_guard guard(lock);
                        results.push_back(std::move(r));
                    }
                } catch (...) {
                    // An exception leaving a thread's function would end the process. The first
                    // one is kept for the job's thread to rethrow, while the other workers go on
                    // with the chunk.
                    std::lock_guard guard(lock);
                    if (!failure) failure = std::current_exception();
                }
            });
    }
    if (failure) std::rethrow_exception(failure);
    return results;
}

// Turns the learned lean for these reason codes into a kind: category 0 is a screenshot, 1 a meme,
// and every other answer is unsure.
MemeKind learned_kind(const steward_adapter::LearningStatus& learning, const std::vector<std::string>& codes) {
    const steward::Answer lean = steward::kind_lean(learning.explanation, codes, true);
    if (lean.is_category(0)) return MemeKind::screenshot;
    if (lean.is_category(1)) return MemeKind::meme;
    return MemeKind::unsure;
}

}  // namespace

// Uses nothing but the item, which is what lets several workers run it at once. Missing evidence
// means the picture could not be read; the refused sentence is added only when the reader refused
// the file, so a plain decoding failure stays without one.
Rescored rescore_one_photo(const RescanItem& item) {
    Rescored r{item.id, item.original_name, std::nullopt, std::nullopt};
    auto seen = imaging::read_proven_picture(item.source);
    if (!seen) {
        if (seen.error().refused) r.refused = item.original_name + ": " + seen.error().sentence;
        return r;
    }
    // The extension comes from the file actually read, not from the original name, since the two
    // may differ.
    r.evidence = meme_detector::judge_picture(seen->picture, seen->held.path(), item.original_name,
                                              meme_detector::extension_of(seen->held.read_from().filename().string()), item.text);
    return r;
}

uint8_t rescan_threshold(const core::Json& params, const settings::Settings& s) {
    const auto given = jobs::param_int(params, "threshold");
    // A missing or negative parameter falls back to the setting, then either value is held to
    // 50..100. So 30 becomes 50, 120 becomes 100, and the narrowing to eight bits loses nothing.
    const int64_t t = given && *given >= 0 ? *given : s.meme_move_threshold;
    return static_cast<uint8_t>(std::clamp<int64_t>(t, 50, 100));
}

jobs::JobOutcome run_meme_rescan_job(jobs::JobInputs& in) { return run_meme_rescan_job(in, &rescore_one_photo); }

jobs::JobOutcome run_meme_rescan_job(jobs::JobInputs& in, const Scorer& score) {
    // A codec installed since the last job is seen by this one.
    decode::forget_codec_extensions();
    in.progress.phase_started("preparing");

    const auto job_id = jobs::param_int(in.params, "job_id");
    const uint8_t threshold = rescan_threshold(in.params, in.settings);
    // Below the threshold only the unsure band is routed, and only when the user set one.
    const int band_floor = in.settings.unsure_band
                               ? std::max(0, int(threshold) - int(settings::unsure_band_in_use(in.settings)))
                               : int(threshold);
    const int64_t checkpoint = jobs::stored_checkpoint(in.conn, job_id);

    auto items = read_work(in.conn, file_guard::Roots::of(in.root, in.settings), checkpoint);
    if (!items) return jobs::JobOutcome::failed(items.error());
    uint64_t done = 0;
    // On a resumed run the bar starts from the rows already passed. With 110 photos up to the
    // checkpoint and 40 items left, it starts at 110 of 150. The count takes in skipped photos
    // too, so it serves progress only and is not the number rescored.
    if (checkpoint >= 1)
        if (auto before = in.conn.query_int("SELECT COUNT(*) FROM photos WHERE id <= ?1", checkpoint); before && *before)
            done = static_cast<uint64_t>(std::max<int64_t>(0, **before));
    const uint64_t total = done + items->size();

    Counters c;
    c.workers = governor::job_workers_now(in.settings.perf_mode, in.root.string());
    // Fixed for the run from the first grant: 4 workers give chunks of 32. A later change of the
    // grant alters the threads used on a chunk, not its length.
    const std::size_t chunk_size = static_cast<std::size_t>(8 * c.workers);
    // One batch for the whole run, a resumed one included, so that its undo puts all of it back.
    auto batch = job_move_batch(in.conn, job_id, in.params);
    if (!batch) return jobs::JobOutcome::failed(batch.error());
    // Moves this batch already holds are counted first, so a resumed job reports the routed photos
    // of the whole run.
    for (const auto& [action, count] : standing_moves(in.conn, *batch)) c.routed += count;
    const auto learning = steward_adapter::learning_state(in.conn);

    auto last = Clock::now();
    for (std::size_t at = 0; at < items->size();) {
        if (in.stop->load()) return jobs::JobOutcome::cancelled(rescan_detail(threshold, c, done, total, *batch));
        if (in.pause->load()) return jobs::JobOutcome::paused(rescan_detail(threshold, c, done, total, *batch));
        c.workers = governor::job_workers_now(in.settings.perf_mode, in.root.string());
        const std::span<const RescanItem> chunk(items->data() + at, std::min(chunk_size, items->size() - at));
        at += chunk.size();
        auto results = score_chunk(chunk, c.workers, in.stop, in.pause, score);

        for (auto& r : results) {
            c.current = r.original_name;
            if (!r.evidence) {
                // Nothing is stored for a photo whose file was not read: a file refused (not
                // the one its row means) is said, by its name and why.
                ++c.undecodable;
                if (r.refused && c.errors.size() < kMaxErrors) c.errors.push_back(std::move(*r.refused));
                continue;
            }
            auto& e = *r.evidence;
            // The learned kind replaces the detector's before the reasons are stored and before
            // the photo is routed. Evidence without codes keeps the detector's kind.
            if (learning->kind_applied && !e.kind_codes.empty()) e.kind = learned_kind(*learning, e.kind_codes);
            if (auto st = in.conn.prepare("UPDATE photos SET meme_score=?1, meme_reasons=?2, meme_routable=?3 WHERE id=?4")) {
                st->bind(1, int64_t{e.score}).bind(2, meme_detector::reasons_text(e));
                st->bind(3, int64_t{e.routable ? 1 : 0}).bind(4, r.id);
                (void)st->run();
            }
            ++c.rescored;
            // The score is stored even for a photo that stays where it is; only routing depends on
            // the floor.
            if (!e.routable || e.score < band_floor) continue;
            auto routed = organize::route_photo(in.conn, in.root, in.settings, *batch, r.id, threshold, *learning);
            if (routed && *routed) ++c.routed;
            if (!routed && c.errors.size() < kMaxErrors) c.errors.push_back(routed.error());
        }

        // Short only when a flag stopped the scoring, since a failure is thrown instead. A flag
        // raised after the last photo was scored still leaves the chunk whole, and the top of the
        // loop then answers it if more chunks remain.
        const bool whole = results.size() == chunk.size();
        if (whole && job_id)
            if (auto st = in.conn.prepare("UPDATE jobs SET checkpoint=?1 WHERE id=?2")) {
                // Results arrive in any order, so the checkpoint is taken from the chunk, whose
                // last id is its highest. It is written after the chunk's photos were stored and
                // routed: an interruption before this repeats the chunk instead of skipping
                // photos. A part-finished chunk must not advance it, as the unscored photos may
                // lie anywhere in it.
                st->bind(1, chunk.back().id).bind(2, *job_id);
                (void)st->run();
            }
        done += results.size();
        if (Clock::now() - last > std::chrono::milliseconds(200) || done >= total) {
            in.progress.report(done, total, rescan_detail(threshold, c, done, total, *batch));
            last = Clock::now();
        }
        if (!whole) {
            auto detail = rescan_detail(threshold, c, done, total, *batch);
            // Stop wins when both flags are raised.
            return in.stop->load() ? jobs::JobOutcome::cancelled(std::move(detail))
                                   : jobs::JobOutcome::paused(std::move(detail));
        }
    }
    // Also reached with an empty work list, where the loop never runs and this is the only report
    // of the counts.
    in.progress.report(total, total, rescan_detail(threshold, c, total, total, *batch));
    return jobs::JobOutcome::done(rescan_detail(threshold, c, total, total, *batch));
}

}  // namespace meme
