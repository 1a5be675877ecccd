// The `auto_tag` job: every photo (not a video) without a tag scan yet is shown to the
// installed search model, one at a time on the job's own thread, and its suggestions are
// stored as catalog rows. The work list is read whole before the first photo; a checkpoint
// after every whole chunk lets a pause carry on where it stopped, and photos written in a
// cut-short chunk are skipped by the work list's own test.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "ai/aicatalog.h"
#include "ai/airuntime.h"
#include "core/threads.h"
#include "governor/governor.h"
#include "imaging/decode.h"
#include "imaging/proven_picture.h"
#include "jobs/params.h"
#include "tags/autotag.h"
#include "tags/tagger.h"

namespace autotag {

namespace fs = std::filesystem;
namespace gt = glimmer::tags;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kKeptErrors = 50;
constexpr std::string_view kAiSwitchedOff =
    "Orrerium's AI features are switched off. Nothing is downloaded, nothing is loaded, and nothing runs. Turn them "
    "on in Settings when you want them — every other part of the app is unaffected either way.";

struct TagWorkItem {
    std::string original_name;
    int64_t photo_id = 0;
    // What the tagger is shown, read as its row proves it; the sentence when not even the
    // photo's row could be read.
    Result<proven_read::Source> source;
};

struct TagPhotoResult {
    std::string original_name;
    std::optional<std::vector<gt::AcceptedTag>> suggestions;
    std::string failure;
    int64_t photo_id = 0;
    float seen_fraction = 0;
};

}  // namespace

Result<fs::path> models_folder(const std::string& store) {
    auto home = aicatalog::models_dir();
    if (!home) return fail(std::move(home.error()));
    std::error_code ec;
    if (!fs::equivalent(fs::path(store), *home, ec))
        return fail(fmt::format("This tagging job was started for the models folder {}, which is not Orrerium's own "
                                "models folder ({}), so no model was loaded from it. Start tagging again from the AI "
                                "page.",
                                store, home->string()));
    return *home;
}

namespace {

Result<std::vector<TagWorkItem>> read_work(catalog::Connection& conn, const file_guard::Roots& roots,
                                           int64_t checkpoint, uint32_t min_side) {
    auto st = conn.prepare(
        "SELECT id, original_name, COALESCE(rel_path,''), COALESCE(original_abs_path,''),\n"
        "raw_linked\n"
        "FROM photos\n"
        "WHERE id > ?1 AND is_video = 0\n"
        "AND NOT EXISTS (\n"
        "SELECT 1 FROM photo_tag_scan s WHERE s.photo_id = photos.id\n"
        ")\n"
        "ORDER BY id");
    if (!st) return fail(fmt::format("Orrerium could not read the photos still to be tagged: {}", st.error()));
    st->bind(1, checkpoint);
    struct Row {
        int64_t id;
        std::string name;
    };
    std::vector<Row> rows;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(fmt::format("Orrerium could not read the photos still to be tagged: {}", row.error()));
        if (!*row) break;
        // A linked RAW file stays where it was found: its row says where (the guard reads it there).
        rows.push_back({st->column_int(0), st->column_text(1)});
    }
    std::vector<TagWorkItem> items;
    items.reserve(rows.size());
    for (auto& r : rows)
        items.push_back({std::move(r.name), r.id, pick_tagging_source(conn, roots, r.id, min_side)});
    return items;
}

// The outcome of scoring one picture, with one more try on a new helper when the helper
// that ran the model ended meanwhile. A helper that cannot be started again ends the job.
struct Scored {
    gt::TagResult<gt::TagScores> scores;
    std::optional<std::string> fatal;
};
Scored score(tagger::OpenedTagger& t, const fs::path& models, const umbra::Picture& picture) {
    auto scores = gt::tag_image(t.tagger, picture);
    if (scores || t.encoder->alive()) return {std::move(scores), std::nullopt};
    if (auto reopened = tagger::reopen_encoders(t, models); !reopened)
        return {std::move(scores), std::move(reopened.error())};
    return {gt::tag_image(t.tagger, picture), std::nullopt};
}

}  // namespace

jobs::JobOutcome run_auto_tag(jobs::JobInputs& in) {
    in.progress.phase_started("preparing");
    if (!in.settings.ai_enabled) return jobs::JobOutcome::failed(std::string(kAiSwitchedOff));
    // This run sees the computer as it is now: an engine or a codec installed meanwhile counts.
    airuntime::forget_probe();
    decode::forget_codec_extensions();

    const auto store = jobs::param_text(in.params, "store_dir");
    if (!store || store->empty()) return jobs::JobOutcome::failed(std::string(model_missing_sentence()));
    auto models = models_folder(*store);
    if (!models) return jobs::JobOutcome::failed(models.error());
    auto opened = tagger::open_tagger(*models);
    if (!opened) return jobs::JobOutcome::failed(opened.error());
    tagger::OpenedTagger& t = *opened;
    const aicatalog::CatalogModel& model = *t.model;
    const std::vector<std::string>& phrases = t.tagger.labels;
    const std::string vocab = tagger::vocabulary_id(model, phrases.size());
    if (auto ready = tagger::prepare_phrase_embeddings(t.tagger, *models, model.id); !ready)
        return jobs::JobOutcome::failed(ready.error());

    const auto job_id = jobs::param_int(in.params, "job_id");
    int64_t checkpoint = 0;
    if (job_id) checkpoint = resume_checkpoint(in.conn, *job_id).value_or(0);

    auto work = read_work(in.conn, file_guard::Roots::of(in.root, in.settings), checkpoint, model.picture_side);
    if (!work) return jobs::JobOutcome::failed(work.error());

    TagCounts c;
    if (checkpoint >= 1)
        if (auto behind = count_done_through(in.conn, checkpoint); behind && *behind > 0)
            c.done = static_cast<uint64_t>(*behind);
    c.total = c.done + work->size();
    const auto detail = [&] { return progress_detail(c, model.id, model.name, phrases.size(), t.tagger.threshold); };

    const std::string paths[] = {in.root.string()};
    const uint64_t workers = std::max<uint64_t>(1, governor::budget_for_job(in.settings.perf_mode, paths).cpu_workers);
    const std::size_t chunk_size = static_cast<std::size_t>(4 * workers);
    auto timer = Clock::now();

    // The results of a chunk written in order; a photo that could not be looked at gets no
    // row, so that a later run tries it again.
    const auto keep = [&](std::vector<TagPhotoResult>& results) {
        for (TagPhotoResult& r : results) {
            c.current = r.original_name;
            if (!r.suggestions) {
                ++c.unreadable;
                if (c.errors.size() < kKeptErrors) c.errors.push_back(r.failure);
                continue;
            }
            if (save_tag_scan(in.conn, r.photo_id, model.id, vocab, r.seen_fraction, *r.suggestions))
                ++(r.suggestions->empty() ? c.untagged : c.tagged);
            else
                ++c.unreadable;
        }
    };

    for (std::size_t at = 0; at < work->size();) {
        if (core::raised(in.stop)) return jobs::JobOutcome::cancelled(detail());
        if (core::raised(in.pause)) return jobs::JobOutcome::paused(detail());
        const std::span<const TagWorkItem> chunk(work->data() + at, std::min(chunk_size, work->size() - at));
        at += chunk.size();

        std::vector<TagPhotoResult> results;
        for (const TagWorkItem& item : chunk) {
            if (core::raised(in.stop) || core::raised(in.pause)) break;
            TagPhotoResult r{item.original_name, std::nullopt, {}, item.photo_id, 0};
            // The file read is the one its row proves: a link, another file or one changed
            // gives no tags for the photo, and the job says so.
            auto seen = item.source ? imaging::read_proven_picture(*item.source)
                                    : std::unexpected(imaging::PictureFailure{false, item.source.error()});
            if (!seen) {
                r.failure = fmt::format("{}: {}", item.original_name, seen.error().sentence);
            } else {
                const umbra::Picture* const picture = &seen->picture;
                Scored s = score(t, *models, *picture);
                if (s.fatal) {
                    // What this chunk already looked at is kept before the job ends.
                    keep(results);
                    c.done += results.size();
                    return jobs::JobOutcome::failed_with_progress(*s.fatal, detail());
                }
                if (!s.scores) {
                    r.failure = fmt::format("{}: {}", item.original_name, s.scores.error().display());
                } else {
                    r.suggestions = gt::accept_tags(*s.scores, phrases, decided_tags(in.conn, item.photo_id));
                    r.seen_fraction = s.scores->seen_fraction;
                }
            }
            results.push_back(std::move(r));
        }

        keep(results);
        const bool whole = results.size() == chunk.size();
        if (whole && job_id)
            if (auto st = in.conn.prepare("UPDATE jobs SET checkpoint=?1 WHERE id=?2")) {
                st->bind(1, chunk.back().photo_id).bind(2, *job_id);
                (void)st->run();  // a lost checkpoint only repeats this chunk's work, harmlessly
            }
        c.done += results.size();
        if (Clock::now() - timer > std::chrono::milliseconds(200) || c.done >= c.total) {
            in.progress.report(c.done, c.total, detail());
            timer = Clock::now();
        }
        if (!whole)
            return core::raised(in.stop) ? jobs::JobOutcome::cancelled(detail()) : jobs::JobOutcome::paused(detail());
    }
    c.done = c.total;
    c.current.clear();
    in.progress.report(c.total, c.total, detail());
    return jobs::JobOutcome::done(detail());
}

}  // namespace autotag
