#include "catalog/catalog.h"

#include <fstream>
#include <limits>
#include <mutex>
#include <system_error>

#include <unistd.h>

#include "catalog/migrations.h"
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

}  // namespace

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

Result<Connection> open_catalog(const fs::path& library_root) {
    return open_catalog_until(library_root, kSchemaVersion);
}

Result<Connection> open_catalog_until(const fs::path& library_root, int64_t last) {
    const fs::path file = catalog_path(library_root);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);  // a failure shows up as the open error

    auto conn = Connection::open(file);
    if (!conn) return fail(std::move(conn.error()));

    const std::string pragmas[] = {
        "PRAGMA journal_mode=WAL",
        "PRAGMA synchronous=NORMAL",
        "PRAGMA foreign_keys=ON",
        // The governor's mode of the moment, not the user's manual one.
        "PRAGMA cache_size=" + std::to_string(cache_size_for(settings::mode_in_force())),
        "PRAGMA temp_store=MEMORY",
    };
    if (auto s = conn->set_busy_timeout(1000); !s) return fail(std::move(s.error()));
    for (const auto& p : pragmas)
        if (auto s = conn->exec(p); !s) return fail(std::move(s.error()));
    // Every transaction the program begins goes through catalog::Transaction, which always
    // begins IMMEDIATE; there is no other default to set on a C-API connection.
    if (auto s = conn->exec(kBaseTables); !s) return fail(std::move(s.error()));
    if (auto s = run_migrations_until(*conn, library_root, last); !s) return fail(std::move(s.error()));
    return std::move(*conn);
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
