// The lists of the Memes page (flagged memes, scan candidates, photos already filed), the
// router's summary, the marks that drop a candidate or a photo from the lists, and the starts
// of the folder scan and the library rescan. The lists and the summary only read.
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "catalog/rows.h"
#include "categories/categories.h"
#include "core/utf8.h"
#include "jobs/runner.h"
#include "library/folder_identity.h"
#include "library/folders.h"
#include "library/thumbnails.h"
#include "settings/folder_checks.h"
#include "settings/folders.h"
#include "settings/published.h"
#include "settings/store.h"
#include "sorting/meme.h"
#include "steward/steward_adapter.h"

namespace meme {

namespace fs = std::filesystem;

namespace {

// Parameter 1 is the flag threshold, so a query that adds paging numbers its own parameters from
// 2. A missing not-a-meme mark counts as unmarked. The flagged count in meme_router_status spells
// out the same condition, and the two must change together or the summary and the list will
// disagree.
constexpr const char* kFlagged =
    "COALESCE(not_a_meme,0)=0 AND meme_routed_at IS NULL AND meme_archived_at IS NULL AND meme_score IS NOT NULL "
    "AND meme_score >= ?1";

// Zero and negative limits become 1, since SQLite takes a negative LIMIT as no limit at all; 5000
// with `most` at 200 becomes 200.
int64_t clamp_limit(int64_t limit, int64_t most) { return std::clamp<int64_t>(limit, 1, most); }
int64_t floor_offset(int64_t offset) { return std::max<int64_t>(0, offset); }

// Follows links, so a link whose target is gone gives false. So does a path whose parent folder
// may not be searched. Files and folders both give true.
bool metadata_readable(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// One COUNT, or the catalog's own error text.
Result<int64_t> count_of(catalog::Connection& conn, const std::string& sql,
                         const std::function<void(catalog::Statement&)>& bind = {}) {
    auto st = conn.prepare(sql);
    if (!st) return fail(std::move(st.error()));
    // An empty std::function throws when called, so a query without parameters skips this.
    if (bind) bind(*st);
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    return *row ? st->column_int(0) : 0;
}

// For side figures, where a failed count shows as 0 instead of failing the whole answer. A list's
// own total goes through count_of, so its failure is reported.
int64_t count_or_zero(catalog::Connection& conn, const std::string& sql) {
    auto n = count_of(conn, sql);
    return n ? *n : 0;
}

// One row read strictly: a NULL or a value of the wrong kind is remembered (the first one)
// and fails the row.
class StrictRow {
  public:
    // Holds a reference to the statement, not a copy of the row, so the values must be read before
    // the statement is stepped again.
    explicit StrictRow(const catalog::Statement& st) : st_(st) {}
    // On a failed read each getter returns a stand-by value, here 0, so the reader can run through
    // all its columns without checking each one. The failure surfaces in `ended`.
    int64_t integer(int col) { return take(catalog::rows::integer(st_, col), int64_t{0}); }
    std::string text(int col) { return take(catalog::rows::text(st_, col), std::string()); }
    std::optional<std::string> opt_text(int col) {
        return take(catalog::rows::opt_text(st_, col), std::optional<std::string>());
    }
    template <class T>
    Result<T> ended(T value) {
        // Must be the reader's last call: it is the only place where a remembered error stops the
        // row. A NULL size, for instance, leaves bytes at 0 until this line turns the whole row
        // into a failure.
        if (!error_.empty()) return fail(error_);
        return value;
    }

  private:
    template <class T>
    T take(Result<T> v, T otherwise) {
        if (v) return std::move(*v);
        // Later errors are dropped, so the message names the first column that failed.
        if (error_.empty()) error_ = std::move(v.error());
        return otherwise;
    }
    const catalog::Statement& st_;
    std::string error_;
};

// Reads the page's rows; the first row that does not read fails the page with `what`'s
// sentence.
template <class Row, class Read>
Result<std::vector<Row>> read_rows(catalog::Statement& st, std::string_view what, Read read) {
    std::vector<Row> out;
    for (;;) {
        auto more = st.step();
        if (!more) return fail(fmt::format("Orrerium could not read {}: {}", what, more.error()));
        // The only way out with a list, so a page cut short by an error is never passed off as
        // complete.
        if (!*more) return out;
        // Each row gets a fresh reader, so an error remembered for one row cannot carry over to
        // the next.
        Result<Row> row = read(StrictRow(st));
        if (!row) return fail(fmt::format("Orrerium could not read {}: {}", what, row.error()));
        out.push_back(std::move(*row));
    }
}

void allow(command::Host& host, const settings::Settings& s, const fs::path& folder) {
    (void)settings::allow_folder_in_scope(host, s, settings::Places::from_process().data_home(), folder);
}

}  // namespace

std::optional<std::string> thumbnail_of(catalog::Connection& conn, const file_guard::Roots& roots, int64_t photo_id) {
    auto shown = library::shown_thumbnail(conn, roots, photo_id);
    if (!shown) return std::nullopt;
    return core::path_text(*shown);
}

file_guard::Roots thumbnail_roots(const settings::Settings& s, const fs::path& root) {
    auto roots = file_guard::Roots::of(root, s);
    // With no thumbnail folder from the settings, only the roots made from the library and its
    // settings count.
    if (auto thumbs = settings::thumbs_dir(s)) roots.others.push_back(*thumbs);
    return roots;
}


namespace {

// The fields a flagged photo and a reviewed one answer alike.
template <typename Row>
void put_photo_fields(core::Json& j, const Row& r) {
    // Replaces whatever j held, so a caller with more fields must add them after this call, as the
    // reviewed row does.
    j = core::Json::object();
    j["photo_id"] = r.photo_id;
    j["name"] = r.name;
    j["score"] = r.score;
    j["reasons"] = r.reasons;
    j["why"] = r.why;
    j["bytes"] = r.bytes;
    j["taken_at"] = r.taken_at;
    // The key is written even when the photo has no thumbnail to show.
    j["thumb"] = core::or_null(r.thumb);
}

}  // namespace

void to_json(core::Json& j, const FlaggedMemeRow& r) { put_photo_fields(j, r); }

void to_json(core::Json& j, const FlaggedMemes& p) {
    j = core::Json::object();
    j["total"] = p.total;
    j["threshold"] = p.threshold;
    j["items"] = p.items;
}

void to_json(core::Json& j, const MemeCandidateRow& r) {
    j = core::Json::object();
    j["id"] = r.id;
    j["path"] = r.path;
    j["bytes"] = r.bytes;
    j["score"] = r.score;
    j["reasons"] = r.reasons;
    j["why"] = r.why;
    j["scanned_at"] = r.scanned_at;
    j["file_exists"] = r.file_exists;
    j["in_library"] = r.in_library;
}

void to_json(core::Json& j, const MemeCandidates& p) {
    j = core::Json::object();
    j["total"] = p.total;
    j["items"] = p.items;
}

void to_json(core::Json& j, const MemeRouterStatus& s) {
    j = core::Json::object();
    j["flag_threshold"] = s.flag_threshold;
    j["move_threshold"] = s.move_threshold;
    j["auto_route"] = s.auto_route;
    j["memes_dir"] = s.memes_dir;
    j["memes_dir_exists"] = s.memes_dir_exists;
    j["archive_dir"] = s.archive_dir;
    j["archive_dir_exists"] = s.archive_dir_exists;
    j["routed"] = s.routed;
    j["archived"] = s.archived;
    j["flagged"] = s.flagged;
    j["not_a_meme"] = s.not_a_meme;
    j["eligible"] = s.eligible;
    // Both batch fields stay empty when no move is left to undo, and the count beside them is then
    // 0.
    j["last_batch"] = core::or_null(s.last_batch);
    j["last_batch_action"] = core::or_null(s.last_batch_action);
    j["last_batch_count"] = s.last_batch_count;
}

void to_json(core::Json& j, const ReviewedMemeRow& r) {
    put_photo_fields(j, r);
    j["path"] = r.path;
    j["archived"] = r.archived;
    j["routed_kind"] = core::or_null(r.routed_kind);
}

void to_json(core::Json& j, const ReviewedMemes& p) {
    j = core::Json::object();
    j["total"] = p.total;
    j["archived_total"] = p.archived_total;
    j["items"] = p.items;
}

// Answers one page, highest score first, with `total` counting every match and not just the page.
// The threshold is the flag threshold, not the higher-stakes one used for moving files. A request
// for 500 rows gets at most 200, so a caller has to advance its offset by the rows it received.
Result<FlaggedMemes> memes_in_library(command::CallContext& ctx, int64_t offset, int64_t limit) {
    auto lib = open_library_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    const auto thumbs = thumbnail_roots(lib->settings, lib->root);
    FlaggedMemes page;
    page.threshold = lib->settings.meme_threshold;
    auto total = count_of(lib->conn, fmt::format("SELECT COUNT(*) FROM photos WHERE {}", kFlagged),
                          [&](catalog::Statement& st) { st.bind(1, page.threshold); });
    if (!total) return fail(std::move(total.error()));
    page.total = *total;

    // The id settles equal scores; without it, photos with the same score could change places
    // between two queries and be repeated or skipped from one page to the next.
    auto st = lib->conn.prepare(fmt::format(
        "SELECT id, original_name, meme_score, COALESCE(meme_reasons,''), size, taken_at, hash FROM photos WHERE {} "
        "ORDER BY meme_score DESC, id DESC LIMIT ?2 OFFSET ?3",
        kFlagged));
    if (!st) return fail(std::move(st.error()));
    st->bind(1, page.threshold).bind(2, clamp_limit(limit, 200)).bind(3, floor_offset(offset));
    auto items = read_rows<FlaggedMemeRow>(*st, "the flagged memes in your library", [](StrictRow r) {
        FlaggedMemeRow m;
        m.photo_id = r.integer(0);
        m.name = r.text(1);
        m.score = r.integer(2);
        m.reasons = r.text(3);
        m.bytes = r.integer(4);
        m.taken_at = r.text(5);
        return r.ended(std::move(m));
    });
    if (!items) return fail(std::move(items.error()));
    // Runs once every row has read, so thumbnails are looked up and proven only for a page that
    // will be returned.
    for (auto& m : *items) {
        m.why = steward_adapter::reasons_in_words(m.reasons);
        m.thumb = thumbnail_of(lib->conn, thumbs, m.photo_id);
    }
    page.items = std::move(*items);
    return page;
}

// Takes its rows from the catalog but asks the disk about each file on every call.
Result<MemeCandidates> meme_candidates_list(command::CallContext& ctx, int64_t offset, int64_t limit) {
    auto lib = open_library_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    // The library by what its folder is: a candidate found through a second mount of it is in it.
    const library::PlaceSet library_folder(std::vector<fs::path>{lib->root});
    // Only the newest row of each path counts: a file scanned twice is listed once.
    constexpr const char* kLatest = "id IN (SELECT MAX(id) FROM meme_candidates GROUP BY path)";
    MemeCandidates page;
    auto total = count_of(lib->conn, fmt::format("SELECT COUNT(*) FROM meme_candidates WHERE {}", kLatest));
    if (!total) return fail(std::move(total.error()));
    page.total = *total;
    auto st = lib->conn.prepare(fmt::format(
        "SELECT id, path, bytes, score, reasons, scanned_at FROM meme_candidates WHERE {} "
        "ORDER BY score DESC, id DESC LIMIT ?1 OFFSET ?2",
        kLatest));
    if (!st) return fail(std::move(st.error()));
    st->bind(1, clamp_limit(limit, 200)).bind(2, floor_offset(offset));
    auto items = read_rows<MemeCandidateRow>(*st, "the meme candidates found on disk", [](StrictRow r) {
        MemeCandidateRow m;
        m.id = r.integer(0);
        m.path = r.text(1);
        m.bytes = r.integer(2);
        m.score = r.integer(3);
        m.reasons = r.text(4);
        // If the reasons failed to read, this works on an empty text and the row is then refused
        // by `ended`.
        m.why = steward_adapter::reasons_in_words(m.reasons);
        m.scanned_at = r.text(5);
        return r.ended(std::move(m));
    });
    if (!items) return fail(std::move(items.error()));
    // Neither answer is stored with the candidate. One whose file has since been deleted stays in
    // the list with `file_exists` false.
    for (auto& m : *items) {
        m.file_exists = metadata_readable(m.path);
        m.in_library = library_folder.holds(fs::path(m.path));
    }
    page.items = std::move(*items);
    return page;
}

// Checks run from the plainest mistake to the costliest: blank, relative, missing, a file,
// unresolvable, a refused place, no library. The page's scope widens and the job starts only after
// all of them pass, so a refusal leaves nothing changed.
Result<int64_t> meme_scan_start(command::CallContext& ctx, std::string path) {
    const auto s = ctx.state.settings_copy();
    // Only a folder the user can name in full is scanned, and only what it really is (links
    // resolved) is shown to the page and handed to the job.
    const fs::path given(path);
    // For messages only. A path that is not valid UTF-8 is altered here, so the checks and the job
    // work from the original bytes.
    const std::string shown = core::utf8_lossy(path);
    // Trimming serves this test alone; a folder name that begins or ends with a space is used as
    // given.
    if (core::trim_white_space(path).empty()) return fail(std::string("Choose a folder to scan for memes first."));
    if (!given.is_absolute())
        return fail(fmt::format("\u201c{}\u201d is not a full folder path, so Orrerium cannot tell which folder to "
                                "scan. Nothing was started.",
                                shown));
    std::error_code ec;
    // Looks through links, so a link to a folder passes as a folder.
    const auto status = fs::status(given, ec);
    // A folder that cannot be looked at, for lack of permission for example, gets the same
    // sentence as one that is not there.
    if (ec || !fs::exists(status))
        return fail(fmt::format("There is no folder at {}. Nothing was started.", shown));
    if (!fs::is_directory(status))
        return fail(fmt::format("{} is a file, not a folder. Choose the folder that holds it. Nothing was started.",
                                shown));
    // Can still fail after the checks above, if the folder disappears in between. The refusal of
    // places below judges this resolved path, so a link cannot lead the scan into a refused place
    // under another name.
    const fs::path folder = fs::canonical(given, ec);
    if (ec)
        return fail(fmt::format("Orrerium could not open the folder {} ({}). Nothing was started.", shown,
                                ec.message()));
    // The places every other scan of a folder from outside refuses: the whole system, its own
    // folders (the files of /proc and /sys are not pictures, and some never end), Orrerium's data.
    if (auto refusal = settings::source_place_refusal(folder.string(), "folder")) return fail(std::move(*refusal));
    // Comes after the folder checks, so a wrong folder is reported first even when no library is
    // set.
    if (settings::is_blank(s.library_root)) return fail(std::string(jobs::kNoLibraryConfigured));
    allow(ctx.host, s, folder);
    core::Json params = core::Json::object();
    params["path"] = folder.string();
    // Fixed at the start: a threshold changed in the settings while the scan is waiting or running
    // does not affect it.
    params["threshold"] = s.meme_threshold;
    return jobs::start_job(ctx.state, "meme_scan", std::move(params));
}

// Removes the catalog row and leaves the file on disk alone. An id that matches no row is no error
// to SQLite.
Status meme_dismiss_candidate(command::CallContext& ctx, int64_t id) {
    auto lib = open_library_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    auto st = lib->conn.prepare("DELETE FROM meme_candidates WHERE id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, id);
    return st->run();
}

Status meme_not_a_meme(command::CallContext& ctx, int64_t photo_id) {
    auto lib = open_library_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    // The mark takes the photo out of the flagged list and the eligible count, and clearing the
    // routable flag withdraws an earlier judgement. The score stays, and a file already moved is
    // not moved back.
    auto st = lib->conn.prepare("UPDATE photos SET not_a_meme=1, meme_routable=0 WHERE id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, photo_id);
    return st->run();
}

// Fails only when the catalog cannot be opened. Every later lookup that goes wrong leaves its
// fields at their defaults, so one unreadable figure does not cost the page its whole summary.
Result<MemeRouterStatus> meme_router_status(command::CallContext& ctx) {
    auto lib = open_library_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    const settings::Settings& s = lib->settings;
    MemeRouterStatus out;
    out.flag_threshold = s.meme_threshold;
    out.move_threshold = settings::meme_move_threshold_in_use(s);
    out.auto_route = s.meme_auto_route;
    // Two tests, one for a failed lookup and one for no folder being set; in both cases the
    // folder's text stays empty and it counts as absent.
    if (auto memes = categories::filing_folder(lib->conn, s, "memes"); memes && *memes) {
        out.memes_dir = core::utf8_lossy(**memes);
        out.memes_dir_exists = metadata_readable(**memes);
    }
    if (auto archive = settings::memes_archive_dir(s)) {
        out.archive_dir = core::path_text(*archive);
        out.archive_dir_exists = metadata_readable(*archive);
    }
    // Takes the newest batch that still has standing moves; a batch undone in full is passed over
    // for the one before it. If the batch mixes actions, the commonest one speaks for it, with
    // ties settled by name. Batch 12 with 5 routes and 2 archivings standing gives 12, "route" and
    // 5, not 7.
    if (auto st = lib->conn.prepare(
            "SELECT batch, action, COUNT(*) AS n FROM meme_moves WHERE reversed_at IS NULL AND "
            "batch=(SELECT MAX(batch) FROM meme_moves WHERE reversed_at IS NULL) GROUP BY batch, action "
            "ORDER BY n DESC, action LIMIT 1")) {
        if (auto row = st->step(); row && *row) {
            out.last_batch = st->column_int(0);
            out.last_batch_action = st->column_text(1);
            out.last_batch_count = st->column_int(2);
        }
    }
    auto& conn = lib->conn;
    out.routed = count_or_zero(conn, "SELECT COUNT(*) FROM photos WHERE meme_routed_at IS NOT NULL");
    out.archived = count_or_zero(conn, "SELECT COUNT(*) FROM photos WHERE meme_archived_at IS NOT NULL");
    // The threshold is written into the text because count_or_zero binds no parameters.
    out.flagged = count_or_zero(
        conn, fmt::format("SELECT COUNT(*) FROM photos WHERE COALESCE(not_a_meme,0)=0 AND meme_routed_at IS NULL AND "
                          "meme_archived_at IS NULL AND meme_score IS NOT NULL AND meme_score >= {}",
                          s.meme_threshold));
    out.not_a_meme = count_or_zero(conn, "SELECT COUNT(*) FROM photos WHERE COALESCE(not_a_meme,0)=1");
    // Goes by the marks in the row whatever the score, so photos that were never scored are
    // counted too.
    out.eligible = count_or_zero(conn,
                                 "SELECT COUNT(*) FROM photos WHERE COALESCE(is_video,0)=0 AND COALESCE(raw_linked,0)=0 "
                                 "AND COALESCE(not_a_meme,0)=0 AND meme_routed_at IS NULL AND meme_archived_at IS NULL");
    return out;
}

// Lists filed photos by one of two stamps: archived or routed. Its limit reaches 2000 rows, ten
// times that of the other two lists.
Result<ReviewedMemes> memes_review_list(command::CallContext& ctx, int64_t offset, int64_t limit, bool archived) {
    auto lib = open_library_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    const auto thumbs = thumbnail_roots(lib->settings, lib->root);
    // A column name cannot be a bound parameter, so it is written into the SQL; it is one of these
    // two fixed names and never text from the caller.
    const char* column = archived ? "meme_archived_at" : "meme_routed_at";
    ReviewedMemes page;
    auto total = count_of(lib->conn, fmt::format("SELECT COUNT(*) FROM photos WHERE {} IS NOT NULL", column));
    if (!total) return fail(std::move(total.error()));
    page.total = *total;
    // Given for either view, so the number of archived photos is known while the routed ones are
    // listed.
    page.archived_total = count_or_zero(lib->conn, "SELECT COUNT(*) FROM photos WHERE meme_archived_at IS NOT NULL");
    // A filed photo need not have a score, reasons or a path, and the strict reader would fail the
    // page on a NULL, so these get defaults. A photo without a score reads as 0 and sorts among
    // the lowest. Size and date have no default, so a NULL there does fail the page.
    auto st = lib->conn.prepare(fmt::format(
        "SELECT id, original_name, COALESCE(meme_score,0), COALESCE(meme_reasons,''), size, taken_at, hash, "
        "COALESCE(rel_path,''), meme_archived_at IS NOT NULL, routed_kind FROM photos WHERE {} IS NOT NULL "
        "ORDER BY COALESCE(meme_score,0) DESC, id DESC LIMIT ?1 OFFSET ?2",
        column));
    if (!st) return fail(std::move(st.error()));
    st->bind(1, clamp_limit(limit, 2000)).bind(2, floor_offset(offset));
    auto items = read_rows<ReviewedMemeRow>(*st, "the memes you have already reviewed", [](StrictRow r) {
        ReviewedMemeRow m;
        m.photo_id = r.integer(0);
        m.name = r.text(1);
        m.score = r.integer(2);
        m.reasons = r.text(3);
        m.bytes = r.integer(4);
        m.taken_at = r.text(5);
        m.path = r.text(7);
        // Read from the row, not from the argument, because the condition for the routed list says
        // nothing about the archive stamp.
        m.archived = r.integer(8) != 0;
        // The one column where NULL is a proper answer, hence the optional read.
        m.routed_kind = r.opt_text(9);
        return r.ended(std::move(m));
    });
    if (!items) return fail(std::move(items.error()));
    for (auto& m : *items) {
        m.why = steward_adapter::reasons_in_words(m.reasons);
        m.thumb = thumbnail_of(lib->conn, thumbs, m.photo_id);
    }
    page.items = std::move(*items);
    return page;
}

// Prepares the folders before starting the job, so a missing drive or a folder that cannot be made
// is reported to the caller at once and no job is started.
Result<int64_t> meme_rescan_start(command::CallContext& ctx, std::optional<uint8_t> threshold) {
    const auto live = ctx.state.settings_copy();
    // A given 30 becomes 50 and 120 becomes 100; with none given, a setting of 85 stays 85.
    const int64_t n = std::clamp<int64_t>(threshold.value_or(live.meme_move_threshold), 50, 100);
    {
        auto lib = open_library_catalog(ctx.state);
        if (!lib) return fail(std::move(lib.error()));
        auto memes = categories::filing_folder(lib->conn, lib->settings, "memes");
        if (!memes) return fail(std::move(memes.error()));
        // With no memes folder to file into, nothing is prepared and the rescan still starts.
        if (*memes) {
            const fs::path folder(**memes);
            // Made as the filing makes it: a memes folder set outside the library that is missing
            // (its drive unplugged) is said so, never made again on the system disk.
            if (auto there = library::settings_folder_there(lib->root, lib->settings, folder); !there)
                return fail(std::move(there.error()));
            if (auto made = library::make_filing_folder(lib->root, lib->settings, folder); !made)
                return fail(fmt::format("The memes folder {} could not be created: {}", core::path_text(folder),
                                        made.error()));
            allow(ctx.host, lib->settings, folder);
        }
        // The archive folder is only opened to the page, not checked or created, since this
        // command prepares the memes folder alone.
        if (auto archive = settings::memes_archive_dir(lib->settings)) allow(ctx.host, lib->settings, *archive);
    }  // the catalog is closed before the job opens its own
    core::Json params = core::Json::object();
    // The number already held to its range goes to the job, so a later change of the setting does
    // not reach this run. No batch is set here; the job keeps its own in these parameters when it
    // first takes one.
    params["threshold"] = n;
    return jobs::start_job(ctx.state, "meme_rescan", std::move(params));
}

}  // namespace meme
