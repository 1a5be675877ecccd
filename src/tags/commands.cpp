/*
 * Answers the tag commands straight from the catalog and leaves the scoring of photos to a
 * background job. The status, listing and decision commands each open the catalog afresh, so they
 * share no connection or cached state and meet the job only through its rows. The job inserts rows
 * as 'suggested'; a decision here moves one on to 'confirmed' or 'rejected', and no command moves
 * it back. Registration has to run before a scan is started, because it also ties the job kind to
 * its body.
 */
#include "tags/commands.h"

#include <charconv>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "ai/aicatalog.h"
#include "jobs/executor.h"
#include "jobs/runner.h"
#include "tags/autotag.h"
#include "tags/tagger.h"

namespace tags {

namespace fs = std::filesystem;

namespace {

// Refuses a scan before a job is made. The job checks the switch again when it runs, since the
// setting may have changed by then, and answers with its own copy of this sentence.
constexpr std::string_view kAiSwitchedOff =
    "Orrerium's AI features are switched off. Nothing is downloaded, nothing is loaded, and nothing runs. Turn them "
    "on in Settings when you want them — every other part of the app is unaffected either way.";

constexpr std::string_view kFloorNote =
    "The confidence floor below is a starting point, not a published benchmark figure: unlike a single-answer model, "
    "there is no third-party accuracy table for \"how sure should CLIP be about MY particular list of tag phrases\". It "
    "is based on how CLIP cosine similarities are known to spread in practice and should be revisited once real "
    "accepted and rejected suggestions exist to measure against.";
constexpr std::string_view kLaw =
    "A suggested tag is always shown as a suggestion, is never written without a person confirming that specific tag, "
    "and never re-adds a tag the photograph already has.";
constexpr std::string_view kPrivacy =
    "Tagging runs entirely on this computer. The photographs are read from this machine's own disk, the models run on "
    "this machine's own processor or graphics card, and the results stay here. No photograph, no thumbnail and no tag "
    "is uploaded, sent, shared or synchronised. The only thing it ever downloads is the models themselves, which are "
    "public files of weights and contain nobody's photographs.";

// A 32-bit number as JSON prints it: its shortest decimal form (0.31, not 0.310000002384).
core::Json float_json(double stored) {
    // Narrowing comes first because the shortest form depends on the type: as a float the stored
    // value needs only "0.31", as a double it would need all its digits to read back the same.
    const float f = static_cast<float>(stored);
    char text[32];
    const auto r = std::to_chars(text, text + sizeof text, f);
    if (r.ec != std::errc()) return core::Json(stored);
    *r.ptr = '\0';
    return core::Json(std::strtod(text, nullptr));
}

// A failed query and one without a value both give 0, so one unreadable count does not cost the
// caller the whole status.
int64_t count_or_zero(catalog::Connection& conn, const char* sql) {
    auto v = conn.query_int(sql);
    return v && *v ? **v : 0;
}

Result<core::Json> autotag_status(command::CallContext& ctx) {
    auto lib = autotag::open_library_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    // Models are looked for only in the data home's models folder, never in the current one.
    core::Json model_id(nullptr);
    // A missing model is an answer, not an error: its sentence lands here and the counts are still
    // returned. Only a catalog that cannot be opened fails the command.
    std::string reason;
    if (auto models = aicatalog::models_dir(); !models) {
        reason = models.error();
    } else if (auto model = tagger::tagging_unavailable_reason(*models); !model) {
        reason = model.error();
    } else {
        model_id = (*model)->id;
    }
    core::Json j = core::Json::object();
    j["ready"] = reason.empty();
    j["reason"] = reason;
    j["model_id"] = model_id;
    j["download_bytes"] = 0;
    j["scanned"] = count_or_zero(lib->conn, "SELECT COUNT(*) FROM photo_tag_scan");
    // The same test as the job's work list, without its checkpoint. With 100 rows, 10 of them
    // videos, and 60 photos scanned, this gives 30. A photo the job could not read gets no scan
    // row and stays counted.
    j["remaining"] = count_or_zero(lib->conn,
                                   "SELECT COUNT(*) FROM photos\n"
                                   "WHERE is_video = 0\n"
                                   "AND NOT EXISTS (SELECT 1 FROM photo_tag_scan s WHERE s.photo_id = photos.id)");
    // Counts phrases, not photos: three open suggestions on one photo add 3.
    j["suggested"] = count_or_zero(lib->conn, "SELECT COUNT(*) FROM photo_tag WHERE state='suggested'");
    j["floor"] = 0.24;
    j["floor_note"] = kFloorNote;
    j["law"] = kLaw;
    j["privacy"] = kPrivacy;
    return j;
}

Result<int64_t> autotag_scan_start(command::CallContext& ctx) {
    if (!ctx.state.settings_copy().ai_enabled) return fail(std::string(kAiSwitchedOff));
    auto models = aicatalog::models_dir();
    if (!models) return fail(std::move(models.error()));
    if (auto model = tagger::tagging_unavailable_reason(*models); !model) return fail(std::move(model.error()));
    core::Json params = core::Json::object();
    // The job compares this folder with the data home's own when it runs and loads nothing if they
    // differ.
    params["store_dir"] = models->string();
    return jobs::start_job(ctx.state, "auto_tag", std::move(params));
}

Result<core::Json> photo_tags(command::CallContext& ctx, int64_t photo_id) {
    auto lib = autotag::open_library_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    // Rejected rows are listed too, told apart by `state`. The second sort key keeps phrases of
    // equal score in a steady order. A photo without rows gives an empty array.
    auto st = lib->conn.prepare(
        "SELECT tag, score, state FROM photo_tag\n"
        "WHERE photo_id = ?1 ORDER BY score DESC, tag");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, photo_id);
    auto rows = autotag::collect_tag_rows(*st);
    if (!rows) return fail(fmt::format("Orrerium could not read {}: {}", "the tags on this photo", rows.error()));
    core::Json out = core::Json::array();
    for (const auto& r : *rows) {
        core::Json t = core::Json::object();
        t["tag"] = r.tag;
        t["score"] = float_json(r.score);
        t["state"] = r.state;
        out.push_back(std::move(t));
    }
    return out;
}

// One open suggestion of the photo moved to `state`; a phrase that is not one (never
// suggested, or already decided) changes nothing and says so.
Result<core::Json> decide(command::CallContext& ctx, int64_t photo_id, const std::string& tag, const char* sql) {
    auto lib = autotag::open_library_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    auto st = lib->conn.prepare(sql);
    if (!st) return fail(std::move(st.error()));
    // Both statements passed in must take the photo as ?1 and the phrase as ?2.
    st->bind(1, photo_id).bind(2, tag);
    if (auto ok = st->run(); !ok) return fail(std::move(ok.error()));
    // The statement itself tests for 'suggested', so check and change are one step: confirming
    // "beach" twice changes one row, then none, and the second call gets this sentence.
    if (lib->conn.changes() < 1)
        return fail(fmt::format("“{}” is not an open suggestion on this photo, so nothing was changed.", tag));
    return core::Json(nullptr);
}

Result<core::Json> tag_confirm(command::CallContext& ctx, int64_t photo_id, std::string tag) {
    return decide(ctx, photo_id, tag,
                  "UPDATE photo_tag SET state='confirmed'\n"
                  "WHERE photo_id=?1 AND tag=?2 AND state='suggested'");
}

Result<core::Json> tag_reject(command::CallContext& ctx, int64_t photo_id, std::string tag) {
    // The row is kept rather than deleted: a later scan skips phrases the photo carries in any
    // state, so the rejected one is not suggested again.
    return decide(ctx, photo_id, tag,
                  "UPDATE photo_tag SET state='rejected'\n"
                  "WHERE photo_id=?1 AND tag=?2 AND state='suggested'");
}

}  // namespace

void register_commands(command::CommandTable& table) {
    // The kind must be spelled as in autotag_scan_start, which starts the job by this name.
    jobs::install_program_body("auto_tag", &autotag::run_auto_tag);
    table.bind<&autotag_status>("autotag_status");
    table.bind<&autotag_scan_start>("autotag_scan_start");
    table.bind<&photo_tags>("photo_tags");
    table.bind<&tag_confirm>("tag_confirm");
    table.bind<&tag_reject>("tag_reject");
}

}  // namespace tags
