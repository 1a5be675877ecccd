/*
 * Walks a queued folder without following links, tallies its files by kind and writes the totals
 * to the folder's `import_queue` row. The scan reads the path from the row, checks that the folder
 * is there, asks whether a Lightroom question has to be answered first, and only then marks the
 * row as scanning and starts the walk. The row's state, the tally and the progress report advance
 * together, and the report goes out again when the totals are stored. The thread entry point at
 * the end wraps the scan, so that a failure or an exception still puts a scanning row back to
 * queued and gives up the work gate.
 */
#include "queue/folder_scan.h"

#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "library/folders.h"
#include "queue/known_sources.h"
#include "queue/stages.h"
#include "platform/volumes.h"
#include "settings/settings.h"
#include "core/filekinds.h"

namespace queue {

namespace fs = std::filesystem;

namespace {

// Caps the listing that is searched for catalog signs. Both loops test it, so a huge folder stops
// the listing in the middle of a directory and not just between directories.
constexpr std::size_t kLightroomListLimit = 40000;
// The root is level 0 and folders are entered while their level stays below 3, so "a/b/c" is
// listed but the contents of c are not.
constexpr int kLightroomDepth = 3;

// Best effort: when the statement cannot be prepared or run, the row keeps its old state and the
// caller carries on.
void set_state(catalog::Connection& conn, int64_t id, const char* state) {
    if (auto st = conn.prepare("UPDATE import_queue SET state=?1 WHERE id=?2")) {
        st->bind(1, state).bind(2, id);
        (void)st->run();
    }
}

// The entries of the folder down to depth 3, as (relative path, is-folder); links are never
// folders here, and Lightroom data folders are listed but not entered.
std::vector<std::pair<std::string, bool>> lightroom_listing(const fs::path& root) {
    std::vector<std::pair<std::string, bool>> out;
    struct Level {
        fs::path dir;
        std::string rel;
        int depth;
    };
    // An explicit stack instead of recursion; `rel` is empty for the root so that its entries get
    // no leading "/".
    std::vector<Level> todo{{root, {}, 0}};
    while (!todo.empty() && out.size() < kLightroomListLimit) {
        Level level = std::move(todo.back());
        todo.pop_back();
        std::error_code ec;
        fs::directory_iterator it(level.dir, ec);
        // A directory that cannot be opened adds no entries of its own, but it was already listed
        // by its parent and the rest of the listing goes on.
        if (ec) continue;
        std::vector<Level> below;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec || out.size() >= kLightroomListLimit) break;
            std::error_code e;
            // The status of the entry itself, not of a link's target. A link to a folder is
            // therefore listed as a non-folder and cannot lead the walk out of the root or into a
            // loop.
            const auto status = it->symlink_status(e);
            if (e) continue;
            const std::string name = it->path().filename().native();
            std::string rel = level.rel.empty() ? name : level.rel + "/" + name;
            const bool folder = fs::is_directory(status);
            // Stores a copy of `rel`, because the original may be moved into the next level just
            // below. Adding the entry before the depth and name tests is what keeps folders that
            // are not entered in the listing.
            out.emplace_back(rel, folder);
            if (folder && level.depth + 1 < kLightroomDepth && !lightroom::is_lrcat_name(name))
                below.push_back({it->path(), std::move(rel), level.depth + 1});
        }
        // Depth first, in listing order.
        for (auto l = below.rbegin(); l != below.rend(); ++l) todo.push_back(std::move(*l));
    }
    return out;
}

// Running totals of one walk. `files_seen` counts regular files of whatever kind, while `eligible`
// counts just the media files whose size could be read. The arrays split the eligible ones by the
// numeric value of `core::file_kind`, so the five counts add up to `eligible` and the five byte
// sums to `eligible_bytes`.
struct Tally {
    uint64_t files_seen = 0, eligible = 0, eligible_bytes = 0;
    std::array<uint64_t, 5> count{}, bytes{};
};

// The image-files folder inside the queued folder, when it is a folder that stays inside it.
std::optional<fs::path> photos_root(const fs::path& folder, const std::string& rel) {
    auto root = queue::catalog_image_root(rel, folder);
    if (!root) return std::nullopt;
    // Both sides are normalized for the comparison, yet the path handed back is the joined one as
    // it was built. With no usable folder the caller keeps the whole queued folder as its root.
    if (!core::path_within(core::normalize_path(*root), core::normalize_path(folder))) return std::nullopt;
    return root;
}

}  // namespace

std::string folder_unreachable_sentence(const fs::path& path) {
    std::string where;
    std::error_code ec;
    if (fs::exists(path, ec)) {
        if (auto drive = platform::drive_holding(path.string())) where = drive->mount_point;
    } else {
        // Climbs from the full path towards the root and remembers the last missing step. With
        // /media/u present and /media/u/Card gone, /media/u/Card/DCIM gives DCIM, then Card, then
        // stops at /media/u, so the sentence names /media/u/Card. The climb also ends at "/",
        // which has no relative part.
        fs::path probe = path;
        fs::path missing = path;
        while (probe.has_relative_path() && !fs::exists(probe, ec)) {
            missing = probe;
            probe = probe.parent_path();
        }
        where = missing.string();
    }
    if (where.empty()) where = path.string();
    return fmt::format(
        "source folder is not reachable \u2014 reconnect the drive mounted at {} (its mount point may have changed) "
        "and try again",
        core::utf8_lossy(where));
}

// Rethrowing is the way to look inside an exception_ptr. A null pointer, an exception not derived
// from std::exception and an empty message all end in the fixed text, so the result is never
// empty.
std::string crash_message(std::exception_ptr crash) {
    try {
        if (crash) std::rethrow_exception(crash);
    } catch (const std::exception& e) {
        if (e.what() && *e.what()) return e.what();
    } catch (...) {
    }
    return "unexpected crash";
}

Status scan_queued_folder(const settings::Settings& s, int64_t id, const core::SharedFlag& stop,
                          const ProgressSink& progress, const lightroom::NoticeSink& notice) {
    if (!s.library_root) return fail("no library configured");
    auto opened = catalog::open_catalog(*s.library_root);
    if (!opened) return fail(std::move(opened.error()));
    catalog::Connection& conn = *opened;

    std::string path;
    {
        // The inner block ends this read before the same row is updated further down. A failed
        // step and a missing row are told apart: the first carries the database error, the second
        // says that there is no such row.
        auto st = conn.prepare("SELECT path FROM import_queue WHERE id=?1");
        if (!st) return fail(fmt::format("queue entry {} not found: {}", id, st.error()));
        st->bind(1, id);
        auto more = st->step();
        if (!more) return fail(fmt::format("queue entry {} not found: {}", id, more.error()));
        if (!*more) return fail(fmt::format("queue entry {} not found: no such row", id));
        path = st->column_text(0);
    }

    QueueProgress report;
    report.queue_id = id;

    const fs::path folder(path);
    struct stat info{};
    // stat follows links, so a queued path that is itself a link to a folder is accepted; links
    // met inside it are not followed. A path that now names a file is treated like a missing one.
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        set_state(conn, id, "paused");
        core::Json record = core::Json::object();
        record["error"] = folder_unreachable_sentence(folder);
        record["path"] = path;
        if (auto st = conn.prepare("UPDATE import_queue SET errors_json=?1 WHERE id=?2")) {
            // Writes a fresh array with one record, which replaces whatever errors the row held
            // before.
            st->bind(1, core::Json::array({record}).dump()).bind(2, id);
            (void)st->run();
        }
        report.state = "paused";
        report.current_file = "source folder not reachable";
        progress(report);
        return {};
    }

    // The question comes before the state change below, so a row that raises a notice keeps the
    // state it had. The listing is made just when no decision is recorded, which spares answered
    // folders this extra walk.
    lightroom::CatalogDecision decision = lightroom::catalog_decision(conn, "folder", id);
    if (decision.kind == lightroom::CatalogDecision::Kind::None) {
        if (auto signals = lightroom::find_catalog_signals(lightroom_listing(folder))) {
            lightroom::record_catalog_notice(conn, "folder", id, signals->image_files_rel, signals->signals);
            notice(lightroom::make_catalog_notice("folder", id, path, signals->image_files_rel, signals->signals, "pending"));
            return {};
        }
    }
    const bool photos_only = decision.kind == lightroom::CatalogDecision::Kind::PhotosOnly;
    // The walk starts at the image folder when photos only were chosen and that folder can be
    // used. Otherwise it starts at the queued folder, where the name test in the walk still leaves
    // out Lightroom data folders.
    fs::path root = folder;
    if (photos_only && !decision.image_files_rel.empty())
        if (auto inside = photos_root(folder, decision.image_files_rel)) root = *inside;

    // From here on the row must not be left as it is: a stop and the final update both set it back
    // to queued, and `run_folder_queue` looks for this very state to repair the row after a
    // failure.
    set_state(conn, id, "scanning");
    report.state = "scanning";
    progress(report);

    Tally tally;
    bool stopped = false;
    {
        queue::StageTimer stage(queue::Stage::LookingThroughFolder);
        auto last = std::chrono::steady_clock::now();
        // One open iterator per folder level, the deepest last. A parent stays on the entry it
        // descended into and is moved on only when the child is popped, so no folder is entered
        // twice.
        std::vector<fs::directory_iterator> stack;
        std::error_code ec;
        // A folder queued inside such a hidden folder counts nothing.
        if (!library::lies_in_own_folder(root) && !library::lies_in_own_folder(core::normalize_path(root)))
            stack.emplace_back(root, ec);
        if (ec) stack.clear();
        while (!stack.empty()) {
            auto& it = stack.back();
            if (it == fs::directory_iterator()) {
                stack.pop_back();
                if (!stack.empty()) {
                    std::error_code e;
                    stack.back().increment(e);
                    // The end iterator marks this level as finished, so the next round pops it and
                    // the walk continues one level up.
                    if (e) stack.back() = fs::directory_iterator();
                }
                continue;
            }
            if (stop->load()) {
                stopped = true;
                break;
            }
            const fs::directory_entry entry = *it;
            std::error_code e;
            const auto status = entry.symlink_status(e);
            // Pushing a child may move the stack's storage and leave `it` dangling. This flag
            // keeps the code at the bottom of the loop from touching `it` after a push.
            bool descended = false;
            if (!e) {
                // Links, sockets and other special entries are neither directories nor regular
                // files here, so they are not even counted as seen.
                if (fs::is_directory(status)) {
                    // A vault's hidden folder holds its catalog and thumbnails, never photographs.
                    const std::string name = entry.path().filename().native();
                    if (!(photos_only && lightroom::is_lrcat_name(name)) && name != library::kOwnFolderName) {
                        fs::directory_iterator child(entry.path(), e);
                        // A subfolder that cannot be opened is passed over: `descended` stays
                        // false and the parent moves to its next entry.
                        if (!e) {
                            stack.push_back(std::move(child));
                            descended = true;
                        }
                    }
                } else if (fs::is_regular_file(status)) {
                    ++tally.files_seen;
                    if (library::media_kind(entry.path(), s.include_videos) != library::MediaKind::Other) {
                        const uint64_t size = entry.file_size(e);
                        // A file whose size cannot be read stays in `files_seen` but is not
                        // eligible, which keeps counts and byte sums describing the same files.
                        if (!e) {
                            ++tally.eligible;
                            tally.eligible_bytes += size;
                            const auto kind =
                                static_cast<std::size_t>(core::file_kind(entry.path().filename().native()));
                            ++tally.count[kind];
                            tally.bytes[kind] += size;
                        }
                    }
                }
            }
            const auto now = std::chrono::steady_clock::now();
            // At most one report every 200 ms or so, since sending one per file would slow the
            // walk. The clock is checked after skipped entries too, so progress keeps moving
            // through folders without photographs.
            if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count() > 200) {
                report.files_seen = tally.files_seen;
                report.eligible_found = tally.eligible;
                report.size_bytes = tally.eligible_bytes;
                report.stage = busiest_stage_label();
                progress(report);
                last = now;
            }
            if (!descended) {
                it.increment(e);
                if (e) it = fs::directory_iterator();
            }
        }
    }

    if (stopped) {
        set_state(conn, id, "queued");
        return {};
    }

    auto st = conn.prepare(
        "UPDATE import_queue SET state='queued', total=?1, total_bytes=?2, raw_count=?3, raw_bytes=?4, "
        "nonraw_count=?5, nonraw_bytes=?6, likely_screenshot_count=?7, likely_screenshot_bytes=?8, video_count=?9, "
        "video_bytes=?10, other_count=?11, other_bytes=?12 WHERE id=?13");
    if (!st) return fail(std::move(st.error()));
    // The totals are unsigned while SQLite integers are signed 64-bit, so larger values are capped
    // at INT64_MAX instead of turning negative.
    const auto i64 = [](uint64_t v) { return static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX)); };
    st->bind(1, i64(tally.eligible)).bind(2, i64(tally.eligible_bytes));
    // Kind k fills parameters 3+2k and 4+2k: kind 0 goes to ?3 and ?4 (raw), kind 4 to ?11 and ?12
    // (other). The column order in the statement and the report fields below must both match the
    // order of the file kinds.
    for (std::size_t k = 0; k < 5; ++k)
        st->bind(3 + 2 * static_cast<int>(k), i64(tally.count[k])).bind(4 + 2 * static_cast<int>(k), i64(tally.bytes[k]));
    st->bind(13, id);
    if (auto done = st->run(); !done) return fail(std::move(done.error()));

    report.state = "queued";
    report.total = tally.eligible;
    report.eligible_found = tally.eligible;
    report.total_bytes = tally.eligible_bytes;
    report.files_seen = tally.files_seen;
    report.raw_count = tally.count[0];
    report.raw_bytes = tally.bytes[0];
    report.nonraw_count = tally.count[1];
    report.nonraw_bytes = tally.bytes[1];
    report.likely_screenshot_count = tally.count[2];
    report.likely_screenshot_bytes = tally.bytes[2];
    report.video_count = tally.count[3];
    report.video_bytes = tally.bytes[3];
    report.other_count = tally.count[4];
    report.other_bytes = tally.bytes[4];
    progress(report);
    return {};
}

void run_folder_queue(SingleRowScan captured) {
    const int64_t id = captured.id;
    Status result;
    // An exception must not leave this function: it would skip the release at the end and, on a
    // thread of its own, terminate the program.
    try {
        result = scan_queued_folder(captured.settings, id, captured.stop, &emit_queue_progress, &lightroom::emit_catalog_notice);
    } catch (...) {
        result = fail("the scan crashed: " + crash_message(std::current_exception()));
        if (captured.library_root)
            if (auto conn = catalog::open_catalog(*captured.library_root)) set_state(*conn, id, "queued");
    }
    if (!result) {
        if (captured.library_root) {
            if (auto conn = catalog::open_catalog(*captured.library_root)) {
                // Resets the row only if it is still scanning, so a failure that came before the
                // scan began does not overwrite another state, such as paused.
                bool scanning = false;
                if (auto st = conn->prepare("SELECT state FROM import_queue WHERE id=?1")) {
                    st->bind(1, id);
                    auto more = st->step();
                    scanning = more && *more && st->column_text(0) == "scanning";
                }
                if (scanning) set_state(*conn, id, "queued");
            }
        }
        emit_scan_failed(result.error());
    }
    // Comes last, so the row is repaired and the failure reported before other work can take the
    // gate. The guard is a shared pointer, hence the explicit release instead of relying on this
    // copy going away.
    if (captured.guard) captured.guard->release();
}

}  // namespace queue
