/*
 * Walks the photo rows in id order, tries the sidecar names beside each file a photo has, and
 * stores one graded row per file found. start_scan opens the library and hands a job a body that
 * calls run_scan on the job's own connection. run_scan loads the photos and the rows of earlier
 * scans first, so that a file whose size and time still match is not read again. Its `handle` step
 * shares the progress record, the two sets of files met and the two prepared inserts. Rows are
 * removed only after the last photo, so a paused or stopped scan leaves the older ones standing.
 */
#include "sidecars/sidecar_scan.h"

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/filekinds.h"
#include "core/text.h"
#include "core/utf8.h"
#include "metadata/side_files.h"
#include "jobs/untracked.h"
#include "metadata/xmp.h"
#include "metadata/xmp_summary.h"
#include "settings/settings.h"
#include "sidecars/sidecar_tables.h"

namespace fs = std::filesystem;

namespace sidecars {

namespace {

// One photo file whose sidecar names are tried. `path` is the photo's file, not the sidecar's, and
// `label` goes into the row's `place` column.
struct ScanPlace {
    std::string label;
    fs::path path;
};

// `rel_path` stays exactly as the catalog holds it, because it is written to `target_rel`; only
// the paths built from it use a trimmed copy.
struct ScanPhoto {
    int64_t id = 0;
    std::string rel_path;
    std::string original_name;
    std::vector<ScanPlace> places;
    int64_t target_bytes = 0;
};

// What an earlier scan stored for a path. Both values must match for the file to be skipped.
struct Known {
    int64_t size = 0;
    int64_t mtime = 0;
};

using Clock = std::chrono::steady_clock;

std::string trimmed(std::string_view text) { return std::string(core::trim_white_space(text)); }

// The grade of a sidecar with movable data, from the photo's library file.
std::string movable_grade(const fs::path& root, const std::string& rel_path) {
    // The checks run in order: no usable path or no ordinary file gives "missing", then the
    // lowercased extension decides. A photo ending in .JPG gives "ready"; any other extension is
    // "raw" or "format" by the shared raw list.
    const auto target = library_file(root, trimmed(rel_path));
    if (!target) return "missing";
    std::error_code ec;
    const auto status = fs::status(*target, ec);
    if (ec || !fs::is_regular_file(status)) return "missing";
    const std::string ext = core::lower_extension(target->filename());
    if (ext == "jpg" || ext == "jpe" || ext == "jpeg") return "ready";
    return core::is_raw_extension(core::lower_extension(*target)) ? "raw" : "format";
}

}  // namespace

// Both the reports and the job's final outcome carry these keys, so renaming one changes what
// their receivers read.
void to_json(core::Json& j, const SidecarScanProgress& p) {
    j = core::Json::object();
    j["phase"] = p.phase;
    j["current"] = p.current;
    j["photos_examined"] = p.photos_examined;
    j["sidecars_found"] = p.sidecars_found;
    j["with_portable"] = p.with_portable;
    j["unportable_only"] = p.unportable_only;
    j["empty"] = p.empty;
    j["unreadable"] = p.unreadable;
    j["errors"] = p.errors;
    j["error_count"] = p.error_count;
    j["stopped_early"] = p.stopped_early;
}

void add_failure_line(std::vector<std::string>& errors, int64_t& count, std::string line) {
    ++count;
    if (errors.size() < 50) errors.push_back(std::move(line));
}

ScanEnd run_scan(catalog::Connection& conn, const fs::path& root, const core::SharedFlag& stop,
                 const core::SharedFlag& pause, const ReportFn& report, const PhaseFn& phase_started) {
    SidecarScanProgress rec;
    phase_started("preparing");
    // Used only while preparing, so a "failed" record has no photos examined and its last error
    // line says which step gave up.
    auto failed = [&](std::string line) {
        rec.phase = "failed";
        add_failure_line(rec.errors, rec.error_count, std::move(line));
        return ScanEnd{"failed", rec};
    };
    if (auto made = create_sidecar_tables(conn); !made)
        return failed("Orrerium could not prepare its sidecar journal: " + made.error());

    std::vector<ScanPhoto> photos;
    {
        // The left joins keep photos without a protected copy or an artifact row; their vault path
        // is then empty and their size comes from the photo row. Videos are left out.
        auto st = conn.prepare(
            "SELECT p.id, p.rel_path, p.original_name, COALESCE(p.source_path,''), COALESCE(o.vault_path,''), "
            "COALESCE(a.bytes, p.size) FROM photos p LEFT JOIN originals_files o ON o.photo_id = p.id "
            "LEFT JOIN artifacts a ON a.photo_id = p.id AND a.tier = 'original_copy' WHERE p.is_video = 0 "
            "ORDER BY p.id");
        if (!st) return failed("Orrerium could not read the photos in your library: " + st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return failed("Orrerium could not read the photos in your library: " + row.error());
            if (!*row) break;
            ScanPhoto p;
            p.id = st->column_int(0);
            p.rel_path = st->column_text(1);
            p.original_name = st->column_text(2);
            p.target_bytes = st->column_int(5);
            const std::string rel = trimmed(p.rel_path);
            const std::string vault = trimmed(st->column_text(4));
            const std::string source = trimmed(st->column_text(3));
            // The order matters: a sidecar reachable from several places is recorded under the
            // first that reaches it, so library comes before original and original before source.
            // An empty path adds no place.
            if (!rel.empty()) p.places.push_back({"library", root / rel});
            if (!vault.empty()) p.places.push_back({"original", fs::path(vault)});
            if (!source.empty()) p.places.push_back({"source", fs::path(source)});
            photos.push_back(std::move(p));
        }
    }

    // Only a shortcut: a path absent here, even because the read ended early, is simply read and
    // graded again.
    std::unordered_map<std::string, Known> known;
    if (auto st = conn.prepare("SELECT sidecar_path, size, mtime FROM sidecar_scan")) {
        for (;;) {
            auto row = st->step();
            if (!row || !*row) break;
            known[st->column_text(0)] = Known{st->column_int(1), st->column_int(2)};
        }
    }

    // The same file reached twice (another photo, another place, a link) is handled once:
    // files are told apart by device and inode, so two names that differ only in letter
    // case are two sidecars, as they are two files here.
    std::set<std::pair<dev_t, ino_t>> seen;
    // Paths found on disk in this scan, whether or not they were read again. The clean-up at the
    // end keeps the rows of these and removes the others.
    std::unordered_set<std::string> present;

    auto write_unreadable = conn.prepare(
        "INSERT OR REPLACE INTO sidecar_scan( sidecar_path, photo_id, beside, place, size, mtime, target_rel, "
        "state) VALUES (?1,?2,?3,?4,?5,?6,?7,'unreadable')");
    auto write_graded = conn.prepare(
        "INSERT OR REPLACE INTO sidecar_scan( sidecar_path, photo_id, beside, place, size, mtime, has_rating, "
        "has_label, has_title, has_caption, has_creator, has_rights, has_date, has_gps, has_develop, has_crop, "
        "keyword_count, history_count, target_rel, target_bytes, fp, state) VALUES "
        "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22)");

    auto handle = [&](const ScanPhoto& photo, const ScanPlace& place, const fs::path& candidate) {
        struct stat sb {};
        // Most candidate names will not exist, so a failed stat is no error. stat follows links,
        // so a link counts as the file it points to.
        if (::stat(candidate.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return;
        const std::string text_path = core::utf8_lossy(candidate.string());
        // The first name to reach a file wins. Another name for it never enters `present`, so a
        // row stored earlier under that name goes at the end.
        if (!seen.insert({sb.st_dev, sb.st_ino}).second) return;
        present.insert(text_path);
        ++rec.sidecars_found;
        const int64_t size = static_cast<int64_t>(sb.st_size);
        const int64_t mtime = sb.st_mtime < 0 ? 0 : static_cast<int64_t>(sb.st_mtime);
        // This comes after the file is counted and marked present, so an unchanged sidecar keeps
        // its row. The grade counters cover only files read in this scan: ten unchanged sidecars
        // give 10 found and 0 in each grade.
        if (auto it = known.find(text_path); it != known.end() && it->second.size == size && it->second.mtime == mtime)
            return;
        const std::string beside = core::utf8_lossy(place.path.string());

        const auto text = read_sidecar_text(candidate);
        if (!text) {
            ++rec.unreadable;
            if (write_unreadable) {
                write_unreadable->reset();
                write_unreadable->bind(1, text_path).bind(2, photo.id).bind(3, beside).bind(4, place.label);
                // Size and time are stored for an unreadable file too, so it is not tried again
                // until one of them changes.
                write_unreadable->bind(5, size).bind(6, mtime).bind(7, photo.rel_path);
                (void)write_unreadable->run();
            }
            return;
        }
        const xmp::XmpSummary s = xmp::summarize_packet(*text);
        const std::string fp = sidecar_fingerprint(*text);
        // History, develop settings and crop are left out on purpose of this test, as they decide
        // the grade only when nothing here is set. A rating with a crop is graded by the photo's
        // file, a crop alone is "unportable", and neither, with no history, is "empty".
        const bool movable = s.keyword_count > 0 || s.has_rating || s.has_label || s.has_title || s.has_description ||
                             s.has_creator || s.has_rights || s.has_date || s.has_gps;
        std::string grade;
        if (movable) {
            grade = movable_grade(root, photo.rel_path);
            ++rec.with_portable;
        } else if (s.history_count > 0 || s.has_develop || s.has_crop) {
            grade = "unportable";
            ++rec.unportable_only;
        } else {
            grade = "empty";
            ++rec.empty;
        }
        if (!write_graded) {
            // A failed write costs this one row, not the scan. The stored size and time stay as
            // they were, so the next scan reads the file again.
            add_failure_line(rec.errors, rec.error_count, text_path + ": " + write_graded.error());
            return;
        }
        auto& w = *write_graded;
        w.reset();
        w.bind(1, text_path).bind(2, photo.id).bind(3, beside).bind(4, place.label).bind(5, size).bind(6, mtime);
        // The ten flags fill parameters 7 to 16, so their order must follow the insert's column
        // list, where has_description lands in has_caption. Adding a flag shifts the fixed numbers
        // from 17 on.
        int col = 7;
        for (bool flag : {s.has_rating, s.has_label, s.has_title, s.has_description, s.has_creator, s.has_rights,
                          s.has_date, s.has_gps, s.has_develop, s.has_crop})
            w.bind(col++, static_cast<int64_t>(flag ? 1 : 0));
        w.bind(17, static_cast<int64_t>(s.keyword_count)).bind(18, static_cast<int64_t>(s.history_count));
        w.bind(19, photo.rel_path).bind(20, photo.target_bytes).bind(21, fp).bind(22, grade);
        if (auto ok = w.run(); !ok) add_failure_line(rec.errors, rec.error_count, text_path + ": " + ok.error());
    };

    rec.phase = "reading";
    const uint64_t n = photos.size();
    auto last_report = Clock::now();
    for (uint64_t i = 0; i < n; ++i) {
        const ScanPhoto& photo = photos[i];
        // Photo 0 always reports, then every 64th, and any photo reached 200 ms or more after the
        // last report.
        if (i % 64 == 0 || Clock::now() - last_report >= std::chrono::milliseconds(200)) {
            rec.current = photo.original_name;
            report(i, n, core::Json(rec));
            last_report = Clock::now();
        }
        // Checked between photos, so a photo's candidates are always finished together. Stop is
        // tested first and wins when both flags are set.
        if (stop->load()) {
            rec.phase = "stopped";
            rec.stopped_early = true;
            return {"stopped", rec};
        }
        if (pause->load()) {
            rec.phase = "paused";
            return {"paused", rec};
        }
        ++rec.photos_examined;
        for (const auto& place : photo.places)
            for (const auto& candidate : metadata::sidecar_candidates(place.path)) handle(photo, place, candidate);
    }

    // Only a scan that saw every photo knows which recorded sidecars are gone.
    if (auto st = conn.prepare("SELECT sidecar_path FROM sidecar_scan")) {
        // Paths are gathered first and deleted after the walk, so the table does not change under
        // the query reading it. They compare equal to `present` because both hold the same text
        // form of the path.
        std::vector<std::string> gone;
        for (;;) {
            auto row = st->step();
            if (!row || !*row) break;
            std::string path = st->column_text(0);
            if (!present.contains(path)) gone.push_back(std::move(path));
        }
        if (auto del = conn.prepare("DELETE FROM sidecar_scan WHERE sidecar_path=?1")) {
            for (const auto& path : gone) {
                del->reset();
                del->bind(1, path);
                (void)del->run();
            }
        }
    }
    rec.phase = "done";
    rec.current.clear();
    report(n, n, core::Json(rec));
    return {"done", rec};
}

Result<int64_t> start_scan(const command::State& state) {
    auto lib = open_sidecar_library(state);
    if (!lib) return fail(lib.error());
    const fs::path root = lib->root;
    lib->conn = catalog::Connection();  // the job opens its own

    jobs::UntrackedStart start;
    start.kind = "sidecar_scan";
    start.what = "Looking for XMP sidecars beside your photos";
    start.page = "Protected copy";
    start.stall_note = "Still working \u2014 Orrerium has not heard from this step recently.";
    start.settings = state.settings_copy();
    start.library_root = root;
    // `root` is captured by value because the body outlives this call. The callbacks inside may
    // capture by reference, since run_scan returns before they go away.
    start.body = [root](catalog::Connection& conn, const core::SharedFlag& stop, const core::SharedFlag& pause,
                        jobs::ProgressReporter& progress) {
        const ScanEnd end = run_scan(
            conn, root, stop, pause,
            [&](uint64_t done, uint64_t total, const core::Json& detail) { progress.report(done, total, detail); },
            [&](const std::string& phase) { progress.phase_started(phase); });
        // The job's word for a stopped scan is "cancelled"; "done", "paused" and "failed" pass
        // through unchanged.
        return jobs::UntrackedOutcome{end.end == "stopped" ? "cancelled" : end.end, core::Json(end.record)};
    };
    return jobs::start_untracked_job(state, std::move(start));
}

}  // namespace sidecars
