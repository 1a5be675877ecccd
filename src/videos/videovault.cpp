/*
 * Finds the library's videos that lie outside the configured video folder, previews what bringing
 * them in would take, and moves them as a job. Preview and job walk the same pages and put the
 * same question to each recorded path, so they sort videos as filed or not filed by one rule. The
 * job first runs the preview itself with its stop and pause flags attached, and goes on only when
 * there is room and the folder can be reached. Each remaining video then goes to the shared move
 * code, which calls back for a destination name and for the event. A video that fails is counted
 * and passed over; a catalog that cannot be read ends the run.
 */
#include "videos/videovault.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/paths.h"
#include "core/text.h"
#include "jobs/outcome.h"
#include "jobs/runner.h"
#include "jobs/store.h"
#include "ledger/ledger.h"
#include "ledger/reasons.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/move_intent.h"
#include "library/transfer.h"
#include "platform/durable.h"
#include "settings/folders.h"
#include "sorting/organize.h"
#include "sourcemove/records.h"

namespace videovault {

namespace fs = std::filesystem;

namespace {

// A page is read whole into memory and its statement released before its videos are handled, so no
// SELECT of the pager stays open while the move writes to the same table.
constexpr int64_t kVideoPage = 256;
// Caps the example paths only; the count beside them still covers every missing video.
constexpr std::size_t kMaxSamples = 8;
constexpr std::size_t kMaxErrors = 50;
// The kind of the move intents the job records.
constexpr std::string_view kVideoFolderKind = "video_folder";

// Free space arrives unsigned. A plain cast of a value above the signed maximum would turn
// negative and make a huge disk look full, so it is held at the maximum instead.
int64_t clamp_i64(uint64_t v) {
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(v);
}

// Uses lstat, so a symbolic link is judged as itself and fails even when it points at a regular
// file. The size is written only on success; on false the caller's value is untouched.
bool regular_file(const fs::path& p, int64_t* size = nullptr) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (size) *size = static_cast<int64_t>(st.st_size);
    return true;
}

}  // namespace

// Pages by id rather than by offset: a move changes a row's path but not its id, so the walk
// neither repeats nor loses videos while rows change under it. With 600 videos the pages hold 256,
// 256 and 88, and a fourth, empty page tells the caller to stop. Callers begin at 0, which relies
// on ids being positive.
Result<std::vector<VideoRow>> video_page(catalog::Connection& conn, int64_t after) {
    auto st = conn.prepare(
        "SELECT id, hash, original_name, COALESCE(rel_path,''), size, year, month, COALESCE(taken_at,'') "
        "FROM photos WHERE is_video = 1 AND id > ?1 ORDER BY id LIMIT ?2");
    if (!st) return fail(st.error());
    st->bind(1, after).bind(2, kVideoPage);
    std::vector<VideoRow> out;
    for (;;) {
        auto row = st->step();
        // A failed step discards the rows read so far, so a broken read is never taken for a short
        // last page.
        if (!row) return fail(row.error());
        if (!*row) break;
        out.push_back(VideoRow{st->column_int(0), st->column_text(1), st->column_text(2), st->column_text(3),
                               st->column_int(4), static_cast<int32_t>(st->column_int(5)),
                               static_cast<int32_t>(st->column_int(6)), st->column_text(7)});
    }
    return out;
}

// The normalised form always comes first, and the configured spelling is added only when it
// differs, so a row recorded under either spelling is recognised. Without a video folder the list
// is empty and inside_keys answers false for every path.
std::vector<std::string> video_folder_keys(const settings::Settings& s) {
    const auto folder = settings::video_folder(s);
    if (!folder) return {};
    std::vector<std::string> keys{catalog::norm_path(folder->string())};
    const std::string written = core::fold_path_text(folder->string());
    if (!written.empty() && written != keys.front()) keys.push_back(written);
    return keys;
}

// Normalising is done on the text alone, without touching the disk: "/lib/a/../Videos/x.mp4" is
// compared as "/lib/Videos/x.mp4", and links are not resolved. The file therefore need not exist
// to count as inside. Empty keys are skipped, since they name no folder.
bool inside_keys(const std::vector<std::string>& keys, const fs::path& path) {
    const std::string text = core::fold_path_text(path.lexically_normal().string());
    for (const auto& key : keys)
        if (!key.empty() && core::path_within(text, key)) return true;
    return false;
}

core::Json to_json(const VideoFolderAnalysis& a) {
    core::Json cannot = core::Json::array();
    for (const auto& row : a.cannot)
        cannot.push_back(core::Json{{"reason", row.reason}, {"count", row.count}, {"samples", row.samples}});
    return core::Json{{"folder_path", a.folder_path},
                      {"folder_reachable", a.folder_reachable},
                      {"library_path", a.library_path},
                      {"same_volume", a.same_volume},
                      {"already_filed", a.already_filed},
                      {"already_filed_bytes", a.already_filed_bytes},
                      {"to_relocate", a.to_relocate},
                      {"to_relocate_bytes", a.to_relocate_bytes},
                      {"cannot_move", a.cannot_move},
                      {"cannot", cannot},
                      {"bytes_required", a.bytes_required},
                      {"destination_free_bytes", a.destination_free_bytes},
                      {"fits", a.fits},
                      {"videos_scanned", a.videos_scanned}};
}

// Puts each video in exactly one of three groups: already filed, cannot move, or to relocate, so
// the three counts add up to videos_scanned. An error is either the catalog's or, when control is
// given, a pause or cancel marker, which the caller has to tell apart by its text.
Result<VideoFolderAnalysis> analyze_video_folder(catalog::Connection& conn, const fs::path& library_root,
                                                 const settings::Settings& s, const jobs::PrepareContext* control) {
    const auto folder = settings::video_folder(s);
    if (!folder) return fail(jobs::kNoLibraryConfigured);
    VideoFolderAnalysis a;
    a.folder_path = folder->string();
    a.library_path = library_root.string();
    // One device means a rename: two mounts never count as one.
    a.same_volume = library::same_volume(library_root, *folder);
    // A folder not made yet still counts as reachable when its parent exists: with "/mnt/a"
    // present, a missing "/mnt/a/Videos" gives true; with "/mnt/a" missing as well, it gives
    // false.
    const fs::path written(core::fold_path_text(folder->string()));
    a.folder_reachable = core::exists_no_follow(written) ||
                         (written.has_parent_path() && core::exists_no_follow(written.parent_path()));
    const auto keys = video_folder_keys(s);
    // Serves only as the total shown in progress, so a failed count becomes 0 and the analysis
    // goes on.
    const uint64_t total = [&]() -> uint64_t {
        auto n = conn.query_int("SELECT COUNT(*) FROM photos WHERE is_video = 1");
        return n && *n && **n > 0 ? static_cast<uint64_t>(**n) : 0;
    }();

    rawvault::CannotRow missing{kNotOnDisk, 0, {}};
    int64_t cross_bytes = 0;
    uint64_t index = 0;
    for (int64_t after = 0;;) {
        auto page = video_page(conn, after);
        if (!page) return fail(page.error());
        if (page->empty()) break;
        after = page->back().id;
        for (const auto& video : *page) {
            // Asked before the video is counted, so the reported index is the number of videos
            // already finished.
            if (control)
                if (auto marker = jobs::materialize_progress(*control, "preflight", index, total)) return fail(*marker);
            ++index;
            a.videos_scanned = static_cast<int64_t>(index);
            // An absolute recorded path replaces the library root in this join, so a video kept
            // outside the library yields its own place. An empty one yields the library folder
            // itself, which is not a regular file.
            const fs::path path = library_root / video.rel_path;
            if (inside_keys(keys, path)) {
                ++a.already_filed;
                a.already_filed_bytes += video.size;
                continue;
            }
            // A link is not a video's file: the move would take the link and leave the file.
            if (!regular_file(path)) {
                ++a.cannot_move;
                if (missing.samples.size() < kMaxSamples) missing.samples.push_back(path.string());
                continue;
            }
            ++a.to_relocate;
            a.to_relocate_bytes += video.size;
            // Judged for each file, not by the library-wide answer above, since a video may lie on
            // another mount than the library root. Only copies between file systems need room; a
            // rename needs none. A negative recorded size adds nothing instead of lowering the
            // need.
            if (!library::same_volume(path, *folder)) cross_bytes += std::max<int64_t>(video.size, 0);
        }
    }
    // Reports the full count once the walk is over, and catches a stop or pause raised during the
    // last video.
    if (control)
        if (auto marker = jobs::materialize_progress(*control, "preflight", index, total)) return fail(*marker);
    if (a.cannot_move > 0) {
        missing.count = a.cannot_move;
        a.cannot.push_back(std::move(missing));
    }
    // Adds a margin of two percent: 1,000,000,000 bytes to copy ask for 1,020,000,000. The product
    // is formed as a double because it could overflow a signed 64-bit integer.
    const double need = static_cast<double>(cross_bytes) * 1.02;
    // The signed maximum rounds up to 2^63 as a double, which no longer fits the integer, so
    // equality has to take the capped branch too.
    a.bytes_required = need >= static_cast<double>(std::numeric_limits<int64_t>::max())
                           ? std::numeric_limits<int64_t>::max()
                           : static_cast<int64_t>(need);
    // Free space that cannot be read counts as 0. That refuses any move that has to copy, while
    // one made only of renames needs 0 bytes and still fits.
    a.destination_free_bytes = clamp_i64(library::free_space_at(*folder).value_or(0));
    a.fits = a.destination_free_bytes >= a.bytes_required;
    return a;
}

core::Json VideoFolderMoveProgress::serialize() const {
    return core::Json{{"phase", phase},
                      {"folder_path", folder_path},
                      {"current", current},
                      {"videos_total", videos_total},
                      {"videos_done", videos_done},
                      {"relocated", relocated},
                      {"already_filed", already_filed},
                      {"repaired", repaired},
                      {"bytes_moved", bytes_moved},
                      {"skipped", skipped},
                      {"error_count", error_count},
                      {"errors", errors},
                      {"stopped_early", stopped_early}};
}

// The counters go on rising after the list of texts is full: 60 failures leave 50 texts and an
// error_count of 60.
void VideoFolderMoveProgress::failed(std::string text) {
    ++skipped;
    ++error_count;
    if (errors.size() < kMaxErrors) errors.push_back(std::move(text));
}

// Takes the record by value, so the closing phase is written to a copy and the caller's own record
// keeps its state.
jobs::JobOutcome stopped_outcome(VideoFolderMoveProgress p, const std::string& word) {
    p.phase = word;
    p.current.clear();
    p.stopped_early = true;
    if (word == "cancelled") return jobs::JobOutcome::cancelled(p.serialize());
    return jobs::JobOutcome::paused(p.serialize());
}

namespace {

// Carries the state of a single run. It keeps references to the inputs and hooks, which must
// outlive it, and run() has to fill the keys, layout and roots before handle() can use them.
class FolderMove {
  public:
    FolderMove(jobs::JobInputs& in, const FolderMoveHooks& hooks) : in_(in), hooks_(hooks) {}

    jobs::JobOutcome run() {
        const auto folder = settings::video_folder(in_.settings);
        if (!folder) return jobs::JobOutcome::failed(jobs::kNoLibraryConfigured);
        F_ = *folder;
        p_.folder_path = F_.string();
        in_.progress.report(0, 0, p_.serialize());

        const std::function<void(uint64_t, uint64_t, core::Json)> report = [&](uint64_t d, uint64_t t,
                                                                                core::Json detail) {
            in_.progress.report(d, t, std::move(detail));
        };
        // Stands in for a stop or pause flag the job was not given, so that a null flag is never
        // dereferenced.
        const std::atomic<bool> never{false};
        const jobs::PrepareContext control{in_.stop ? *in_.stop : never, in_.pause ? *in_.pause : never, report};
        auto preflight = analyze_video_folder(in_.conn, in_.root, in_.settings, &control);
        if (!preflight) {
            // A pause or cancel during the preview arrives as an error text. It has to be matched
            // before the general failure below, or a paused job would end as failed.
            if (preflight.error() == jobs::kStepPaused) return stopped_outcome(p_, "paused");
            if (preflight.error() == jobs::kStepCancelled) return stopped_outcome(p_, "cancelled");
            return jobs::JobOutcome::failed(preflight.error());
        }
        // Checked for the whole set before the first move, so a shortage found here leaves every
        // video where it was.
        if (!preflight->fits)
            return jobs::JobOutcome::failed(fmt::format(
                "Not enough room in the video folder. This needs about {} and {} has {} free. Nothing was moved.",
                sourcemove::size_text(preflight->bytes_required), F_.string(),
                sourcemove::size_text(preflight->destination_free_bytes)));
        // A folder of the user's that is missing may be on a drive that is not connected: it is
        // never made again where its path now leads.
        if (auto there = library::settings_folder_there(in_.root, in_.settings, F_); !there)
            return jobs::JobOutcome::failed(there.error());
        // The default video folder lies in the library: it is walked from the library folder, so a
        // library moved or deleted under the run is not made again around it.
        if (!library::make_folder_in_library(in_.root, F_) || !core::is_folder(F_))
            return jobs::JobOutcome::failed(fmt::format(
                "The video folder {} could not be created or reached. Nothing was moved.", F_.string()));

        p_.videos_total = static_cast<uint64_t>(std::max<int64_t>(preflight->to_relocate, 0));
        p_.phase = "moving";
        // Ties the events to this job; when no running job is found they are recorded without a
        // job id.
        if (auto running = jobs::running_job_id(in_.conn); running) job_id_ = *running;
        keys_ = video_folder_keys(in_.settings);
        layout_ = organize::LibraryLayout::parse(in_.settings.library_layout);
        roots_ = file_guard::Roots::of(in_.root, in_.settings);

        using Clock = std::chrono::steady_clock;
        auto last_report = Clock::now();
        // Reports by count or by time, whichever comes first. Fast videos are reported at the 1st,
        // 65th and 129th, slow ones once 200 ms have passed since the last report. Videos already
        // filed count toward the 64 as well.
        uint64_t since_report = 64;  // the first video is reported
        for (int64_t after = 0;;) {
            auto page = video_page(in_.conn, after);
            if (!page) return jobs::JobOutcome::failed(fmt::format("could not read the catalog: {}", page.error()));
            if (page->empty()) break;
            after = page->back().id;
            for (const auto& video : *page) {
                // Cancel is looked at before pause, so it wins when both are raised. The same pair
                // is repeated after the move, since a flag raised during the last video would
                // otherwise end the job as done.
                if (core::raised(in_.stop)) return stopped_outcome(p_, "cancelled");
                if (core::raised(in_.pause)) return stopped_outcome(p_, "paused");
                if (since_report > 63 || Clock::now() - last_report >= std::chrono::milliseconds(200)) {
                    in_.progress.report(p_.videos_done, p_.videos_total, p_.serialize());
                    last_report = Clock::now();
                    since_report = 0;
                }
                ++since_report;
                const fs::path P = in_.root / video.rel_path;
                if (inside_keys(keys_, P)) {
                    ++p_.already_filed;
                    continue;
                }
                // A failure is recorded and the walk goes on, so one bad video does not hold back
                // the rest. It still counts as done for the progress.
                if (auto error = handle(video, P)) p_.failed(std::move(*error));
                ++p_.videos_done;
                if (core::raised(in_.stop)) return stopped_outcome(p_, "cancelled");
                if (core::raised(in_.pause)) return stopped_outcome(p_, "paused");
            }
        }
        p_.phase = "done";
        p_.current.clear();
        in_.progress.report(p_.videos_done, p_.videos_total, p_.serialize());
        return jobs::done_outcome("videos", p_.relocated + p_.repaired, p_.error_count, p_.serialize());
    }

  private:
    // The row was read before the move, so its path is still the old place and serves as the
    // origin. A missing hash is left unset rather than stored as empty text.
    void record_event(const VideoRow& video, const std::string& to_rel) {
        ledger::PhotoEvent e;
        e.kind = ledger::PhotoEventKind::Moved;
        e.photo_id = video.id;
        if (!video.hash.empty()) e.hash = video.hash;
        e.from_path = video.rel_path;
        e.to_path = to_rel;
        e.reason = ledger::reasons::kVideoFolderMove;
        e.job_id = job_id_;
        ledger::record_photo_event(in_.conn, e);
    }

    // One video into its dated folder by the library's one move: the guard proves the file
    // is the video its row means, the move is recorded before the file moves, the file goes
    // under a free name without replacing anything (a rename, or a proven copy made under a
    // name of the run's own whose source goes only once the catalog follows), and the row,
    // its artifact and the event are written with the move's completion. A kill anywhere is
    // completed or reversed by the next launch. The sentence when the video did not move.
    std::optional<std::string> handle(const VideoRow& video, const fs::path& P) {
        const std::string& N = video.original_name;
        // Nothing there at all is told as before; anything else standing there is the guard's to judge.
        if (!core::exists_no_follow(P)) return fmt::format("{}: not on disk at {} \u2014 left alone", N, P.string());
        p_.current = N;
        const fs::path D =
            F_ / organize::dated_folder(layout_, video.year, video.month, organize::day_of_month(video.taken_at));
        move_intent::MoveRequest request;
        request.kind = std::string(kVideoFolderKind);
        request.photo_id = video.id;
        // Looks for a free name afresh at each call, by what the dated folder holds then, so the
        // argument is not needed.
        request.destination = [&](int) { return organize::free_destination_name(D, N); };
        request.catalog = [&](catalog::Connection&, const move_intent::Moved& m) -> Status {
            // The hook is empty outside tests, and calling an empty std::function would throw.
            if (hooks_.after_move) hooks_.after_move(video.id);
            record_event(video, m.to_rel);
            return {};
        };
        auto moved = move_intent::move_photo(in_.conn, roots_, request);
        if (!moved) return fmt::format("{}: {}", N, moved.error());
        ++p_.relocated;
        // Counts the size the catalog records. Without the floor at 0, a size of -1 would add
        // 18446744073709551615 to the unsigned total.
        p_.bytes_moved += static_cast<uint64_t>(std::max<int64_t>(video.size, 0));
        return std::nullopt;
    }

    jobs::JobInputs& in_;
    const FolderMoveHooks& hooks_;
    VideoFolderMoveProgress p_;
    fs::path F_;
    std::optional<int64_t> job_id_;
    std::vector<std::string> keys_;
    organize::LibraryLayout layout_;
    file_guard::Roots roots_;
};

}  // namespace

// The object lives only for this call, so a default hooks argument, a temporary of the caller's
// expression, outlasts the reference kept to it.
jobs::JobOutcome run_video_folder_move(jobs::JobInputs& in, const FolderMoveHooks& hooks) {
    return FolderMove(in, hooks).run();
}

namespace {

// Works on a copy of the settings and a connection of its own. With no control there is no
// progress and no way to stop it, so the call lasts as long as the walk over all videos.
Result<core::Json> video_folder_analyze(command::CallContext& ctx) {
    const settings::Settings s = ctx.state.settings_copy();
    if (settings::is_blank(s.library_root)) return fail(jobs::kNoLibraryConfigured);
    auto conn = catalog::open_catalog(*s.library_root);
    if (!conn) return fail(conn.error());
    auto analysis = analyze_video_folder(*conn, *s.library_root, s, nullptr);
    if (!analysis) return fail(analysis.error());
    return to_json(*analysis);
}

// Checks only that a video folder is configured; room and reachability are judged by the job when
// it runs. The job gets no parameters, since it takes the folder from its own settings.
Result<int64_t> video_folder_move_start(command::CallContext& ctx) {
    if (!settings::video_folder(ctx.state.settings_copy())) return fail("Set a library folder first.");
    return jobs::start_job(ctx.state, "video_folder_move", core::Json::object());
}

}  // namespace

void register_commands(command::CommandTable& table) {
    table.bind<&video_folder_analyze>("video_folder_analyze");
    table.bind<&video_folder_move_start>("video_folder_move_start");
    // The name has to match the one video_folder_move_start passes to start_job, which is how a
    // started job finds this body.
    jobs::install_program_body("video_folder_move", [](jobs::JobInputs& in) { return run_video_folder_move(in); });
}

}  // namespace videovault
