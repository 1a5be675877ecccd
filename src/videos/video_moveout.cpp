#include "videos/video_moveout.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "catalog/photo_rows.h"
#include "core/paths.h"
#include "core/text.h"
#include "jobs/runner.h"
#include "jobs/untracked.h"
#include "journal/journal.h"
#include "journal/snapshot.h"
#include "ledger/ledger.h"
#include "ledger/reasons.h"
#include "library/destination.h"
#include "library/file_acts.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/intent_progress.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/row_write.h"
#include "library/transfer.h"
#include "platform/durable.h"
#include "settings/folders.h"
#include "sourcemove/analysis.h"
#include "sourcemove/commands.h"
#include "sourcemove/records.h"
#include "undo/restore_job.h"

namespace video_moveout {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeptErrors = 50;
constexpr int64_t kPage = 256;

int64_t clamp_i64(uint64_t v) {
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(v);
}

bool regular_file(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---- the open entry of each library's move-out -----------------------------------------------

// Library folders compare as paths, name by name: a trailing separator or a "." changes nothing.
fs::path library_key(const fs::path& root) {
    return fs::path(core::fold_path_text(root.lexically_normal().string()));
}

std::mutex journals_mutex;
std::map<fs::path, int64_t>& open_moveout_journals() {
    static std::map<fs::path, int64_t> journals;
    return journals;
}

void remember_journal(const fs::path& root, std::optional<int64_t> entry) {
    std::lock_guard lock(journals_mutex);
    if (entry) open_moveout_journals()[library_key(root)] = *entry;
    else open_moveout_journals().erase(library_key(root));
}

}  // namespace

void forget_run_journal(const fs::path& library_root) { remember_journal(library_root, std::nullopt); }

std::optional<int64_t> remembered_run_journal(const fs::path& library_root) {
    std::lock_guard lock(journals_mutex);
    const auto& journals = open_moveout_journals();
    auto it = journals.find(library_key(library_root));
    if (it == journals.end()) return std::nullopt;
    return it->second;
}

// ---- records -----------------------------------------------------------------------------------

void to_json(core::Json& j, const VideoYearRow& r) {
    j = core::Json::object();
    j["year"] = r.year;
    j["count"] = r.count;
    j["bytes"] = r.bytes;
}

void to_json(core::Json& j, const VideoStats& s) {
    j = core::Json::object();
    j["count"] = s.count;
    j["bytes"] = s.bytes;
    j["by_year"] = s.by_year;
}

void to_json(core::Json& j, const VideoMoveoutAnalysis& a) {
    j = core::Json::object();
    j["destination"] = a.destination;
    j["refusal"] = a.refusal;
    j["destination_reachable"] = a.destination_reachable;
    j["same_volume"] = a.same_volume;
    j["count"] = a.count;
    j["bytes_required"] = a.bytes_required;
    j["destination_free_bytes"] = a.destination_free_bytes;
    j["fits"] = a.fits;
}

void VideoMoveoutProgress::add_error(std::string text) {
    ++error_count;
    if (errors.size() < kKeptErrors) errors.push_back(std::move(text));
}

void to_json(core::Json& j, const VideoMoveoutProgress& p) {
    j = core::Json::object();
    j["phase"] = p.phase;
    j["destination"] = p.destination;
    j["current"] = p.current;
    j["total"] = p.total;
    j["done"] = p.done;
    j["moved"] = p.moved;
    j["repaired"] = p.repaired;
    j["bytes_moved"] = p.bytes_moved;
    j["skipped"] = p.skipped;
    j["error_count"] = p.error_count;
    j["errors"] = p.errors;
    j["stopped_early"] = p.stopped_early;
}

std::string_view end_word(MoveoutEnd end) {
    switch (end) {
        case MoveoutEnd::Done: return "done";
        case MoveoutEnd::Paused: return "paused";
        case MoveoutEnd::Cancelled: return "cancelled";
        case MoveoutEnd::Failed: break;
    }
    return "failed";
}

// ---- figures and analysis ----------------------------------------------------------------------

Result<LibraryContext> open_library_catalog(const command::State& state) {
    settings::Settings s = state.settings_copy();
    if (settings::is_blank(s.library_root)) return fail(jobs::kNoLibraryConfigured);
    fs::path root = *s.library_root;
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(conn.error());
    return LibraryContext{std::move(root), std::move(*conn), std::move(s)};
}

Result<VideoStats> video_stats(catalog::Connection& conn) {
    VideoStats s;
    {
        auto st = conn.prepare("SELECT COUNT(*), COALESCE(SUM(size),0) FROM photos WHERE is_video=1");
        if (!st) return fail(st.error());
        auto row = st->step();
        if (!row) return fail(row.error());
        if (*row) {
            s.count = st->column_int(0);
            s.bytes = st->column_int(1);
        }
    }
    auto st = conn.prepare(
        "SELECT year, COUNT(*), COALESCE(SUM(size),0) FROM photos "
        "WHERE is_video=1 GROUP BY year ORDER BY year DESC");
    if (!st) return fail(st.error());
    for (;;) {
        auto row = st->step();
        if (!row) return fail(fmt::format("Orrerium could not read {}: {}", "video year breakdown", row.error()));
        if (!*row) break;
        s.by_year.push_back(VideoYearRow{static_cast<int32_t>(st->column_int(0)), st->column_int(1), st->column_int(2)});
    }
    return s;
}

namespace {

settings::Settings with_root_of(const settings::Settings& s, const fs::path& library_root) {
    settings::Settings with_root = s;
    if (settings::is_blank(with_root.library_root) && !library_root.empty()) with_root.library_root = library_root.string();
    return with_root;
}

// The move-out's own sentence for a destination the one check (or its hold) refuses.
std::string refusal_sentence(const library::DestinationRefusal& refusal, const std::string& d,
                             const settings::Settings& s) {
    using Why = library::DestinationRefusal::Why;
    if (refusal.why == Why::InsideLibrary || refusal.why == Why::InsideProtectedCopy)
        return fmt::format(
            "{} is inside a folder Orrerium already manages ({}). This action moves videos OUT of Orrerium \u2014 "
            "choose a folder outside your {}.",
            d, refusal.place, sourcemove::describe_place(s));
    if (refusal.why == Why::Unreachable) return fmt::format("{} could not be created or reached. Nothing was moved.", d);
    return refusal.sentence;
}

std::optional<std::string> destination_refusal(const std::string& d, const fs::path& library_root,
                                               const settings::Settings& s) {
    constexpr const char* kExample = "/media/you/Videos Backup";
    if (d.empty()) return "Choose a folder to move your videos to.";
    // The system reads a name only up to a NUL: every check below would be made on another
    // folder than the one the videos would go to.
    if (d.find('\0') != std::string::npos)
        return fmt::format("That folder name holds a character no folder name can have. Choose an absolute folder, "
                           "like {}.",
                           kExample);
    if (d.front() != '/') return fmt::format("{} is not a full path. Choose an absolute folder, like {}.", d, kExample);
    const std::string dn = core::normalize_path(fs::path(d));
    if (sourcemove::is_mount_root(dn))
        return fmt::format("{} is the root of a drive. Choose a folder ON a drive, not the drive itself.", d);
    auto checked = library::check_destination(with_root_of(s, library_root), d);
    if (checked) return std::nullopt;
    return refusal_sentence(checked.error(), d, s);
}

int64_t with_margin(int64_t bytes) {
    const double wanted = static_cast<double>(bytes) * 1.02;
    if (!(wanted < static_cast<double>(std::numeric_limits<int64_t>::max()))) return std::numeric_limits<int64_t>::max();
    return wanted > 0 ? static_cast<int64_t>(wanted) : 0;
}

}  // namespace

Result<library::HeldFolder> hold_moveout_destination(const settings::Settings& s, const fs::path& library_root,
                                                     const std::string& destination) {
    const std::string d = core::trimmed(destination);
    auto held = library::hold_destination(with_root_of(s, library_root), d);
    if (!held) return fail(refusal_sentence(held.error(), d, s));
    return std::move(held->folder);
}

VideoMoveoutAnalysis analyze_moveout(catalog::Connection& conn, const fs::path& library_root,
                                     const settings::Settings& s, const std::string& destination) {
    VideoMoveoutAnalysis a;
    a.destination = destination;
    const std::string d = core::trimmed(destination);
    if (auto refusal = destination_refusal(d, library_root, s)) {
        a.refusal = std::move(*refusal);
        return a;
    }
    a.destination_reachable = core::exists_no_follow(d) || core::exists_no_follow(fs::path(d).parent_path());
    // One device means a rename: two mounts never count as one.
    a.same_volume = library::same_volume(library_root, d);
    int64_t total_bytes = 0;
    if (auto st = conn.prepare("SELECT COUNT(*), COALESCE(SUM(size),0) FROM photos WHERE is_video=1")) {
        if (auto row = st->step(); row && *row) {
            a.count = st->column_int(0);
            total_bytes = st->column_int(1);
        }
    }
    a.bytes_required = a.same_volume ? 0 : with_margin(total_bytes);
    a.destination_free_bytes = library::free_space_at(d).value_or(0);
    a.fits = a.bytes_required == 0 || a.destination_free_bytes >= static_cast<uint64_t>(a.bytes_required);
    return a;
}

// ---- names, matches and the summary ------------------------------------------------------------

namespace {

// The name a video takes at the destination: its own, cut to its last part so that a name the
// catalog holds can never lead out of the destination folder ("video" when nothing is left).
std::string own_name(const std::string& original_name) {
    const std::string last = fs::path(original_name).filename().string();
    return last.empty() || last == "." || last == ".." ? std::string("video") : last;
}

}  // namespace

std::string destination_name(const library::HeldFolder& destination, const std::string& original_name,
                             const std::string& hash) {
    const std::string own = own_name(original_name);
    if (!destination.look(own)) return own;
    const fs::path name(own);
    const std::string stem = name.stem().string();
    const std::string extension = name.extension().string();  // with its dot; empty for none
    const std::string tag = hash.substr(0, std::min<std::size_t>(8, hash.size()));
    return fmt::format("{} ({}){}", stem.empty() ? own : stem, tag, extension);
}

bool matches_video(const fs::path& path, int64_t size, const std::string& hash) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) return false;
    auto digest = library::hash_file(path);
    return digest && library::hash_hex(*digest) == hash;
}

std::string summary_text(const VideoMoveoutProgress& p) {
    const uint64_t n = p.moved + p.repaired;
    return fmt::format("Moved {} video{} ({}) out of Orrerium to {}", n, n == 1 ? "" : "s",
                       sourcemove::size_text(clamp_i64(p.bytes_moved)), p.destination);
}

// ---- a moved video's rows ----------------------------------------------------------------------

namespace {

// Ends every recorded move-out of the video, whatever attempt recorded it: called in the step
// that settles the video (its rows released, or a new attempt recorded in their place).
Status end_moveout_acts(catalog::Connection& conn, int64_t photo_id) {
    auto mine = move_intent::pending_of_photo(conn, kMoveOutKind, photo_id);
    if (!mine) return fail(std::move(mine.error()));
    for (const auto& i : *mine)
        if (auto ended = move_intent::complete(conn, i.id); !ended) return ended;
    return {};
}

}  // namespace

bool delete_photo_rows(catalog::Connection& conn, int64_t photo_id, std::string_view hash, std::string_view rel_path,
                       const fs::path& target, std::string_view reason, VideoMoveoutProgress& p) {
    // The rows go together or not at all: a unit that cannot begin touches none of them, and
    // the next run releases them (it finds the video at the destination).
    auto unit = library::begin_row(conn);
    if (!unit) {
        p.add_error(fmt::format("the video's file moved to {}, but the catalog would not release its row: {}",
                                target.string(), unit.error()));
        return false;
    }
    // Every row that is the video's own leaves with it; its undo item recorded them all. The
    // record that its move was under way ends in the same step: the catalog has followed.
    Status removed = catalog::remove_photo_rows(conn, photo_id);
    if (removed) removed = end_moveout_acts(conn, photo_id);
    if (removed) removed = library::commit_row(*unit);
    if (!removed) {
        library::rollback_row(*unit);
        p.add_error(fmt::format("the video's file moved to {}, but the catalog would not release its row: {}",
                                target.string(), removed.error()));
        return false;
    }
    ledger::PhotoEvent e;
    e.kind = ledger::PhotoEventKind::Moved;
    e.photo_id = photo_id;
    if (!hash.empty()) e.hash = std::string(hash);
    if (!rel_path.empty()) e.from_path = std::string(rel_path);
    if (!target.empty()) e.to_path = target.string();
    e.reason = std::string(reason);
    ledger::record_photo_event(conn, e);
    return true;
}

// ---- the run -----------------------------------------------------------------------------------

namespace {

struct VideoRow {
    int64_t id = 0;
    std::string hash;
    std::string original_name;
    std::string rel_path;
    int64_t size = 0;
};

VideoRow read_video_row(const catalog::Statement& st) {
    return VideoRow{st.column_int(0), st.column_text(1), st.column_text(2), st.column_text(3), st.column_int(4)};
}

// Reports at once for the first video, then after 200 ms or when 63 in a row went unreported.
class Throttle {
  public:
    explicit Throttle(jobs::Clock& clock) : clock_(clock), last_(clock.now()) {}
    bool due() {
        const auto now = clock_.now();
        if (unreported_ >= 63 || now - last_ >= std::chrono::milliseconds(200)) {
            unreported_ = 0;
            last_ = now;
            return true;
        }
        ++unreported_;
        return false;
    }

  private:
    jobs::Clock& clock_;
    jobs::Instant last_;
    unsigned unreported_ = 63;
};

std::function<void(int64_t)>& landed_observer() {
    static std::function<void(int64_t)> observer;
    return observer;
}

// An undo item of the entry: where its video's file was to go.
struct JournalItem {
    int64_t item_id = 0;
    std::string moved_to;
};

// The token of the copy a run makes for one undo item: the copy's staging name follows from
// the video and the item, both recorded before the copy is created, so a staging file a kill
// left is told to be the run's own by its name alone and nothing else at the destination is.
// The payload key of a move-out's record naming the token of the staging name its copy to
// another drive is made under (`copy_token` of its video and item), recorded before the copy is.
constexpr const char* kStagingToken = "staging";

std::string copy_token(int64_t video_id, int64_t item_id) {
    return fmt::format("{:016x}{:016x}", static_cast<uint64_t>(video_id), static_cast<uint64_t>(item_id));
}

// Renames the proven file, through the folder it was proven in, to `name` of the held
// destination without replacing anything: 0 or the system's error.
int rename_proven(const file_guard::Proven& file, const library::HeldFolder& folder, const std::string& name) {
    return file_acts::rename_proven(file, folder, name);
}

class MoveoutRun {
  public:
    explicit MoveoutRun(MoveoutInputs& in)
        : in_(in), clock_(in.hooks.clock ? *in.hooks.clock : jobs::system_clock()), throttle_(clock_) {
        p_.destination = in.destination;
        p_.total = in.total;
        roots_ = file_guard::Roots::of(in.library_root, in.settings);
    }

    MoveoutOutcome run() {
        report();
        // Every video goes in through the folder the start checked and held.
        if (!in_.folder) {
            auto held = hold_moveout_destination(in_.settings, in_.library_root, in_.destination);
            if (!held) return failed(held.error());
            in_.folder = std::make_shared<const library::HeldFolder>(std::move(*held));
        }
        folder_ = in_.folder;
        find_entry();
        if (entry_) load_items();

        int64_t after = 0;
        for (;;) {
            if (core::raised(in_.stop)) return stop(MoveoutEnd::Cancelled);
            if (core::raised(in_.pause)) return stop(MoveoutEnd::Paused);
            std::vector<VideoRow> page;
            {
                auto st = in_.conn.prepare(
                    "SELECT id, hash, original_name, COALESCE(rel_path,''), size "
                    "FROM photos WHERE is_video = 1 AND id > ?1 ORDER BY id LIMIT ?2");
                if (!st) return failed(st.error());
                st->bind(1, after).bind(2, kPage);
                for (;;) {
                    auto row = st->step();
                    if (!row)
                        return failed(
                            fmt::format("Orrerium could not read {}: {}", "the videos left to move", row.error()));
                    if (!*row) break;
                    page.push_back(read_video_row(*st));
                }
            }
            if (page.empty()) return done();
            for (const auto& video : page) {
                if (core::raised(in_.stop)) return stop(MoveoutEnd::Cancelled);
                if (core::raised(in_.pause)) return stop(MoveoutEnd::Paused);
                after = video.id;
                handle(video);
                if (throttle_.due()) report();
            }
        }
    }

  private:
    void report() {
        if (in_.report) in_.report(p_.done, p_.total, core::Json(p_));
    }

    // The entry this run writes into: the one a paused run of this library left open; else the
    // newest entry when it is a move-out's still open because the program never saw that run
    // end (a crash or a kill), so that the whole move-out stays one undo; else a new one.
    // (A settling pass only joins an entry that is there: it opens none.)
    void find_entry(bool may_open = true) {
        catalog::Connection& conn = in_.conn;
        std::optional<int64_t> entry;
        if (auto remembered = remembered_run_journal(in_.library_root)) {
            if (auto st = conn.prepare("SELECT 1 FROM undo_journal WHERE id=?1 AND state='open'")) {
                st->bind(1, *remembered);
                if (auto row = st->step(); row && *row) entry = *remembered;
            }
        } else if (auto st = conn.prepare(
                       "SELECT j.id FROM undo_journal j WHERE j.id = (SELECT MAX(id) FROM undo_journal) "
                       "AND j.state='open' AND j.action='delete_photo' AND EXISTS (SELECT 1 FROM undo_items i "
                       "WHERE i.journal_id = j.id AND instr(i.row_json, '\"kind\":\"video_moved_out\"') > 0)")) {
            if (auto row = st->step(); row && *row) entry = st->column_int(0);
        }
        if (!may_open) {
            entry_ = entry;
            return;
        }
        if (!entry) entry = journal::open_journal_entry(conn, "delete_photo", std::nullopt);
        entry_ = entry;
        remember_journal(in_.library_root, entry_);
    }

    // The move-out items not yet put back, by video, of this entry and of earlier runs (one
    // whose catalog would not release a video's rows): the only places a run may have left a
    // video at the destination, whole or cut short.
    void load_items() {
        auto st = in_.conn.prepare(
            "SELECT id, row_json FROM undo_items WHERE restored=0 "
            "AND instr(row_json, '\"kind\":\"video_moved_out\"') > 0");
        if (!st) return;
        for (;;) {
            auto row = st->step();
            if (!row || !*row) break;
            auto snapshot = journal::read_row_json(st->column_text(1));
            if (!snapshot) continue;
            if (auto* v = std::get_if<journal::RowSnapshot::VideoMovedOut>(&snapshot->value))
                items_[v->photo_id].push_back(JournalItem{st->column_int(0), v->moved_to});
        }
    }

    void delete_item(int64_t item_id) {
        if (auto st = in_.conn.prepare("DELETE FROM undo_items WHERE id=?1 AND restored=0")) {
            st->bind(1, item_id);
            (void)st->run();
        }
    }

    void forget_items(int64_t photo_id) {
        auto it = items_.find(photo_id);
        if (it == items_.end()) return;
        for (const auto& item : it->second) delete_item(item.item_id);
        items_.erase(it);
    }

    // The video's move under way: its undo item and the record the next launch settles a kill by.
    struct Act {
        int64_t item = 0;
        int64_t intent = 0;
        core::Json payload;  // as recorded, for what the copy adds to it
    };

    // The video's act recorded before its first step (its file moving, or its rows going when it
    // is found already moved): its one undo item, naming `place`, and the record that the act is
    // under way land in one step, the earlier attempts' records giving way to them. None when
    // either could not be written: nothing then moves.
    std::optional<Act> begin_act(const VideoRow& video, const fs::path& place) {
        move_intent::Intent i;
        i.kind = kMoveOutKind;
        i.photo_id = video.id;
        i.from_path = video.rel_path;
        i.to_path = place.string();
        i.content_hash = video.hash;
        i.size = static_cast<uint64_t>(std::max<int64_t>(video.size, 0));
        std::optional<int64_t> item;
        const auto begun = move_intent::begin_with(in_.conn, i, [&](move_intent::Intent& recorded) {
            if (!end_moveout_acts(in_.conn, video.id)) return;
            item = write_item(video, place);
            if (!item) return;
            recorded.payload["items"] = core::Json::array({*item});
            // The staging name a copy to another drive is made under, recorded before it is.
            recorded.payload[kStagingToken] = copy_token(video.id, *item);
        });
        if (!begun) {
            // Nothing of that step is in the catalog: the item the map holds was never written.
            items_.erase(video.id);
            return std::nullopt;
        }
        if (!item) {
            (void)move_intent::reverse(in_.conn, i.id);
            return std::nullopt;
        }
        return Act{*item, i.id, i.payload};
    }

    // An act that moved nothing: its undo item and its record go together.
    void drop_act(const VideoRow& video, const Act& act) {
        auto tx = catalog::Transaction::begin(in_.conn);
        forget_items(video.id);
        (void)move_intent::reverse(in_.conn, act.intent);
        if (tx) (void)tx->commit();
    }

    // The video's one undo item, naming `moved_to`: written before its file moves, or before
    // the rows of a video found already moved go. Earlier items of the video in this entry
    // (of a run that was cut short) give way to it. None without an entry or a snapshot.
    std::optional<int64_t> write_item(const VideoRow& video, const fs::path& moved_to) {
        if (!entry_) return std::nullopt;
        auto photo = journal::snapshot_photo(in_.conn, video.id);
        if (!photo) return std::nullopt;
        forget_items(video.id);
        const journal::RowSnapshot snapshot{journal::RowSnapshot::VideoMovedOut{video.id, *photo, moved_to.string()}};
        if (!journal::RowSnapshot::serialize(in_.conn, *entry_, snapshot)) return std::nullopt;
        const int64_t id = in_.conn.last_insert_rowid();
        items_[video.id].push_back(JournalItem{id, moved_to.string()});
        return id;
    }

    // The places where a run cut short may have put the video: only those its undo items
    // recorded before the file moved there (a move that never replaces anything). A file at
    // any other name, even one holding the same bytes, is not the run's: a name taken.
    std::vector<fs::path> recorded_places(const VideoRow& video) const {
        std::vector<fs::path> out;
        if (auto it = items_.find(video.id); it != items_.end())
            for (const auto& item : it->second)
                if (std::find(out.begin(), out.end(), fs::path(item.moved_to)) == out.end())
                    out.emplace_back(item.moved_to);
        return out;
    }

    void skip(std::string error) {
        ++p_.skipped;
        ++p_.done;
        p_.add_error(std::move(error));
    }

    void remove_rows_of_found(const VideoRow& video, const fs::path& found) {
        if (delete_photo_rows(in_.conn, video.id, video.hash, video.rel_path, found,
                              ledger::reasons::kVideoMoveOutResumed, p_))
            ++p_.repaired;
        ++p_.done;
    }

    // A video whose library file is gone, found whole at a place a run recorded before moving
    // it there: its rows are released. False when no recorded place holds it.
    bool release_if_moved(const VideoRow& video) {
        for (const auto& candidate : recorded_places(video))
            if (matches_video(candidate, video.size, video.hash)) {
                // Its rows are still there to be journalled: a run cut short by a crash may
                // have left its item in an entry the undo no longer offers.
                (void)begin_act(video, candidate);
                remove_rows_of_found(video, candidate);
                return true;
            }
        return false;
    }

    void handle(const VideoRow& video) {
        p_.current = video.original_name;
        const fs::path source = in_.library_root / video.rel_path;
        if (!core::exists_no_follow(source)) {
            if (release_if_moved(video)) return;
            skip(fmt::format("{}: not on disk at {} \u2014 left alone", video.original_name, source.string()));
            return;
        }
        // The library's file leaves only while it is the video its row means (its length and
        // content, no link followed); every act below goes by the file proven.
        auto proven = file_guard::prove_photo(in_.conn, roots_, video.id, file_guard::Act::MoveOut);
        if (!proven) {
            skip(fmt::format("{}: {}", video.original_name, proven.error().sentence));
            return;
        }
        // What a copy a kill cut short left under a recorded item's staging name goes first.
        remove_own_staging(video, *proven);

        // A killed run may have left a whole, proven copy at the destination with the library's
        // file still in place: the move is finished by removing the library's file, proven above
        // to hold the same bytes.
        for (const auto& candidate : recorded_places(video)) {
            if (!matches_video(candidate, static_cast<int64_t>(proven->size()), proven->hash())) continue;
            const auto act = begin_act(video, candidate);
            if (!act) {
                skip(fmt::format("{}: Orrerium could not record the move for undo \u2014 nothing was removed",
                                 video.original_name));
                return;
            }
            if (auto why = remove_proven(*proven)) {
                drop_act(video, *act);
                skip(fmt::format("{}: {} already holds this video, but the library's file could not be removed ({}) "
                                 "\u2014 nothing was removed",
                                 video.original_name, candidate.string(), *why));
                return;
            }
            return remove_rows_of_found(video, candidate);
        }
        const std::string target_name = destination_name(*folder_, video.original_name, video.hash);
        const fs::path target = folder_->path_of(target_name);
        if (folder_->look(target_name)) {
            skip(fmt::format("{}: {} and {} are both taken in the destination folder \u2014 nothing was removed",
                             video.original_name, (fs::path(in_.destination) / own_name(video.original_name)).string(),
                             target.string()));
            return;
        }
        // The item and the act's record go in before the file moves: the undo can put back
        // whatever the run did, the next launch settles whatever a kill cut short, and without
        // them nothing moves.
        const auto act = begin_act(video, target);
        if (!act) {
            skip(fmt::format("{}: Orrerium could not record the move for undo \u2014 nothing was removed",
                             video.original_name));
            return;
        }
        if (auto error = move(*proven, target_name, video, *act)) {
            drop_act(video, *act);
            skip(std::move(*error));
            return;
        }
        if (in_.hooks.after_move) in_.hooks.after_move(video.id);
        if (landed_observer()) landed_observer()(video.id);
        if (delete_photo_rows(in_.conn, video.id, video.hash, video.rel_path, target, ledger::reasons::kVideoMoveOut,
                              p_)) {
            ++p_.moved;
            p_.bytes_moved += static_cast<uint64_t>(std::max<int64_t>(video.size, 0));
        }
        ++p_.done;
    }

    // Removes the proven library file through the folder it was proven in, once its name is
    // still proven to lead to it; the reason when it stays.
    static std::optional<std::string> remove_proven(const file_guard::Proven& file) {
        if (auto removed = file_acts::remove_proven_file(file); !removed) return removed.error();
        return std::nullopt;
    }

    // The staging copies of the video's recorded items that a kill left at the destination.
    // Their names follow from the video's and the item's numbers, so anyone can put a file at
    // one in that folder of the user's: only a file proven the copy (the video's bytes, or the
    // start of them, copied from the library's file proven) goes, and anything else stays.
    void remove_own_staging(const VideoRow& video, const file_guard::Proven& proven) {
        auto it = items_.find(video.id);
        if (it == items_.end()) return;
        for (const auto& item : it->second) {
            const fs::path moved_to(item.moved_to);
            const own_file::Recorded recorded{moved_to, copy_token(video.id, item.item_id), std::nullopt, proven.hash()};
            file_guard::Roots roots = roots_;
            roots.others.push_back(moved_to.parent_path());
            (void)file_acts::remove_own_staged(roots, recorded, proven.size(), video.rel_path);
        }
    }

    // Moves the proven file without replacing anything; the sentence when it did not move.
    std::optional<std::string> move(const file_guard::Proven& proven, const std::string& name, const VideoRow& video,
                                    const Act& act) {
        const library::HeldFolder& folder = *folder_;
        const fs::path target = folder.path_of(name);
        if (in_.same_volume) {
            if (auto same = proven.still_the_same(); !same)
                return fmt::format("{}: {}", video.original_name, same.error().sentence);
            const int err = rename_proven(proven, folder, name);
            if (err == 0) {
                (void)folder.sync();
                (void)platform::sync_folder(proven.path().parent_path());
                return std::nullopt;
            }
            // Not one file system after all (a bind mount): copied, as across two.
            if (err != EXDEV) return fmt::format("{}: the move failed \u2014 nothing was removed", video.original_name);
        }
        // Copied under the staging name of this item first (created exclusively, proven against
        // the proven hash, placed without replacing anything), so that a copy a kill cuts short
        // never carries the video's name; the next attempt at the video takes that one away. What
        // the staging file was made as goes into the act's record before a byte goes into it, and
        // the copy's identity once proven, before it takes its name: a launch that finds the
        // library's file changed since (so the bytes prove nothing of the copy) removes that very
        // file, and never another program's put at that name.
        const std::string token = copy_token(video.id, act.item);
        core::Json payload = act.payload;
        auto copied = own_file::copy_owned_as_made(
            proven.path(), folder, name, token, proven.hash(),
            [&](const own_file::Identity& made) -> Status {
                // Without a birth time what it was made as tells it from nothing.
                if (!made.birth_ns) return {};
                payload[move_intent::kMadeAs] = made.text();
                return move_intent::record_progress(in_.conn, act.intent, payload);
            },
            [&](const own_file::Identity& copy) -> Status { return move_intent::note_identity(in_.conn, act.intent, copy); });
        if (!copied) {
            if (copied.error().kind == own_file::PlaceFailure::Taken)
                return fmt::format("{}: {} was taken meanwhile \u2014 nothing was removed", video.original_name,
                                   target.string());
            return fmt::format("{}: {} \u2014 nothing was removed", video.original_name, copied.error().message);
        }
        if (auto why = remove_proven(proven)) {
            // The library's file is whole and stays; its copy goes, so nothing is in both places.
            const own_file::Recorded recorded{target, token, *copied, proven.hash()};
            (void)own_file::remove_own(recorded, own_file::inspect(recorded));
            return fmt::format(
                "{}: the copy at {} was proved, but the library's file could not be removed ({}), so the copy was "
                "taken away again \u2014 nothing was removed",
                video.original_name, target.string(), *why);
        }
        return std::nullopt;
    }

    // What the entry holds: every video its undo brings back, those an earlier run of the same
    // move-out put there (paused and resumed, or cut short and joined) as well as this run's.
    // This run's own counts when the entry cannot be read.
    VideoMoveoutProgress entry_totals() {
        VideoMoveoutProgress totals = p_;
        auto st = in_.conn.prepare(
            "SELECT row_json FROM undo_items WHERE journal_id=?1 AND restored=0 "
            "AND instr(row_json, '\"kind\":\"video_moved_out\"') > 0");
        if (!st) return totals;
        st->bind(1, *entry_);
        uint64_t count = 0, bytes = 0;
        for (;;) {
            auto row = st->step();
            if (!row) return totals;
            if (!*row) break;
            auto snapshot = journal::read_row_json(st->column_text(0));
            if (!snapshot) continue;
            if (auto* v = std::get_if<journal::RowSnapshot::VideoMovedOut>(&snapshot->value)) {
                ++count;
                bytes += static_cast<uint64_t>(std::max<int64_t>(v->photo.size, 0));
            }
        }
        totals.moved = count;
        totals.repaired = 0;
        totals.bytes_moved = bytes;
        return totals;
    }

    void close_entry() {
        if (entry_) journal::close_journal_entry(in_.conn, *entry_, summary_text(entry_totals()));
        forget_run_journal(in_.library_root);
    }

    MoveoutOutcome done() {
        p_.phase = "done";
        p_.current.clear();
        report();
        close_entry();
        return {MoveoutEnd::Done, p_};
    }

    MoveoutOutcome stop(MoveoutEnd how) {
        p_.current.clear();
        p_.stopped_early = true;
        p_.phase = std::string(end_word(how));
        // A paused run's entry stays open and remembered: the next start resumes it.
        if (how == MoveoutEnd::Cancelled) close_entry();
        return {how, p_};
    }

    MoveoutOutcome failed(std::string error) {
        p_.add_error(std::move(error));
        p_.current.clear();
        p_.stopped_early = true;
        return {MoveoutEnd::Failed, p_};
    }

    MoveoutInputs& in_;
    std::shared_ptr<const library::HeldFolder> folder_;
    jobs::Clock& clock_;
    Throttle throttle_;
    VideoMoveoutProgress p_;
    std::optional<int64_t> entry_;
    std::unordered_map<int64_t, std::vector<JournalItem>> items_;
    file_guard::Roots roots_;
};

}  // namespace

MoveoutOutcome run_video_moveout(MoveoutInputs& in) { return MoveoutRun(in).run(); }

void observe_landed(std::function<void(int64_t photo_id)> observer) { landed_observer() = std::move(observer); }

namespace {

// The places a recorded move-out may have put its video: those its undo items (still to be put
// back) named before the file went there.
struct RecordedPlace {
    int64_t item = 0;
    fs::path place;
};
std::vector<RecordedPlace> recorded_places_of(catalog::Connection& conn, const move_intent::Intent& i) {
    std::vector<RecordedPlace> out;
    const auto items = i.payload.find("items");
    if (items == i.payload.end() || !items->is_array()) return out;
    for (const auto& id : *items) {
        if (!id.is_number_integer()) continue;
        auto st = conn.prepare("SELECT row_json FROM undo_items WHERE id=?1 AND restored=0");
        if (!st) continue;
        st->bind(1, id.get<int64_t>());
        auto row = st->step();
        if (!row || !*row) continue;
        auto snapshot = journal::read_row_json(st->column_text(0));
        if (!snapshot) continue;
        if (auto* v = std::get_if<journal::RowSnapshot::VideoMovedOut>(&snapshot->value))
            if (v->photo_id == i.photo_id) out.push_back({id.get<int64_t>(), fs::path(v->moved_to)});
    }
    return out;
}

// A move-out cut short, settled by what the catalog and the disk hold now. Its rows already
// gone: nothing is left to do. Its library file gone and the video whole at a place its undo
// item recorded: its rows are released, as the run would have. Its library file still the
// video: a copy a kill cut short is taken away (only as the copy the run made), and then either
// a whole copy the run placed stands at a recorded place, and the library's file goes, proven,
// with the rows; or nothing of the run's does, and the act is taken back with its undo item (so
// too when its library file was changed since and no copy of the video stands where the run was
// taking it). Anything else (the video nowhere whole, a changed library file beside a copy of
// the video) is never guessed at: the record stays, and the next launch tries again.
Result<std::string> settle_cut_short(catalog::Connection& conn, const file_guard::Roots& roots,
                                     const move_intent::Intent& i) {
    if (!i.photo_id) return std::string();
    // The row is read, and its statement ended, before anything is written: a statement left
    // on its row keeps the connection's read open, and a write begun on top of that read is
    // refused at once whenever another connection holds the write lock or wrote since, instead
    // of waiting the busy timeout, so a moment's lock would leave the video's rows naming a file
    // that already moved until some later launch.
    std::optional<VideoRow> read;
    {
        auto st = conn.prepare("SELECT id, hash, original_name, COALESCE(rel_path,''), size FROM photos WHERE id=?1");
        if (!st) return fail(st.error());
        st->bind(1, *i.photo_id);
        auto row = st->step();
        if (!row) return fail(row.error());
        if (*row) read = read_video_row(*st);
    }
    if (!read) return fmt::format("video move-out {}: the video's rows had already gone", i.id);
    const VideoRow video = std::move(*read);
    const auto places = recorded_places_of(conn, i);
    const auto found = [&](int64_t size, const std::string& hash) -> std::optional<fs::path> {
        for (const auto& p : places)
            if (matches_video(p.place, size, hash)) return p.place;
        return std::nullopt;
    };
    VideoMoveoutProgress p;
    const auto release = [&](const fs::path& at) -> Result<std::string> {
        if (!delete_photo_rows(conn, video.id, video.hash, video.rel_path, at, ledger::reasons::kVideoMoveOutResumed, p))
            return fail(p.errors.empty() ? std::string("the catalog would not release the video's rows") : p.errors.back());
        return fmt::format("video move-out {}: released the rows of {}, which it had already moved to {}", i.id,
                           video.original_name, at.string());
    };

    auto source = file_guard::place_of(roots, video.rel_path, file_guard::Act::MoveOut);
    if (!source) return fail(source.error().sentence);
    if (!core::exists_no_follow(*source)) {
        if (const auto at = found(video.size, video.hash)) return release(*at);
        return fail(fmt::format("{} is neither in the library nor whole where the move-out was taking it",
                                video.original_name));
    }
    // Nothing of the video left the library: the act and its undo items go together.
    const auto take_back = [&]() -> Result<std::string> {
        auto tx = catalog::Transaction::begin(conn);
        if (!tx) return fail(tx.error());
        for (const auto& place : places) {
            auto gone = conn.prepare("DELETE FROM undo_items WHERE id=?1 AND restored=0");
            if (!gone) return fail(gone.error());
            gone->bind(1, place.item);
            if (auto ran = gone->run(); !ran) return fail(ran.error());
        }
        if (auto ended = move_intent::reverse(conn, i.id); !ended) return fail(ended.error());
        if (auto done = tx->commit(); !done) return fail(done.error());
        return fmt::format("video move-out {}: {} had not left the library, and stays there", i.id, video.original_name);
    };
    // What the act recorded of the copy it was making under its staging name: the file it made
    // there, and the copy it proved.
    std::optional<own_file::Identity> made;
    if (const auto it = i.payload.find(move_intent::kMadeAs); it != i.payload.end() && it->is_string())
        made = own_file::Identity::parse(it->get<std::string>());
    const auto staging = i.payload.find(kStagingToken);
    const std::string staged_token =
        staging != i.payload.end() && staging->is_string() ? staging->get<std::string>() : std::string();
    const auto recorded_copy = [&](const RecordedPlace& place, std::string content_hash) {
        const std::string token = copy_token(video.id, place.item);
        if (token != staged_token) return own_file::Recorded{place.place, token, std::nullopt, std::move(content_hash)};
        return own_file::Recorded{place.place, token, i.identity, std::move(content_hash), made};
    };
    const auto with_destination = [&](const RecordedPlace& place) {
        file_guard::Roots r = roots;
        r.others.push_back(place.place.parent_path());
        return r;
    };
    auto proven = file_guard::prove_photo(conn, roots, video.id, file_guard::Act::MoveOut);
    if (!proven) {
        // Changed since its row was written: not the video, so nothing of it may go. With no copy
        // of the video where the run was taking it, nothing left the library either, and the
        // act is taken back. A copy it cut short under its staging name goes then only as the
        // file the act recorded making there (the library's bytes prove nothing of it any more);
        // a file another program put at that name since stays, and so does a copy an older
        // version began, which recorded nothing of what it made.
        if (found(video.size, video.hash)) return fail(proven.error().sentence);
        for (const auto& place : places) {
            if (copy_token(video.id, place.item) != staged_token) continue;
            auto left = file_acts::remove_own_staged(with_destination(place), recorded_copy(place, ""), i.size, "");
            if (!left) return fail(std::move(left.error()));
        }
        return take_back();
    }
    // A copy cut short under an item's staging name goes only as that copy of the file proven.
    for (const auto& place : places)
        (void)file_acts::remove_own_staged(with_destination(place), recorded_copy(place, proven->hash()), proven->size(),
                                           video.rel_path);
    if (const auto at = found(static_cast<int64_t>(proven->size()), proven->hash())) {
        if (auto removed = file_acts::remove_proven_file(*proven); !removed)
            return fail(fmt::format("{} is whole at {}, but the library's file could not be removed: {}",
                                    video.original_name, at->string(), removed.error()));
        return release(*at);
    }
    return take_back();
}

}  // namespace

void register_settler() { move_intent::register_launch_settler_saying(kMoveOutKind, &settle_cut_short); }

// ---- the start ---------------------------------------------------------------------------------

namespace {

Result<int64_t> start_checked(const command::State& state, const std::string& destination, RunHooks hooks) {
    auto ctx = open_library_catalog(state);
    if (!ctx) return fail(ctx.error());
    const auto analysis = analyze_moveout(ctx->conn, ctx->root, ctx->settings, destination);
    if (!analysis.refusal.empty()) return fail(analysis.refusal);
    if (analysis.count <= 0) return fail("There are no videos to move.");
    const std::string d = core::trimmed(destination);
    if (auto floor = sourcemove::destination_floor(ctx->settings, d); !floor) return fail(floor.error());
    if (!analysis.fits)
        return fail(fmt::format("This needs about {} and {} has {} free. Nothing was moved.",
                                sourcemove::size_text(analysis.bytes_required), d,
                                sourcemove::size_text(clamp_i64(analysis.destination_free_bytes))));
    // The folder is made and held here, and the run writes only through it.
    auto held = hold_moveout_destination(ctx->settings, ctx->root, d);
    if (!held) return fail(std::move(held.error()));
    auto folder = std::make_shared<const library::HeldFolder>(std::move(*held));
    const uint64_t total = static_cast<uint64_t>(std::max<int64_t>(analysis.count, 0));
    const bool same_volume = analysis.same_volume;
    ctx->conn = catalog::Connection();  // the run opens its own

    jobs::UntrackedStart start;
    start.kind = "video_moveout";
    start.what = "Moving videos out of Orrerium";
    start.page = "Videos";
    start.stall_note = kStallNote;
    start.yield = false;  // the move-out runs at normal priority
    start.settings = ctx->settings;
    start.library_root = ctx->root;
    start.body = [root = ctx->root, d, same_volume, total, hooks, settings = ctx->settings,
                  folder](catalog::Connection& conn,
                                                                   const core::SharedFlag& stop,
                                                                   const core::SharedFlag& pause,
                                                                   jobs::ProgressReporter& progress) {
        MoveoutInputs in{conn,
                         root,
                         d,
                         same_volume,
                         total,
                         stop,
                         pause,
                         [&](uint64_t done, uint64_t all, const core::Json& detail) { progress.report(done, all, detail); },
                         hooks,
                         settings,
                         folder};
        auto outcome = run_video_moveout(in);
        return jobs::UntrackedOutcome{std::string(end_word(outcome.end)), core::Json(outcome.progress)};
    };
    return jobs::start_untracked_job(state, std::move(start));
}

}  // namespace

Result<int64_t> start_moveout(const command::State& state, const std::string& destination, RunHooks hooks) {
    try {
        return start_checked(state, destination, std::move(hooks));
    } catch (const std::exception& e) {
        return fail(std::string("Orrerium could not start that: ") + e.what());
    } catch (...) {
        return fail("Orrerium could not start that: unexpected crash");
    }
}

namespace {

Result<core::Json> video_stats_command(command::CallContext& ctx) {
    auto c = open_library_catalog(ctx.state);
    if (!c) return fail(c.error());
    auto stats = video_stats(c->conn);
    if (!stats) return fail(stats.error());
    return core::Json(*stats);
}

Result<core::Json> video_moveout_analyze(command::CallContext& ctx, std::string destination) {
    auto c = open_library_catalog(ctx.state);
    if (!c) return fail(c.error());
    return core::Json(analyze_moveout(c->conn, c->root, c->settings, destination));
}

Result<int64_t> video_moveout_start(command::CallContext& ctx, std::string destination) {
    return start_moveout(ctx.state, destination);
}

}  // namespace

void register_commands(command::CommandTable& table) {
    table.bind<&video_stats_command>("video_stats");
    table.bind<&video_moveout_analyze>("video_moveout_analyze");
    table.bind<&video_moveout_start>("video_moveout_start");
    // An entry being put back never takes another video: the next move-out opens its own.
    undo::on_restore_starting("video_moveout", [](const std::string& action, const fs::path& library_root) {
        if (action == "delete_photo") forget_run_journal(library_root);
    });
}

}  // namespace video_moveout
