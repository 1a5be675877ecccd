/*
 * Turns a list of picked photo ids into enhanced copies with catalog rows, starting from a stored
 * count. run_enhance first refuses what cannot work, then opens one session and walks the targets
 * that load_targets read up front. For each target the order is claim, place, record: the hooks
 * write the claim and the file's identity while enhance_photo works, and record_enhancement
 * follows once the copy stands. clear_unrecorded_copies tidies up when that last step is missed.
 * One RunCounts value feeds the progress reports, the checkpoint and the final verdict.
 */
#include "enhance/job.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "ai/aicatalog.h"
#include "ai/airuntime.h"
#include "ai/commands.h"
#include "enhance/copies.h"
#include "governor/governor.h"
#include "imaging/decode.h"
#include "jobs/params.h"
#include "platform/sysinfo.h"
#include "tags/autotag.h"

namespace enhance {

namespace fs = std::filesystem;

namespace {

// The slot lives in a function-local static and is process-wide. An empty function means step does
// nothing. There is no lock, so it must not be replaced while a run may be reading it.
std::function<void(std::string_view)>& step_slot() {
    static std::function<void(std::string_view)> hook;
    return hook;
}
void step(std::string_view name) {
    if (step_slot()) step_slot()(name);
}

std::function<void()>& placed_slot() {
    static std::function<void()> observer;
    return observer;
}

// Once the list holds this many reasons, a further failure inside enhance_photo still counts as
// handled but its reason is not kept.
constexpr std::size_t kKeptErrors = 50;

constexpr std::string_view kNoPhotos =
    "No photos were selected to enhance. Orrerium only ever enhances the photos you pick — it never walks your library "
    "doing it on its own.";
constexpr std::string_view kAllFailed =
    "Nothing could be enhanced. Every photo failed — the reasons are listed below.";

std::string_view mode_words(settings::PerfMode m) {
    switch (m) {
        case settings::PerfMode::LowPower: return "low power";
        case settings::PerfMode::Maximum: return "maximum";
        case settings::PerfMode::Balanced: break;
    }
    return "balanced";
}

// The test subtracts because a + b could already have wrapped: with a = max − 3 and b = 5, the
// check 5 > 3 holds and the result stays at max.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

// Unsigned is asked first because is_number_integer is true for unsigned values too.
// 9223372036854775808 is one past the signed range and is dropped; 7.0 and "7" are dropped as
// well. Negative ids and duplicates pass through: a negative id needs a matching row to become a
// target, and a repeat finds the copy made the first time and is skipped.
std::vector<int64_t> usable_ids(const core::Json& photo_ids) {
    std::vector<int64_t> out;
    if (!photo_ids.is_array()) return out;
    for (const auto& v : photo_ids) {
        if (v.is_number_unsigned()) {
            if (v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                out.push_back(static_cast<int64_t>(v.get<uint64_t>()));
        } else if (v.is_number_integer()) {
            out.push_back(v.get<int64_t>());
        }
    }
    return out;
}

std::vector<EnhanceTarget> load_targets(catalog::Connection& conn, const file_guard::Roots& roots,
                                        const std::vector<int64_t>& ids) {
    const fs::path& root = roots.library;
    std::vector<EnhanceTarget> out;
    auto st = conn.prepare(
        "SELECT original_name, COALESCE(rel_path,''), COALESCE(original_abs_path,''), raw_linked, COALESCE(hash,''), "
        "is_video FROM photos WHERE id=?1");
    if (!st) return out;
    for (const int64_t id : ids) {
        // One prepared statement serves all ids, so it has to be reset before the next id is
        // bound.
        st->reset();
        st->bind(1, id);
        auto row = st->step();
        // An id without a row, or whose read fails, is left out without a word, so the result can
        // be shorter than ids.
        if (!row || !*row) continue;
        if (st->column_int(5) != 0) continue;
        EnhanceTarget t;
        t.name = st->column_text(0);
        t.key = photo_key(st->column_text(4), id);
        t.source = st->column_int(3) != 0 ? fs::path(st->column_text(2)) : absolute_of(root, st->column_text(1));
        t.photo_id = id;
        // A photo whose source cannot be proven still becomes a target, so that it is reported
        // with its reason instead of vanishing from the run.
        if (auto proven = proven_read::photo_source(conn, roots, id)) t.proven = std::move(*proven);
        else t.unreadable = proven.error();
        out.push_back(std::move(t));
    }
    return out;
}

core::Json progress_detail(const aicatalog::CatalogModel& model, bool on_graphics_card, settings::PerfMode mode,
                           const RunCounts& c) {
    core::Json j = core::Json::object();
    j["phase"] = "enhance";
    j["model"] = model.id;
    j["model_version"] = model.revision;
    j["scale"] = model.enhance ? model.enhance->scale : 0;
    j["device"] = on_graphics_card ? "graphics card" : "processor";
    j["mode"] = mode_words(mode);
    j["made"] = c.made;
    j["skipped"] = c.skipped;
    // The counts are unsigned, so the comparison keeps the difference from wrapping to a huge
    // number.
    j["remaining"] = c.total > c.done ? c.total - c.done : 0;
    j["current"] = c.current;
    j["errors"] = c.errors;
    j["note"] = ai::enhance_honesty_note();
    return j;
}

void set_enhance_step_hook(std::function<void(std::string_view)> hook) { step_slot() = std::move(hook); }

void observe_copy_placed(std::function<void()> observer) { placed_slot() = std::move(observer); }

jobs::JobOutcome run_enhance(jobs::JobInputs& in) {
    using Clock = std::chrono::steady_clock;
    in.progress.phase_started("preparing");
    // The refusals run from cheap to costly: settings and parameters first, then the engine probe,
    // the model choice and the memory check, and only then is the model opened.
    if (!in.settings.ai_enabled) return jobs::JobOutcome::failed(std::string(kAiOffSentence));
    if (in.settings.perf_mode == settings::PerfMode::LowPower) return jobs::JobOutcome::failed(std::string(kLowPowerSentence));
    const auto store = jobs::param_text(in.params, "store_dir");
    if (!store || store->empty()) return jobs::JobOutcome::failed(std::string(kNoModelSentence));
    const fs::path models(*store);
    const std::vector<int64_t> ids = usable_ids(in.params.is_object() && in.params.contains("photo_ids")
                                                    ? in.params["photo_ids"]
                                                    : core::Json());
    if (ids.empty()) return jobs::JobOutcome::failed(std::string(kNoPhotos));

    // This run sees the computer as it is now: an engine or a codec installed meanwhile counts.
    airuntime::forget_probe();
    decode::forget_codec_extensions();
    if (const auto engine = airuntime::probe_engine(); !engine->available)
        return jobs::JobOutcome::failed(engine->detail);
    auto chosen = choose_enhance_model(models);
    if (!chosen) return jobs::JobOutcome::failed(chosen.error());
    const aicatalog::CatalogModel& model = **chosen;

    uint64_t model_need = 0;
    {
        const aicatalog::InstalledIndex index = aicatalog::read_installed_index(models);
        uint64_t listed = 0;
        for (const auto& f : model.files) listed = saturating_add(listed, f.approx_bytes);
        const uint64_t on_disk = aicatalog::model_state(models, model, index).bytes_on_disk;
        // The need is twice the larger of the size on disk and the size the catalog lists. With 60
        // MB on disk and 64 MB listed it is 64 + 64 = 128 MB.
        const uint64_t larger = std::max(on_disk, listed);
        model_need = saturating_add(larger, larger);
        const uint64_t free = platform::read_memory().available_bytes.value_or(0);
        if (auto room = airuntime::check_free_memory(in.settings.governor, governor::current_intent(), free, model_need);
            !room)
            return jobs::JobOutcome::failed(room.error());
    }

    auto opened = open_enhancer(models, model);
    if (!opened) return jobs::JobOutcome::failed(opened.error());
    const EnhancerSession& session = *opened;
    EnhanceHooks hooks;
    // Each photo's copy is counted too, against the memory free when it is about to be made.
    hooks.room = memory_room_check(in.settings.governor, model_need, session.scale);
    // A copy an earlier run made but never recorded (killed in between) is that run's own: it
    // goes, so that this run can make the photo's copy again.
    (void)clear_unrecorded_copies(in.conn, in.root);
    // The hooks are built once but serve the whole run. They capture this variable by reference,
    // so it must name the current photo before enhance_photo is called.
    int64_t making = 0;
    hooks.claim = [&](const std::string& rel) {
        step("claiming");
        return claim_copy_name(in.conn, making, rel);
    };
    hooks.placed = [&](const own_file::Identity& identity) { return note_copy_identity(in.conn, making, identity); };

    const auto job_id = jobs::param_int(in.params, "job_id");
    uint64_t offset = 0;
    if (job_id)
        if (auto stored = autotag::resume_checkpoint(in.conn, *job_id); stored && *stored > 0)
            offset = static_cast<uint64_t>(*stored);
    // The checkpoint is clamped to the list, so one larger than the list leaves nothing to do.
    // With 10 ids and a checkpoint of 4, the run takes ids[4] to ids[9] and starts with done at 4.
    const std::vector<int64_t> todo(ids.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(offset, ids.size())),
                                    ids.end());
    const std::vector<EnhanceTarget> targets = load_targets(in.conn, file_guard::Roots::of(in.root, in.settings), todo);

    RunCounts c;
    c.total = ids.size();
    c.done = std::min<uint64_t>(offset, ids.size());
    const auto detail = [&] { return progress_detail(model, session.on_graphics_card, in.settings.perf_mode, c); };
    auto timer = Clock::now();
    for (const EnhanceTarget& t : targets) {
        if (core::raised(in.stop)) return jobs::JobOutcome::cancelled(detail());
        if (core::raised(in.pause)) return jobs::JobOutcome::paused(detail());
        c.current = t.name;
        in.progress.report(c.done, c.total, detail());
        // This lookup is what makes repeating a photo harmless: after a resume or a duplicate id,
        // the recorded copy is found and counted as skipped.
        if (read_enhancement(in.conn, in.root, t.photo_id)) {
            ++c.skipped;
        } else {
            making = t.photo_id;
            EnhancedCopy copy = enhance_photo(session, in.root, t, in.stop, hooks);
            if (copy.rel_path) {
                if (placed_slot()) placed_slot()();
                step("placed");
            }
            if (copy.rel_path) {
                if (auto recorded = record_enhancement(in.conn, model, copy); recorded) {
                    ++c.made;
                } else {
                    // A file no row names would only block the next try ("already at …").
                    (void)clear_unrecorded_copies(in.conn, in.root, t.photo_id);
                    c.errors.push_back(fmt::format("{}: the catalog would not record it", t.name));
                }
            } else {
                // A copy placed and then given up (its source changed meanwhile) closes its claim.
                (void)clear_unrecorded_copies(in.conn, in.root, t.photo_id);
                if (c.errors.size() < kKeptErrors) c.errors.push_back(*copy.error);
            }
        }
        ++c.done;
        // The count is stored only after the photo is settled, so a kill before this point repeats
        // the photo rather than passing over it. Without a job id nothing is stored.
        if (job_id)
            if (auto st = in.conn.prepare("UPDATE jobs SET checkpoint=?1 WHERE id=?2")) {
                st->bind(1, static_cast<int64_t>(c.done)).bind(2, *job_id);
                (void)st->run();  // a lost checkpoint only repeats a photo, which is then skipped
            }
        // Reports after a photo are spaced more than 200 ms apart, except that the last one goes
        // out at once.
        if (Clock::now() - timer > std::chrono::milliseconds(200) || c.done >= c.total) {
            in.progress.report(c.done, c.total, detail());
            timer = Clock::now();
        }
    }
    // Ids that load_targets left out never pass through the loop, so done can end below total and
    // is lifted here.
    c.done = std::max(c.done, c.total);
    c.current.clear();
    in.progress.report(c.total, c.total, detail());
    // A run that made nothing and skipped nothing still ends as done when it has no errors, for
    // example when the ids were all videos. Errors fail the job only if no photo was made or
    // skipped.
    if (c.made > 0 || c.skipped > 0 || c.errors.empty()) return jobs::JobOutcome::done(detail());
    return jobs::JobOutcome::failed_with_progress(std::string(kAllFailed), detail());
}

}  // namespace enhance
