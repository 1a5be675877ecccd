/*
 * Keeps the two waiting lists of the catalog, import_queue for folders and archive_queue for
 * archives, and decides which folders may be a source at all. Each command opens its own catalog
 * connection through library_context. Adding runs the refusals first, then tests for a waiting
 * duplicate and inserts in one transaction, and finally reads the new row back as JSON. Deleting
 * either asks the running work to stop or removes the row together with its notice and its idle
 * plans. One column table per queue drives both the SELECT list and the row reader, so the two
 * cannot drift apart.
 */
#include "queue/queue.h"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "catalog/rows.h"
#include "core/filekinds.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/data_home.h"
#include "library/folder_identity.h"
#include "library/folders.h"
#include "vaults/records.h"
#include "queue/known_sources.h"
#include "lightroom/catalog_notices.h"
#include "queue/preflight.h"
#include "queue/scan_all.h"
#include "lightroom/import_lrc.h"
#include "queue/entry_plans.h"
#include "jobs/gate.h"
#include "jobs/store.h"
#include "recycle/disposal.h"
#include "settings/folder_checks.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace queue {

namespace fs = std::filesystem;

namespace {

// The Opt kinds let a database NULL through as JSON null. A NULL in a plain kind is handed to the
// typed reader like any other value.
enum class Col { Int, OptInt, Text, OptText };
struct QueueColumn {
    // Serves both as the SQL column name and as the JSON key, so renaming one renames the other.
    const char* name;
    Col kind;
};

// The position in this array is the column index read_row uses, so a SELECT meant for it must take
// its columns from import_column_list. The array size has to match the entries: a larger one would
// leave entries with a null name.
constexpr std::array<QueueColumn, 27> kImportColumns{{
    {"id", Col::Int},
    {"path", Col::Text},
    {"folder_id", Col::OptInt},
    {"state", Col::Text},
    {"total", Col::Int},
    {"processed", Col::Int},
    {"new_count", Col::Int},
    {"exact_dup_count", Col::Int},
    {"review_count", Col::Int},
    {"error_count", Col::Int},
    {"errors_json", Col::Text},
    {"error_summary_json", Col::Text},
    {"added_at", Col::Text},
    {"started_at", Col::OptText},
    {"finished_at", Col::OptText},
    {"total_bytes", Col::Int},
    {"raw_count", Col::Int},
    {"raw_bytes", Col::Int},
    {"nonraw_count", Col::Int},
    {"nonraw_bytes", Col::Int},
    {"likely_screenshot_count", Col::Int},
    {"likely_screenshot_bytes", Col::Int},
    {"video_count", Col::Int},
    {"video_bytes", Col::Int},
    {"other_count", Col::Int},
    {"other_bytes", Col::Int},
    {"transfer_mode", Col::OptText},
}};

// Not interchangeable with the import list: the third column is kind instead of folder_id, and
// total_bytes comes before processed. Rows read with the wrong list would put values under the
// wrong keys.
constexpr std::array<QueueColumn, 27> kArchiveColumns{{
    {"id", Col::Int},
    {"path", Col::Text},
    {"kind", Col::Text},
    {"state", Col::Text},
    {"total", Col::Int},
    {"total_bytes", Col::Int},
    {"processed", Col::Int},
    {"new_count", Col::Int},
    {"exact_dup_count", Col::Int},
    {"review_count", Col::Int},
    {"error_count", Col::Int},
    {"errors_json", Col::Text},
    {"error_summary_json", Col::Text},
    {"added_at", Col::Text},
    {"started_at", Col::OptText},
    {"finished_at", Col::OptText},
    {"raw_count", Col::Int},
    {"raw_bytes", Col::Int},
    {"nonraw_count", Col::Int},
    {"nonraw_bytes", Col::Int},
    {"likely_screenshot_count", Col::Int},
    {"likely_screenshot_bytes", Col::Int},
    {"video_count", Col::Int},
    {"video_bytes", Col::Int},
    {"other_count", Col::Int},
    {"other_bytes", Col::Int},
    {"transfer_mode", Col::OptText},
}};

template <std::size_t N>
std::string column_list(const std::array<QueueColumn, N>& cols) {
    // Gives "id, path, folder_id, ..." for the import queue, in array order.
    std::string out;
    for (const auto& c : cols) {
        if (!out.empty()) out += ", ";
        out += c.name;
    }
    return out;
}

template <std::size_t N>
Result<core::Json> read_row(const catalog::Statement& st, const std::array<QueueColumn, N>& cols) {
    // The statement must already stand on a row. The first column that cannot be read fails the
    // whole row, and its name is added in brackets so that the message tells which one it was.
    core::Json row = core::Json::object();
    for (int i = 0; i < static_cast<int>(N); ++i) {
        const QueueColumn& c = cols[static_cast<std::size_t>(i)];
        if (st.is_null(i) && (c.kind == Col::OptInt || c.kind == Col::OptText)) {
            row[c.name] = nullptr;
            continue;
        }
        if (c.kind == Col::Int || c.kind == Col::OptInt) {
            auto v = catalog::rows::integer(st, i);
            if (!v) return fail(fmt::format("{} ({})", v.error(), c.name));
            row[c.name] = *v;
        } else {
            auto v = catalog::rows::text(st, i);
            if (!v) return fail(fmt::format("{} ({})", v.error(), c.name));
            row[c.name] = *v;
        }
    }
    return row;
}

// Work in progress comes first, then paused, then queued, then every other state, with the highest
// id first inside each group. Row 5 in some other state, 6 queued, 7 running and 8 queued are
// listed as 7, 8, 6, 5.
constexpr const char* kListingOrder =
    " ORDER BY CASE state WHEN 'running' THEN 0 WHEN 'scanning' THEN 0 WHEN 'paused' THEN 1 WHEN 'queued' THEN 2 "
    "ELSE 3 END, id DESC";

Result<core::Json> list_rows(const command::State& state, const std::string& table, const std::string& columns,
                             Result<core::Json> (*reader)(const catalog::Statement&), const char* what) {
    auto ctx = library_context(state);
    if (!ctx) return fail(std::move(ctx.error()));
    // The table and column names are joined into the SQL as text, because names cannot be bound as
    // parameters. They must therefore stay fixed strings of this program, as they are in both
    // callers.
    auto st = ctx->conn.prepare("SELECT " + columns + " FROM " + table + kListingOrder);
    if (!st) return fail(std::move(st.error()));
    core::Json rows = core::Json::array();
    for (;;) {
        auto more = st->step();
        if (!more) return fail(fmt::format("Orrerium could not read the {}: {}", what, more.error()));
        if (!*more) break;
        auto row = reader(*st);
        // One unreadable row fails the whole listing; a shortened list is never returned as if it
        // were complete.
        if (!row) return fail(fmt::format("Orrerium could not read the {}: {}", what, row.error()));
        rows.push_back(std::move(*row));
    }
    return rows;
}

Result<core::Json> read_back(catalog::Connection& conn, const std::string& table, const std::string& columns,
                             Result<core::Json> (*reader)(const catalog::Statement&), int64_t id) {
    // Reading the row back brings in the columns the INSERT did not set. Both callers do this
    // after their commit, so an entry removed in that short gap is reported as not found.
    auto st = conn.prepare("SELECT " + columns + " FROM " + table + " WHERE id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, id);
    auto more = st->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return fail(fmt::format("queue entry {} not found", id));
    return reader(*st);
}

// The queue's duplicate test: a row of the same comparable path still waiting (a row written
// without one is compared by its path as given). A failed query is no refusal.
std::optional<std::string> waiting_state(catalog::Connection& conn, const std::string& table, const std::string& key) {
    // Rows in any state other than these four do not count, so a source that is no longer waiting
    // can be queued again.
    auto st = conn.prepare("SELECT state FROM " + table +
                           " WHERE (norm_path=?1 OR (norm_path IS NULL AND path=?1)) AND state IN "
                           "('queued','scanning','running','paused') LIMIT 1");
    if (!st) return std::nullopt;
    st->bind(1, key);
    auto more = st->step();
    if (!more || !*more) return std::nullopt;
    return st->column_text(0);
}

// Called on insert as well as on removal, so that a new row does not start out with a notice
// stored under its id. Failures here are swallowed: the queue change goes ahead even if the notice
// could not be cleared.
void clear_notice(catalog::Connection& conn, std::string_view kind, int64_t id) {
    if (!lightroom::put_import_lrc(conn)) return;
    if (auto st = conn.prepare("DELETE FROM import_lrc WHERE kind=?1 AND queue_id=?2")) {
        st->bind(1, kind).bind(2, id);
        (void)st->run();
    }
}

bool is_folder(const std::string& path) {
    // stat follows links, so a link to a folder counts as a folder.
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every kind other than "archive" means the folder queue; the callers here pass "folder" or
// "archive".
std::string table_of(std::string_view kind) { return kind == "archive" ? "archive_queue" : "import_queue"; }

}  // namespace

Result<LibraryContext> library_context(const command::State& state) {
    // A copy of the settings travels with the connection, so one command judges everything by the
    // same settings even if they change meanwhile. root is built as a copy of the string, which is
    // why s can be moved afterwards.
    settings::Settings s = state.settings_copy();
    if (!s.library_root) return fail(settings::kNoLibraryFolder);
    fs::path root(*s.library_root);
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(std::move(conn.error()));
    return LibraryContext{std::move(root), std::move(*conn), std::move(s)};
}

const std::string& import_column_list() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::string list = column_list(kImportColumns);
    return list;
}

const std::string& archive_column_list() {
    static const std::string list = column_list(kArchiveColumns);
    return list;
}

// A plain function with the column table fixed, so that list_rows and read_back can take it as a
// pointer. It belongs with import_column_list, as the next one does with archive_column_list.
Result<core::Json> read_queue_row(const catalog::Statement& row) { return read_row(row, kImportColumns); }
Result<core::Json> read_archive_queue_row(const catalog::Statement& row) { return read_row(row, kArchiveColumns); }

// Only a row that can be read and says "running" or "queued" counts as active. No job id, a failed
// query and a missing job all give false, and remove_queue_row then marks the plan abandoned.
bool job_still_active(catalog::Connection& conn, std::optional<int64_t> job_id) {
    if (!job_id) return false;
    auto st = conn.prepare("SELECT state FROM jobs WHERE id=?1");
    if (!st) return false;
    st->bind(1, *job_id);
    auto more = st->step();
    if (!more || !*more) return false;
    const std::string state = st->column_text(0);
    return state == "running" || state == "queued";
}

namespace {

constexpr const char* kVaultsApart = "Orrerium never imports one vault's photographs into another.";
constexpr const char* kCopiesKept = "Its files are copies of photographs a vault already holds.";
constexpr const char* kFilesPhotosThere =
    "Orrerium files your library's photos there, so the files in it are already your library's photographs.";

// A folder of Orrerium's own that no source may hold anywhere below it: a scan of the source
// would plan its files (a vault's photographs, the thumbnails of its hidden folder, the
// settings, the protected copies) as new photographs.
struct HeldPlace {
    library::Place place;    // the folder as it is, compared by what it is
    std::string shown;       // the folder as the sentence names it
    std::string what;        // "your Travel vault"
    const char* why;
    std::string vault_name;  // set for a vault other than the open one
};

// The order of the add calls matters, because a place already listed is not added again and the
// first wording wins. A registered vault that is the same place as one of the library's own
// folders therefore keeps the library entry with its empty vault_name, and is not taken for
// another vault.
std::vector<HeldPlace> places_no_source_holds(const settings::Settings& s, const recycle::VaultPlaces& places) {
    std::vector<HeldPlace> out;
    const auto add = [&](const fs::path& folder, std::string what, const char* why, std::string vault_name = {}) {
        library::Place place = library::Place::of(folder);
        // A folder that is unset or does not resolve cannot be compared with a source, so it is
        // left out.
        if (place.empty() || place.resolved().empty()) return;
        for (const auto& held : out)
            if (held.place.same_as(place)) return;
        out.push_back({std::move(place), folder.string(), std::move(what), why, std::move(vault_name)});
    };
    // The library's own folders come from the one list of every folder it files photos into;
    // the others of that list are refused, by that list, after these.
    using Kind = library::FilingFolder::Kind;
    const auto filing = library::filing_folders(s);
    for (const auto& folder : filing)
        if (folder.kind == Kind::Library || folder.kind == Kind::RawVault || folder.kind == Kind::VideoFolder)
            add(folder.folder, folder.what,
                "Orrerium would import the library's own photographs and previews again as new ones.");
    std::vector<vaults::VaultRecord> records;
    // Without a data home there is no registry to read; records stays empty and both loops over it
    // do nothing.
    if (places.data_home) records = vaults::load_registry(*places.data_home).registry.vaults;
    for (const auto& v : records) add(v.path, fmt::format("your {} vault", v.name), kVaultsApart, v.name);
    // A vault the registry does not list (yet) still lies where vaults live.
    for (const auto& root : places.allowed_roots) {
        std::error_code ec;
        // ec ends the walk of this root, so a root that is missing or unreadable adds nothing. The
        // separate e below lets one failing entry be passed over without ending the walk.
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code e;
            // A direct subfolder counts as a vault when its own hidden folder holds a catalog.db
            // file; deeper levels are not searched.
            if (!fs::is_regular_file(it->path() / library::kOwnFolderName / "catalog.db", e)) continue;
            const std::string name =
                recycle::other_vault_name({}, it->path(), places).value_or(it->path().filename().string());
            add(it->path(), fmt::format("your {} vault", name), kVaultsApart, name);
        }
    }
    for (const auto& folder : filing)
        if (folder.kind == Kind::ProtectedCopy) add(folder.folder, folder.what, kCopiesKept);
    // The protected copies of registered vaults are held apart from the vaults themselves, since
    // they can be set to lie elsewhere. Their entries carry no vault_name, so they refuse a source
    // that contains them but do not produce the sentence about opening another vault.
    for (const auto& v : records)
        if (!settings::is_blank(v.folders.originals_vault_dir))
            add(*settings::default_originals_dir(*v.folders.originals_vault_dir),
                fmt::format("the protected copy of your {} vault", v.name), kCopiesKept);
    if (places.data_home)
        add(*places.data_home, "Orrerium's own data folder", "That is where Orrerium keeps its settings, not photographs.");
    return out;
}

}  // namespace

std::string filing_folder_refusal(const library::FilingMeeting& m) {
    constexpr const char* why = kFilesPhotosThere;
    // A path need not be valid UTF-8, while the sentence has to be text, hence the lossy
    // conversion.
    const std::string shown = core::utf8_lossy(m.folder.folder.native());
    // With a filing folder at /p/lib, the source /p gets the "contains" sentence, /p/lib gets "is"
    // and /p/lib/2020 gets "lies inside".
    if (!m.inside)
        return fmt::format("That folder contains {} ({}). {} Pick a folder that does not hold it.", m.folder.what,
                           shown, why);
    return fmt::format("That folder {} {} ({}). {} Pick a source folder that is not one of the library's.",
                       m.same ? "is" : "lies inside", m.folder.what, shown, why);
}

namespace {

std::string belongs_to_vault(const std::string& name) {
    return fmt::format(
        "That folder belongs to your {} vault \u2014 open that vault instead. Orrerium never imports one vault's "
        "photographs into another.",
        name);
}

}  // namespace

// Returns the sentence for the first rule that applies, or nothing when the folder may be a
// source. The order decides which sentence is shown where several rules fit: the library itself,
// the place check, another vault, a hidden own folder, a source that contains a held place, and
// last the other filing folders.
std::optional<std::string> source_refusal(const settings::Settings& s, std::string_view path) {
    const fs::path given{std::string(path)};
    // Every folder is compared by what it is: the library reached through a second mount or a
    // bind mount is the library all the same.
    const library::Place source = library::Place::of(given);
    // Blank entries are skipped, since an unset folder is no place to compare with.
    for (const auto& own : queue::library_own_folders(s))
        if (!own.empty() && source.within(library::Place::of(fs::path(own)))) return std::string(kInsideLibrary);
    if (auto place = source_place_refusal(path, "folder")) return place;
    const std::string comparable = core::normalize_path(given);
    const std::string library_given = settings::is_blank(s.library_root) ? std::string() : *s.library_root;
    const std::vector<std::string> managed_keys = library::managed_folders(library_given, s);
    const std::vector<fs::path> managed(managed_keys.begin(), managed_keys.end());
    const recycle::VaultPlaces places = recycle::vault_places();
    if (auto vault = recycle::other_vault_name(managed, given, places)) return belongs_to_vault(*vault);
    // Used in both directions: a source inside a named vault is refused just below, and a source
    // that contains any listed place is refused further down. The first test is left out for a
    // path under the library's managed folders, so a folder of this library is not turned away as
    // belonging to another vault.
    const auto held = places_no_source_holds(s, places);
    // A listed vault kept outside the places vaults live in is another vault all the same.
    if (!library::is_under_any(managed_keys, given))
        for (const auto& h : held)
            if (!h.vault_name.empty() && source.within(h.place)) return belongs_to_vault(h.vault_name);
    // The path is tested both as given and normalized, and either spelling is enough to refuse it.
    if (library::lies_in_own_folder(given) || library::lies_in_own_folder(comparable))
        return std::string(kInsideOwnFolder);
    // The reverse of the checks above. A source /data/photos is refused when a vault lies at
    // /data/photos/Travel, because the scan would descend into it.
    for (const auto& h : held)
        if (h.place.within(source))
            return fmt::format("That folder contains {} ({}). {} Pick a folder that does not hold it.", h.what,
                               h.shown, h.why);
    // Every folder the library files photos into is the library, wherever it is set: its files
    // are the library's photographs, and a scan would decline each as a duplicate of itself.
    if (auto meeting = library::meets_filing_folder(s, given)) return filing_folder_refusal(*meeting);
    return std::nullopt;
}

Result<core::Json> enqueue_folder(const command::State& state, std::string_view path) {
    auto ctx = library_context(state);
    if (!ctx) return fail(std::move(ctx.error()));
    const std::string given(path);
    // An empty path, a relative one or one with a NUL byte is put to the place check before the
    // disk is asked, as stat would read a path only up to the NUL. Other paths meet the folder
    // test first, so a missing folder is answered with "Not a folder".
    if (given.empty() || given.front() != '/' || given.find('\0') != std::string::npos) {
        if (auto place = source_place_refusal(given, "folder")) return fail(std::move(*place));
    }
    if (!is_folder(given)) return fail("Not a folder: " + given);
    if (auto refusal = source_refusal(ctx->settings, given)) return fail(std::move(*refusal));

    auto inserted = insert_folder_row(ctx->conn, given);
    if (!inserted) return fail(std::move(inserted.error()));
    // An empty id without an error means the folder is already waiting; the state found goes into
    // the sentence.
    if (!inserted->id) return fail(std::string(kAlreadyQueuedFolder) + inserted->waiting + ").");
    return read_back(ctx->conn, "import_queue", import_column_list(), &read_queue_row, *inserted->id);
}

// Has three outcomes: an error, an id for a new row, or an empty id with the state of the entry
// already waiting. It does not run source_refusal itself, so that is up to the caller, as in
// enqueue_folder.
Result<FolderInsert> insert_folder_row(catalog::Connection& conn, std::string_view path) {
    const std::string given(path);
    const std::string key = catalog::norm_path(given);
    // The test and the insert hold the write lock together, so that a watched folder
    // queuing the same folder at the same moment cannot slip in between.
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) return fail(std::move(tx.error()));
    if (auto waiting = waiting_state(conn, "import_queue", key)) return FolderInsert{std::nullopt, *waiting};
    // The path is stored as given and the comparable key beside it, so the page shows the user's
    // spelling while duplicates are found by the key.
    auto ins = conn.prepare("INSERT INTO import_queue(path, total, norm_path) VALUES (?1, -1, ?2)");
    if (!ins) return fail(std::move(ins.error()));
    ins->bind(1, given).bind(2, key);
    if (auto done = ins->run(); !done) return fail(std::move(done.error()));
    // Read straight after the insert, because a later insert on the same connection would change
    // it.
    const int64_t id = conn.last_insert_rowid();
    clear_notice(conn, "folder", id);
    if (auto committed = tx->commit(); !committed) return fail(std::move(committed.error()));
    return FolderInsert{id, {}};
}

std::optional<std::string> archive_kind_of(std::string_view path) {
    // The kind comes from the name alone, without opening the file: "/x/Trip.CBZ" gives
    // "Trip.CBZ", then "cbz", and is stored as "zip". Any other extension, or none, gives nothing.
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto extension = core::file_extension(name);
    if (!extension) return std::nullopt;
    const std::string lower = core::ascii_lower(*extension);
    if (lower == "zip" || lower == "cbz") return std::string("zip");
    if (lower == "rar" || lower == "cbr") return std::string("rar");
    return std::nullopt;
}

Result<core::Json> queue_list(command::CallContext& ctx) {
    return list_rows(ctx.state, "import_queue", import_column_list(), &read_queue_row, "import queue");
}

Result<core::Json> archive_queue_list(command::CallContext& ctx) {
    return list_rows(ctx.state, "archive_queue", archive_column_list(), &read_archive_queue_row, "archive queue");
}

Result<core::Json> queue_add(command::CallContext& ctx, std::string path) { return enqueue_folder(ctx.state, path); }

Result<core::Json> archive_queue_add(command::CallContext& ctx, std::string path) {
    auto lib = library_context(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    // The name is judged before the disk is touched, so a path with another extension gets the
    // archives-only answer even if no such file exists.
    const auto kind = archive_kind_of(path);
    if (!kind) return fail(kOnlyArchives);
    if (auto place = source_place_refusal(path, "archive")) return fail(std::move(*place));
    if (!core::is_file_following_links(path)) return fail("Not a file: " + path);
    const std::string key = catalog::norm_path(path);

    // As for folders, the duplicate test and the insert share one transaction, so two adds of the
    // same archive cannot both pass the test.
    auto tx = catalog::Transaction::begin(lib->conn);
    if (!tx) return fail(std::move(tx.error()));
    if (auto waiting = waiting_state(lib->conn, "archive_queue", key))
        return fail("That archive is already in the queue (" + *waiting + ").");
    auto ins = lib->conn.prepare("INSERT INTO archive_queue(path, kind, total, norm_path) VALUES (?1, ?2, -1, ?3)");
    if (!ins) return fail(std::move(ins.error()));
    // The kind is stored with the row, and archive_preflight later picks the archive format by it.
    ins->bind(1, path).bind(2, *kind).bind(3, key);
    if (auto done = ins->run(); !done) return fail(std::move(done.error()));
    const int64_t id = lib->conn.last_insert_rowid();
    // Runs before the commit, so the new row and the removal of an old notice under its id take
    // effect together.
    clear_notice(lib->conn, "archive", id);
    if (auto committed = tx->commit(); !committed) return fail(std::move(committed.error()));
    return read_back(lib->conn, "archive_queue", archive_column_list(), &read_archive_queue_row, id);
}

// Row, notice and plan phases change in one transaction: an error return before the commit leaves
// them uncommitted. An id without a row is no error here, since the delete matches nothing and the
// plans are passed over.
Status remove_queue_row(catalog::Connection& conn, std::string_view kind, int64_t id) {
    const std::string table = table_of(kind);
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) return fail(std::move(tx.error()));
    std::optional<std::string> path;
    {
        // The path has to be read before the row is deleted, because the plans are looked up by it
        // as well as by the id.
        auto st = conn.prepare("SELECT path FROM " + table + " WHERE id=?1");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, id);
        auto more = st->step();
        if (!more) return fail(std::move(more.error()));
        if (*more) path = st->column_text(0);
    }
    {
        auto st = conn.prepare("DELETE FROM " + table + " WHERE id=?1");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, id);
        if (auto done = st->run(); !done) return done;
    }
    clear_notice(conn, kind, id);
    if (path) {
        auto plans = queue::find_import_plan_for_entry(conn, kind, id, *path, false);
        if (!plans) return fail(std::move(plans.error()));
        for (const auto& plan : *plans) {
            // A plan whose job is queued or running is left as it is; the others are marked
            // abandoned, as their queue entry is gone.
            if (job_still_active(conn, plan.job_id)) continue;
            if (auto set = jobs::set_plan_phase(conn, plan.id, "abandoned"); !set) return set;
        }
    }
    return tx->commit();
}

namespace {

Result<std::string> row_state(catalog::Connection& conn, const std::string& table, int64_t id) {
    auto st = conn.prepare("SELECT state FROM " + table + " WHERE id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, id);
    auto more = st->step();
    if (!more) return fail(std::move(more.error()));
    // A missing row is an error here, so both delete commands report an unknown id although
    // remove_queue_row alone would accept it.
    if (!*more) return fail(fmt::format("queue entry {} not found", id));
    return st->column_text(0);
}

}  // namespace

Status queue_delete(command::CallContext& ctx, int64_t id) {
    auto lib = library_context(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    auto state = row_state(lib->conn, "import_queue", id);
    if (!state) return fail(std::move(state.error()));
    // An entry being worked on is not deleted. The stop flag is set and the call succeeds with the
    // row still in place, so success does not mean that the entry is gone.
    if (*state == "scanning" || *state == "running") {
        ctx.state.stop_requested->store(true);
        return {};
    }
    return remove_queue_row(lib->conn, "folder", id);
}

Status archive_queue_delete(command::CallContext& ctx, int64_t id) {
    auto lib = library_context(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    auto state = row_state(lib->conn, "archive_queue", id);
    if (!state) return fail(std::move(state.error()));
    // Unlike for folders, the state alone is not enough: the work gate must be taken as well. A
    // row that says "running" while the gate is free has no work to stop, so it is removed at
    // once.
    if ((*state == "scanning" || *state == "running") && ctx.state.work_gate->load()) {
        ctx.state.stop_requested->store(true);
        return {};
    }
    return remove_queue_row(lib->conn, "archive", id);
}

// The strings are the names commands are called by, so changing one breaks its callers even though
// the code still compiles. The preflight, scan and Lightroom commands are bound here too, although
// their functions are defined elsewhere.
void register_queue_commands(command::CommandTable& table) {
    table.bind<&queue_list>("queue_list");
    table.bind<&archive_queue_list>("archive_queue_list");
    table.bind<&queue_add>("queue_add");
    table.bind<&archive_queue_add>("archive_queue_add");
    table.bind<&queue_delete>("queue_delete");
    table.bind<&archive_queue_delete>("archive_queue_delete");
    table.bind<&import_preflight>("import_preflight");
    table.bind<&archive_preflight>("archive_preflight");
    table.bind<&scan_all_start>("scan_all_start");
    table.bind<&lightroom::lrc_choose>("lrc_choose");
    table.bind<&lightroom::lrc_notices>("lrc_notices");
    table.bind<&lightroom::lrc_set_bring_all>("lrc_set_bring_all");
}

}  // namespace queue
