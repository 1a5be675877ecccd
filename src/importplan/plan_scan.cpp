#include "importplan/plan_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <variant>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/filekinds.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/data_home.h"
#include "imaging/lookalike_index.h"
#include "imaging/decode.h"
#include "imaging/imaging.h"
#include "imaging/picture_spare.h"
#include "queue/archive_scan.h"
#include "queue/archive_walk.h"
#include "library/file_acts.h"
#include "library/folder_identity.h"
#include "library/folders.h"
#include "library/own_file.h"
#include "lightroom/catalog_notices.h"
#include "queue/folder_scan.h"
#include "library/transfer.h"
#include "importer/go_run.h"
#include "importplan/plan_model.h"
#include "importplan/plan_sources.h"
#include "importplan/reader_memory.h"
#include "importplan/scan_categories.h"
#include "importplan/scan_decide.h"
#include "importplan/scan_lightroom.h"
#include "metadata/file_meta.h"
#include "jobs/executor.h"
#include "jobs/params.h"
#include "vaults/places.h"

namespace importplan {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The flag answer, stop before pause; Finished when neither is raised.
WalkEnd flags_answer(const core::SharedFlag& stop, const core::SharedFlag& pause) {
    if (core::raised(stop)) return WalkEnd::Stopped;
    if (core::raised(pause)) return WalkEnd::Paused;
    return WalkEnd::Finished;
}

// A name's part before its extension ("IMG_1 (1)" of "IMG_1 (1).JPG"); a leading dot is no
// extension's.
std::string_view stem_of(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

// The names of a folder's entries in byte order of their stems, then of the whole names. A file
// meets the walk before the copies named after it ("IMG_1.JPG" before "IMG_1 (1).JPG",
// "IMG_1 copy.JPG" or "IMG_1-1.JPG", which byte order puts first), so of identical bytes the
// import keeps the file under its own name and declines the copy as its twin. A folder that
// cannot be listed has none.
std::vector<std::string> sorted_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const std::string_view sa = stem_of(a), sb = stem_of(b);
        return sa != sb ? sa < sb : a < b;
    });
    return names;
}

std::string join_rel(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

// What becomes of a file the walk does not plan, told on the plan's review by its kind.
void tally_left_out(const std::string& name, WalkFigures& figures) {
    const auto dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : core::ascii_lower(name.substr(dot + 1));
    if (ext == "xmp" || ext == "json" || ext == "thm" || ext == "aae") ++figures.companions_left;
    else if (ext == "zip" || ext == "rar" || ext == "cbz" || ext == "cbr" || ext == "7z") ++figures.archives_left;
    // A video reaches here only when the library leaves videos out: it is a video all the same.
    else if (core::is_video_extension(ext)) ++figures.videos_left;
    else ++figures.others_left;
}

struct Walker {
    const FolderWalk& walk;
    const core::SharedFlag& stop;
    const core::SharedFlag& pause;
    const WalkFileHook& on_file;
    const WalkProgressHook& on_progress;
    WalkFigures& figures;
    std::string root_text;
    std::string other_root;  // the canonical form of the root when it differs, else empty
    uint64_t entries = 0;
    Clock::time_point last_report = Clock::now();
    // The library's own folders, judged by what they are, each folder of the walk once.
    library::PlaceSet leave_out{walk.leave_out};

    // A file is passed over only while it holds what the library took from its path: the same
    // name with other bytes is a photograph not yet imported. The counting walk, which only
    // foresees how many files the decision will meet, goes by the name.
    bool already_imported(const fs::path& file, const std::string& full, const std::string& rel) const {
        if (!walk.known) return false;
        const std::string other = other_root.empty() ? std::string() : other_root + "/" + rel;
        if (!walk.prove_known) {
            const auto with_content = [&](const std::string& path) {
                const auto found = walk.known->find(path);
                return found != walk.known->end() && !found->second.empty();
            };
            return with_content(full) || (!other.empty() && with_content(other));
        }
        return queue::holds_known_content(*walk.known, full, file) ||
               (!other.empty() && queue::holds_known_content(*walk.known, other, file));
    }

    WalkEnd folder(const fs::path& dir, const std::string& rel_dir) {
        for (const std::string& name : sorted_names(dir)) {
            if (++entries % 256 == 0)
                if (auto answer = flags_answer(stop, pause); answer != WalkEnd::Finished) return answer;
            const fs::path p = dir / name;
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0) continue;
            if (S_ISLNK(st.st_mode)) continue;
            if (S_ISDIR(st.st_mode)) {
                if (walk.skip_lightroom_data && lightroom::is_lrcat_name(name)) continue;
                // A vault's catalog, thumbnails and working files are never photographs to
                // import, whichever vault the source happens to hold.
                if (name == library::kOwnFolderName) continue;
                if (auto answer = folder(p, join_rel(rel_dir, name)); answer != WalkEnd::Finished) return answer;
                continue;
            }
            if (!S_ISREG(st.st_mode)) continue;
            ++figures.files_seen;
            figures.current_subfolder = rel_dir;
            if (on_progress && Clock::now() - last_report > std::chrono::milliseconds(250)) {
                last_report = Clock::now();
                on_progress(figures);
            }
            if (library::media_kind(p, walk.include_videos) == library::MediaKind::Other) {
                if (!leave_out.holds(p)) tally_left_out(name, figures);
                continue;
            }
            if (leave_out.holds(p)) continue;
            const std::string rel = join_rel(rel_dir, name);
            ++figures.eligible_found;
            if (already_imported(p, p.string(), rel)) {
                ++figures.already_imported_skipped;
                continue;
            }
            if (auto answer = on_file(p, rel_dir, static_cast<int64_t>(st.st_size)); answer != WalkEnd::Finished)
                return answer;
        }
        return WalkEnd::Finished;
    }
};


std::optional<int64_t> stored_total(catalog::Connection& conn, int64_t plan_id) {
    auto st = conn.prepare("SELECT COALESCE(preflight_json,'') FROM dup_plans WHERE id=?1");
    if (!st) return std::nullopt;
    st->bind(1, plan_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    const auto parsed = core::Json::parse(st->column_text(0), nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    const auto scan = parsed.find("import_scan");
    if (scan == parsed.end() || !scan->is_object()) return std::nullopt;
    const auto total = scan->find("total_files");
    if (total == scan->end() || !total->is_number_integer()) return std::nullopt;
    return total->get<int64_t>();
}

// An entry of the chunk being read: a file to read and decide, or a row already decided
// (an archive entry that could not be handed over).
struct Pending {
    ScanEntry entry;
    std::optional<PlanRow> row;
};

// What the scan's readers hold at once for the files they read. With what the rest of the
// program holds, a scan at Full power on a card of large pictures and HEICs stays under 1 GiB;
// a card of everyday camera pictures still keeps every reader busy.
constexpr std::size_t kReadersMemory = std::size_t{512} << 20;

// How many batches of files the walk runs ahead of the rows decided, at most: the workers
// read on past a slow picture meanwhile. What waits is the files' facts, a few tens of
// kilobytes each; the pictures' pixels are bounded apart, above.
constexpr std::size_t kReadAheadBatches = 4;

// The facts of a file, read once `share` holds what the file will take; afterwards the share
// holds what the thread keeps for the next picture.
FileFacts read_within(ReaderMemory::Share& share, const ScanEntry& entry,
                      const std::function<FileFacts(const ScanEntry&)>& read) {
    share.ask_for(facts_memory_need(entry), [] {
        imaging::let_spare_pixels_go();
        let_kept_read_go();
    });
    struct Done {
        ReaderMemory::Share& share;
        ~Done() { share.done_reading(imaging::spare_pixel_bytes() + kept_read_bytes()); }
    } done{share};
    return read(entry);
}

// The workers that read the facts of a folder's files while the job's thread decides the
// files before them in walk order. They stay for the whole walk, so the next files are read
// while the earlier ones are decided and none waits for the slowest file of a batch. What they
// hold at once is bounded by `memory`. They are as many as the processors granted, since
// decoding is most of a file's reading; `reads` bounds how many of them read from the drive at
// once. The job's thread only decides: it waits for a file's facts rather than reading them
// beside the workers, which would run one decoder more than the grant.

class ScanFactReaders {
  public:
    using Read = std::function<FileFacts(const ScanEntry&)>;
    ScanFactReaders(Read read, std::size_t threads, ReaderMemory& memory, core::SharedFlag stop,
                    core::SharedFlag pause)
        : read_(std::move(read)), memory_(memory), stop_(std::move(stop)), pause_(std::move(pause)),
          alive_(threads) {
        for (std::size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
    }
    ~ScanFactReaders() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            queue_.clear();
        }
        changed_.notify_all();
        threads_.clear();  // joins
    }
    ScanFactReaders(const ScanFactReaders&) = delete;
    ScanFactReaders& operator=(const ScanFactReaders&) = delete;

    void add(int64_t key, ScanEntry entry) {
        {
            std::lock_guard lock(mutex_);
            queue_.emplace_back(key, std::move(entry));
        }
        changed_.notify_one();
    }
    // Whether `take` would answer for `key` at once, without waiting for a worker.
    bool ready(int64_t key) {
        std::lock_guard lock(mutex_);
        if (done_.contains(key)) return true;
        if (in_hand_.contains(key)) return false;
        const bool queued =
            std::find_if(queue_.begin(), queue_.end(), [&](const auto& q) { return q.first == key; }) != queue_.end();
        return !queued || alive_ == 0;
    }
    // The facts of the file handed over under `key`: waits while a worker reads them, or
    // until one begins it. None when no worker is left to begin it (they stop at a raised
    // stop or pause flag): it is taken back, and the caller reads it. A fault of the reading
    // is thrown here, on the job's thread.
    std::optional<FileFacts> take(int64_t key) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (auto it = done_.find(key); it != done_.end()) {
                auto read = std::move(it->second);
                done_.erase(it);
                if (std::holds_alternative<std::exception_ptr>(read))
                    std::rethrow_exception(std::get<std::exception_ptr>(read));
                return std::move(std::get<FileFacts>(read));
            }
            if (auto it = std::find_if(queue_.begin(), queue_.end(), [&](const auto& q) { return q.first == key; });
                it != queue_.end()) {
                if (alive_ == 0) {
                    queue_.erase(it);
                    return std::nullopt;
                }
            } else if (!in_hand_.contains(key)) {
                return std::nullopt;
            }
            changed_.wait(lock);
        }
    }

  private:
    void work() {
        // A reader that stops tells the job's thread, which may be waiting for it to begin a
        // file that now no reader will.
        struct Leaving {
            ScanFactReaders& readers;
            ~Leaving() {
                {
                    std::lock_guard lock(readers.mutex_);
                    --readers.alive_;
                }
                readers.changed_.notify_all();
            }
        } leaving{*this};
        // A reader decodes one whole picture after another: each fills the buffer of the one
        // before instead of fresh memory (a 12 MP picture is 36 MB of pages to fault in).
        const imaging::WholePictureSpare spare(imaging::kWholePictureSpareBytes);
        const KeepingReads keeping;
        ReaderMemory::Share share(memory_);
        for (;;) {
            std::pair<int64_t, ScanEntry> job;
            {
                std::unique_lock lock(mutex_);
                // A reader with nothing to read keeps no buffer: the others may need its part.
                // Not at once, though: the walk hands out the next files as the job's thread
                // decides the ones before, so a queue is often empty for a moment, and a reader
                // that let go there would decode its next picture into a whole picture's worth
                // of fresh pages (nearly half the faults of a card's scan did that).
                if (!closing_ && queue_.empty() && share.holds() > 0 &&
                    !changed_.wait_for(lock, kBriefWait, [&] { return closing_ || !queue_.empty(); })) {
                    lock.unlock();
                    imaging::let_spare_pixels_go();
                    let_kept_read_go();
                    share.give_back();
                    lock.lock();
                }
                changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
                if (closing_ || flags_answer(stop_, pause_) != WalkEnd::Finished) return;
                job = std::move(queue_.front());
                queue_.pop_front();
                in_hand_.insert(job.first);
            }
            std::variant<FileFacts, std::exception_ptr> read;
            try {
                read = read_within(share, job.second, read_);
            } catch (...) {
                read = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                in_hand_.erase(job.first);
                done_.insert_or_assign(job.first, std::move(read));
            }
            changed_.notify_all();
        }
    }

    // How long a reader whose queue is empty keeps what it holds for the next picture.
    static constexpr std::chrono::milliseconds kBriefWait{250};

    Read read_;
    ReaderMemory& memory_;
    core::SharedFlag stop_, pause_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<int64_t, ScanEntry>> queue_;
    std::set<int64_t> in_hand_;
    std::map<int64_t, std::variant<FileFacts, std::exception_ptr>> done_;
    bool closing_ = false;
    std::size_t alive_;  // readers that have not stopped
    std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

// Every archive scan of this process stages under a name of its own.
std::atomic<uint64_t> g_archive_scans{0};

queue::EntryFlow flow_of(WalkEnd end) {
    if (end == WalkEnd::Stopped) return queue::EntryFlow::Stop;
    if (end == WalkEnd::Paused) return queue::EntryFlow::Pause;
    return queue::EntryFlow::Continue;
}

WalkEnd end_of(queue::WalkOutcome::End end) {
    if (end == queue::WalkOutcome::End::Stopped) return WalkEnd::Stopped;
    if (end == queue::WalkOutcome::End::Paused) return WalkEnd::Paused;
    return WalkEnd::Finished;
}

class PlanScan {
  public:
    PlanScan(ScanInputs& in, int64_t plan_id, std::optional<PlanEntry> entry, ScanSources sources,
             std::shared_ptr<lookalike_index::LockedIndex> index)
        : in_(in), plan_id_(plan_id), entry_(std::move(entry)), src_(std::move(sources)), index_(std::move(index)),
          threshold_(clamp_likeness(in.settings.likeness_threshold)), start_(Clock::now()),
          roots_(file_guard::Roots::of(in.library_root, in.settings)) {}

    jobs::JobOutcome run() {
        const bool archive = src_.entry_kind == "archive";
        FolderWalk walk{fs::path(src_.walk_root), src_.leave_out, &src_.already_imported,
                        in_.settings.include_videos, src_.lightroom_photos_only};
        // A source that is not there (a card taken out, a drive unmounted) is no empty source:
        // finishing would close the plan on nothing, and it could never be scanned again.
        {
            std::error_code ec;
            if (archive && !fs::is_regular_file(src_.source_path, ec))
                return jobs::JobOutcome::failed(queue::kArchiveUnreachable);
            if (!archive && !fs::is_directory(src_.walk_root, ec))
                return jobs::JobOutcome::failed(queue::folder_unreachable_sentence(src_.walk_root));
        }

        if (auto total = stored_total(in_.conn, plan_id_)) {
            total_files_ = *total;
        } else if (archive) {
            // An archive is not counted ahead: its entries are only known as they come out.
            total_files_ = 0;
            (void)merge_preflight_section(in_.conn, plan_id_, "import_scan", core::Json{{"total_files", 0}});
        } else {
            WalkFigures counted;
            int64_t files = 0;
            FolderWalk counting = walk;
            counting.prove_known = false;
            const auto end = walk_folder_source(
                counting, in_.stop, in_.pause, [&](const fs::path&, const std::string&, int64_t) {
                    ++files;
                    return WalkEnd::Finished;
                },
                {}, counted);
            const core::Json nothing{{"phase", "scanning"}, {"files_decided", 0}};
            if (end == WalkEnd::Paused) return jobs::JobOutcome::paused(nothing);
            if (end == WalkEnd::Stopped) return jobs::JobOutcome::cancelled(nothing);
            total_files_ = files;
            (void)merge_preflight_section(in_.conn, plan_id_, "import_scan", core::Json{{"total_files", files}});
        }

        resume_ = 0;
        if (auto r = query_i64(in_.conn,
                               "SELECT COALESCE(MAX(group_id), -1) FROM dup_plan_files WHERE plan_id=?1 AND "
                               "action <> 'undecided'",
                               plan_id_);
            r && *r > 0)
            resume_ = *r;
        // The rows from the resume point on are written anew under new ids. A Lightroom image an
        // earlier run matched to one of them is unmatched with it, so the Lightroom step matches
        // it again to the row its file has now; else its details would name a row no longer there.
        {
            auto tx = catalog::Savepoint::begin(in_.conn);
            if (auto unmatch = in_.conn.prepare(
                    "UPDATE lr_harvest SET plan_file_id=NULL WHERE plan_id=?1 AND plan_file_id IN (SELECT id FROM "
                    "dup_plan_files WHERE plan_id=?1 AND (group_id >= ?2 OR group_id IS NULL))")) {
                unmatch->bind(1, plan_id_).bind(2, resume_);
                (void)unmatch->run();
            }
            if (auto del = in_.conn.prepare(
                    "DELETE FROM dup_plan_files WHERE plan_id=?1 AND (group_id >= ?2 OR group_id IS NULL)")) {
                del->bind(1, plan_id_).bind(2, resume_);
                (void)del->run();
            }
            if (tx) (void)tx->release();
        }
        files_decided_ = resume_;
        next_ordinal_ = resume_;
        // The files decided before the resume point, by relative path: the walk passes them
        // over, so a file that appeared among them while the scan was paused is still
        // decided, and none is decided twice.
        if (auto st = in_.conn.prepare(
                "SELECT COALESCE(d.rel_dir,''), f.name FROM dup_plan_files f LEFT JOIN dup_plan_dirs d ON "
                "d.id=f.dir_id WHERE f.plan_id=?1")) {
            st->bind(1, plan_id_);
            for (;;) {
                auto row = st->step();
                if (!row || !*row) break;
                decided_.insert(join_rel(st->column_text(0), st->column_text(1)));
            }
        }

        WalkFigures figures;
        WalkEnd end = WalkEnd::Finished;
        if (archive) {
            end = archive_pass(figures);
        } else {
            take_grant(src_.walk_root);
            chunk_ = std::max<std::size_t>(2, 4 * workers_);
            if (workers_ > 1)
                readers_ = std::make_unique<ScanFactReaders>(
                    [this](const ScanEntry& e) { return read_entry_facts(e); }, workers_, memory_, in_.stop,
                    in_.pause);
            end = walk_folder_source(
                walk, in_.stop, in_.pause,
                [&](const fs::path& p, const std::string& rel_dir, int64_t bytes) {
                    return queue_folder_file(p, rel_dir, bytes);
                },
                [&](const WalkFigures& f) { report_walk_progress(f); }, figures);
            if (end == WalkEnd::Finished && !first_error_) end = readers_ ? decide_front(0) : read_and_decide_chunk();
            readers_.reset();
        }
        pending_.clear();

        if (first_error_) return jobs::JobOutcome::failed_with_progress(*first_error_, progress_json());
        if (auto written = write_batch(); !written)
            return jobs::JobOutcome::failed_with_progress(written.error(), progress_json());
        if (end == WalkEnd::Paused) return jobs::JobOutcome::paused(progress_json());
        if (end == WalkEnd::Stopped) return jobs::JobOutcome::cancelled(progress_json());

        // The count ahead of a folder passed over known names; a file among them that held new
        // bytes was handed to the decision all the same. An archive is not counted ahead.
        if (!archive) total_files_ = std::max(total_files_, files_decided_);
        core::Json scanned{{"total_files", total_files_}, {"already_imported_skipped", figures.already_imported_skipped}};
        if (figures.companions_left + figures.archives_left + figures.videos_left + figures.others_left > 0)
            scanned["left_out"] = core::Json{{"companions", figures.companions_left},
                                             {"archives", figures.archives_left},
                                             {"videos", figures.videos_left},
                                             {"other", figures.others_left}};
        (void)merge_preflight_section(in_.conn, plan_id_, "import_scan", scanned);
        if (archive)
            if (auto refused = refuse_if_all_encrypted(in_.conn, plan_id_))
                return jobs::JobOutcome::failed(std::move(*refused));
        // Review counts the rows of a folder by the category each is expected to be filed under.
        if (!archive) {
            auto categorised = categorise_steward_rows(in_.conn, in_.settings, plan_id_, fs::path(src_.walk_root),
                                                       in_.stop, in_.pause, &looks_);
            if (!categorised) return jobs::JobOutcome::failed_with_progress(categorised.error(), progress_json());
            categorised_ = *categorised;
        }
        if (auto answer = flags_answer(in_.stop, in_.pause); answer == WalkEnd::Stopped)
            return jobs::JobOutcome::cancelled(progress_json());
        else if (answer == WalkEnd::Paused)
            return jobs::JobOutcome::paused(progress_json());
        harvest_lightroom();
        if (auto advanced = advance_plan_phase(in_.conn, plan_id_, "scoring"); !advanced)
            return jobs::JobOutcome::failed_with_progress(advanced.error(), progress_json());
        (void)clear_plan_eta(in_.conn, plan_id_);
        const core::Json final_progress = progress_json();
        report(static_cast<uint64_t>(std::max(total_files_, files_decided_)),
               static_cast<uint64_t>(std::max(total_files_, files_decided_)), final_progress);
        return jobs::JobOutcome::done(final_progress);
    }

  private:
    ScanInputs& in_;
    int64_t plan_id_;
    std::optional<PlanEntry> entry_;
    ScanSources src_;
    std::shared_ptr<lookalike_index::LockedIndex> index_;
    uint8_t threshold_;
    Clock::time_point start_;
    file_guard::Roots roots_;  // where held photos and their thumbnails are proven
    int64_t total_files_ = 0;
    int64_t resume_ = 0;
    int64_t next_ordinal_ = 0;
    int64_t files_decided_ = 0;
    int64_t rows_committed_ = 0;
    int64_t categorised_ = 0;
    uint64_t workers_ = 1;
    std::unique_ptr<importer::CopySlots> reads_;  // the drives' share of the grant, when below it
    std::size_t chunk_ = 4;
    uint64_t progress_calls_ = 0;
    std::vector<Pending> pending_;
    ReaderMemory memory_{kReadersMemory};       // what the readers below hold at once
    std::unique_ptr<ScanFactReaders> readers_;  // a folder walk with more than one worker
    ReadLooks looks_;                            // the folder's files this run read
    // Archives: where entries are taken out, and the chunk limits of chunk mode.
    fs::path staging_;
    std::string token_;                               // in the name of every file taken out
    library::HeldFolder scratch_;                     // the folder staging_ lies in
    std::optional<file_acts::MadeFolder> made_;       // staging_ itself, in chunk mode
    bool chunked_ = false;
    uint64_t byte_budget_ = 0;
    uint64_t chunk_entries_ = 0, chunk_bytes_ = 0;
    std::size_t highest_slot_ = 0;
    bool any_slot_ = false;
    std::vector<PlanRow> batch_;
    std::optional<std::string> first_error_;
    std::unordered_set<std::string> decided_;
    std::unordered_map<std::string, std::string> captures_;  // "<folder>/<name>" -> capture time

    // The outcome's record is the job's last beat too: it names the queue entry like every
    // other report, or a page that started the scan elsewhere would not know it had ended.
    core::Json progress_json() const {
        core::Json p{{"phase", "scanning"},        {"plan_id", plan_id_},
                     {"files_decided", files_decided_}, {"total_files", total_files_},
                     {"rows_committed", rows_committed_}, {"categorised", categorised_}};
        if (entry_) {
            p["entry_kind"] = entry_->kind;
            p["entry_id"] = entry_->id;
        }
        return p;
    }

    // Every report of this job names the plan's queue entry, so the page ties it to its card.
    void report(uint64_t done, uint64_t total, core::Json detail) {
        if (!in_.progress) return;
        if (entry_) {
            detail["entry_kind"] = entry_->kind;
            detail["entry_id"] = entry_->id;
        }
        in_.progress->report(done, total, std::move(detail));
    }

    WalkEnd queue_folder_file(const fs::path& p, const std::string& rel_dir, int64_t bytes) {
        // Rows and the page carry text: a name that is not UTF-8 is kept in its readable form
        // and refused with a sentence, never dropped.
        const std::string name = core::utf8_lossy(p.filename().string());
        const std::string folder = core::utf8_lossy(rel_dir);
        if (!decided_.empty() && decided_.contains(join_rel(folder, name))) return WalkEnd::Finished;
        const int64_t ordinal = next_ordinal_++;
        if (auto answer = flags_answer(in_.stop, in_.pause); answer != WalkEnd::Finished) return answer;
        ScanEntry e;
        e.ordinal = ordinal;
        e.folder = folder;
        e.name = name;
        e.refusal = library::utf8_name_refusal(p);
        e.path = p;
        e.origin = p;
        e.bytes = bytes;
        const std::string ext = core::lower_extension(p);
        e.raw = decode::is_raw_extension(false, ext);
        e.video = core::is_video_extension(ext);
        if (readers_ && !e.refusal) readers_->add(e.ordinal, e);
        pending_.push_back(Pending{std::move(e), std::nullopt});
        // With workers, every file whose facts are in is decided as the walk goes on, and the
        // walk waits for the first one only once it is far ahead: a slow picture (a HEIC
        // takes ten JPEGs' time) holds up the rows behind it, never the workers, who read
        // on past it.
        if (readers_) return decide_front(kReadAheadBatches * chunk_);
        if (pending_.size() >= chunk_) return read_and_decide_chunk();
        return WalkEnd::Finished;
    }

    // What categorising the rows afterwards needs of a folder's file, so it is not read again.
    void remember_look(const ScanEntry& entry, const FileFacts& facts) {
        if (src_.entry_kind == "archive" || !facts.hash) return;
        looks_[join_rel(entry.folder, entry.name)] =
            ReadLook{facts.metadata.has_camera_exif, facts.width.has_value(), facts.meme};
    }

    // When each file says it was taken (its EXIF, XMP or movie header), for matching it to a
    // Lightroom catalog's images afterwards: a modified time or a name says nothing of that.
    void remember_capture(const ScanEntry& entry, const FileFacts& facts) {
        if (says_when_taken(facts.metadata)) captures_[join_rel(entry.folder, entry.name)] = facts.metadata.taken_at;
    }
    static bool says_when_taken(const metadata::FileMeta& meta) {
        return !meta.taken_at.empty() && (meta.date_from_exif || meta.date_from_xmp || meta.date_from_movie);
    }

    // The Lightroom catalogs of the source, read and matched to the plan's files.
    void harvest_lightroom() {
        LrScanInputs lr{in_.conn};
        lr.plan_id = plan_id_;
        lr.source_kind = src_.entry_kind;
        lr.source = fs::path(src_.source_path);
        lr.stop = in_.stop;
        lr.scratch = platform::scratch_dir();
        lr.workers = static_cast<unsigned>(std::clamp<uint64_t>(workers_, 1, 64));
        const bool archive = src_.entry_kind == "archive";
        const fs::path root(src_.walk_root);
        // A file decided by an earlier run of this scan is read again where it lies; an
        // archive's entries are not taken out a second time for it.
        lr.capture_of = [this, archive, root](const std::string& rel_dir, const std::string& name) {
            std::optional<std::string> out;
            if (const auto it = captures_.find(join_rel(rel_dir, name)); it != captures_.end()) out = it->second;
            else if (!archive) {
                const fs::path file = rel_dir.empty() ? root / name : root / rel_dir / name;
                std::error_code ec;
                if (fs::is_regular_file(file, ec)) {
                    auto meta = metadata::read_metadata(file, file);
                    if (says_when_taken(meta)) out = meta.taken_at;
                }
            }
            return out;
        };
        const LrScanSummary summary = find_catalogs(lr);
        if (summary.catalogs > 0)
            (void)merge_preflight_section(in_.conn, plan_id_, "lightroom",
                                          core::Json{{"catalogs", summary.catalogs},
                                                     {"images", summary.images},
                                                     {"matched", summary.matched},
                                                     {"notes", summary.notes}});
    }

    // Decides the walked files in walk order, their facts from the workers: each whose facts
    // are in, and, waiting for them, as many more as leave no more than `keep` waiting.
    WalkEnd decide_front(std::size_t keep) {
        WalkEnd answer = WalkEnd::Finished;
        std::size_t i = 0;
        for (; i < pending_.size(); ++i) {
            const ScanEntry& entry = pending_[i].entry;
            if (pending_.size() - i <= keep && !entry.refusal && !readers_->ready(entry.ordinal)) break;
            if (answer = flags_answer(in_.stop, in_.pause); answer != WalkEnd::Finished) break;
            report_scan_progress();
            PlanRow row;
            if (entry.refusal) {
                FileFacts facts;
                facts.fingerprint = file_fingerprint(entry.path, entry.bytes);
                row = make_plan_row(entry, facts, "decline_skip", *entry.refusal, std::nullopt, std::nullopt);
            } else {
                auto facts = readers_->take(entry.ordinal);
                if (!facts) {
                    // No reader is left to begin it (the scan is stopping): read here, within
                    // the same bound as theirs.
                    ReaderMemory::Share share(memory_);
                    facts = read_within(share, entry, [this](const ScanEntry& e) { return read_entry_facts(e); });
                }
                remember_look(entry, *facts);
                remember_capture(entry, *facts);
                row = decide_file(in_.conn, in_.library_root, roots_, *index_, threshold_, *facts, entry);
            }
            if (!push_decided_row(std::move(row))) {
                answer = WalkEnd::Stopped;
                break;
            }
        }
        if (answer != WalkEnd::Finished) pending_.clear();
        else pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i));
        return answer;
    }

    WalkEnd read_and_decide_chunk() {
        if (pending_.empty()) return WalkEnd::Finished;
        std::vector<std::optional<FileFacts>> slots(pending_.size());
        const std::size_t threads = std::min<std::size_t>(workers_, pending_.size());
        if (threads > 1) {
            std::atomic<std::size_t> next{0};
            std::mutex mutex;
            std::vector<std::pair<std::size_t, FileFacts>> results;
            std::exception_ptr crash;
            {
                std::vector<std::jthread> pool;
                for (std::size_t t = 0; t < threads; ++t)
                    pool.emplace_back([&] {
                        ReaderMemory::Share share(memory_);
                        try {
                            while (flags_answer(in_.stop, in_.pause) == WalkEnd::Finished) {
                                const std::size_t i = next.fetch_add(1);
                                if (i >= pending_.size()) return;
                                if (pending_[i].row || pending_[i].entry.refusal) continue;
                                FileFacts facts = read_within(share, pending_[i].entry, [this](const ScanEntry& e) {
                                    return read_entry_facts(e);
                                });
                                std::lock_guard lock(mutex);
                                results.emplace_back(i, std::move(facts));
                            }
                        } catch (...) {
                            std::lock_guard lock(mutex);
                            if (!crash) crash = std::current_exception();
                        }
                    });
            }
            if (crash) std::rethrow_exception(crash);
            for (auto& [i, facts] : results) slots[i] = std::move(facts);
        } else {
            for (std::size_t i = 0; i < pending_.size() && flags_answer(in_.stop, in_.pause) == WalkEnd::Finished; ++i)
                if (!pending_[i].row && !pending_[i].entry.refusal) slots[i] = read_entry_facts(pending_[i].entry);
        }
        WalkEnd answer = WalkEnd::Finished;
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            if (answer = flags_answer(in_.stop, in_.pause); answer != WalkEnd::Finished) break;
            report_scan_progress();
            PlanRow row;
            const ScanEntry& entry = pending_[i].entry;
            if (pending_[i].row) {
                row = std::move(*pending_[i].row);
            } else if (entry.refusal) {
                FileFacts facts;
                facts.fingerprint = file_fingerprint(entry.path, entry.bytes);
                row = make_plan_row(entry, facts, "decline_skip", *entry.refusal, std::nullopt, std::nullopt);
            } else {
                if (!slots[i]) slots[i] = read_entry_facts(entry);
                remember_look(entry, *slots[i]);
                remember_capture(entry, *slots[i]);
                row = decide_file(in_.conn, in_.library_root, roots_, *index_, threshold_, *slots[i], entry);
            }
            if (!push_decided_row(std::move(row))) {
                answer = WalkEnd::Stopped;
                break;
            }
        }
        pending_.clear();
        chunk_entries_ = 0;
        chunk_bytes_ = 0;
        return answer;
    }

    // The workers: as many as the governor grants processors, since a file's facts are mostly
    // its decode, reading no more files from the drive at once than it grants the drives (the
    // grant Go copies with). A count the caller set is both.
    void take_grant(const std::string& folder) {
        if (in_.workers) {
            workers_ = std::max<uint64_t>(1, *in_.workers);
            return;
        }
        const GoWorkers grant = go_worker_counts(folder, in_.library_root.string(), in_.settings.perf_mode);
        workers_ = std::max<uint64_t>(1, grant.workers);
        if (grant.copies < workers_) reads_ = std::make_unique<importer::CopySlots>(grant.copies);
    }

    // The facts of a file; an archive entry's stand-in for a modified time is 0, since the
    // copy it is read from was only just written.
    FileFacts read_entry_facts(const ScanEntry& entry) const {
        FileFacts facts = read_file_facts(entry, reads_.get());
        if (src_.entry_kind == "archive") facts.fingerprint = std::to_string(entry.bytes) + ":0";
        return facts;
    }

    // ---- archives

    WalkEnd archive_pass(WalkFigures& figures) {
        const fs::path scratch = scratch_dir();
        // Every file taken out carries this scan's own token in its name, so that what it writes
        // and removes in the shared scratch folder is only ever its own.
        auto token = own_file::new_token();
        if (!token) {
            first_error_ = std::move(token.error());
            return WalkEnd::Finished;
        }
        token_ = std::move(*token);
        const std::string name =
            fmt::format("qz_importplan_{}_{}_{}_{}.scan", ::getpid(), plan_id_, g_archive_scans++, token_);
        staging_ = scratch / name;
        take_grant(scratch.string());
        chunk_ = std::max<std::size_t>(2, 3 * workers_);
        if (workers_ >= 2) {
            if (auto held = library::HeldFolder::open(scratch)) {
                scratch_ = std::move(*held);
                if (auto made = file_acts::make_folder(scratch_, name)) made_ = std::move(*made);
            }
            chunked_ = made_.has_value();
        }
        if (chunked_) {
            // Never more than 1 GiB staged ahead, and never into the drive's last GiB.
            const uint64_t gib = uint64_t{1} << 30;
            const auto free = library::free_space_at(scratch);
            byte_budget_ = !free ? gib : *free < gib ? 0 : std::min(*free - gib, gib);
        }
        lightroom::CatalogDecision scope;
        if (src_.lightroom_photos_only)
            scope = {lightroom::CatalogDecision::Kind::PhotosOnly, src_.lightroom_images_rel.value_or("")};

        queue::WalkHooks hooks;
        hooks.want = [&](const queue::WalkedEntry& e) -> std::optional<queue::ExtractTarget> {
            if (already_decided(e.name)) return std::nullopt;
            return next_scratch_entry_path();
        };
        hooks.report = [&](const queue::WalkedEntry& e, queue::SkipReason why) {
            return flow_of(record_refused_entry(e, why));
        };
        hooks.staged = [&](const queue::ExtractedEntry& x) {
            return flow_of(chunked_ ? queue_archive_entry(x) : decide_staged_entry(x));
        };
        const auto outcome = queue::walk_archive_entries(fs::path(src_.source_path), in_.settings.include_videos,
                                                            scope, &src_.already_imported, in_.stop, in_.pause, hooks,
                                                            in_.archive_entry_limit);
        figures.already_imported_skipped = static_cast<int64_t>(outcome.known_skipped);
        // An archive whose contents cannot be listed is not an empty one: the scan says why.
        if (outcome.unreadable && !first_error_) first_error_ = *outcome.unreadable;
        WalkEnd end = end_of(outcome.end);
        if (end == WalkEnd::Finished && !first_error_) end = read_and_decide_chunk();
        remove_scratch();
        return end;
    }

    bool already_decided(const std::string& name) const {
        return !decided_.empty() && decided_.contains(core::utf8_lossy(name));
    }

    queue::ExtractTarget next_scratch_entry_path() {
        if (!chunked_) return {staging_, token_};
        // A new chunk begins: the copies of the last one were decided and are not needed.
        if (pending_.empty()) remove_slot_files();
        const std::size_t slot = pending_.size();
        highest_slot_ = any_slot_ ? std::max(highest_slot_, slot) : slot;
        any_slot_ = true;
        return {slot_path(slot), token_};
    }

    fs::path slot_path(std::size_t slot) const { return staging_ / fmt::format("{}-{}.scan", token_, slot); }

    ScanEntry archive_entry(const queue::WalkedEntry& e, const fs::path& path) {
        ScanEntry entry;
        entry.ordinal = next_ordinal_++;
        entry.name = core::utf8_lossy(e.name);
        entry.path = path;
        // Side files of an entry are looked for inside its archive.
        entry.origin = fs::path(e.source_path);
        entry.bytes = static_cast<int64_t>(std::min<uint64_t>(e.size, INT64_MAX));
        const std::string ext = core::lower_extension(fs::path(e.file_name));
        entry.raw = e.raw;
        entry.video = core::is_video_extension(ext);
        return entry;
    }

    WalkEnd record_refused_entry(const queue::WalkedEntry& e, queue::SkipReason why) {
        if (already_decided(e.name)) return WalkEnd::Finished;
        ScanEntry entry = archive_entry(e, {});
        if (auto answer = flags_answer(in_.stop, in_.pause); answer != WalkEnd::Finished) return answer;
        FileFacts facts;
        facts.fingerprint = std::to_string(e.size) + ":0";
        entry.bytes = 0;
        PlanRow row =
            make_plan_row(entry, facts, "decline_skip", refused_entry_text(why, e.problem), std::nullopt, std::nullopt);
        if (!chunked_) {
            report_scan_progress();
            return push_decided_row(std::move(row)) ? WalkEnd::Finished : WalkEnd::Stopped;
        }
        pending_.push_back(Pending{std::move(entry), std::move(row)});
        return chunk_full() ? read_and_decide_chunk() : WalkEnd::Finished;
    }

    WalkEnd decide_staged_entry(const queue::ExtractedEntry& x) {
        ScanEntry entry = archive_entry(x.entry, x.target);
        if (auto answer = flags_answer(in_.stop, in_.pause); answer != WalkEnd::Finished) return answer;
        report_scan_progress();
        const FileFacts facts = read_entry_facts(entry);
        remember_capture(entry, facts);
        PlanRow row = decide_file(in_.conn, in_.library_root, roots_, *index_, threshold_, facts, entry);
        return push_decided_row(std::move(row)) ? WalkEnd::Finished : WalkEnd::Stopped;
    }

    WalkEnd queue_archive_entry(const queue::ExtractedEntry& x) {
        ScanEntry entry = archive_entry(x.entry, x.target);
        if (auto answer = flags_answer(in_.stop, in_.pause); answer != WalkEnd::Finished) return answer;
        pending_.push_back(Pending{std::move(entry), std::nullopt});
        ++chunk_entries_;
        chunk_bytes_ = x.entry.size > UINT64_MAX - chunk_bytes_ ? UINT64_MAX : chunk_bytes_ + x.entry.size;
        return chunk_full() ? read_and_decide_chunk() : WalkEnd::Finished;
    }

    bool chunk_full() const {
        return pending_.size() >= chunk_ || chunk_entries_ >= chunk_ || chunk_bytes_ >= byte_budget_;
    }

    void remove_slot_files() {
        if (!any_slot_) return;
        for (std::size_t slot = 0; slot <= highest_slot_; ++slot)
            (void)file_acts::remove_own_temporary(slot_path(slot), token_);
    }

    void remove_scratch() {
        if (chunked_) {
            remove_slot_files();
            // Only the very folder this scan made, once empty: anything else put in it stays.
            (void)file_acts::remove_made_folder(scratch_, *made_);
        } else {
            (void)file_acts::remove_own_temporary(staging_, token_);
        }
    }

    bool push_decided_row(PlanRow row) {
        batch_.push_back(std::move(row));
        ++files_decided_;
        if (in_.on_decided) in_.on_decided(files_decided_);
        if (batch_.size() < kRowBatch) return true;
        if (auto written = write_batch(); !written) {
            first_error_ = written.error();
            return false;
        }
        return true;
    }

    Status write_batch() {
        if (batch_.empty()) return {};
        std::vector<NewPlanRow> rows;
        std::vector<RowDecision> decisions;
        for (const PlanRow& r : batch_) {
            auto dir = intern_plan_dir(in_.conn, plan_id_, r.rel_dir);
            if (!dir) return fail(std::move(dir.error()));
            NewPlanRow n;
            n.group_id = r.ordinal;
            n.steward_photo_id = r.steward_photo_id;
            n.role = (r.action == "decline_harvest" || r.action == "decline_skip") ? "duplicate" : "original";
            n.dir_id = *dir;
            n.name = r.name;
            n.bytes = r.bytes;
            if (!r.hash.empty()) n.hash = r.hash;
            rows.push_back(std::move(n));
            decisions.push_back(RowDecision{r.ordinal, r.action, r.refusal, r.fingerprint, r.meta_plan_json,
                                            r.has_embedded_original});
        }
        if (auto inserted = insert_plan_rows(in_.conn, plan_id_, rows, kRowBatch); !inserted) return inserted;
        if (auto decided = record_row_decisions(in_.conn, plan_id_, decisions); !decided) return decided;
        rows_committed_ += static_cast<int64_t>(batch_.size());
        batch_.clear();
        return {};
    }

    void report_scan_progress() {
        if (progress_calls_++ % 25 != 0) return;
        report(static_cast<uint64_t>(files_decided_), static_cast<uint64_t>(std::max(total_files_, files_decided_)),
               progress_json());
        const int64_t this_run = files_decided_ - resume_;
        if (this_run < 50 || total_files_ <= files_decided_) {
            (void)clear_plan_eta(in_.conn, plan_id_);
            return;
        }
        const double seconds = std::max(0.001, std::chrono::duration<double>(Clock::now() - start_).count());
        const double rate = static_cast<double>(this_run) / seconds;
        if (!std::isfinite(rate) || rate <= 0) return;
        const int64_t left = total_files_ - files_decided_;
        // Whole seconds: the reader shows a minute or more in whole minutes.
        const auto eta = static_cast<int64_t>(std::llround(static_cast<double>(left) / rate));
        (void)write_plan_eta(in_.conn, plan_id_, EtaRecord{eta, left, 0});
    }

    void report_walk_progress(const WalkFigures& f) {
        core::Json detail = progress_json();
        const double seconds = std::max(0.001, std::chrono::duration<double>(Clock::now() - start_).count());
        detail["current_subfolder"] = f.current_subfolder;
        detail["files_seen"] = f.files_seen;
        detail["eligible_found"] = f.eligible_found;
        detail["already_imported_skipped"] = f.already_imported_skipped;
        detail["rate_files_per_s"] = static_cast<int64_t>(static_cast<double>(f.files_seen) / seconds);
        detail["elapsed_s"] = static_cast<int64_t>(seconds);
        report(static_cast<uint64_t>(files_decided_), static_cast<uint64_t>(std::max(total_files_, files_decided_)),
               std::move(detail));
    }
};

}  // namespace

std::optional<int64_t> plan_for_job(catalog::Connection& conn, int64_t job_id) {
    auto st = conn.prepare(
        "SELECT id FROM dup_plans WHERE kind='import' AND job_id=?1 AND phase NOT IN ('done','abandoned') "
        "ORDER BY id DESC LIMIT 1");
    if (!st) return std::nullopt;
    st->bind(1, job_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_int(0);
}

std::string refused_entry_text(queue::SkipReason why, std::string_view problem) {
    switch (why) {
        case queue::SkipReason::Encrypted: return std::string(kEntryEncrypted);
        case queue::SkipReason::NestedArchive: return std::string(kEntryNestedArchive);
        case queue::SkipReason::NotExtracted: break;
        default: return std::string(problem);
    }
    if (problem.empty()) return std::string(kEntryNotExtracted);
    return fmt::format(
        "could not be taken out of the archive ({}) \u2014 nothing was decided about it and the archive was not "
        "changed; scan the archive again to try once more",
        problem);
}

fs::path scratch_dir() {
    auto made = platform::scratch_dir();
    return made ? *made : fs::path(".");
}

std::optional<std::string> refuse_if_all_encrypted(catalog::Connection& conn, int64_t plan_id) {
    auto count = [&](const char* sql, bool with_nested) -> std::optional<int64_t> {
        auto st = conn.prepare(sql);
        if (!st) return std::nullopt;
        st->bind(1, plan_id).bind(2, kEntryEncrypted);
        if (with_nested) st->bind(3, kEntryNestedArchive);
        auto row = st->step();
        if (!row || !*row) return std::nullopt;
        return st->column_int(0);
    };
    // A count that cannot be read lets the archive through.
    const auto readable = count(
        "SELECT COUNT(*) FROM dup_plan_files WHERE plan_id=?1 AND (refusal IS NULL OR refusal NOT IN (?2, ?3))", true);
    if (!readable || *readable > 0) return std::nullopt;
    const auto locked = count("SELECT COUNT(*) FROM dup_plan_files WHERE plan_id=?1 AND refusal=?2", false);
    if (!locked || *locked == 0) return std::nullopt;
    if (auto del = conn.prepare("DELETE FROM dup_plan_files WHERE plan_id=?1")) {
        del->bind(1, plan_id);
        (void)del->run();
    }
    return std::string(queue::kPasswordProtected);
}

WalkEnd walk_folder_source(const FolderWalk& walk, const core::SharedFlag& stop, const core::SharedFlag& pause,
                           const WalkFileHook& on_file, const WalkProgressHook& on_progress, WalkFigures& figures) {
    Walker w{walk, stop, pause, on_file, on_progress, figures, walk.root.string(), {}};
    while (w.root_text.size() > 1 && w.root_text.back() == '/') w.root_text.pop_back();
    const std::string canonical = vaults::canonical_path_text(w.root_text);
    if (canonical != w.root_text) w.other_root = canonical;
    // A source queued inside such a folder (before sources were checked for it) holds nothing.
    if (library::lies_in_own_folder(walk.root) || library::lies_in_own_folder(canonical)) {
        if (on_progress) on_progress(figures);
        return WalkEnd::Finished;
    }
    const WalkEnd end = w.folder(walk.root, "");
    if (on_progress) on_progress(figures);
    return end;
}

jobs::JobOutcome run_import_scan(ScanInputs& in) {
    const auto plan_param = jobs::param_int(in.params, "plan_id");
    std::optional<PlanEntry> entry;
    if (plan_param) entry = plan_sources(in.conn, *plan_param);
    if (in.progress) {
        core::Json started{{"phase", "scanning"}, {"started", true}};
        if (entry) {
            started["entry_kind"] = entry->kind;
            started["entry_id"] = entry->id;
        }
        in.progress->report(0, 0, std::move(started));
    }
    std::optional<int64_t> plan_id = plan_param;
    if (!plan_id)
        if (auto job = jobs::param_int(in.params, "job_id"); job && *job >= 0) plan_id = plan_for_job(in.conn, *job);
    if (!plan_id) return jobs::JobOutcome::failed(kNoPlanToScan);
    if (!entry) entry = plan_sources(in.conn, *plan_id);

    auto sources = scan_plan_sources(in.conn, in.settings, *plan_id);
    if (!sources) return jobs::JobOutcome::failed(sources.error());
    auto index = open_phash_index(in.conn);
    if (!index) return jobs::JobOutcome::failed(index.error());
    PlanScan scan(in, *plan_id, std::move(entry), std::move(*sources), std::move(*index));
    return scan.run();
}

jobs::JobOutcome refuse_unknown_mode(const core::Json& params) {
    return jobs::JobOutcome::failed(fmt::format(
        "the import plan job was started without a known mode \u2014 a defect in Orrerium, not something you did "
        "(mode given: '{}'). Nothing was touched.",
        jobs::param_mode(params).value_or("")));
}

void install_scan_bodies() {
    jobs::install_program_body("import_plan:scan", [](jobs::JobInputs& in) -> jobs::JobOutcome {
        ScanInputs inputs{in.conn, in.root, in.settings, in.params, in.stop, in.pause, &in.progress, std::nullopt, {}};
        return run_import_scan(inputs);
    });
    jobs::install_program_body("import_plan:refuse",
                               [](jobs::JobInputs& in) -> jobs::JobOutcome { return refuse_unknown_mode(in.params); });
}

}  // namespace importplan
