// The commands of the text page: whether the recogniser can run and how far the library has
// been read, the start of the text scan, and the text kept for one photo.
#include <fmt/format.h>

#include "analytics/analytics.h"
#include "command/call_context.h"
#include "core/dates.h"
#include "core/filekinds.h"
#include "jobs/runner.h"
#include "ocr/ocr.h"
#include "settings/folders.h"

namespace ocr {

namespace fs = std::filesystem;

namespace {

int64_t count_or_zero(catalog::Connection& conn, const std::string& sql) {
    auto v = conn.query_int(sql);
    return v && *v ? **v : 0;
}

// Photos that may be read: no videos, nothing linked to a RAW, no camera RAW by its name
// (compared case-insensitively), the same rule the scan keeps to.
std::string eligibility_sql() {
    std::string raw = "raw_linked=1";
    for (const auto ext : core::kRawExtensions) raw += fmt::format(" OR lower(original_name) LIKE '%.{}'", ext);
    return "SELECT COUNT(*) FROM photos WHERE is_video=0 AND NOT (" + raw + ")";
}

core::Json capability_json(const glimmer::ocr::OcrCapability& c) {
    core::Json j = core::Json::object();
    j["available"] = c.available;
    j["languages"] = c.languages;
    j["engine_language"] = c.engine_language ? core::Json(*c.engine_language) : core::Json(nullptr);
    j["max_image_dimension"] = c.max_image_dimension;
    j["detail"] = c.detail;
    return j;
}

}  // namespace

Result<core::Json> ocr_status(command::CallContext& ctx) {
    auto lib = open_library(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    const int64_t eligible = count_or_zero(lib->conn, eligibility_sql());
    const int64_t scanned = count_or_zero(
        lib->conn, "SELECT COUNT(*) FROM photo_text t WHERE EXISTS (SELECT 1 FROM photos p WHERE p.id=t.photo_id)");
    const int64_t with_text = count_or_zero(lib->conn,
                                            "SELECT COUNT(*) FROM photo_text t WHERE t.word_count > 0 AND EXISTS "
                                            "(SELECT 1 FROM photos p WHERE p.id=t.photo_id)");
    // What was last probed: only the scan's start and the scan itself look again.
    const auto capability = glimmer::ocr::availability();
    core::Json j = core::Json::object();
    j["capability"] = capability_json(*capability);
    j["install_hint"] = glimmer::ocr::kInstallHint;
    j["eligible"] = eligible;
    j["scanned"] = scanned;
    j["with_text"] = with_text;
    j["remaining"] = std::max<int64_t>(0, eligible - scanned);
    j["on_import"] = lib->settings.ocr_on_import;
    j["on_import_effective"] = lib->settings.ocr_on_import && lib->settings.perf_mode != settings::PerfMode::LowPower;
    j["perf_mode"] = settings::word(lib->settings.perf_mode);
    return j;
}

Result<int64_t> ocr_scan_start(command::CallContext& ctx) {
    // A language installed since the last probe is seen now.
    glimmer::ocr::forget_availability();
    const auto capability = glimmer::ocr::availability();
    if (!capability->available) return fail(glimmer::ocr::OcrError::unavailable(capability->detail).display());
    auto job = jobs::start_job(ctx.state, "ocr_scan", core::Json::object());
    if (!job) return job;
    // A started scan counts as the text feature used, in the library's own usage counts.
    const auto s = ctx.state.settings_copy();
    if (!settings::is_blank(s.library_root))
        analytics::record_event(fs::path(*s.library_root) / ".orrerium", core::today_ymd(), analytics::FeatureUsed{"ocr"});
    return job;
}

Result<core::Json> photo_text(command::CallContext& ctx, int64_t photo_id) {
    auto lib = open_library(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    auto st = lib->conn.prepare(
        "SELECT text, word_count, line_count, text_density, engine, lang, truncated, scanned_at FROM photo_text WHERE "
        "photo_id=?1");
    if (!st) return core::Json(nullptr);
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return core::Json(nullptr);
    core::Json j = core::Json::object();
    j["photo_id"] = photo_id;
    j["text"] = st->column_text(0);
    j["word_count"] = st->column_int(1);
    j["line_count"] = st->column_int(2);
    j["text_density"] = st->column_double(3);
    j["engine"] = st->column_text(4);
    j["lang"] = st->column_text(5);
    j["truncated"] = st->column_int(6) != 0;
    j["scanned_at"] = st->column_text(7);
    return j;
}

void register_commands(command::CommandTable& table) {
    jobs::install_program_body("ocr_scan", [](jobs::JobInputs& in) { return run_ocr_scan(in); });
    table.bind<&ocr_status>("ocr_status");
    table.bind<&ocr_scan_start>("ocr_scan_start");
    table.bind<&photo_text>("photo_text");
}

}  // namespace ocr
