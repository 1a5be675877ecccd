// The `postprocess` job: before any row it gives rows that failed only for want of an engine,
// a model or the AI switch another chance, and names each step that cannot run at all; then
// it works step by step (Lightroom details, text, rotation, tags, working copies), row by
// row, 200 rows read at a time, recording every row as kept or failed. Every run starts from the rows still
// planned, so a pause, a stop or a crash is resumed by running again.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <glimmer/ocr.h>
#include <glimmer/tags.h>

#include "ai/aicatalog.h"
#include "catalog/sqlite.h"
#include "core/filekinds.h"
#include "core/json.h"
#include "core/threads.h"
#include "fullcopy/fullcopy.h"
#include "imaging/decode.h"
#include "imaging/proven_picture.h"
#include "imaging/thumbs.h"
#include "importer/text_at_import.h"
#include "importplan/plan_model.h"
#include "importplan/plan_sources.h"
#include "jobs/gate.h"
#include "jobs/params.h"
#include "jobs/store.h"
#include "lightroom/harvest_apply.h"
#include "ocr/ocr.h"
#include "postprocess/postprocess.h"
#include "rotation/rotation.h"
#include "tags/autotag.h"
#include "tags/tagger.h"

namespace postprocess {

namespace fs = std::filesystem;
namespace gt = glimmer::tags;

namespace {

using Clock = std::chrono::steady_clock;

// The names are compared with the rows' `action` column, so a row with an action not listed here
// is never picked up. "ocr" has to come before "rotate", because reading the text records the vote
// on which way is up that the rotation works from.
constexpr std::array<std::string_view, 5> kStepOrder{"lightroom", "ocr", "rotate", "tags", "working_copy"};
constexpr int64_t kBatch = 200;
// Used twice: as the number of rows timed before seconds are shown, and as the cap on the window
// of the moving mean.
constexpr int64_t kTimedBeforeEstimate = 50;

// All but `photos` count rows, and a photo can have several. `processed` also takes in rows
// finished by earlier runs, so a resumed run goes on from where the bar stood.
struct Counts {
    int64_t total = 0, processed = 0, photos = 0, kept = 0, failed = 0;
};

// The same record serves for progress reports and for the result of a stopped, paused or finished
// job, with only the phase name changing.
core::Json progress(int64_t plan_id, std::string_view phase, const Counts& c) {
    core::Json j = core::Json::object();
    j["failed"] = c.failed;
    j["kept"] = c.kept;
    j["phase"] = std::string(phase);
    j["plan_id"] = plan_id;
    j["processed"] = c.processed;
    j["total"] = c.total;
    return j;
}

// Scales finished rows to photos, rounded to the nearest, for a bar that counts photos. With 30
// rows for 10 photos and 14 rows done, (15 + 140) / 30 gives 5. The cap on `processed` keeps the
// result from passing the number of photos, and an empty plan gives 0 instead of dividing by zero.
uint64_t photos_done(const Counts& c) {
    if (c.total <= 0) return 0;
    return static_cast<uint64_t>((c.total / 2 + c.photos * std::min(c.processed, c.total)) / c.total);
}

// `state` is bound as ?2 only when given, so the SQL must hold a ?2 exactly then. A query that
// fails counts as 0.
int64_t count(catalog::Connection& conn, const std::string& sql, int64_t plan_id, std::optional<std::string_view> state) {
    auto st = conn.prepare(sql);
    if (!st) return 0;
    st->bind(1, plan_id);
    if (state) st->bind(2, *state);
    auto row = st->step();
    return row && *row ? std::max<int64_t>(st->column_int(0), 0) : 0;
}

// `clause` is added to each query, so rows of steps that cannot run are left out of all five
// numbers and the bar can still reach its end.
Counts counts(catalog::Connection& conn, int64_t plan_id, const std::string& clause) {
    Counts c;
    c.total = count(conn, "SELECT COUNT(*) FROM dup_plan_files WHERE plan_id=?1" + clause, plan_id, std::nullopt);
    c.processed = count(conn,
                        "SELECT COUNT(*) FROM dup_plan_files WHERE plan_id=?1 AND state NOT IN "
                        "('planned','condemned','staged')" + clause,
                        plan_id, std::nullopt);
    c.photos =
        count(conn, "SELECT COUNT(DISTINCT photo_id) FROM dup_plan_files WHERE plan_id=?1" + clause, plan_id, std::nullopt);
    c.kept = count(conn, "SELECT COUNT(*) FROM dup_plan_files WHERE plan_id=?1 AND state=?2" + clause, plan_id, "kept");
    c.failed =
        count(conn, "SELECT COUNT(*) FROM dup_plan_files WHERE plan_id=?1 AND state=?2" + clause, plan_id, "failed");
    return c;
}

// Rows that failed only because an engine, a model or the AI switch was missing.
void retry_engine_refusals(catalog::Connection& conn, int64_t plan_id) {
    // The ids are collected first and the reading statement is gone before the updates begin, so
    // the rows are not changed under a query that is still walking them.
    std::vector<int64_t> ids;
    if (auto st = conn.prepare(
            "SELECT id, COALESCE(error,'') FROM dup_plan_files WHERE plan_id=?1 AND state='failed' AND action IN "
            "('ocr','tags') ORDER BY id")) {
        st->bind(1, plan_id);
        for (auto row = st->step(); row && *row; row = st->step()) {
            const std::string error = st->column_text(1);
            // The cause is known only by the stored sentence: the AI switch by its exact text, the
            // other two by their opening, after which details may follow. Rewording one of these
            // sentences leaves rows that failed under the old wording as failed.
            if (error == kAiOff || error.starts_with(tagger::model_missing_sentence()) ||
                error.starts_with(glimmer::ocr::kUnavailableOpening))
                ids.push_back(st->column_int(0));
        }
    }
    if (ids.empty()) return;
    // If no transaction can be opened, the rows are still put back one at a time.
    auto tx = catalog::Transaction::begin(conn);
    for (const int64_t id : ids) (void)importplan::set_plan_row_state(conn, id, "planned", std::nullopt, 0);
    if (tx) (void)tx->commit();
}

struct PhotoFile {
    std::string name;
    fs::path file;
    bool is_video = false;
    bool raw_linked = false;
};

// A missing row and a failed query both give nothing, which `read_text` and `tag` report as a
// photo no longer in the catalog.
std::optional<PhotoFile> photo_file(catalog::Connection& conn, const fs::path& root, int64_t photo_id) {
    auto st = conn.prepare(
        "SELECT COALESCE(original_name,''), COALESCE(rel_path,''), COALESCE(original_abs_path,''), raw_linked, "
        "is_video FROM photos WHERE id=?1");
    if (!st) return std::nullopt;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    PhotoFile p;
    p.name = st->column_text(0);
    p.raw_linked = st->column_int(3) != 0;
    p.is_video = st->column_int(4) != 0;
    // A linked RAW file stays where it was found.
    p.file = p.raw_linked ? fs::path(st->column_text(2)) : root / st->column_text(1);
    return p;
}

std::string photo_gone(int64_t photo_id) { return fmt::format("photo {} is no longer in the catalog", photo_id); }

// The system error number behind a failure to open the photo's file, kept with the row so
// that the card groups it by what happened to the file rather than by the wording.
std::optional<int> file_errno(const fs::path& file) {
    // Callers that know of no file pass an empty path and get no number.
    if (file.empty()) return std::nullopt;
    // O_NONBLOCK keeps the open from hanging if the path has become a named pipe, and O_CLOEXEC
    // keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        ::close(fd);
        // The file opens, so the failure had some other cause.
        return std::nullopt;
    }
    return errno;
}

// No `failure` means the row is recorded as kept, which also covers photos the step had nothing to
// do for.
struct RowResult {
    std::optional<std::string> failure;
    std::optional<int> os_errno;
};
RowResult ok() { return {}; }
// The file is tried anew at this point, after the step has failed, so the number tells the file's
// state now: a file that was deleted gives ENOENT, one that opens gives none.
RowResult failed(std::string sentence, const fs::path& file = {}) {
    return {std::move(sentence), file_errno(file)};
}

// The bind numbers follow the column list. Coverage is stored as 0.0 whatever the reading says,
// and SQLite fills in the scan time as local time.
Status save_photo_text(catalog::Connection& conn, int64_t photo_id, const glimmer::ocr::TextRecord& t) {
    auto st = conn.prepare(
        "INSERT OR REPLACE INTO photo_text (photo_id, text, word_count, line_count, text_density, coverage, engine, "
        "lang, truncated, scanned_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9, datetime('now','localtime'))");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, photo_id).bind(2, t.text).bind(3, int64_t{t.word_count}).bind(4, int64_t{t.line_count});
    st->bind(5, static_cast<double>(t.text_density)).bind(6, 0.0).bind(7, importer::kTextEngine);
    st->bind(8, t.lang).bind(9, int64_t{t.truncated ? 1 : 0});
    return st->run();
}

RowResult read_text(catalog::Connection& conn, const fs::path& root, const settings::Settings& s, int64_t photo_id) {
    // A stored text density means the photo was read before, so the row is kept without the slow
    // reading.
    if (thumbs::photo_text_density(conn, photo_id)) return ok();
    const auto photo = photo_file(conn, root, photo_id);
    if (!photo) return failed(photo_gone(photo_id));
    // A photo the text reader does not take is no failure: its row is kept, so it does not turn up
    // among the card's failures.
    if (ocr::text_reading_refusal(photo->name, photo->is_video, photo->raw_linked)) return ok();
    // The same reading as the text scan, of the file the photo's row proves: read, and the vote
    // on which way is up that the rotation step works from.
    auto source = proven_read::photo_source(conn, file_guard::Roots::of(root, s), photo_id);
    // The file goes along so that a missing or unreadable one is grouped by its system error.
    if (!source) return failed(std::move(source.error()), photo->file);
    ocr::OcrPhotoResult r =
        ocr::read_one_photo({photo->name, core::lower_after_last_dot(photo->name), std::move(*source), photo_id});
    if (!r.reading) return failed(r.failure.value_or(photo->name), photo->file);
    // The text is saved before the vote and whatever follows from the text, so a failed save
    // leaves neither behind. That failure concerns the catalog and names no file.
    if (auto saved = save_photo_text(conn, photo_id, *r.reading); !saved) return failed(saved.error());
    if (r.vote) ocr::record_vote(conn, photo_id, *r.vote);
    ocr::keep_what_the_text_says(conn, r);
    return ok();
}

// Only `Outcome::Failed` fails the row; the other outcomes count as kept. The photo is looked up
// after a failure only, to get its path for the system error number, and an empty sentence is
// replaced so that the row never fails without a reason.
RowResult rotate(catalog::Connection& conn, const fs::path& root, const settings::Settings& s, int64_t photo_id) {
    const rotation::Applied applied = rotation::apply_rotation(conn, root, s, photo_id);
    if (applied.outcome != rotation::Outcome::Failed) return ok();
    const auto photo = photo_file(conn, root, photo_id);
    return failed(applied.sentence.empty() ? std::string(kOrientationNote) : applied.sentence,
                  photo ? photo->file : fs::path());
}

RowResult working_copy(catalog::Connection& conn, const fs::path& root, const settings::Settings& s,
                       int64_t photo_id) {
    // Checked again for each photo, since the copies themselves can fill the disk during a run.
    // Low space does not fail the row here; it is handed to the copy policy to decide on.
    const bool low_space = !jobs::check_disk_floor(s.governor, root);
    auto applied = fullcopy::apply_policy(conn, root, s, photo_id, std::nullopt, low_space);
    if (applied) return ok();
    const auto photo = photo_file(conn, root, photo_id);
    return failed(std::move(applied.error()), photo ? photo->file : fs::path());
}

// The tagger of one run, opened before its first "tags" row.
struct RunTagger {
    fs::path models;
    tagger::OpenedTagger opened;
    std::string vocab;
};

// The cheap checks come first, and the first one that fails gives the reason. `run_postprocess`
// compares that reason with the AI-off and model-missing sentences to choose the kind it records,
// so both must be returned without added words.
Result<RunTagger> prepare_tagger(const settings::Settings& s, const std::optional<std::string>& store) {
    if (!s.ai_enabled) return fail(std::string(kAiOff));
    if (!store || store->empty()) return fail(std::string(tagger::model_missing_sentence()));
    auto models = autotag::models_folder(*store);
    if (!models) return fail(std::move(models.error()));
    auto opened = tagger::open_tagger(*models);
    if (!opened) return fail(std::move(opened.error()));
    if (auto ready = tagger::prepare_phrase_embeddings(opened->tagger, *models, opened->model->id); !ready)
        return fail(std::move(ready.error()));
    // `opened` is moved from here, so the vocabulary id below has to be worked out from
    // `t.opened`. The models folder is kept because `tag` needs it to reopen the encoders.
    RunTagger t{*models, std::move(*opened), {}};
    t.vocab = tagger::vocabulary_id(*t.opened.model, t.opened.tagger.labels.size());
    return t;
}

// `t` is taken by reference and lasts for the whole step: when the model's helper process has
// ended, it is reopened inside `t`, and the photos that follow use the new one.
RowResult tag(catalog::Connection& conn, const fs::path& root, const settings::Settings& s, RunTagger& t,
              int64_t photo_id) {
    const auto photo = photo_file(conn, root, photo_id);
    if (!photo) return failed(photo_gone(photo_id));
    // Videos are not shown to the picture model, as the tagging job leaves them too.
    if (photo->is_video) return ok();
    auto source =
        autotag::pick_tagging_source(conn, file_guard::Roots::of(root, s), photo_id, t.opened.model->picture_side);
    if (!source) return failed(fmt::format("{}: {}", photo->name, source.error()), photo->file);
    // The file the model reads is the one its row proves; anything else gives the photo no tags.
    const fs::path shown = source->copy ? root / source->copy->rel_path : photo->file;
    auto seen = imaging::read_proven_picture(*source);
    if (!seen) return failed(fmt::format("{}: {}", photo->name, seen.error().sentence), shown);
    // Points into `seen`, which must stay alive through both tries of the model.
    const umbra::Picture* const picture = &seen->picture;
    auto scores = gt::tag_image(t.opened.tagger, *picture);
    // The helper that runs the model may have ended; one more try on a new one.
    if (!scores && !t.opened.encoder->alive())
        if (tagger::reopen_encoders(t.opened, t.models)) scores = gt::tag_image(t.opened.tagger, *picture);
    // The picture was already read by now, so no file is named and no system error is looked for.
    if (!scores) return failed(fmt::format("{}: {}", photo->name, scores.error().display()));
    const auto suggestions = gt::accept_tags(*scores, t.opened.tagger.labels, autotag::decided_tags(conn, photo_id));
    // The scan is stored with the model's id and the vocabulary's, which ties the tags to what
    // produced them.
    if (auto saved =
            autotag::save_tag_scan(conn, photo_id, t.opened.model->id, t.vocab, scores->seen_fraction, suggestions);
        !saved)
        return failed(saved.error());
    return ok();
}

RowResult put_back_lightroom(catalog::Connection& conn, std::optional<int64_t> import_plan_id, int64_t photo_id,
                             bool bring_all) {
    // Without the import's id there is no harvest to apply, so each row of this step fails with
    // the same sentence; the other steps do not need the id.
    if (!import_plan_id) return failed(std::string(kUnknownImport));
    if (auto applied = lrcat::apply_harvest(conn, *import_plan_id, photo_id, bring_all); !applied)
        return failed(std::move(applied.error()));
    return ok();
}

void write_skipped(catalog::Connection& conn, int64_t plan_id, const std::vector<SkippedStep>& steps) {
    (void)importplan::merge_preflight_section(conn, plan_id, "skipped", core::Json(steps));
}

// The number of rows left is written from the first row on, the seconds only once 50 rows were
// timed. A mean of 0.4 seconds with 250 rows left gives 100 seconds.
void write_eta(catalog::Connection& conn, int64_t plan_id, int64_t timed, double mean, int64_t left) {
    importplan::EtaRecord eta;
    eta.files_left = left;
    if (timed >= kTimedBeforeEstimate) {
        const double s = std::max(0.0, std::round(mean * static_cast<double>(left)));
        // Converting a double beyond the range of int64_t is undefined, so values from just under
        // its limit of about 9.22e18 are replaced by the limit.
        eta.seconds = s >= 9.2e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(s);
    }
    (void)importplan::write_plan_eta(conn, plan_id, eta);
}

}  // namespace

// A stop or a pause returns between rows and leaves the remaining rows planned and the plan at
// "executing", which is all a later run needs to go on. Failed rows and skipped steps do not fail
// the job; a missing plan id or an error while reading the rows does.
jobs::JobOutcome run_postprocess(jobs::JobInputs& in) {
    in.progress.phase_started("preparing");
    const auto plan = jobs::param_int(in.params, "plan_id");
    if (!plan) return jobs::JobOutcome::failed(std::string(kNoPlanId));
    const int64_t plan_id = *plan;
    const auto store = jobs::param_text(in.params, "store_dir");
    catalog::Connection& conn = in.conn;

    (void)importplan::clear_plan_eta(conn, plan_id);
    (void)jobs::set_plan_phase(conn, plan_id, "executing");
    // Has to run before the planned rows are counted below: a step whose rows had all failed for
    // want of its engine would otherwise count as having no work, and would neither be checked nor
    // run.
    retry_engine_refusals(conn, plan_id);

    std::vector<SkippedStep> skipped;
    if (count_planned(conn, plan_id, "ocr") > 0) {
        // A language or a codec installed since the last run is seen.
        glimmer::ocr::forget_availability();
        decode::forget_codec_extensions();
        const auto capability = glimmer::ocr::availability();
        if (!capability->available)
            skipped.push_back({"ocr", "ocr_unavailable", glimmer::ocr::OcrError::unavailable(capability->detail).display()});
    }
    // Goes from the switch to the folder to the model itself and records only the first thing
    // missing. With no tags rows planned, nothing is checked and nothing is reported as skipped.
    if (count_planned(conn, plan_id, "tags") > 0) {
        if (!in.settings.ai_enabled) {
            skipped.push_back({"tags", "ai_off", std::string(kAiOff)});
        } else if (!store || store->empty()) {
            skipped.push_back({"tags", "model_missing", std::string(tagger::model_missing_sentence())});
        } else if (auto home = aicatalog::models_dir(); !home) {
            skipped.push_back({"tags", "model_missing", std::string(tagger::model_missing_sentence())});
        } else if (auto model = tagger::tagging_unavailable_reason(*home); !model) {
            skipped.push_back({"tags", "model_missing", model.error()});
        }
    }
    // An empty list is written as well, instead of leaving the last run's section untouched.
    write_skipped(conn, plan_id, skipped);

    // Holds actions rather than steps, because one step can cover several; these are what the rows
    // carry and what the loop below compares.
    std::vector<std::string_view> excluded;
    for (const auto& s : skipped)
        for (std::string_view a : actions_of_step(s.step)) excluded.push_back(a);
    const std::string clause = action_not_in_clause(excluded);
    Counts c = counts(conn, plan_id, clause);

    // Both flags are looked at before the first row. When both are raised, the stop wins, here and
    // in the loops below.
    if (core::raised(in.stop)) return jobs::JobOutcome::cancelled(progress(plan_id, "", c));
    if (core::raised(in.pause)) return jobs::JobOutcome::paused(progress(plan_id, "", c));
    in.progress.report(photos_done(c), static_cast<uint64_t>(c.photos), progress(plan_id, "", c));

    // The import these rows came from, whose Lightroom harvest the lightroom step applies, and
    // whether the user asked for everything the catalog knows (frozen with the import at Go).
    std::optional<int64_t> import_plan_id;
    // Parsed without exceptions, so a damaged record does not end the job: the id then stays empty
    // and only the lightroom rows fail.
    if (auto src = conn.query_text("SELECT COALESCE(source_json,'') FROM dup_plans WHERE id=" + std::to_string(plan_id));
        src && *src)
        import_plan_id = jobs::param_int(core::Json::parse(**src, nullptr, false), "import_plan_id");
    // Stays false unless the decision holds a real boolean; a number or a text there is ignored.
    bool bring_all = false;
    if (import_plan_id)
        if (const auto decision = importplan::apply_lightroom_decision_at_go(conn, *import_plan_id))
            if (auto it = decision->find("bring_all"); it != decision->end() && it->is_boolean()) bring_all = it->get<bool>();

    // `worked` counts the rows of this run alone, while `c.processed` includes those of earlier
    // runs. It is stored at the end as the "last_run" section that `postprocess_open` shows.
    int64_t worked = 0, timed = 0;
    double mean = 0;
    std::optional<RunTagger> run_tagger;
    for (std::string_view step : kStepOrder) {
        if (std::find(excluded.begin(), excluded.end(), step) != excluded.end()) continue;
        // The id of the last row taken. The query asks only for higher ids, so a row whose new
        // state could not be written still reads as planned but is not fetched again, and the loop
        // is sure to end.
        int64_t after = 0;
        bool first_batch = true;
        for (;;) {
            if (core::raised(in.stop)) return jobs::JobOutcome::cancelled(progress(plan_id, step, c));
            if (core::raised(in.pause)) return jobs::JobOutcome::paused(progress(plan_id, step, c));
            // The batch is copied out and its statement closed at the end of the block, before the
            // steps start writing to the same catalog.
            std::vector<std::pair<int64_t, int64_t>> rows;
            {
                auto st = conn.prepare(
                    "SELECT id, COALESCE(photo_id, 0) FROM dup_plan_files WHERE plan_id=?1 AND action=?2 AND "
                    "state='planned' AND id > ?3 ORDER BY id LIMIT ?4");
                if (!st) return jobs::JobOutcome::failed(st.error());
                st->bind(1, plan_id).bind(2, step).bind(3, after).bind(4, kBatch);
                for (;;) {
                    auto row = st->step();
                    // A failed read ends the job instead of passing for the end of the rows, which
                    // would mark the plan as done with work left. Rows recorded so far keep their
                    // state.
                    if (!row)
                        return jobs::JobOutcome::failed(
                            fmt::format("Orrerium could not read this postprocess phase's live rows: {}", row.error()));
                    if (!*row) break;
                    rows.emplace_back(st->column_int(0), st->column_int(1));
                }
            }
            if (rows.empty()) break;

            // The model is opened only once a tags row is really waiting, and one time for the
            // run. The check before the loop may have passed and opening can still fail, so the
            // step can also be skipped from here.
            if (step == "tags" && first_batch && !run_tagger) {
                auto prepared = prepare_tagger(in.settings, store);
                if (!prepared) {
                    const std::string& why = prepared.error();
                    const char* kind = why == tagger::model_missing_sentence() ? "model_missing"
                                       : why == kAiOff                         ? "ai_off"
                                                                               : "ai_unavailable";
                    // The tags rows that will not be worked leave the total: 300 rows with 80 of
                    // them waiting for tags become 220, and the bar can still fill.
                    c.total = std::max<int64_t>(0, c.total - count_planned(conn, plan_id, "tags"));
                    skipped.push_back({"tags", kind, why});
                    write_skipped(conn, plan_id, skipped);
                    excluded.push_back("tags");
                    // Leaves this step only. Its rows stay planned for a later run, and the steps
                    // after it still go ahead.
                    break;
                }
                run_tagger = std::move(*prepared);
            }
            first_batch = false;

            for (const auto& [row_id, photo_id] : rows) {
                after = row_id;
                if (core::raised(in.stop)) return jobs::JobOutcome::cancelled(progress(plan_id, step, c));
                // A pause can come in the middle of a batch. The estimate is written once more, so
                // the card keeps the number of rows left while the job rests.
                if (core::raised(in.pause)) {
                    write_eta(conn, plan_id, timed, mean, std::max<int64_t>(0, c.total - c.processed));
                    return jobs::JobOutcome::paused(progress(plan_id, step, c));
                }
                // The time taken runs until after the row's state is stored, so the estimate
                // includes that write as well.
                const auto started = Clock::now();
                RowResult r;
                if (step == "ocr") r = read_text(conn, in.root, in.settings, photo_id);
                else if (step == "rotate") r = rotate(conn, in.root, in.settings, photo_id);
                else if (step == "tags") r = tag(conn, in.root, in.settings, *run_tagger, photo_id);
                else if (step == "working_copy") r = working_copy(conn, in.root, in.settings, photo_id);
                else if (step == "lightroom") r = put_back_lightroom(conn, import_plan_id, photo_id, bring_all);
                else r = failed(fmt::format("postprocess: `{}` is not a phase this build runs", step));

                // The state is stored once the step's work is over. After a crash in between, the
                // row is still planned and the next run does it again.
                if (r.failure)
                    (void)importplan::set_plan_row_state(conn, row_id, "failed", r.failure, 1, r.os_errno);
                else
                    (void)importplan::set_plan_row_state(conn, row_id, "kept", std::nullopt, 0);

                const double x =
                    std::max(0.0, std::chrono::duration<double>(Clock::now() - started).count());
                ++timed;
                // A moving mean that follows recent rows: the weight is 2 / (n + 1), with n capped
                // at 50. After rows of 1 and 4 seconds it is 1 + 2/3 * 3 = 3; from the 50th row
                // on, each new time weighs 2/51, about 4 percent, so a change of step shows in the
                // estimate without one slow photo upsetting it.
                mean = timed == 1 ? x : mean + 2.0 / (static_cast<double>(std::min(timed, kTimedBeforeEstimate)) + 1) * (x - mean);
                ++c.processed;
                write_eta(conn, plan_id, timed, mean, std::max<int64_t>(0, c.total - c.processed));
                // Adds to exactly one of the two, in line with the state just stored, so the
                // counts match the catalog without being queried again.
                ++(r.failure ? c.failed : c.kept);
                ++worked;
                in.progress.report(photos_done(c), static_cast<uint64_t>(c.photos), progress(plan_id, step, c));
            }
        }
    }

    (void)importplan::clear_plan_eta(conn, plan_id);
    (void)importplan::merge_preflight_section(conn, plan_id, "last_run", core::Json{{"worked", worked}});
    (void)jobs::set_plan_phase(conn, plan_id, "done");
    // The plan counts as done even when a skipped step left rows planned. They are named in
    // "skipped" here, and the card lists them as waiting until another run takes them up.
    core::Json final_record = progress(plan_id, "done", c);
    final_record["skipped"] = core::Json(skipped);
    final_record["worked"] = worked;
    return jobs::JobOutcome::done(std::move(final_record));
}

}  // namespace postprocess
