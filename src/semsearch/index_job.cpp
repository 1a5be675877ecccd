/*
 * Finds photos that have no embedding of the installed search model, runs them through the
 * encoders and stores the vectors in the catalog. run_semantic_index passes its checks (settings,
 * engine, model, memory), takes the list from photos_to_index and cuts it into batches. Within a
 * batch, index_worker claims photos through one counter, embed_photo turns each into an
 * EmbedOutcome, and read_batch returns the outcomes sorted by photo id. Rows, counts and the
 * checkpoint are written between batches, and the database connection is never handed to the
 * workers.
 */
#include "semsearch/index_job.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "ai/airuntime.h"
#include "core/threads.h"
#include "governor/governor.h"
#include "imaging/decode.h"
#include "imaging/proven_picture.h"
#include "jobs/params.h"
#include "platform/sysinfo.h"
#include "semsearch/picture.h"
#include "tags/autotag.h"

namespace semsearch {

namespace fs = std::filesystem;

namespace {

// Caps the list that goes out with every progress report; failures past the cap still raise the
// unreadable count.
constexpr std::size_t kKeptErrors = 50;

constexpr std::string_view kAiSwitchedOff =
    "Orrerium's AI features are switched off. Nothing is downloaded, nothing is loaded, and nothing runs. Turn them "
    "on in Settings when you want them — every other part of the app is unaffected either way.";
constexpr std::string_view kNoSearchModel =
    "No AI search model is installed, so there is nothing to index with. Go to the AI page and install one — "
    "Orrerium will tell you how big it is before it downloads anything.";

// Asked again before every batch, so a changed budget takes effect while the job runs. The floor
// of 1 matters: with 0 the batch size would be 0 and the loop in run_semantic_index would never
// advance.
uint64_t governed_workers(const jobs::JobInputs& in) {
    const std::string paths[] = {in.root.string()};
    return std::max<uint64_t>(1, governor::budget_for_job(in.settings.perf_mode, paths).cpu_workers);
}

// The vector as `dim` little-endian 32-bit floats, nothing else.
std::vector<std::byte> vector_blob(const std::vector<float>& v) {
    // Four bytes per value, so 512 floats give 2048 bytes. 1.0f has the bits 0x3F800000 and is
    // stored as 00 00 80 3F on any machine; stored_vector in search.cpp reads the same layout
    // back.
    std::vector<std::byte> out(v.size() * 4);
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto bits = std::bit_cast<uint32_t>(v[i]);
        if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
        std::memcpy(out.data() + i * 4, &bits, 4);
    }
    return out;
}

// The batch read on `workers` threads (or on this one), outcomes in the photos' order: the
// workers finish in any order, and the kept error sentences must be the first photos' ones,
// the same on every run.
std::vector<EmbedOutcome> read_batch(std::span<const IndexItem> batch, uint64_t workers, const SearchEncoders& encoders,
                                     const core::SharedFlag& stop, const core::SharedFlag& pause) {
    BatchOutcomes shared;
    std::atomic<std::size_t> next{0};
    // The counter and the shared outcomes live on this stack frame and are captured by reference,
    // so the workers have to be finished before the sort below touches the list without the lock.
    core::run_on_workers(workers, [&] { index_worker(stop, pause, next, batch, encoders, shared); });
    std::ranges::sort(shared.outcomes, {}, &EmbedOutcome::photo_id);
    return std::move(shared.outcomes);
}

}  // namespace

Result<std::vector<IndexItem>> photos_to_index(catalog::Connection& conn, const file_guard::Roots& roots,
                                               int64_t checkpoint, const aicatalog::CatalogModel& model) {
    // The test covers model id and revision together, so a new revision of the same model lists
    // every photo again. Photos that failed earlier have no row and come back too, unless the
    // checkpoint already lies past them.
    auto st = conn.prepare(
        "SELECT id, original_name\n"
        "FROM photos\n"
        "WHERE id > ?1 AND is_video=0\n"
        "  AND NOT EXISTS (\n"
        "    SELECT 1 FROM photo_embedding e\n"
        "    WHERE e.photo_id = photos.id AND e.model_id = ?2 AND e.model_version = ?3\n"
        "  )\n"
        "ORDER BY id");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, checkpoint).bind(2, model.id).bind(3, model.revision);
    struct Row {
        int64_t id;
        std::string name;
    };
    // The query is read to its end before pick_tagging_source uses the same connection for each
    // photo.
    std::vector<Row> rows;
    for (;;) {
        auto row = st->step();
        if (!row)
            return fail(fmt::format("Orrerium could not read the photos still to be indexed for search: {}", row.error()));
        if (!*row) break;
        // A linked RAW file stays where it was found: its row says where.
        rows.push_back({st->column_int(0), st->column_text(1)});
    }
    std::vector<IndexItem> items;
    items.reserve(rows.size());
    // A source that could not be chosen stays in the item as an error, so the photo is still
    // listed and embed_photo reports it instead of the whole list failing.
    for (auto& r : rows)
        items.push_back({r.id, std::move(r.name), autotag::pick_tagging_source(conn, roots, r.id, model.picture_side)});
    return items;
}

Result<int64_t> count_photos_up_to(catalog::Connection& conn, int64_t checkpoint) {
    auto n = conn.query_int("SELECT COUNT(*) FROM photos WHERE id <= ?1 AND is_video=0", checkpoint);
    if (!n) return fail(std::move(n.error()));
    // No value counts as 0.
    return n->value_or(0);
}

// Runs up to three steps (source, decoding, model) and stops at the first that fails. An empty
// embedding is the mark of failure that the job tests; the error then carries the photo's name in
// front of the reason.
EmbedOutcome embed_photo(const SearchEncoders& encoders, const IndexItem& item) {
    EmbedOutcome out{item.photo_id, item.original_name, std::nullopt, {}};
    if (!item.source) {
        out.error = fmt::format("{}: {}", item.original_name, item.source.error());
        return out;
    }
    auto seen = imaging::read_proven_picture(*item.source);
    if (!seen) {
        out.error = fmt::format("{}: {}", item.original_name, seen.error().sentence);
        return out;
    }
    auto embedding = embed_picture(encoders, seen->picture);
    if (!embedding) {
        out.error = fmt::format("{}: {}", item.original_name, embedding.error());
        return out;
    }
    out.embedding = std::move(*embedding);
    return out;
}

void index_worker(const core::SharedFlag& stop, const core::SharedFlag& pause, std::atomic<std::size_t>& next,
                  std::span<const IndexItem> batch, const SearchEncoders& encoders, BatchOutcomes& shared) {
    // The flags are read before a photo is claimed, not after, so a claimed photo is always
    // finished. Since claims go up in order, the outcomes of a cut-short batch belong to its first
    // photos, without gaps.
    while (!core::raised(stop) && !core::raised(pause)) {
        const std::size_t i = next.fetch_add(1);
        // The counter runs past the end, once for each worker that finds nothing left. With 16
        // photos, the claim that returns 16 ends that worker.
        if (i >= batch.size()) return;
        EmbedOutcome outcome = embed_photo(encoders, batch[i]);
        // The lock is taken only after the slow work, so workers wait for each other just while
        // appending.
        std::lock_guard lock(shared.mutex);
        shared.outcomes.push_back(std::move(outcome));
    }
}

core::Json index_progress_detail(const SearchEncoders& encoders, const IndexCounts& c) {
    core::Json j = core::Json::object();
    j["current"] = c.current;
    j["device"] = encoders.on_graphics_card ? "graphics card" : "processor";
    j["errors"] = c.errors;
    j["indexed"] = c.indexed;
    j["model"] = encoders.model->id;
    j["model_version"] = encoders.model->revision;
    j["phase"] = "semantic_index";
    // Both numbers are unsigned, so the comparison keeps a count past the total from wrapping
    // round to a huge value.
    j["remaining"] = c.total > c.done ? c.total - c.done : 0;
    j["unreadable"] = c.unreadable;
    j["workers"] = c.workers;
    return j;
}

// Every early return before the batch loop is a failed outcome with a sentence for the user; from
// the loop on, the outcome carries the progress record instead. The cheap checks come first, so
// with AI switched off neither the engine nor the model folder is looked at.
jobs::JobOutcome run_semantic_index(jobs::JobInputs& in) {
    using Clock = std::chrono::steady_clock;
    in.progress.phase_started("preparing");
    if (!in.settings.ai_enabled) return jobs::JobOutcome::failed(std::string(kAiSwitchedOff));
    const auto store = jobs::param_text(in.params, "store_dir");
    if (!store || store->empty()) return jobs::JobOutcome::failed(std::string(kNoSearchModel));
    const fs::path models(*store);

    // This run sees the computer as it is now: an engine or a codec installed meanwhile counts.
    airuntime::forget_probe();
    decode::forget_codec_extensions();
    if (const auto engine = airuntime::probe_engine(); !engine->available)
        return jobs::JobOutcome::failed(engine->detail);
    auto model = aicatalog::require_search_model(models);
    if (!model) return jobs::JobOutcome::failed(model.error());

    {
        const aicatalog::InstalledIndex index = aicatalog::read_installed_index(models);
        uint64_t listed = 0;
        for (const auto& f : (*model)->files) listed += f.approx_bytes;
        const uint64_t on_disk = aicatalog::model_state(models, **model, index).bytes_on_disk;
        // Asks for twice the larger of the two sizes: 300 MB listed and 350 MB on disk need 700
        // MB. Taking the larger covers a listing that is only approximate as well as a size on
        // disk that comes out too low.
        const uint64_t needed = 2 * std::max(on_disk, listed);
        // An available amount the platform cannot tell is passed on as 0.
        const uint64_t available = platform::read_memory().available_bytes.value_or(0);
        if (auto room = airuntime::check_free_memory(in.settings.governor, governor::current_intent(), available, needed);
            !room)
            return jobs::JobOutcome::failed(room.error());
    }

    auto encoders = cached_encoders(models, **model);
    if (!encoders) return jobs::JobOutcome::failed(encoders.error());
    const SearchEncoders& enc = **encoders;

    const auto job_id = jobs::param_int(in.params, "job_id");
    int64_t checkpoint = 0;
    // Without a job id or a stored checkpoint the run starts at 0 and relies on the embedding test
    // in photos_to_index alone.
    if (job_id)
        if (auto stored = autotag::resume_checkpoint(in.conn, *job_id)) checkpoint = *stored;

    auto items = photos_to_index(in.conn, file_guard::Roots::of(in.root, in.settings), checkpoint, **model);
    if (!items) return jobs::JobOutcome::failed(items.error());

    IndexCounts c;
    // Photos behind the checkpoint count as done, so a resumed bar does not start again from
    // nothing: 300 behind and 100 listed start at 300 of 400.
    if (checkpoint > 0)
        if (auto behind = count_photos_up_to(in.conn, checkpoint); behind && *behind > 0)
            c.done = static_cast<uint64_t>(*behind);
    c.total = c.done + items->size();
    c.workers = governed_workers(in);
    // Fixed for the whole run, while the worker count may change per batch: 4 workers at the start
    // give batches of 16, which stay 16 if the budget later drops to 2.
    const std::size_t batch_size = static_cast<std::size_t>(4 * c.workers);
    auto last_report = Clock::now();

    for (std::size_t at = 0; at < items->size();) {
        if (core::raised(in.stop)) return jobs::JobOutcome::cancelled(index_progress_detail(enc, c));
        if (core::raised(in.pause)) return jobs::JobOutcome::paused(index_progress_detail(enc, c));
        const std::span<const IndexItem> batch(items->data() + at, std::min(batch_size, items->size() - at));
        at += batch.size();
        c.workers = governed_workers(in);
        const auto outcomes = read_batch(batch, c.workers, enc, in.stop, in.pause);

        // Outcomes of a cut-short batch are stored as well, so their work is not lost although the
        // checkpoint stays where it was.
        for (const auto& o : outcomes) {
            c.current = o.original_name;
            if (!o.embedding) {
                ++c.unreadable;
                if (c.errors.size() < kKeptErrors) c.errors.push_back(o.error);
                continue;
            }
            // OR REPLACE lets a row that is already there under the same key be overwritten
            // instead of making the write fail.
            auto st = in.conn.prepare(
                "INSERT OR REPLACE INTO photo_embedding (photo_id, model_id, model_version, dim, dtype, vec) "
                "VALUES (?1,?2,?3,?4,?5,?6)");
            bool written = false;
            if (st) {
                st->bind(1, o.photo_id)
                    .bind(2, enc.model->id)
                    .bind(3, enc.model->revision)
                    .bind(4, static_cast<int64_t>(o.embedding->size()))
                    .bind(5, "f32le")
                    .bind_blob(6, vector_blob(*o.embedding));
                written = static_cast<bool>(st->run());
            }
            // An embedding that could not be stored is counted with the unreadable ones, so
            // indexed stands for rows really written.
            ++(written ? c.indexed : c.unreadable);
        }
        // Each finished photo gives exactly one outcome, failed or not, so a smaller number means
        // that a flag stopped the workers. Moving the checkpoint then would skip the photos nobody
        // claimed.
        const bool whole = outcomes.size() == batch.size();
        if (whole && job_id)
            if (auto st = in.conn.prepare("UPDATE jobs SET checkpoint=?1 WHERE id=?2")) {
                st->bind(1, batch.back().photo_id).bind(2, *job_id);
                (void)st->run();  // a lost checkpoint only repeats this batch's work, harmlessly
            }
        c.done += outcomes.size();
        // At most about five reports a second, but the one that reaches the total is never held
        // back.
        if (Clock::now() - last_report > std::chrono::milliseconds(200) || c.done >= c.total) {
            in.progress.report(c.done, c.total, index_progress_detail(enc, c));
            last_report = Clock::now();
        }
        // Stop is asked first, as at the top of the loop, so it wins when both flags are raised.
        if (!whole)
            return core::raised(in.stop) ? jobs::JobOutcome::cancelled(index_progress_detail(enc, c))
                                         : jobs::JobOutcome::paused(index_progress_detail(enc, c));
    }
    c.done = c.total;
    in.progress.report(c.total, c.total, index_progress_detail(enc, c));
    return jobs::JobOutcome::done(index_progress_detail(enc, c));
}

}  // namespace semsearch
