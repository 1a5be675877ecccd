/*
 * Answers the commands that open, scan, run, retry and report on an import plan. The handlers keep
 * nothing between calls: what they share lies in the catalog, a plan in `dup_plans`, whose phase
 * decides what may happen next, and its files in `dup_plan_files`. Scan and Go do not do the work
 * themselves; they prepare the plan, start an `import_plan` job and attach that job to the plan.
 * Scan takes up a plan still in "survey" or makes a new one, while Go needs one in "scoring" or
 * "executing" and sets it to "executing". The helpers before the handlers mostly turn a plan's
 * rows into parts of the JSON view that `import_plan_open` returns.
 */
#include "importwizard/commands.h"
#include "importwizard/interrupted.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/text.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/thumbnails.h"
#include "importplan/import_go.h"
#include "lightroom/import_lrc.h"
#include "importplan/plan_model.h"
#include "importplan/plan_scan.h"
#include "importplan/scan_decide.h"
#include "importplan/plan_sources.h"
#include "queue/entry_plans.h"
#include "importwizard/failure_reasons.h"
#include "importwizard/progress.h"
#include "importwizard/status.h"
#include "importwizard/wizard_catalog.h"
#include "jobs/gate.h"
#include "jobs/params.h"
#include "jobs/runner.h"
#include "jobs/store.h"
#include "settings/folders.h"
#include "settings/settings.h"
#include "vaults/vaults.h"

namespace importwizard {

namespace fs = std::filesystem;

namespace {

// `import_plan_go` answers with this before it writes anything, so a refused move leaves the
// plan's transfer mode and phase as they were and Copy can still be chosen.
constexpr const char* kArchiveMoveRefusal =
    "Orrerium never changes an archive, so an import from one cannot move anything out of it. There is nothing to "
    "take away and nothing to send to the Trash. Choose Copy instead: every photograph the plan named is "
    "unpacked, checked and placed in your library, and the archive stays byte for byte as it was.";

// The match is exact: "Folder" or a padded "folder " is refused.
bool known_entry_kind(const std::string& kind) { return kind == "folder" || kind == "archive"; }

// The rows of each import decision, in the order the card lists them.
constexpr std::array<const char*, 5> kImportActions{"import_new", "import_replace", "decline_harvest", "decline_skip",
                                                     "hold_review"};

// Counts the plan's files by decision. Each action of `kImportActions` gets a 0 first, so the
// caller finds all of the keys even for a plan without files.
Result<core::Json> plan_totals(catalog::Connection& conn, int64_t plan_id) {
    core::Json totals = core::Json::object();
    for (const char* action : kImportActions) totals[action] = 0;
    auto st = conn.prepare("SELECT action, COUNT(*) FROM dup_plan_files WHERE plan_id=?1 GROUP BY action");
    if (!st) return fail(jobs::plan_query_error("reading plan totals", st.error()));
    st->bind(1, plan_id);
    for (;;) {
        // A step has three outcomes, which the loops here tell apart: no result is an error, a
        // false result is the end of the rows, and a true one is a row to read.
        auto row = st->step();
        if (!row) return fail(jobs::plan_query_error("reading plan totals", row.error()));
        if (!*row) break;
        const std::string action = st->column_text(0);
        // Rows with an action outside the list are passed over, so the totals need not add up to
        // the plan's file count.
        if (std::find(kImportActions.begin(), kImportActions.end(), action) != kImportActions.end())
            totals[action] = st->column_int(1);
    }
    return totals;
}

// Lists the categories with the most files first. Files without a category are in no entry, and
// categories with equal counts come in no promised order.
Result<core::Json> plan_categories(catalog::Connection& conn, int64_t plan_id) {
    core::Json out = core::Json::array();
    auto st = conn.prepare(
        "SELECT category, COUNT(*) FROM dup_plan_files WHERE plan_id=?1 AND category IS NOT NULL AND category != '' "
        "GROUP BY category ORDER BY COUNT(*) DESC");
    if (!st) return fail(jobs::plan_query_error("reading plan categories", st.error()));
    st->bind(1, plan_id);
    for (;;) {
        auto row = st->step();
        if (!row) return fail(jobs::plan_query_error("reading plan categories", row.error()));
        if (!*row) break;
        out.push_back(core::Json{{"code", st->column_text(0)}, {"count", st->column_int(1)}});
    }
    return out;
}

// What kinds of detail the merge of declined copies will write into photos already in the
// library, in the review's words and in this order, so that its sentence names each of them
// (a place among them, which is written into the file too).
Result<core::Json> planned_field_kinds(catalog::Connection& conn, int64_t plan_id) {
    // Maps a planned field to the review's word for it. An empty word, as for `meta_json`, marks a
    // field that is known but not mentioned; a field missing from this table is reported as "other
    // details" instead. The array's size is written out, so a new entry must raise it too.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kKinds = {{
        {"taken_at", "dates"},          {"year", "dates"},          {"month", "dates"},
        {"tz_offset_min", "dates"},     {"subsec_ms", "dates"},     {"gps_lat", "places"},
        {"gps_lon", "places"},          {"gps_alt", "places"},      {"title", "captions"},
        {"description", "captions"},    {"keywords", "keywords"},   {"label", "keywords"},
        {"rating", "ratings"},          {"artist", "authors and copyright"}, {"copyright", "authors and copyright"},
        {"camera_make", "camera details"}, {"camera_model", "camera details"}, {"lens_model", "camera details"},
        {"focal_len", "camera details"}, {"focal_len_35", "camera details"}, {"f_number", "camera details"},
        {"exposure_time", "camera details"}, {"exposure_label", "camera details"}, {"iso", "camera details"},
        {"flash_fired", "camera details"}, {"software", "camera details"}, {"color_space", "camera details"},
        {"bit_depth", "camera details"}, {"orientation", "camera details"}, {"meta_json", ""},
    }};
    // Only words listed here reach the result. A new word in `kKinds` must be added here as well,
    // or its fields are dropped without a trace, since they no longer count as "other".
    static constexpr std::array<std::string_view, 7> kOrder = {"dates",   "places",         "captions",
                                                               "keywords", "ratings",       "authors and copyright",
                                                               "camera details"};
    // DISTINCT gives each field name once, however many files plan to write it. Rows whose
    // `fields` is not an array add nothing.
    auto st = conn.prepare(
        "SELECT DISTINCT j.value FROM dup_plan_files f, json_each(f.meta_plan_json, '$.fields') j WHERE f.plan_id=?1 "
        "AND f.meta_plan_json IS NOT NULL AND json_valid(f.meta_plan_json) AND json_type(f.meta_plan_json, '$.fields') = "
        "'array'");
    if (!st) return fail(jobs::plan_query_error("reading the metadata plan", st.error()));
    st->bind(1, plan_id);
    std::vector<std::string_view> seen;
    bool other = false;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(jobs::plan_query_error("reading the metadata plan", row.error()));
        if (!*row) break;
        const std::string column = st->column_text(0);
        // With the fields `rating`, `year` and `taken_at`, `seen` holds "ratings", "dates" and
        // "dates" again. The loop over `kOrder` below asks only whether a word is present, so the
        // result is "dates", "ratings".
        const auto it = std::find_if(kKinds.begin(), kKinds.end(), [&](const auto& k) { return k.first == column; });
        if (it == kKinds.end()) other = true;
        else if (!it->second.empty()) seen.push_back(it->second);
    }
    core::Json out = core::Json::array();
    for (const auto kind : kOrder)
        if (std::find(seen.begin(), seen.end(), kind) != seen.end()) out.push_back(std::string(kind));
    // The catch-all comes last and once, whatever the number of unknown fields.
    if (other) out.push_back("other details");
    return out;
}

// Before Go nothing has been declined yet: the two decline sentences, which the Declined list
// shows once Go has acted on them, are told for the plan as what will happen.
std::string planned_refusal(const std::string& reason) {
    // The stored reason is compared as a whole sentence with the constants the scan uses. Any
    // other reason is returned unchanged, so a stored sentence that differs by one character keeps
    // its original wording.
    if (reason == importplan::kSentenceSameBytes)
        return "Will not be imported: byte-for-byte the same file as one Orrerium already holds, so it carries "
               "nothing the kept copy does not have. Orrerium will not write a second copy.";
    if (reason == importplan::kSentenceLowerQuality)
        return "Will not be imported: the same photograph at lower quality than the copy Orrerium already holds. "
               "Its details will be merged into the kept copy, and Orrerium will not write a second copy.";
    return reason;
}

// The file kinds of the rows a plan brings in, by extension in capitals, most first: the
// review names each kind (GIF, HEIC, WEBP…) rather than leaving the reader to guess.
core::Json plan_file_kinds(catalog::Connection& conn, int64_t plan_id) {
    // For "IMG_1.heic" the query strips the trailing letters down to "IMG_1.", which has 6
    // characters, takes the text from the 7th on and gives "HEIC". Equal counts are ordered by
    // extension, so the list is the same on each call.
    core::Json out = core::Json::array();
    // The text after the last "." of the name: rtrim strips every trailing character but ".".
    auto st = conn.prepare(
        "SELECT upper(substr(name, length(rtrim(name, replace(name, '.', ''))) + 1)) AS ext, COUNT(*) "
        "FROM dup_plan_files WHERE plan_id=?1 AND action IN ('import_new','import_replace','hold_review') "
        "GROUP BY ext ORDER BY COUNT(*) DESC, ext");
    // These counts are an extra to the review, so a failure does not reach the caller: a failed
    // prepare gives an empty list, and a failed step gives the kinds read so far.
    if (!st) return out;
    st->bind(1, plan_id);
    for (auto row = st->step(); row && *row; row = st->step()) {
        const std::string ext = st->column_text(0);
        // A name that ends in a dot, such as "scan.", gives an empty extension and is not listed.
        if (ext.empty() || ext.find('.') != std::string::npos) continue;
        out.push_back(core::Json{{"kind", ext}, {"count", st->column_int(1)}});
    }
    return out;
}

// Whether a text can name a thumbnail file: two or more ASCII letters and digits only.
bool thumb_key(std::string_view hash) {
    if (hash.size() < 2) return false;
    // The ranges are spelled out so that the locale plays no part. A slash, a dot or a space fails
    // the test, so a text that passes is a single plain path segment.
    return std::all_of(hash.begin(), hash.end(), [](char ch) {
        return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    });
}

}  // namespace

// Builds the review's view of the plan for one queue entry. A null answer means that the entry has
// no queue row or no plan, which is not an error. Most failed reads end the call, while the less
// essential ones further down fall back to 0 or an empty list.
Result<core::Json> import_plan_open(command::CallContext& ctx, int64_t entry_id, std::string entry_kind) {
    if (!known_entry_kind(entry_kind))
        return fail(fmt::format("import_plan_open: `{}` is not folder or archive", entry_kind));
    auto conn = open_library_catalog(ctx.state);
    if (!conn) return fail(std::move(conn.error()));
    const auto path = lightroom::queue_row_for_entry(*conn, entry_kind, entry_id);
    if (!path) return core::Json(nullptr);
    auto open = queue::find_import_plan_for_entry(*conn, entry_kind, entry_id, *path, false);
    if (!open) return fail(std::move(open.error()));
    // The lookup is repeated with its last argument true only when the first finds no plan.
    // `import_plan_scan` makes the first lookup alone, so a plan found only by the second can be
    // shown here without keeping a new scan from starting.
    if (open->empty()) {
        open = queue::find_import_plan_for_entry(*conn, entry_kind, entry_id, *path, true);
        if (!open) return fail(std::move(open.error()));
        if (open->empty()) return core::Json(nullptr);
    }
    // `plan` refers into `open`, so `open` must not be assigned again while the view is being
    // built.
    const queue::ImportPlanRow& plan = open->front();

    auto totals = plan_totals(*conn, plan.id);
    if (!totals) return fail(std::move(totals.error()));
    auto categories = plan_categories(*conn, plan.id);
    if (!categories) return fail(std::move(categories.error()));
    // This counts files with any metadata text at all, while `planned_field_kinds` reads only
    // those with a `fields` array. The count can therefore be above zero while the list of kinds
    // is empty.
    auto meta = importplan::query_i64(*conn,
                                      "SELECT COUNT(*) FROM dup_plan_files WHERE plan_id=?1 AND meta_plan_json IS NOT "
                                      "NULL AND meta_plan_json != ''",
                                      plan.id);
    if (!meta) return fail(jobs::plan_query_error("reading the metadata plan", meta.error()));
    auto kinds = planned_field_kinds(*conn, plan.id);
    if (!kinds) return fail(std::move(kinds.error()));
    auto refusals = queue::plan_refusals(*conn, plan.id);
    if (!refusals) return fail(jobs::plan_query_error("reading refusals", refusals.error()));

    core::Json view = core::Json::object();
    view["plan_id"] = plan.id;
    view["stage"] = std::string(queue::stage_word(plan.phase));
    view["totals"] = std::move(*totals);
    view["categories"] = std::move(*categories);
    view["meta_fields_planned"] = *meta;
    view["meta_field_kinds"] = std::move(*kinds);
    // Until Go has begun, the two decline sentences are told as what will happen. From "executing"
    // on, the stored sentences stand.
    if (plan.phase == "survey" || plan.phase == "scoring")
        for (auto& r : *refusals) r.reason = planned_refusal(r.reason);
    view["refusals"] = *refusals;
    view["transfer_mode"] = core::or_null(plan.transfer_mode);
    // A count that cannot be read shows as 0 and does not keep the review from opening.
    view["fingerprint_stale"] = queue::count_blank_fingerprints(*conn, plan.id).value_or(0);
    view["batch_id"] = core::or_null(importplan::recorded_batch(*conn, plan.id));
    // Files the scan passed over because this very source already brought them into the
    // library: a second import of the same card learns it has nothing new, and why.
    int64_t known = 0;
    // And the files that are not photos or videos, which the review tells by what becomes of them.
    core::Json left_out{{"companions", 0}, {"archives", 0}, {"videos", 0}, {"other", 0}};
    if (const auto preflight = importplan::plan_preflight(*conn, plan.id))
        if (const auto scan = preflight->find("import_scan"); scan != preflight->end() && scan->is_object()) {
            // A missing number becomes 0, and so does a negative one: -3 is shown as 0.
            known = std::max<int64_t>(jobs::param_int(*scan, "already_imported_skipped").value_or(0), 0);
            // Where the scan recorded no such object, the four zeros set above stay, so the view
            // has the same keys either way.
            if (const auto left = scan->find("left_out"); left != scan->end() && left->is_object())
                for (const char* key : {"companions", "archives", "videos", "other"})
                    left_out[key] = std::max<int64_t>(jobs::param_int(*left, key).value_or(0), 0);
        }
    view["already_in_library"] = known;
    view["left_out"] = std::move(left_out);
    view["file_kinds"] = plan_file_kinds(*conn, plan.id);
    return view;
}

// Finds or makes the entry's plan, then starts its scan job and returns the job's id. Calling it
// again while the plan is in "survey" reuses that plan and makes no second one.
Result<int64_t> import_plan_scan(command::CallContext& ctx, int64_t entry_id, std::string entry_kind) {
    if (!known_entry_kind(entry_kind))
        return fail(fmt::format("import_plan_scan: `{}` is not folder or archive", entry_kind));
    // Asked before the catalog is opened, so a refusal leaves no new plan behind.
    if (auto refusal = vaults::vault_root_rule(ctx)) return fail(std::move(*refusal));
    // 0 stands for "no plan yet" until a plan is found or made below.
    int64_t plan_id = 0;
    {
        // This connection lives only as long as its block, so it is closed before the job starts
        // and opens its own.
        auto conn = open_library_catalog(ctx.state);
        if (!conn) return fail(std::move(conn.error()));
        if (const auto path = lightroom::queue_row_for_entry(*conn, entry_kind, entry_id)) {
            auto open = queue::find_import_plan_for_entry(*conn, entry_kind, entry_id, *path, false);
            if (!open) return fail(std::move(open.error()));
            if (!open->empty()) {
                // An unfinished scan is taken up again; a finished one is never scanned twice.
                if (open->front().phase != "survey") return fail(queue::scan_finished_refusal(open->front().phase));
                plan_id = open->front().id;
            }
        }
        if (plan_id == 0) {
            // An entry without a queue row skips the lookup above and arrives here with `plan_id`
            // still 0. Reading the row again is what turns that case into a refusal, and no plan
            // is made for it.
            const auto path = lightroom::queue_row_for_entry(*conn, entry_kind, entry_id);
            if (!path)
                return fail(fmt::format(
                    "this {} is no longer in the import queue, so there is nothing to scan. Add it again to scan it.",
                    entry_kind));
            auto made = create_plan(*conn, "import", "import");
            if (!made) return fail(jobs::plan_query_error("opening the import plan", made.error()));
            plan_id = *made;
            // The source ties the new plan to its entry by kind, id and path, so it has to be
            // stored before the job starts.
            auto st = conn->prepare("UPDATE dup_plans SET source_json=?2 WHERE id=?1");
            if (!st) return fail(jobs::plan_query_error("recording the import plan's source", st.error()));
            st->bind(1, plan_id).bind(2, queue::plan_source_json(entry_kind, entry_id, *path));
            if (auto done = st->run(); !done)
                return fail(jobs::plan_query_error("recording the import plan's source", done.error()));
        }
    }
    {
        // The result of the clearing is dropped on purpose: a failure there does not stop the
        // scan.
        auto conn = open_library_catalog(ctx.state);
        if (!conn) return fail(std::move(conn.error()));
        (void)importplan::clear_plan_eta(*conn, plan_id);
    }
    // Scan and Go start the same kind of job; the `mode` parameter tells them apart.
    auto job = jobs::start_job(ctx.state, "import_plan",
                               core::Json{{"entry_id", entry_id},
                                          {"entry_kind", entry_kind},
                                          {"mode", "scan"},
                                          {"plan_id", plan_id}});
    if (!job) return fail(std::move(job.error()));
    auto conn = open_library_catalog(ctx.state);
    if (!conn) return fail(std::move(conn.error()));
    // The job's id exists only once the job has been started, so the plan is given it in a second
    // step.
    if (auto attached = attach_job(*conn, plan_id, *job); !attached)
        return fail(jobs::plan_query_error("attaching the scan job", attached.error()));
    return *job;
}

// Starts the import itself and returns the job's id. All the checks come before the first write,
// so a refused Go leaves the plan as it was.
Result<int64_t> import_plan_go(command::CallContext& ctx, int64_t plan_id, std::string transfer_mode) {
    if (transfer_mode != "copy" && transfer_mode != "move")
        return fail(fmt::format("import_plan_go: `{}` is not copy or move", transfer_mode));
    if (auto refusal = vaults::vault_root_rule(ctx)) return fail(std::move(*refusal));
    {
        // The settings are copied once, so the disk check uses a limit and a library folder that
        // belong together. With no library folder set there is no disk to measure and the check is
        // left out.
        const settings::Settings s = ctx.state.settings_copy();
        if (!settings::is_blank(s.library_root))
            if (auto floor = jobs::check_disk_floor(s.governor, *s.library_root); !floor)
                return fail(std::move(floor.error()));
    }
    {
        auto conn = open_library_catalog(ctx.state);
        if (!conn) return fail(std::move(conn.error()));
        if (transfer_mode == "move" && queue::plan_entry_kind(*conn, plan_id) == "archive") return fail(kArchiveMoveRefusal);

        const std::string context = fmt::format("import plan {}", plan_id);
        std::string phase;
        std::optional<std::string> frozen;
        {
            // The `kind='import'` condition keeps the id of another kind of plan from being run as
            // an import; such an id is answered like an unknown one.
            auto st = conn->prepare("SELECT phase, transfer_mode FROM dup_plans WHERE id=?1 AND kind='import'");
            if (!st) return fail(jobs::plan_query_error(context, st.error()));
            st->bind(1, plan_id);
            auto row = st->step();
            if (!row) return fail(jobs::plan_query_error(context, row.error()));
            // A missing plan is no SQLite error and has no message of its own, so the text for "no
            // more rows" is used.
            if (!*row) return fail(jobs::plan_query_error(context, sqlite3_errstr(SQLITE_DONE)));
            // Both values are copied out because the statement ends with this block, before the
            // plan's row is updated below.
            phase = st->column_text(0);
            frozen = st->column_opt_text(1);
        }
        // "executing" is accepted as well as "scoring", so that Go can be started again on a plan
        // whose earlier run did not finish.
        if (phase != "scoring" && phase != "executing")
            return fail(fmt::format("this plan is at stage \"{}\", not ready for Go yet \u2014 finish Review first",
                                    queue::stage_word(phase)));
        // The first Go settles the transfer mode. A stored "move" refuses a later "copy", a stored
        // " copy " matches "copy" after trimming, and a blank one counts as not chosen yet.
        // `stored` is a view into `frozen`, which must outlive it.
        if (frozen) {
            const std::string_view stored = core::trim_white_space(*frozen);
            if (!stored.empty() && stored != transfer_mode)
                return fail(queue::transfer_mode_switch_refusal(*frozen, transfer_mode));
        }
        // The mode is stored before the phase changes. In the other order, a failure between the
        // two would leave a plan marked as executing without a settled mode.
        if (auto done = importplan::freeze_transfer_mode(*conn, plan_id, transfer_mode); !done)
            return fail(jobs::plan_query_error("freezing the transfer mode", done.error()));
        if (auto done = jobs::set_plan_phase(*conn, plan_id, "executing"); !done) return fail(std::move(done.error()));
    }
    auto job = jobs::start_job(ctx.state, "import_plan",
                               core::Json{{"mode", "go"}, {"plan_id", plan_id}, {"transfer_mode", transfer_mode}});
    if (!job) return fail(std::move(job.error()));
    auto conn = open_library_catalog(ctx.state);
    if (!conn) return fail(std::move(conn.error()));
    if (auto attached = attach_job(*conn, plan_id, *job); !attached)
        return fail(jobs::plan_query_error("attaching the Go job", attached.error()));
    return *job;
}

// Puts failed files back to "planned" and returns how many were changed. It starts no job: the
// files are tried again only when Go is called for the plan.
Result<int64_t> import_plan_retry_failed(command::CallContext& ctx, int64_t plan_id) {
    auto conn = open_library_catalog(ctx.state);
    if (!conn) return fail(std::move(conn.error()));
    // The ids are collected first and the statement closed, so that the rows are not changed while
    // a query that selects by their state is still reading them.
    std::vector<int64_t> ids;
    {
        // Files in state "vanished" are not taken, nor are those that have used up
        // `kRetryAttemptLimit` attempts.
        auto st = conn->prepare(
            "SELECT id FROM dup_plan_files\n"
            "WHERE plan_id=?1 AND state='failed' AND attempts < ?2\n"
            "ORDER BY id");
        if (!st) return fail(jobs::plan_query_error("reading the rows that did not work", st.error()));
        st->bind(1, plan_id).bind(2, kRetryAttemptLimit);
        for (;;) {
            auto row = st->step();
            if (!row)
                return fail(fmt::format("Orrerium could not read the rows that did not work: {}", row.error()));
            if (!*row) break;
            ids.push_back(st->column_int(0));
        }
    }
    int64_t put_back = 0;
    // A row that cannot be updated is skipped, so the number returned may be lower than the number
    // of rows found.
    for (const int64_t id : ids)
        if (importplan::set_plan_row_state(*conn, id, "planned", std::nullopt, 0)) ++put_back;
    return put_back;
}

Result<core::Json> import_plan_failed_rows(command::CallContext& ctx, int64_t plan_id, int64_t offset, int64_t limit,
                                           std::optional<std::string> reason) {
    // One copy of the settings: the catalog and the folders its thumbnails lie in are one library's.
    const settings::Settings s = ctx.state.settings_copy();
    auto conn = open_library_catalog(s);
    if (!conn) return fail(std::move(conn.error()));
    const auto roots = file_guard::Roots::of(fs::path(*s.library_root), s);

    // Out-of-range paging is corrected, not refused: an offset of -5 reads from 0 and a limit of
    // 500 gives 200 rows. A limit of 0 gives no rows but still the totals.
    const int64_t start = std::max<int64_t>(offset, 0);
    const int64_t page_size = std::clamp<int64_t>(limit, 0, 200);
    // The counts by reason are filled only for the first page; later pages carry an empty list, so
    // the caller has to keep the first one.
    const bool first_page = offset <= 0;
    // A blank reason means no filter, the same as none.
    const std::string filter = reason ? std::string(core::trim_white_space(*reason)) : std::string();
    constexpr const char* kContext = "reading the files that did not get there";

    std::array<int64_t, kReasonCount> counts{};
    core::Json rows = core::Json::array();
    int64_t total = 0;
    {
        // All failed rows are read on each call, because a row's reason is worked out in code and
        // cannot be filtered or counted in SQL. The order by id keeps the pages in step from one
        // call to the next.
        auto st = conn->prepare(
            "SELECT f.name, COALESCE(d.rel_dir,''), f.bytes, f.hash, COALESCE(f.error,''), f.os_errno\n"
            "FROM dup_plan_files f\n"
            "JOIN dup_plans p ON p.id = f.plan_id AND p.kind = 'import'\n"
            "LEFT JOIN dup_plan_dirs d ON d.id = f.dir_id\n"
            "WHERE f.plan_id = ?1 AND f.state IN ('failed','vanished')\n"
            "ORDER BY f.id");
        if (!st) return fail(jobs::plan_query_error(kContext, st.error()));
        st->bind(1, plan_id);
        for (;;) {
            auto row = st->step();
            if (!row) return fail(jobs::plan_query_error(kContext, row.error()));
            if (!*row) break;
            const std::string error = st->column_text(4);
            std::optional<int> os_errno;
            // An error number outside 0 to 4095 is treated as missing, and the row is then
            // classified without one.
            if (auto n = st->column_opt_int(5); n && *n >= 0 && *n <= 4095) os_errno = static_cast<int>(*n);
            const FailedReason& why = classify_failed_row(error, os_errno);
            // Counted before the filter, so the counts cover every reason even while the list
            // shows only one.
            if (first_page) ++counts[reason_index(why)];
            if (!filter.empty() && why.code != filter) continue;
            // `total` counts each row that passes the filter, on the page or not. With an offset
            // of 50, a limit of 20 and 100 such rows, those with index 50 to 69 are returned and
            // `total` is 100.
            const int64_t index = total++;
            // Rows outside the page stop here, before the thumbnail lookup, so that lookup runs at
            // most once per returned row.
            if (index < start || static_cast<int64_t>(rows.size()) >= page_size) continue;

            // A thumbnail is offered only as a photo's row of that content records it, proven by
            // the bytes that row records; a file found at the content's name alone proves nothing
            // (another program's file may stand there), so the row then offers none.
            core::Json thumb_path = nullptr;
            if (!st->is_null(3)) {
                const std::string hash(core::trim_white_space(st->column_text(3)));
                if (thumb_key(hash))
                    if (auto shown = library::shown_thumbnail_of_content(*conn, roots, hash)) thumb_path = shown->string();
            }
            core::Json out = core::Json::object();
            out["name"] = st->column_text(0);
            out["rel_path"] = st->column_text(1);
            out["bytes"] = st->column_int(2);
            out["reason_code"] = std::string(why.code);
            out["sentence"] = failure_sentence(why, error);
            out["thumb_path"] = std::move(thumb_path);
            // The recorded error goes out as it is, beside the sentence made from it for the
            // reader.
            out["detail"] = error;
            rows.push_back(std::move(out));
        }
    }
    int64_t retryable = 0;
    {
        // The same conditions as in `import_plan_retry_failed`, so this is the number of rows a
        // retry would take up. It ignores the reason filter and can be lower than `total`, which
        // also counts vanished files.
        auto st = conn->prepare(
            "SELECT COUNT(*) FROM dup_plan_files f\n"
            "JOIN dup_plans p ON p.id = f.plan_id AND p.kind = 'import'\n"
            "WHERE f.plan_id = ?1 AND f.state = 'failed' AND f.attempts < ?2");
        if (!st) return fail(jobs::plan_query_error(kContext, st.error()));
        st->bind(1, plan_id).bind(2, kRetryAttemptLimit);
        auto row = st->step();
        if (!row) return fail(jobs::plan_query_error(kContext, row.error()));
        if (*row) retryable = st->column_int(0);
    }

    core::Json by_reason = core::Json::array();
    if (first_page)
        for (const auto& c : reasons_with_counts(counts))
            by_reason.push_back(core::Json{{"code", c.code}, {"label", c.label}, {"count", c.count}});
    core::Json page = core::Json::object();
    page["total"] = total;
    page["rows"] = std::move(rows);
    page["counts_by_reason"] = std::move(by_reason);
    page["retryable"] = retryable;
    return page;
}

Result<core::Json> import_plan_status(command::CallContext& ctx, int64_t plan_id) {
    auto conn = open_library_catalog(ctx.state);
    if (!conn) return fail(std::move(conn.error()));
    auto status = plan_status(*conn, plan_id, "import");
    if (!status) return fail(std::move(status.error()));
    return core::Json(*status);
}

// Finds the library folder first and opens the catalog there; a failure of either is returned as
// its own sentence.
Result<core::Json> lightroom_harvest_summary(command::CallContext& ctx, int64_t plan_id) {
    auto root = settings::library_root_or_refuse(ctx.state);
    if (!root) return fail(std::move(root.error()));
    auto conn = catalog::open_catalog(*root);
    if (!conn) return fail(std::move(conn.error()));
    return core::Json(lightroom_notes(*conn, plan_id));
}

void register_commands(command::CommandTable& table) {
    table.bind<&interrupted_work>("interrupted_work");
    table.bind<&lightroom_harvest_summary>("lightroom_harvest_summary");
    table.bind<&import_plan_open>("import_plan_open");
    // The job bodies are installed before the commands that start those jobs are bound, so neither
    // command can be called ahead of its body.
    importplan::install_scan_bodies();
    importplan::install_go_body();
    table.bind<&import_plan_scan>("import_plan_scan");
    table.bind<&import_plan_go>("import_plan_go");
    table.bind<&import_plan_retry_failed>("import_plan_retry_failed");
    table.bind<&import_plan_failed_rows>("import_plan_failed_rows");
    table.bind<&import_plan_status>("import_plan_status");
}

}  // namespace importwizard
