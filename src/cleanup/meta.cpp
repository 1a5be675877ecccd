/*
 * Counts what the duplicates archive could still give to library photos, finds the photo an
 * archived copy belongs to, and wires the sweep's commands and the job bodies into the program.
 * The census walks `duplicates` by ascending id and sorts each row that has an archived path by
 * two tests: is the file on disk, and does a photo match. The merge job uses the same census for
 * its total and the same match for each row, so both follow one rule. Nothing here writes to the
 * catalog; the start command only hands the work to the job runner.
 */
#include "cleanup/meta.h"

#include <sys/stat.h>

#include <utility>

#include <fmt/format.h>

#include "cleanup/wizard.h"
#include "jobs/gate.h"
#include "jobs/runner.h"
#include "massdelete/mass_job.h"
#include "settings/folders.h"
#include "settings/settings.h"
#include "recycle/refusals.h"

namespace cleanup {

void to_json(core::Json& j, const MergeSweepAnalysis& a) {
    j = core::Json::object();
    j["donors_available"] = a.donors_available;
    j["donors_missing_file"] = a.donors_missing_file;
    j["donors_without_steward"] = a.donors_without_steward;
    j["duplicates_scanned"] = a.duplicates_scanned;
}

// The job sends this record both as live progress and as the final state of a paused, cancelled or
// finished run.
void to_json(core::Json& j, const MergeSweepProgress& p) {
    j = core::Json::object();
    j["phase"] = p.phase;
    j["current"] = p.current;
    j["donors_total"] = p.donors_total;
    j["donors_done"] = p.donors_done;
    j["photos_enriched"] = p.photos_enriched;
    j["fields_merged"] = p.fields_merged;
    j["skipped"] = p.skipped;
    j["error_count"] = p.error_count;
    j["errors"] = p.errors;
    j["stopped_early"] = p.stopped_early;
}

namespace {

// An ordinary file under exactly this name: not missing, not a folder, not a link.
bool archived_file_on_disk(const std::string& path) {
    // A path with an embedded NUL would be cut short by `c_str()`, and `lstat` would then answer
    // for a different file.
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    struct stat facts {};
    return ::lstat(path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode);
}

}  // namespace

Result<MergeSweepAnalysis> page_archived_duplicates(catalog::Connection& conn) {
    MergeSweepAnalysis counts;
    auto page = conn.prepare("SELECT id, archive_path FROM duplicates WHERE id > ?1 ORDER BY id LIMIT ?2");
    if (!page) return fail(std::move(page.error()));
    int64_t cursor = 0;
    for (;;) {
        // The page is read whole before its rows are looked at, so no statement stays open
        // while each row's photo is looked up.
        std::vector<std::pair<int64_t, std::optional<std::string>>> rows;
        page->reset();
        page->bind(1, cursor).bind(2, kArchivePage);
        for (;;) {
            auto row = page->step();
            if (!row) return fail(fmt::format("Orrerium could not read {}: {}", "this page of archived duplicates", row.error()));
            if (!*row) break;
            rows.emplace_back(page->column_int(0), page->column_opt_text(1));
        }
        page->reset();
        if (rows.empty()) return counts;
        for (const auto& [id, archive_path] : rows) {
            // The cursor moves before the row can be skipped; otherwise a page of rows without a
            // path would be read again forever. With ids 1 to 300 the pages hold 256 and 44 rows,
            // and the third, empty one ends the walk.
            cursor = id;
            if (!archive_path) continue;
            ++counts.duplicates_scanned;
            // The file test comes first, so a row lacking both file and photo counts only as a
            // missing file. An empty path lands here too, while a null one is not counted at all.
            if (!archived_file_on_disk(*archive_path)) ++counts.donors_missing_file;
            else if (match_duplicate_photo(conn, id)) ++counts.donors_available;
            else ++counts.donors_without_steward;
        }
    }
}

std::optional<int64_t> match_duplicate_photo(catalog::Connection& conn, int64_t duplicate_id) {
    auto st = conn.prepare("SELECT matched_photo_id, hash FROM duplicates WHERE id=?1");
    if (!st) return std::nullopt;
    st->bind(1, duplicate_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    const std::optional<int64_t> matched = st->column_opt_int(0);
    const std::optional<std::string> hash = st->column_opt_text(1);
    st->reset();
    if (matched) {
        auto count = conn.prepare("SELECT COUNT(*) FROM photos WHERE id=?1");
        if (count) {
            count->bind(1, *matched);
            // COUNT(*) yields a row even for a deleted photo, so the value decides. Zero, or a
            // failed query, falls through to the hash.
            if (auto r = count->step(); r && *r && count->column_int(0) > 0) return matched;
        }
    }
    if (!hash) return std::nullopt;
    auto by_hash = conn.prepare("SELECT id FROM photos WHERE hash=?1 LIMIT 1");
    if (!by_hash) return std::nullopt;
    by_hash->bind(1, *hash);
    auto r = by_hash->step();
    if (!r || !*r) return std::nullopt;
    return by_hash->column_int(0);
}

// Only reads, and keeps no position: the caller passes the last id it handled as the next
// `cursor`.
Result<std::vector<planexec::PlanFileRow>> record_plan_sidecars(catalog::Connection& conn, int64_t plan_id,
                                                                int64_t cursor, int64_t limit) {
    return planexec::read_live_rows(conn, plan_id, cursor, limit);
}

namespace {

Result<MergeSweepAnalysis> merge_sweep_analyze(command::CallContext& ctx) {
    auto conn = cleanup::open_catalog(ctx.state);
    if (!conn) return fail(std::move(conn.error()));
    return page_archived_duplicates(*conn);
}

Result<int64_t> merge_sweep_start(command::CallContext& ctx) {
    if (ctx.state.work_gate->load()) return fail(recycle::kImportRunning);
    // A library folder of only blanks is no library: the job must never open a catalog there.
    if (settings::is_blank(ctx.state.settings_copy().library_root)) return fail(jobs::kNoLibraryConfigured);
    // The job gets no parameters, since it finds its rows in the catalog itself.
    return jobs::start_job(ctx.state, "merge_dup_meta", core::Json::object());
}

}  // namespace

void register_meta_commands(command::CommandTable& table) {
    table.bind<&merge_sweep_analyze>("merge_sweep_analyze");
    table.bind<&merge_sweep_start>("merge_sweep_start");
    jobs::install_program_body("dup_plan:meta_check", &run_meta_check_phase);
    jobs::install_program_body("dup_plan:meta_merge", &run_meta_merge_phase);
    // This name must equal the one `merge_sweep_start` passes to `start_job`.
    jobs::install_program_body("merge_dup_meta", &run_merge_dup_meta);
}

}  // namespace cleanup
