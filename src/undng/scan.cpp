/*
 * Walks the given folders for DNG files, probes each for an embedded camera RAW file and keeps
 * what it learned in the undng_scan table, one row per path. start_scan checks and stores the
 * roots, then hands a background job a body that calls scan_job on the job's own connection.
 * scan_job first lists the DNGs, then reads them one by one, writing each row as it goes, so a
 * stopped or paused scan keeps its rows and the next one passes over files whose size and mtime
 * still match. The progress record gathers counts and errors throughout and becomes the job's
 * report.
 */
#include "undng/scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "jobs/untracked.h"
#include "library/folder_identity.h"
#include "library/folders.h"
#include "undng/run.h"
#include "undng/journal.h"
#include "undng/probe.h"

namespace undng {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kScanKeptErrors = 50;

// Counts every error but keeps the text of the first 50 only: after 60 errors, error_count is 60
// and errors holds 50 sentences.
void push(UndngScanProgress& p, std::string text) {
    ++p.error_count;
    if (p.errors.size() < kScanKeptErrors) p.errors.push_back(std::move(text));
}

// The size and mtime a journal row holds for a path; a file that still has both is not opened
// again.
struct Known {
    int64_t size = 0, mtime = 0;
};

}  // namespace

// Called through core::Json(rec) for the reports of the reading phase and for the job's final
// outcome, so a field left out here reaches neither.
void to_json(core::Json& j, const UndngScanProgress& p) {
    j = core::Json::object();
    j["phase"] = p.phase;
    j["current"] = p.current;
    j["scanned"] = p.scanned;
    j["recoverable"] = p.recoverable;
    j["name_only"] = p.name_only;
    j["no_original"] = p.no_original;
    j["not_a_dng"] = p.not_a_dng;
    j["unsupported"] = p.unsupported;
    j["gone"] = p.gone;
    j["errors"] = p.errors;
    j["error_count"] = p.error_count;
    j["stopped_early"] = p.stopped_early;
}

// Goes by the last dot, in any letter case: IMG_1.DNG has 9 characters with the dot at 5, and 9 -
// 5 - 1 = 3 leaves DNG, so it passes. A file named just .dng (dot at 0) and a.dng.xmp do not.
bool has_dng_name(const fs::path& p) {
    const std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    return name.size() - dot - 1 == 3 && core::ascii_lower(name.substr(dot + 1)) == "dng";
}

// Ends in one of four states: done, failed, paused or cancelled. Nothing is carried over in memory
// between runs; a scan started after a pause lists the folders afresh and relies on the journal
// rows to skip what was read.
ScanResult scan_job(catalog::Connection& conn, const std::vector<std::string>& roots,
                    const std::vector<fs::path>& excluded, const core::SharedFlag& stop,
                    const core::SharedFlag& pause, const ScanSink& sink) {
    ScanResult out;
    UndngScanProgress& rec = out.progress;
    if (sink.phase_started) sink.phase_started("listing");
    const auto report = [&](uint64_t done, uint64_t total) {
        if (sink.report) sink.report(done, total, core::Json(rec));
    };
    if (auto made = ensure_tables(conn); !made) {
        rec.phase = "failed";
        push(rec, "Orrerium could not prepare its unDNG journal: " + made.error());
        out.state = "failed";
        return out;
    }
    std::vector<fs::path> excluded_folders;
    for (const auto& e : excluded)
        if (!e.empty()) excluded_folders.emplace_back(e);
    // By what the folders are, each folder of the walk judged once.
    const library::PlaceSet excluded_places(excluded_folders);
    const auto is_excluded = [&](const fs::path& p) { return excluded_places.holds(p); };
    // Held back until the reading is over, so that a root that could not be walked to its end does
    // not keep the DNGs already listed from being read.
    std::vector<std::string> walk_errors;

    // Listing.
    std::vector<fs::path> listed;
    // Sets the record and state for an early end; the caller must return at once when it gives
    // true. Stop is tested before pause, so with both raised the scan ends as cancelled.
    const auto flags_seen = [&]() -> bool {
        if (core::raised(stop)) {
            rec.stopped_early = true;
            rec.phase = "stopped";
            out.state = "cancelled";
            return true;
        }
        if (core::raised(pause)) {
            rec.phase = "paused";
            out.state = "paused";
            return true;
        }
        return false;
    };
    for (const auto& root_text : roots) {
        const fs::path root(root_text);
        std::error_code ec;
        // The status is taken without following links, so a root that is itself a symbolic link is
        // passed over, as is one that is missing now. Neither counts as an error.
        const auto root_status = fs::symlink_status(root, ec);
        if (ec || !fs::is_directory(root_status)) continue;
        if (root.filename() == ".orrerium") continue;
        if (is_excluded(root)) continue;
        // Folders that refuse permission are skipped silently by this option; other failures land
        // in ec, which ends the loop and is looked at after it.
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
        // The last entry whose status could be read, kept only to tell the user near which place a
        // walk broke off.
        fs::path last = root;
        for (; !ec && it != end; it.increment(ec)) {
            const fs::directory_entry& entry = *it;
            const fs::path& p = entry.path();
            if (p.filename() == ".orrerium") {
                it.disable_recursion_pending();
                continue;
            }
            // A separate error code: one entry whose status cannot be read is skipped, while ec
            // would end the whole root's walk.
            std::error_code sec;
            const auto st = entry.symlink_status(sec);
            if (sec) continue;
            last = p;
            if (fs::is_directory(st)) {
                // The folder is not descended into, so nothing below an excluded place is listed.
                if (is_excluded(p)) it.disable_recursion_pending();
                continue;
            }
            if (!fs::is_regular_file(st) || !has_dng_name(p)) continue;
            listed.push_back(p);
            // The total is still unknown while listing, so 0 is sent as the total along with the
            // number found so far.
            if (listed.size() % 64 == 0)
                if (sink.report)
                    sink.report(listed.size(), 0,
                                core::Json{{"phase", "listing"}, {"prepared", listed.size()}, {"to_prepare", 0}});
            if (flags_seen()) return out;
        }
        // A walk error ends that root's walk; what it listed stays listed, and the scan says
        // where it could not go on instead of reporting a whole look.
        if (ec)
            walk_errors.push_back(fmt::format("Orrerium could not look through {} (near {}): {}", root_text,
                                              core::path_text(last), ec.message()));
    }

    // Rows fit to be trusted without opening the file again. A row with an empty capture date is
    // left out, so its file is read once more and gets one; a changed row counts only when its
    // error is the edited-after-import text.
    std::map<std::string, Known> known;
    if (auto st = conn.prepare(
            "SELECT path, size, mtime FROM undng_scan WHERE (state<>'changed' AND capture_date<>'') OR "
            "(state='changed' AND error=?1)")) {
        st->bind(1, kEditedAfterImport);
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            known[st->column_text(0)] = Known{st->column_int(1), st->column_int(2)};
        }
    }

    rec.phase = "reading";
    const uint64_t n = listed.size();
    auto last = Clock::now();
    for (uint64_t i = 0; i < n; ++i) {
        const fs::path& dng = listed[i];
        const std::string path = core::path_text(dng);
        // Reports on every 64th file, and also once 200 ms have passed, so that a run of slow
        // files still shows movement.
        if (i % 64 == 0 || Clock::now() - last >= std::chrono::milliseconds(200)) {
            rec.current = core::path_text(dng.filename());
            report(i, n);
            last = Clock::now();
        }
        if (flags_seen()) return out;
        std::error_code ec;
        const int64_t mtime = unix_mtime(dng, ec);
        const uint64_t size = ec ? 0 : core::file_size_or_zero(dng);
        // A file that was listed but has no readable mtime now is counted as gone, not as an
        // error.
        if (ec) {
            ++rec.gone;
            continue;
        }
        // Size and mtime must both match. The file's counts then come from its row, so the totals
        // cover unchanged files too.
        if (auto k = known.find(path);
            k != known.end() && k->second.size == static_cast<int64_t>(size) && k->second.mtime == mtime) {
            ++rec.scanned;
            if (auto st = conn.prepare("SELECT state, has_original FROM undng_scan WHERE path=?1")) {
                st->bind(1, path);
                if (auto r = st->step(); r && *r) {
                    const std::string state = st->column_text(0);
                    // has_original is tested before the state, so a row already marked recovered
                    // still counts as recoverable if it holds an original.
                    if (st->column_int(1) == 1) ++rec.recoverable;
                    else if (state == "name_only") ++rec.name_only;
                    else if (state == "no_original") ++rec.no_original;
                    else if (state == "not_a_dng") ++rec.not_a_dng;
                    else if (state == "unsupported") ++rec.unsupported;
                }
            }
            continue;
        }
        const int fd = ::open(dng.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) ++rec.gone;
            else push(rec, fmt::format("{}: {}", path, std::strerror(errno)));
            continue;
        }
        auto probe = read_original_raw_tags(fd, size);
        // A failed probe writes no row and is not counted as scanned, so the next scan tries the
        // file again.
        if (!probe) {
            push(rec, fmt::format("{}: {}", path, probe.error()));
            ::close(fd);
            continue;
        }
        int has_original = 0;
        std::string name, digest, error;
        int64_t length = 0;
        // A non-empty mark for files whose date is not read: an empty text would keep the row out
        // of the known ones and have the file opened at every scan.
        std::string capture = "-";
        ++rec.scanned;
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, Found>) {
                    ++rec.recoverable;
                    has_original = 1;
                    name = v.original.original_name;
                    digest = digest_hex(v.original);
                    length = v.original.uncompressed_len;
                } else if constexpr (std::is_same_v<T, NameOnly>) {
                    ++rec.name_only;
                    name = v.name;
                } else if constexpr (std::is_same_v<T, NoOriginal>) {
                    ++rec.no_original;
                } else if constexpr (std::is_same_v<T, NotADng>) {
                    ++rec.not_a_dng;
                    error = v.reason;
                } else {
                    ++rec.unsupported;
                    error = v.reason;
                }
            },
            *probe);
        // Reads from the same descriptor, so it must come before the close. Only the first three
        // kinds of probe result have their date read.
        if (probe->index() <= 2) capture = capture_date_text(read_capture_date(fd, size));
        ::close(fd);
        // A file seen again has its row refreshed, but a state of recovered or duplicate is kept:
        // a recovered DNG with a new mtime gets that mtime and stays recovered, so a scan does not
        // put it back among the waiting ones.
        auto st = conn.prepare(
            "INSERT INTO undng_scan(path, size, mtime, has_original, original_name, digest, uncompressed_len, state, "
            "error, at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, datetime('now','localtime')) ON CONFLICT(path) DO "
            "UPDATE SET size=excluded.size, mtime=excluded.mtime, has_original=excluded.has_original, "
            "original_name=excluded.original_name, digest=excluded.digest, uncompressed_len=excluded.uncompressed_len, "
            "state=CASE WHEN undng_scan.state IN ('recovered','duplicate') THEN undng_scan.state ELSE excluded.state "
            "END, error=excluded.error, at=excluded.at");
        // Carries a failed prepare and a failed run to the same check below.
        Status written = st ? Status{} : fail(st.error());
        if (st) {
            st->bind(1, path)
                .bind(2, static_cast<int64_t>(size))
                .bind(3, mtime)
                .bind(4, has_original)
                .bind(5, name)
                .bind(6, digest)
                .bind(7, length)
                .bind(8, probe_state(*probe))
                .bind(9, error);
            written = st->run();
        }
        if (!written) {
            push(rec, fmt::format("{}: could not be recorded: {}", path, written.error()));
            continue;
        }
        if (auto up = conn.prepare("UPDATE undng_scan SET capture_date=?2 WHERE path=?1")) {
            up->bind(1, path).bind(2, capture);
            (void)up->run();
        }
    }
    rec.current.clear();
    // The listed files have been read and their rows stand, yet the scan ends as failed and
    // last_scan_at keeps its former value, since part of a root was not seen.
    if (!walk_errors.empty()) {
        for (auto& e : walk_errors) push(rec, std::move(e));
        rec.phase = "failed";
        report(n, n);
        out.state = "failed";
        return out;
    }
    rec.phase = "done";
    std::string now;
    if (auto t = conn.query_text("SELECT datetime('now','localtime')"); t && *t) now = **t;
    write_pref(conn, "last_scan_at", now);
    report(n, n);
    out.state = "done";
    return out;
}

// Refuses the whole request at the first root that is not a real folder, before any preference is
// written. Blank entries are dropped, and with none left the library root is scanned.
Result<int64_t> start_scan(const command::State& state, const std::vector<std::string>& given,
                           const std::optional<std::string>& destination) {
    auto ctx = open_context(state);
    if (!ctx) return fail(std::move(ctx.error()));
    std::vector<std::string> roots;
    for (const auto& r : given)
        if (auto t = core::trimmed(r); !t.empty()) roots.push_back(std::move(t));
    if (roots.empty()) roots.push_back(core::path_text(ctx->library_root));
    for (const auto& r : roots) {
        std::error_code ec;
        // A text with a NUL inside is refused because system calls read a path only up to it:
        // /photos, NUL, x would be checked as /photos.
        const auto st = fs::symlink_status(fs::path(r), ec);
        // A relative text would name a folder below wherever the program happens to run.
        if (ec || !fs::is_directory(st) || r.front() != '/' || r.find('\0') != std::string::npos)
            return fail(fmt::format("{} is not a folder Orrerium can reach right now.", r));
    }
    write_pref(ctx->conn, "roots", core::Json(roots).dump());
    const fs::path root = ctx->library_root;
    const settings::Settings s = ctx->settings;
    std::vector<fs::path> excluded;
    // RAW files already unpacked go below this folder, so the walk keeps out of it.
    if (destination && !destination->empty()) excluded.push_back(fs::path(*destination) / "unDNG Recovered");
    // Orrerium's own copies: the archive's records and the backup point at these files.
    for (auto& p : own_copy_folders(s)) excluded.push_back(std::move(p));
    // Lets go of this connection before the job starts; the body works on the one it is given.
    ctx->conn = catalog::Connection();

    jobs::UntrackedStart start;
    start.kind = "undng_scan";
    start.what = "Looking inside your DNGs for embedded camera RAW files";
    start.page = "Unpack DNGs";
    start.stall_note =
        "Still working \u2014 Orrerium has not heard from this step recently. A very large DNG can legitimately take "
        "this long.";
    start.yield = true;
    start.settings = s;
    start.library_root = root;
    // Roots and exclusions are captured by value because the body may run after this function has
    // returned. The sink's lambdas may hold references, since scan_job uses them only during the
    // call.
    start.body = [roots, excluded](catalog::Connection& conn, const core::SharedFlag& stop,
                                   const core::SharedFlag& pause, jobs::ProgressReporter& progress) {
        ScanSink sink;
        sink.phase_started = [&](const std::string& phase) { progress.phase_started(phase); };
        sink.report = [&](uint64_t done, uint64_t total, const core::Json& detail) {
            progress.report(done, total, detail);
        };
        ScanResult r = scan_job(conn, roots, excluded, stop, pause, sink);
        return jobs::UntrackedOutcome{r.state, core::Json(r.progress)};
    };
    return jobs::start_untracked_job(state, std::move(start));
}

}  // namespace undng
