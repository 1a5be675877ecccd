/*
 * Turns the source details stored with an import plan into what a scan reads: the plan's JSON is
 * parsed, the queue is asked for the entry's path, and then come the folder to walk, the paths
 * already accounted for and the folders to leave out. The Go helpers read and reset what an
 * earlier attempt left in the plan's facts and on its batch. The rest measure disk space, ask for
 * worker budgets and word sizes for people. Nothing is kept in memory between calls; what the
 * functions share lives in the catalog behind the connection passed in.
 */
#include "importplan/plan_sources.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "governor/governor.h"
#include "library/folders.h"
#include "queue/known_sources.h"
#include "queue/queue.h"
#include "lightroom/import_lrc.h"
#include "importplan/plan_model.h"
#include "jobs/params.h"
#include "jobs/store.h"
#include "settings/folders.h"
#include "settings/settings.h"
#include "vaults/places.h"

namespace importplan {

namespace fs = std::filesystem;

namespace {

// An empty result means the plan row could not be read or does not exist, with the reason in
// `error` when the caller gave one. Text that is not JSON is not a failure here.
std::optional<core::Json> source_object(catalog::Connection& conn, int64_t plan_id, std::string* error) {
    auto st = conn.prepare("SELECT COALESCE(source_json,'') FROM dup_plans WHERE id=?1 AND kind='import'");
    if (!st) {
        if (error) *error = st.error();
        return std::nullopt;
    }
    st->bind(1, plan_id);
    auto row = st->step();
    if (!row) {
        if (error) *error = row.error();
        return std::nullopt;
    }
    if (!*row) {
        if (error) *error = "no more rows available";
        return std::nullopt;
    }
    auto source = core::Json::parse(st->column_text(0), nullptr, false);
    // Parsing runs without exceptions, so bad text arrives as a discarded value and is handed on
    // as JSON null. plan_sources turns that away with its is_object test; scan_plan_sources
    // carries on with its defaults.
    if (source.is_discarded()) source = core::Json();
    return source;
}

}  // namespace

std::optional<PlanEntry> plan_sources(catalog::Connection& conn, int64_t plan_id) {
    const auto source = source_object(conn, plan_id, nullptr);
    if (!source || !source->is_object()) return std::nullopt;
    const auto kind = jobs::param_text(*source, "entry_kind");
    const auto id = jobs::param_int(*source, "entry_id");
    const auto path = jobs::param_text(*source, "path");
    if (!kind || (*kind != "folder" && *kind != "archive") || !id || *id < 1 || !path) return std::nullopt;
    const auto queued = lightroom::queue_row_for_entry(conn, *kind, *id);
    // The id alone does not prove the match: the queue row must still hold the plan's path,
    // compared without regard to case, or the plan has no entry.
    if (!queued || !jobs::paths_equal_ignore_case(*queued, *path)) return std::nullopt;
    return PlanEntry{*kind, *id};
}

// The steps build on each other: the source path comes first, then the Lightroom choice may narrow
// the walk root, and the known paths and the filing folder test both use that narrowed root.
Result<ScanSources> scan_plan_sources(catalog::Connection& conn, const settings::Settings& s, int64_t plan_id) {
    std::string error;
    const auto source = source_object(conn, plan_id, &error);
    if (!source) return fail(fmt::format("import plan {}: {}", plan_id, error));
    ScanSources out;
    out.entry_kind = jobs::param_text(*source, "entry_kind").value_or("folder");
    const int64_t entry_id = jobs::param_int(*source, "entry_id").value_or(0);
    const bool archive = out.entry_kind == "archive";
    // The queue's path wins over the one stored in the plan, which is the fallback when the lookup
    // gives nothing. With neither, there is nothing to scan and the call fails.
    if (auto queued = lightroom::queue_row_for_entry(conn, archive ? "archive" : "folder", entry_id)) {
        out.source_path = *queued;
    } else if (auto own = jobs::param_text(*source, "path")) {
        out.source_path = *own;
    } else {
        return fail(fmt::format("this import plan's {} is no longer in the queue, so there is nothing left to scan",
                                out.entry_kind));
    }

    if (auto choice = lightroom::import_lrc_choice(conn, archive ? "archive" : "folder", entry_id);
        choice && choice->choice == "photos_only") {
        out.lightroom_photos_only = true;
        out.lightroom_images_rel = choice->image_files_rel;
    }
    // The whole source is walked unless a photos-only choice names an image folder that resolves
    // and is not a symbolic link. If the link test itself errors, is_symlink answers false and the
    // image folder is taken.
    out.walk_root = out.source_path;
    if (out.lightroom_photos_only && out.lightroom_images_rel && !out.lightroom_images_rel->empty()) {
        if (auto images = queue::catalog_image_root(*out.lightroom_images_rel, out.source_path)) {
            std::error_code ec;
            if (!fs::is_symlink(*images, ec)) out.walk_root = images->string();
        }
    }

    const fs::path library_root = settings::is_blank(s.library_root) ? fs::path() : fs::path(*s.library_root);
    const auto library = file_guard::Roots::of(library_root, s);
    if (archive) {
        // An archive's entries are known by the archive's path followed by the entry's.
        if (auto known = queue::already_imported_sources(conn, library, {out.source_path}))
            out.already_imported = std::move(*known);
    } else {
        // The same folder can be spelled two ways, through its canonical path and as it was given.
        // Both are looked up when they differ, so a file recorded under either spelling is
        // recognised.
        const auto [canonical, given] =
            queue::source_roots(fs::path(vaults::canonical_path_text(out.walk_root)), fs::path(out.walk_root));
        std::vector<std::string> roots{canonical};
        if (given != canonical) roots.push_back(given);
        auto known = queue::already_imported_sources(conn, library, roots);
        if (!known) return fail(std::move(known.error()));
        out.already_imported = std::move(*known);
    }
    // This assignment replaces the list, so it has to come before the loop below that appends the
    // filing folders.
    out.leave_out = queue::library_own_folders(s);
    // A folder queued before the library filed photos into it (a memes folder set there later)
    // is the library's now: never walked, and never walked into from a folder that holds it.
    if (!archive)
        if (auto meeting = library::meets_filing_folder(s, fs::path(out.walk_root)); meeting && meeting->inside)
            return fail(queue::filing_folder_refusal(*meeting));
    // Filing folders are added in normalised form because the walk compares paths in that form; a
    // raw path could fail to match.
    for (const auto& folder : library::filing_folders(s))
        out.leave_out.push_back(catalog::norm_path(folder.folder.string()));
    return out;
}

// The index is handed out only after it has loaded completely; a failed load returns the error and
// drops the partly filled index.
Result<std::shared_ptr<lookalike_index::LockedIndex>> open_phash_index(catalog::Connection& conn) {
    auto index = std::make_shared<lookalike_index::LockedIndex>();
    if (auto loaded = queue::load_phash_index(*index, conn); !loaded) return fail(std::move(loaded.error()));
    return index;
}

std::optional<uint64_t> free_space(const fs::path& folder) {
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
    // Block counts are in units of f_frsize; f_bsize stands in when that is zero. For example,
    // 1,000 available blocks of 4,096 bytes give 4,096,000 bytes.
    const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    return static_cast<uint64_t>(vfs.f_bavail) * unit;
}

// The entries already carry their quotes, so joining with commas gives
// 'import_new','import_replace','hold_review', ready to stand between the parentheses of an IN
// list.
std::string copy_actions_sql() {
    std::string out;
    for (const auto action : kCopyActions) {
        if (!out.empty()) out += ',';
        out += action;
    }
    return out;
}

uint64_t copy_worker_count(const std::string& folder, const std::string& library_root, settings::PerfMode fallback) {
    const std::string paths[] = {folder, library_root};
    return std::max<uint64_t>(1, governor::budget_for_job(fallback, paths).workers_now);
}

GoWorkers go_worker_counts(const std::string& folder, const std::string& library_root, settings::PerfMode fallback) {
    const std::string paths[] = {folder, library_root};
    // Both figures come from one budget, so they describe the same moment. A grant of 2 drive
    // workers and 8 processor workers gives 2 copies and 8 workers; 4 and 1 give 4 and 4.
    const auto plan = governor::budget_for_job(fallback, paths);
    const uint64_t copies = std::max<uint64_t>(1, plan.workers_now);
    return GoWorkers{copies, std::max(copies, plan.cpu_workers)};
}

// Zero can mean a zero in the column or no row at all, so a caller that must tell these apart
// cannot use this.
Result<int64_t> query_i64(catalog::Connection& conn, std::string_view sql, int64_t arg) {
    auto st = conn.prepare(sql);
    if (!st) return fail(std::move(st.error()));
    st->bind(1, arg);
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    return *row ? st->column_int(0) : 0;
}

// The reset runs only when the count of rows past "planned" was read and is zero; a failed count
// leaves the plan untouched. The updates are separate statements, so one that fails does not hold
// back those after it.
void begin_go(catalog::Connection& conn, int64_t plan_id) {
    auto touched = query_i64(conn, "SELECT COUNT(*) FROM dup_plan_files WHERE plan_id=?1 AND state <> 'planned'", plan_id);
    if (!touched || *touched != 0) return;
    if (auto st = conn.prepare("UPDATE dup_plans SET transfer_mode=NULL WHERE id=?1")) {
        st->bind(1, plan_id);
        (void)st->run();
    }
    if (auto batch = recorded_batch(conn, plan_id))
        if (auto up = conn.prepare("UPDATE batches SET lightroom_json=NULL WHERE id=?1")) {
            up->bind(1, *batch);
            (void)up->run();
        }
    // The call serves as a test for a recorded decision. Writing null over the section is enough
    // to clear it, because the reader accepts nothing but an object.
    if (apply_lightroom_decision_at_go(conn, plan_id))
        (void)merge_preflight_section(conn, plan_id, "lightroom_decision", core::Json(nullptr));
    (void)jobs::set_plan_phase(conn, plan_id, "scoring");
}

std::optional<int64_t> recorded_batch(catalog::Connection& conn, int64_t plan_id) {
    const auto preflight = plan_preflight(conn, plan_id);
    if (!preflight) return std::nullopt;
    const auto go = preflight->find("import_go");
    if (go == preflight->end()) return std::nullopt;
    return jobs::param_int(*go, "batch_id");
}

// Reads and returns a copy of the decision; it changes nothing in the plan.
std::optional<core::Json> apply_lightroom_decision_at_go(catalog::Connection& conn, int64_t plan_id) {
    const auto preflight = plan_preflight(conn, plan_id);
    if (!preflight) return std::nullopt;
    const auto decision = preflight->find("lightroom_decision");
    if (decision == preflight->end() || !decision->is_object()) return std::nullopt;
    return *decision;
}

// Units are steps of 1,024. Rounding can reach the next unit's size without switching to it:
// 1,048,575 bytes read as 1024 KB, and one byte more as 1 MB. Negative sizes fall into the plain
// bytes case.
std::string human_bytes(int64_t bytes) {
    constexpr int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
    if (bytes < kKiB) return fmt::format("{} bytes", bytes);
    // Whole units are rounded to the nearest: 5,000 bytes read as 5 KB.
    if (bytes < kMiB) return fmt::format("{} KB", (bytes + kKiB / 2) / kKiB);
    if (bytes < kGiB) return fmt::format("{} MB", (bytes + kMiB / 2) / kMiB);
    return fmt::format("{:.1f} GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
}

// Only words the refusal; the caller decides when it applies. The 1.0 in the text has to agree
// with kImportMargin, which is 1 GiB, so a change to one needs the other.
std::string archive_space_refusal(int64_t needed, int64_t free) {
    return fmt::format(
        "Nothing was done: importing this archive means taking {} out of it first, and the library's drive has only "
        "{} free (Orrerium also leaves {:.1f} GB unspent so the machine does not run to a standstill). Free some "
        "space and press Go again \u2014 the plan is exactly as it was.",
        human_bytes(std::max<int64_t>(needed, 0)), human_bytes(free), 1.0);
}

}  // namespace importplan
