#include "catalog/catalog.h"

#include <atomic>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <mutex>
#include <system_error>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "catalog/gone_note.h"
#include "catalog/library_lock.h"
#include "catalog/migrations.h"
#include "core/text.h"
#include "platform/data_home.h"
#include "settings/published.h"

namespace catalog {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1024ull * 1024ull;
constexpr uint64_t kBudgetFloor = 64 * kMiB;
constexpr uint64_t kBudgetCeiling = 512 * kMiB;

// MemAvailable of /proc/meminfo (what the kernel says can be used without swapping),
// falling back to the free pages; 0 when neither can be read.
uint64_t available_memory() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t value = 0;
    std::string unit;
    while (in >> key >> value) {
        std::getline(in, unit);
        if (key == "MemAvailable:") return value * 1024ull;
    }
    long pages = ::sysconf(_SC_AVPHYS_PAGES);
    long page = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
    return 0;
}

constexpr const char* kBaseTables =
    "CREATE TABLE IF NOT EXISTS photos(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  hash TEXT NOT NULL,\n"
    "  size INTEGER NOT NULL,\n"
    "  taken_at TEXT NOT NULL,\n"
    "  year INTEGER NOT NULL,\n"
    "  month INTEGER NOT NULL,\n"
    "  rel_path TEXT NOT NULL,\n"
    "  original_name TEXT NOT NULL,\n"
    "  source_path TEXT,\n"
    "  is_video INTEGER NOT NULL DEFAULT 0,\n"
    "  has_thumb INTEGER NOT NULL DEFAULT 0,\n"
    "  batch_id INTEGER,\n"
    "  imported_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS duplicates(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  hash TEXT NOT NULL,\n"
    "  size INTEGER NOT NULL,\n"
    "  original_name TEXT NOT NULL,\n"
    "  source_path TEXT NOT NULL,\n"
    "  archive_path TEXT NOT NULL,\n"
    "  matched_photo_id INTEGER,\n"
    "  batch_id INTEGER,\n"
    "  archived_at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS batches(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  sources TEXT NOT NULL,\n"
    "  status TEXT NOT NULL DEFAULT 'running',\n"
    "  total INTEGER NOT NULL DEFAULT 0,\n"
    "  new_count INTEGER NOT NULL DEFAULT 0,\n"
    "  dup_count INTEGER NOT NULL DEFAULT 0,\n"
    "  error_count INTEGER NOT NULL DEFAULT 0,\n"
    "  errors_json TEXT NOT NULL DEFAULT '[]',\n"
    "  started_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),\n"
    "  finished_at TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_photos_hash ON photos(hash);\n"
    "CREATE INDEX IF NOT EXISTS idx_photos_taken ON photos(taken_at DESC, id DESC);\n"
    "CREATE INDEX IF NOT EXISTS idx_photos_ym ON photos(year DESC, month DESC);\n"
    "CREATE INDEX IF NOT EXISTS idx_dup_hash ON duplicates(hash);\n";

// Replaces every byte sequence that is not valid UTF-8 by U+FFFD.
std::string valid_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    auto cont = [&](size_t k) { return k < in.size() && (static_cast<unsigned char>(in[k]) & 0xC0) == 0x80; };
    while (i < in.size()) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        size_t len = 0;
        uint32_t cp = 0;
        if (c < 0x80) { out += static_cast<char>(c); ++i; continue; }
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        bool ok = len != 0;
        for (size_t k = 1; ok && k < len; ++k) {
            if (!cont(i + k)) ok = false;
            else cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
        }
        if (ok) {
            // Overlong forms, surrogates and values beyond U+10FFFF are not valid either.
            if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
                ok = false;
        }
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
            while (i < in.size() && cont(i)) ++i;
        }
    }
    return out;
}

// A file name as a read-only, immutable URI: every byte outside the unreserved set
// percent-encoded, so "?", "#" and "%" in a folder name are never read as URI syntax.
std::string immutable_catalog_uri(const fs::path& file) {
    std::string out = "file:";
    for (unsigned char c : fs::absolute(file).string()) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) out.push_back(static_cast<char>(c));
        else {
            constexpr char kHex[] = "0123456789ABCDEF";
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out + "?mode=ro&immutable=1";
}

// The first column of the first row of `sql` as text; none for no row, NULL or any failure.
std::optional<std::string> first_text_of(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    std::optional<std::string> out;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(st, 0);
        if (text) out = reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(st);
    return out;
}

}  // namespace

Status check_own_catalog(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("there is no catalog file");
    if (st.st_size == 0) return fail("the file is empty");
    // With a write-ahead log still to apply, the file alone is not the whole catalog: it is
    // read through the log. Otherwise it is read as immutable, which makes no side files.
    struct stat wal {};
    const bool log_pending = ::lstat((file.string() + "-wal").c_str(), &wal) == 0 && wal.st_size > 0;
    sqlite3* db = nullptr;
    const int rc = log_pending ? sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr)
                               : sqlite3_open_v2(immutable_catalog_uri(file).c_str(), &db,
                                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> owned(db, &sqlite3_close_v2);
    if (rc != SQLITE_OK) return fail(db ? std::string(sqlite3_errmsg(db)) : std::string(sqlite3_errstr(rc)));
    sqlite3_busy_timeout(db, 5000);
    // Reading the schema is the first read: a file that is not a database fails here.
    const auto tables = first_text_of(
        db, "SELECT group_concat(name, '/') FROM sqlite_master WHERE type='table' AND name IN ('schema_meta','photos')");
    if (!tables || (*tables != "schema_meta/photos" && *tables != "photos/schema_meta")) {
        if (sqlite3_errcode(db) != SQLITE_OK && sqlite3_errcode(db) != SQLITE_DONE && sqlite3_errcode(db) != SQLITE_ROW)
            return fail(std::string(sqlite3_errmsg(db)));
        return fail("it holds no table of photos and no schema version");
    }
    const auto version = first_text_of(db, "SELECT value FROM schema_meta WHERE key='schema_version'");
    const auto number = version ? core::signed_decimal(*version) : std::nullopt;
    if (!number || *number < 2) return fail("it records no schema version");
    return {};
}

fs::path catalog_path(const fs::path& library_root) { return library_root / ".orrerium" / "catalog.db"; }

uint64_t memory_budget_from(uint64_t available) {
    if (available == 0) return kBudgetFloor;
    double share = static_cast<double>(available) * 0.03125;
    uint64_t v = share >= static_cast<double>(std::numeric_limits<int64_t>::max())
                     ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                     : static_cast<uint64_t>(share);
    if (v < kBudgetFloor) v = kBudgetFloor;
    if (v > kBudgetCeiling) v = kBudgetCeiling;
    return v;
}

uint64_t memory_budget() {
    static std::once_flag once;
    static uint64_t budget = kBudgetFloor;
    std::call_once(once, [] { budget = memory_budget_from(available_memory()); });
    return budget;
}

int64_t cache_size_for(settings::PerfMode mode) {
    switch (mode) {
        case settings::PerfMode::LowPower: return -8192;
        case settings::PerfMode::Maximum: return -524288;
        case settings::PerfMode::Balanced: break;
    }
    return -static_cast<int64_t>(memory_budget() / 1024);
}

namespace {

// A root that is blank or not a full path would put the catalog in whatever folder the
// program was started from (a folder named "  " once held one).
Status check_library_root(const fs::path& library_root) {
    const std::string text = library_root.string();
    if (core::trim_white_space(text).empty())
        return fail("No library folder is set, so there is no catalog to open. Choose a library folder in Settings.");
    if (!library_root.is_absolute() || text.find('\0') != std::string::npos)
        return fail(fmt::format("The library folder \"{}\" is not a full path, so Orrerium opens no catalog there. "
                                "Choose the library folder again in Settings.",
                                text));
    return {};
}

std::atomic<int> g_busy_timeout_for_tests{0};

// Whether the connection's catalog is the file at `file` in a working folder that is no link:
// SQLite opens by name and resolves every link on the way, so a link put in place of the
// working folder or the catalog between the look before the open and the open itself would
// lead the connection into another library's catalog. The sentence, or none.
std::optional<std::string> opened_elsewhere(Connection& conn, const fs::path& library_root, const fs::path& file) {
    if (auto linked = linked_working_folder(library_root)) return linked;
    const char* opened = conn.handle() ? sqlite3_db_filename(conn.handle(), "main") : nullptr;
    struct stat there {}, by_sqlite {};
    if (opened && *opened && ::lstat(file.c_str(), &there) == 0 && S_ISREG(there.st_mode) &&
        ::stat(opened, &by_sqlite) == 0 && there.st_dev == by_sqlite.st_dev && there.st_ino == by_sqlite.st_ino)
        return std::nullopt;
    return fmt::format("The catalog of the library at {} changed while Orrerium opened it ({} is not the file it "
                       "opened), so Orrerium closed it again and changed nothing. Try again; if this keeps "
                       "happening, choose the library folder again in Settings.",
                       library_root.string(), file.string());
}

Result<Connection> connect_catalog(const fs::path& library_root, int64_t last, bool create) {
    if (auto ok = check_library_root(library_root); !ok) return fail(std::move(ok.error()));
    const fs::path file = catalog_path(library_root);
    // Before anything is made or locked: the lock and the folders made for a new catalog would
    // otherwise be made through the link too.
    if (auto linked = linked_working_folder(library_root)) return fail(std::move(*linked));
    Result<Connection> conn = fail(std::string());
    std::shared_ptr<const LibraryHold> hold;
    if (create) {
        (void)platform::make_folders(file.parent_path());  // a failure shows up as the open error
        // Set up or opened, a library is worked on by one program at a time.
        if (library_locks_enforced()) {
            auto held = hold_library(library_root);
            if (!held) return fail(std::move(held.error()));
            hold = std::move(*held);
        }
        conn = Connection::open(file);
    } else {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            std::string sentence = fmt::format(
                "The catalog of the library at {} is gone: {} is not there any more. If the library is on a drive "
                "that is not connected, connect it; if its folder was moved or deleted, put it back or choose the "
                "library folder again in Settings. Orrerium has not made a new, empty catalog in its place.",
                library_root.string(), file.string());
            // What the run that found it gone said: its own record went with the catalog.
            if (auto note = gone_note(library_root))
                sentence += note->at.empty()
                                ? fmt::format(" The run that found it gone said: \u201c{}\u201d", note->sentence)
                                : fmt::format(" The run that found it gone, at {}, said: \u201c{}\u201d", note->at,
                                              note->sentence);
            return fail(std::move(sentence));
        }
        if (library_locks_enforced()) {
            auto held = hold_library(library_root);
            if (!held) return fail(std::move(held.error()));
            hold = std::move(*held);
        }
        conn = Connection::open_existing(file);
    }
    if (!conn) return fail(std::move(conn.error()));
    if (auto elsewhere = opened_elsewhere(*conn, library_root, file)) return fail(std::move(*elsewhere));
    // The connection keeps the hold, and with it this pointer, alive.
    const LibraryHold* const held = hold.get();
    conn->keep_while_open(std::move(hold));

    const std::string pragmas[] = {
        "PRAGMA journal_mode=WAL",
        "PRAGMA synchronous=NORMAL",
        "PRAGMA foreign_keys=ON",
        // The governor's mode of the moment, not the user's manual one.
        "PRAGMA cache_size=" + std::to_string(cache_size_for(settings::mode_in_force())),
        "PRAGMA temp_store=MEMORY",
    };
    if (auto s = conn->set_busy_timeout(busy_timeout_ms()); !s) return fail(std::move(s.error()));
    for (const auto& p : pragmas)
        if (auto s = conn->exec(p); !s) return fail(std::move(s.error()));
    // Every transaction the program begins goes through catalog::Transaction, which always
    // begins IMMEDIATE; there is no other default to set on a C-API connection.
    // A catalog already at the version asked for has every table: the schema statements
    // are skipped, as every command opens its own connection and their parsing would
    // otherwise cost each page of the grid more than reading its rows.
    if (create || schema_version(*conn) < last) {
        if (auto s = conn->exec(kBaseTables); !s) return fail(std::move(s.error()));
        if (auto s = run_migrations_until(*conn, library_root, last); !s) return fail(std::move(s.error()));
    }
    if (held) keep_catalog_open(*held, file);
    return std::move(*conn);
}

}  // namespace

std::optional<LinkedPlace> linked_place(const fs::path& library_root) {
    const fs::path dot = library_root / ".orrerium";
    for (const fs::path& at : {dot, catalog_path(library_root)}) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) return std::nullopt;
        if (!S_ISLNK(st.st_mode)) continue;
        std::error_code ec;
        const fs::path leads = fs::read_symlink(at, ec);
        return LinkedPlace{at, ec ? std::string() : leads.string(), at == dot};
    }
    return std::nullopt;
}

std::optional<std::string> linked_working_folder(const fs::path& library_root) {
    const auto linked = linked_place(library_root);
    if (!linked) return std::nullopt;
    return fmt::format("{} is a link{}. A library keeps its catalog in a folder of its own, so that no two "
                       "libraries ever share one: put the {} itself there in place of the link, then choose the "
                       "library again. Nothing was changed.",
                       linked->at.string(), linked->leads.empty() ? std::string() : fmt::format(" to {}", linked->leads),
                       linked->folder ? "folder" : "catalog file");
}

int busy_timeout_ms() {
    const int shortened = g_busy_timeout_for_tests.load();
    return shortened > 0 ? shortened : kBusyTimeoutMs;
}

BusyTimeoutForTests::BusyTimeoutForTests(int ms) { g_busy_timeout_for_tests.store(ms); }
BusyTimeoutForTests::~BusyTimeoutForTests() { g_busy_timeout_for_tests.store(0); }

std::optional<CatalogPlace> catalog_place(Connection& conn) {
    if (!conn.handle()) return std::nullopt;
    const char* name = sqlite3_db_filename(conn.handle(), "main");
    if (!name || !*name) return std::nullopt;
    // A file already gone when asked keeps no identity: every later look finds it gone.
    struct stat st {};
    if (::stat(name, &st) != 0) return CatalogPlace{fs::path(name), 0, 0};
    return CatalogPlace{fs::path(name), static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::optional<std::string> catalog_gone_sentence(const CatalogPlace& place) {
    struct stat st {};
    if (::stat(place.file.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == place.device &&
        static_cast<uint64_t>(st.st_ino) == place.inode)
        return std::nullopt;
    return fmt::format(
        "The library at {} is gone: its catalog {} is not there any more, so Orrerium stopped this run and touched "
        "nothing more. Reconnect the drive the library is on, or put its folder back, then start again.",
        place.file.parent_path().parent_path().string(), place.file.string());
}

Result<Connection> open_catalog(const fs::path& library_root) {
    return connect_catalog(library_root, kSchemaVersion, false);
}

Result<Connection> create_catalog(const fs::path& library_root) {
    auto conn = connect_catalog(library_root, kSchemaVersion, true);
    // A library set up again in the folder of one that went missing starts with a clean slate.
    if (conn) forget_gone_note(library_root);
    return conn;
}

Result<Connection> open_catalog_until(const fs::path& library_root, int64_t last) {
    return connect_catalog(library_root, last, true);
}

std::string norm_path(std::string_view path) {
    std::string text(path);
    if (!text.empty()) {
        std::error_code ec;
        fs::path canon = fs::canonical(fs::path(text), ec);
        if (!ec) text = canon.string();
    }
    text = valid_utf8(text);
    size_t end = text.size();
    while (end > 0 && text[end - 1] == '/') --end;
    if (end == 0) return text;  // nothing but separators (or empty): kept whole
    text.resize(end);
    return text;
}

Result<int64_t> folder_id_for_path(Connection& conn, std::string_view path) {
    const std::string norm = norm_path(path);
    if (auto st = conn.prepare("SELECT id FROM folders WHERE norm_path=?1")) {
        st->bind(1, norm);
        auto row = st->step();
        if (row && *row) return st->column_int(0);
    }
    auto ins = conn.prepare(
        "INSERT INTO folders(path, norm_path, first_import_at, last_import_at) "
        "VALUES (?1, ?2, datetime('now','localtime'), datetime('now','localtime'))");
    if (!ins) return fail(std::move(ins.error()));
    ins->bind(1, path).bind(2, norm);
    if (auto s = ins->run(); !s) return fail(std::move(s.error()));
    return conn.last_insert_rowid();
}

}  // namespace catalog
