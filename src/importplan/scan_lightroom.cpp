#include "importplan/scan_lightroom.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include <fmt/format.h>

#include "core/text.h"
#include "importplan/commit_batch.h"
#include "lightroom/catalog_cells.h"
#include "lightroom/catalog_open.h"
#include "lightroom/catalog_reader.h"
#include "lightroom/lrcat.h"

namespace importplan {

namespace {

// Facts that make a Lightroom image worth a harvest row: people or a camera alone do not.
bool worth_harvesting(const lightroom::LrImage& image) {
    const auto& f = image.facts;
    return f.rating || (f.pick && *f.pick != 0) || f.color_label || !f.keywords.empty() || !f.collections.empty() ||
           f.caption || f.title || f.creator || f.copyright || f.gps_lat || f.capture_time || f.orientation ||
           f.edited || image.xmp;
}

std::string name_key(std::string_view file_name) {
    std::string key = match_key(file_name);
    const auto slash = key.rfind('/');
    return slash == std::string::npos ? key : key.substr(slash + 1);
}

void add_note(LrScanSummary& s, const std::string& note) {
    if (s.notes.size() < kLightroomNotes && !core::trim_white_space(note).empty()) s.notes.push_back(note);
}

Result<int64_t> record_catalog(catalog::Connection& conn, int64_t plan_id, const std::string& catalog_path,
                               const std::string& version, int64_t images_seen, const std::string& note) {
    auto ins = conn.prepare(
        "INSERT OR REPLACE INTO lr_catalogs(plan_id, catalog_path, catalog_version, images_seen, images_matched, note) "
        "VALUES (?1,?2,?3,?4,0,?5)");
    if (!ins) return fail(ins.error());
    ins->bind(1, plan_id).bind(2, catalog_path).bind(3, version).bind(4, images_seen).bind(5, note);
    if (auto ran = ins->run(); !ran) return fail(ran.error());
    auto sel = conn.prepare("SELECT id FROM lr_catalogs WHERE plan_id=?1 AND catalog_path=?2");
    if (!sel) return fail(sel.error());
    sel->bind(1, plan_id).bind(2, catalog_path);
    auto row = sel->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("the Lightroom catalog " + catalog_path + " was not recorded");
    return sel->column_int(0);
}

// What the reading of a recorded catalog found: its version, how many images it listed and
// its notes.
Status finish_catalog(catalog::Connection& conn, int64_t catalog_id, const std::string& version, int64_t images_seen,
                      const std::string& note) {
    auto st = conn.prepare("UPDATE lr_catalogs SET catalog_version=?2, images_seen=?3, note=?4 WHERE id=?1");
    if (!st) return fail(st.error());
    st->bind(1, catalog_id).bind(2, version).bind(3, images_seen).bind(4, note);
    return st->run();
}

bool known_catalog(catalog::Connection& conn, int64_t plan_id, const std::string& catalog_path) {
    auto st = conn.prepare("SELECT 1 FROM lr_catalogs WHERE plan_id=?1 AND catalog_path=?2 LIMIT 1");
    if (!st) return false;
    st->bind(1, plan_id).bind(2, catalog_path);
    auto row = st->step();
    return row && *row;
}

std::string read_failure(std::string_view what, const std::string& error, bool prepared) {
    if (!prepared) return error;
    return "Orrerium could not read " + std::string(what) + ": " + error;
}

// The day of a capture time in any of the shapes a catalog or a file gives it.
std::optional<std::string> day_of(const std::optional<std::string>& taken) {
    if (!taken) return std::nullopt;
    auto normal = lightroom::normalize_timestamp(*taken);
    if (!normal) return std::nullopt;
    normal->resize(10);
    return normal;
}

// The plan's files by name, and the choice of the file a Lightroom image names.
class PlanFiles {
  public:
    explicit PlanFiles(LrScanInputs& in) : in_(in) {}

    // Reads the plan's files once; the sentence of what stopped it.
    Status load() {
        if (loaded_) return error_ ? fail(*error_) : Status{};
        loaded_ = true;
        auto st = in_.conn.prepare(
            "SELECT f.id, f.name, COALESCE(d.rel_dir,'') FROM dup_plan_files f LEFT JOIN dup_plan_dirs d ON d.id = "
            "f.dir_id WHERE f.plan_id=?1");
        if (!st) return remember(read_failure("this plan's files", st.error(), false));
        st->bind(1, in_.plan_id);
        for (;;) {
            auto row = st->step();
            if (!row) return remember(read_failure("this plan's files", row.error(), true));
            if (!*row) break;
            File f{st->column_int(0), {}, st->column_text(2), st->column_text(1)};
            // An archive's entry carries its folders in its name ("Trip/a.jpg" at the root):
            // the file's own name and folder are the last two parts of the whole path.
            const std::string whole = match_key(f.rel_dir.empty() ? f.name : f.rel_dir + "/" + f.name);
            const auto slash = whole.rfind('/');
            const std::string name = slash == std::string::npos ? whole : whole.substr(slash + 1);
            const std::string dir = slash == std::string::npos ? std::string() : whole.substr(0, slash);
            const auto up = dir.rfind('/');
            f.folder_key = up == std::string::npos ? dir : dir.substr(up + 1);
            by_name_[name].push_back(std::move(f));
        }
        return {};
    }
    bool empty() const { return by_name_.empty(); }

    // The file a Lightroom image of `name_key` in the folder `tail_key` names, taken at
    // `taken` by the catalog; none when no file or more than one fits.
    std::optional<int64_t> choose(const std::string& name_key, std::string_view tail_key,
                                  const std::optional<std::string>& taken) {
        const auto it = by_name_.find(name_key);
        if (it == by_name_.end()) return std::nullopt;
        const auto day = day_of(taken);
        std::vector<File*> fit;
        for (auto& f : it->second) {
            if (day)
                if (const auto& own = capture(f); own && own->compare(0, 10, *day) != 0) continue;
            fit.push_back(&f);
        }
        if (fit.size() == 1) return fit.front()->id;
        if (fit.empty()) return std::nullopt;
        // The catalog's own folder decides, when exactly one of them lies in a folder of that name.
        const std::string_view folder = tail_key.substr(0, tail_key.find('/'));
        std::vector<File*> in_folder;
        for (File* f : fit)
            if (f->folder_key == folder) in_folder.push_back(f);
        if (in_folder.size() == 1) return in_folder.front()->id;
        // Else the one taken at the very moment the catalog gives.
        const auto moment = taken ? lightroom::normalize_timestamp(*taken) : std::nullopt;
        if (!moment) return std::nullopt;
        const File* same = nullptr;
        for (File* f : in_folder.empty() ? fit : in_folder)
            if (const auto& own = capture(*f); own && *own == *moment) {
                if (same) return std::nullopt;
                same = f;
            }
        if (same) return same->id;
        return std::nullopt;
    }

  private:
    struct File {
        int64_t id = 0;
        std::string folder_key;
        std::string rel_dir;
        std::string name;
        bool asked = false;
        std::optional<std::string> taken;  // "YYYY-MM-DD hh:mm:ss", once asked
    };
    Status remember(std::string error) {
        error_ = error;
        return fail(std::move(error));
    }
    // A file's capture time is asked for once, however many catalog images name it.
    const std::optional<std::string>& capture(File& f) {
        if (!f.asked) {
            f.asked = true;
            if (in_.capture_of)
                if (auto t = in_.capture_of(f.rel_dir, f.name)) f.taken = lightroom::normalize_timestamp(*t);
        }
        return f.taken;
    }

    LrScanInputs& in_;
    bool loaded_ = false;
    std::optional<std::string> error_;
    std::unordered_map<std::string, std::vector<File>> by_name_;
};

// While the step writes a catalog's rows (mostly XMP packets, which nothing here reads again),
// the connection keeps a small page cache, so that they do not push out what the program's
// other work reads, and its write-ahead log is copied into the catalog by a thread of its own
// on a second connection, so that new rows are written while the earlier ones reach the disk.
// The log is kept to a few copies' worth of pages: past that the writer waits for the copy
// to catch up once, so that its next transaction starts the log again from its beginning
// (a log that only grows holds the whole harvest a second time on the disk, about 1 GB for
// 100,000 photos, and each new page of it costs the system more than one written over).
// Both are set back afterwards, and the log file is cut back to nothing. Without a second
// connection the log is checkpointed as usual.
class BulkWrites {
  public:
    explicit BulkWrites(catalog::Connection& conn) : conn_(conn) {
        if (auto v = conn_.query_int("PRAGMA cache_size"); v && *v) {
            cache_ = **v;
            (void)conn_.exec(fmt::format("PRAGMA cache_size={}", kCacheKib));
        }
        auto pages = conn_.query_int("PRAGMA wal_autocheckpoint");
        auto mode = conn_.query_text("PRAGMA journal_mode");
        auto sync = conn_.query_int("PRAGMA synchronous");
        const char* file = sqlite3_db_filename(conn_.handle(), "main");
        if (!pages || !*pages || **pages <= 0 || !mode || *mode != "wal" || !sync || !*sync || !file || !*file)
            return;
        auto helper = catalog::Connection::open_existing(file);
        if (!helper || !helper->exec(fmt::format("PRAGMA synchronous={}", **sync))) return;
        autocheckpoint_ = static_cast<int>(**pages);
        threshold_ = std::max(autocheckpoint_, kCheckpointPages);
        restart_pages_ = wait_at_ = threshold_ * kRestartCopies;
        helper_ = std::move(*helper);
        // The copying thread runs before any commit can wait for it.
        thread_ = std::thread([this] { copy_log(); });
        sqlite3_wal_hook(conn_.handle(), &BulkWrites::committed, this);
    }
    ~BulkWrites() {
        if (thread_.joinable()) {
            // The connection's own checkpoints again, from its next commit on.
            sqlite3_wal_autocheckpoint(conn_.handle(), autocheckpoint_);
            {
                std::lock_guard lock(mutex_);
                done_ = true;
            }
            wake_.notify_one();
            thread_.join();
            helper_ = catalog::Connection();
            // The log held every row of the harvest: the writer never waited for a copy to
            // end, so it was never started again from its beginning, and SQLite keeps a log
            // file at the largest size it reached (about 1 GB for 100,000 photos) for as long
            // as any connection is open. The rest is copied and the file cut back to nothing;
            // a reader that keeps it busy past the connection's wait leaves it as it was.
            (void)sqlite3_wal_checkpoint_v2(conn_.handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        }
        if (cache_) (void)conn_.exec(fmt::format("PRAGMA cache_size={}", *cache_));
    }
    BulkWrites(const BulkWrites&) = delete;
    BulkWrites& operator=(const BulkWrites&) = delete;

  private:
    static constexpr int64_t kCacheKib = -16384;  // 16 MiB
    static constexpr int kCheckpointPages = 4096;  // a copy every 16 MiB of 4 KiB pages at the least
    static constexpr int kRestartCopies = 16;      // the log's bound, in copies' worth of pages

    // After each commit: the log's size in pages.
    static int committed(void* self, sqlite3*, const char*, int pages) {
        auto* me = static_cast<BulkWrites*>(self);
        if (pages < me->restart_pages_) me->wait_at_ = me->restart_pages_;  // started again, or not yet past it
        if (pages < me->threshold_) return SQLITE_OK;
        std::unique_lock lock(me->mutex_);
        const uint64_t asked = ++me->asked_;
        me->wake_.notify_one();
        // Past its bound the log is let catch up: once a copy that began after this commit
        // has ended, every frame is in the catalog and the next transaction writes the log
        // from its beginning again, over pages the system still holds, instead of growing
        // the file by the whole harvest.
        // A reader that holds an older state of the catalog keeps the log from starting again:
        // the writer then waits once more only after another bound's worth of pages.
        if (pages >= me->wait_at_) {
            me->copied_.wait(lock, [&] { return me->finished_ >= asked; });
            me->wait_at_ = pages + me->restart_pages_;
        }
        return SQLITE_OK;
    }
    void copy_log() {
        for (;;) {
            uint64_t pass = 0;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return asked_ > finished_ || done_; });
                if (done_) return;
                pass = asked_;
            }
            // Copies what is committed without waiting for any lock; the writer goes on.
            (void)sqlite3_wal_checkpoint_v2(helper_.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            std::lock_guard lock(mutex_);
            finished_ = pass;
            copied_.notify_all();
        }
    }

    catalog::Connection& conn_;
    std::optional<int64_t> cache_;
    int autocheckpoint_ = 0, threshold_ = 0, restart_pages_ = 0;
    int wait_at_ = 0;  // the log's size at which the writer next waits (its own thread only)
    catalog::Connection helper_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_, copied_;
    uint64_t asked_ = 0, finished_ = 0;  // copies asked for, and the last asked for when one began that has ended
    bool done_ = false;
};

// Writes a catalog's harvest rows as its reader hands the images over, each matched to the
// plan's files first when they could be read.
class Harvest {
  public:
    Harvest(LrScanInputs& in, PlanFiles& files, bool matching, int64_t catalog_id)
        : in_(in), files_(files), matching_(matching), catalog_id_(catalog_id),
          // Commits go by time alone: a catalog's rows are many, and each batch holds the
          // write lock no longer than the batch's age allows.
          batch_(in.conn, std::numeric_limits<std::size_t>::max()) {
        auto ins = in_.conn.prepare(
            "INSERT OR REPLACE INTO lr_harvest(plan_id, catalog_id, lr_image_id, path_key, tail_key, name_key, "
            "facts_json, xmp, plan_file_id) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)");
        if (ins) insert_ = std::move(*ins);
        else error_ = ins.error();
    }

    // Writes one image's row; false once the harvest has ended with an error.
    bool write(const lightroom::LrImage& image) {
        if (error_) return false;
        if (!worth_harvesting(image)) return true;
        const std::string path = match_key(image.facts.lr_path);
        const std::string tail = tail_key(path);
        const std::string name = name_key(image.facts.file_name);
        const std::optional<int64_t> file =
            matching_ ? files_.choose(name, tail, image.facts.capture_time) : std::nullopt;
        batch_.begin();
        insert_.reset();
        insert_.bind(1, in_.plan_id)
            .bind(2, catalog_id_)
            .bind(3, image.lr_image_id)
            .bind(4, path)
            .bind(5, tail)
            .bind(6, name)
            .bind(8, image.xmp)
            .bind(9, file);
        if (image.facts_json.empty()) insert_.bind(7, image.facts.serialize());
        else insert_.bind(7, image.facts_json);
        if (auto ran = insert_.run(); !ran) {
            error_ = ran.error();
            return false;
        }
        ++written_;
        if (file) ++matched_;
        if (auto ticked = batch_.tick(); !ticked) {
            error_ = ticked.error();
            return false;
        }
        return true;
    }

    // Commits what is open; the rows written, or the error that ended the harvest (the rows
    // written before it stay).
    Result<int64_t> finish() {
        if (auto done = batch_.finish(); !done && !error_) error_ = done.error();
        if (error_) return fail(*error_);
        return written_;
    }
    // Rows of this catalog matched to a plan file, as stored.
    int64_t matched() {
        if (!error_) return matched_;
        // After an error some rows may not have been stored: count what is there.
        auto st = in_.conn.prepare("SELECT COUNT(*) FROM lr_harvest WHERE catalog_id=?1 AND plan_file_id IS NOT NULL");
        if (!st) return 0;
        st->bind(1, catalog_id_);
        auto row = st->step();
        return row && *row ? st->column_int(0) : 0;
    }

  private:
    LrScanInputs& in_;
    PlanFiles& files_;
    bool matching_;
    int64_t catalog_id_;
    CommitBatch batch_;
    catalog::Statement insert_;
    std::optional<std::string> error_;
    int64_t written_ = 0;
    int64_t matched_ = 0;
};

// Matches the plan's rows left unmatched by earlier scans (ids up to `earlier`); the number
// matched, or the sentence of what stopped it.
Result<int64_t> match_earlier_rows(LrScanInputs& in, PlanFiles& files, int64_t earlier) {
    struct Unmatched {
        int64_t id;
        std::string name_key, tail_key;
        std::optional<std::string> taken;
    };
    std::vector<Unmatched> rows;
    {
        // The capture time is read out of the facts where they are a JSON object; a facts
        // text that does not read gives none.
        auto st = in.conn.prepare(
            "SELECT id, name_key, tail_key, CASE WHEN json_valid(facts_json) AND json_type(facts_json)='object' THEN "
            "json_extract(facts_json, '$.capture_time') END FROM lr_harvest WHERE plan_id=?1 AND plan_file_id IS NULL "
            "AND id<=?2");
        const char* what = "the Lightroom details found for this import";
        if (!st) return fail(read_failure(what, st.error(), false));
        st->bind(1, in.plan_id).bind(2, earlier);
        for (;;) {
            auto row = st->step();
            if (!row) return fail(read_failure(what, row.error(), true));
            if (!*row) break;
            Unmatched u{st->column_int(0), st->column_text(1), st->column_text(2), std::nullopt};
            if (st->column_type(3) == SQLITE_TEXT) u.taken = st->column_text(3);
            rows.push_back(std::move(u));
        }
    }
    if (rows.empty()) return 0;

    auto upd = in.conn.prepare("UPDATE lr_harvest SET plan_file_id=?2 WHERE id=?1");
    if (!upd) return fail(upd.error());
    CommitBatch batch(in.conn);
    int64_t matched = 0;
    for (const auto& r : rows) {
        const auto chosen = files.choose(r.name_key, r.tail_key, r.taken);
        if (!chosen) continue;
        batch.begin();
        upd->reset();
        upd->bind(1, r.id).bind(2, *chosen);
        if (auto ran = upd->run(); !ran) {
            (void)batch.finish();
            return fail(ran.error());
        }
        ++matched;
        if (auto ticked = batch.tick(); !ticked) return fail(ticked.error());
        if (matched % 500 == 0)
            if (auto done = batch.finish(); !done) return fail(done.error());
    }
    if (auto done = batch.finish(); !done) return fail(done.error());
    return matched;
}

}  // namespace

std::string match_key(std::string_view text) {
    std::string s(text);
    for (char& c : s)
        if (c == '\\') c = '/';
    return core::ascii_lower(core::trim_white_space(s));
}

std::string tail_key(std::string_view path_key) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path_key.size()) {
        const auto slash = path_key.find('/', start);
        const auto end = slash == std::string_view::npos ? path_key.size() : slash;
        if (end > start) parts.push_back(path_key.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (parts.empty()) return {};
    if (parts.size() == 1) return std::string(parts[0]);
    return std::string(parts[parts.size() - 2]) + "/" + std::string(parts.back());
}

LrScanSummary find_catalogs(LrScanInputs& in) {
    LrScanSummary s;
    const auto refs = lightroom::list_catalogs(in.source_kind, in.source);
    if (refs.empty()) return s;

    // The rows earlier scans left: those of this run are matched as they are written.
    int64_t earlier = 0;
    if (auto st = in.conn.prepare("SELECT COALESCE(MAX(id), 0) FROM lr_harvest WHERE plan_id=?1")) {
        st->bind(1, in.plan_id);
        if (auto row = st->step(); row && *row) earlier = st->column_int(0);
    }
    PlanFiles files(in);
    const BulkWrites bulk(in.conn);
    bool files_read = false;  // the plan's files were read, and there are some
    int64_t matched = 0;

    for (const auto& ref : refs) {
        if (core::raised(in.stop)) break;
        if (known_catalog(in.conn, in.plan_id, ref.catalog_path)) {
            ++s.catalogs;
            continue;
        }
        auto handle = lightroom::open_catalog(in.source_kind, in.source, ref, in.scratch);
        if (!handle) {
            s.notes.push_back(handle.error());
            (void)record_catalog(in.conn, in.plan_id, ref.catalog_path, "", 0, handle.error());
            ++s.catalogs;
            continue;
        }
        // Recorded before its images are written, which name it; what the reading found is
        // written to the record afterwards.
        auto id = record_catalog(in.conn, in.plan_id, ref.catalog_path, "", 0, "");
        if (!id) {
            lightroom::release_catalog(*handle);
            s.notes.push_back(id.error());
            continue;
        }
        files_read = files.load() && !files.empty();
        Harvest harvest(in, files, files_read, *id);
        lightroom::LrCatalogRead read = lightroom::read_catalog(
            handle->conn, ref.catalog_path, [&](const lightroom::LrImage& image) { return harvest.write(image); },
            lightroom::ReadOptions{in.workers, true});
        const auto note = handle->note;
        lightroom::release_catalog(*handle);
        auto written = harvest.finish();
        matched += harvest.matched();

        std::vector<std::string> notes = read.notes;
        if (note) notes.push_back(*note);
        if (read.images_listed == 0 && notes.empty())
            notes.push_back("Orrerium read the Lightroom catalog " + ref.catalog_path +
                            " and found no photos listed in it.");
        std::string joined;
        for (const auto& n : notes) joined += (joined.empty() ? "" : " ") + n;
        const auto recorded = finish_catalog(in.conn, *id, read.catalog_version, read.images_listed, joined);
        if (written) s.images += *written;
        else s.notes.push_back(written.error());
        if (!recorded) s.notes.push_back(recorded.error());
        ++s.catalogs;
        for (const auto& n : notes) add_note(s, n);
    }

    bool recount = false;
    if (auto loaded = files.load(); !loaded) {
        s.notes.push_back(loaded.error());
    } else if (!files.empty()) {
        if (auto more = match_earlier_rows(in, files, earlier)) {
            s.matched = matched + *more;
            recount = true;
        } else {
            s.notes.push_back(more.error());
        }
    }
    if (recount) {
        (void)in.conn.exec("BEGIN IMMEDIATE");
        if (auto st = in.conn.prepare(
                "UPDATE lr_catalogs SET images_matched = (SELECT COUNT(*) FROM lr_harvest h WHERE h.catalog_id = "
                "lr_catalogs.id AND h.plan_file_id IS NOT NULL) WHERE plan_id=?1")) {
            st->bind(1, in.plan_id);
            (void)st->run();
        }
        if (in.conn.in_transaction()) (void)in.conn.exec("COMMIT");
    }

    if (auto st = in.conn.prepare(
            "SELECT catalog_path FROM lr_catalogs WHERE plan_id=?1 AND images_seen>0 AND images_matched=0")) {
        st->bind(1, in.plan_id);
        while (s.notes.size() < kLightroomNotes) {
            auto row = st->step();
            if (!row || !*row) break;
            s.notes.push_back("The Lightroom catalog " + st->column_text(0) +
                              " does not list any of the photos in this import.");
        }
    }
    return s;
}

}  // namespace importplan
