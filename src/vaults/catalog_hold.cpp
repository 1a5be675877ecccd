#include "vaults/catalog_hold.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include <fmt/format.h>

namespace vaults {

namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr int kTries = 5;

bool log_is_empty(const std::filesystem::path& file) {
    struct stat st {};
    const std::string wal = file.string() + "-wal";
    return ::lstat(wal.c_str(), &st) != 0 || st.st_size == 0;
}

std::string error_of(sqlite3* db, int rc) { return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc); }

}  // namespace

CatalogHold::~CatalogHold() { release(); }

CatalogHold::CatalogHold(CatalogHold&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

CatalogHold& CatalogHold::operator=(CatalogHold&& other) noexcept {
    if (this != &other) {
        release();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

void CatalogHold::release() {
    if (!db_) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

Result<CatalogHold> CatalogHold::take(const std::filesystem::path& file) {
    CatalogHold hold;
    // Opened as a plain file name (never a URI), without creating anything.
    const int rc = sqlite3_open_v2(file.c_str(), &hold.db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string why = error_of(hold.db_, rc);
        hold.release();
        return fail(std::move(why));
    }
    sqlite3_busy_timeout(hold.db_, kBusyTimeoutMs);
    std::string last_error = "other connections kept writing to it";
    for (int attempt = 0; attempt < kTries; ++attempt) {
        // Every committed change into the main file, and the log emptied. A reader still
        // using the log makes the checkpoint report busy; the emptiness test below decides.
        sqlite3_exec(hold.db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        if (sqlite3_exec(hold.db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            last_error = sqlite3_errmsg(hold.db_);
            continue;
        }
        // A commit between the checkpoint and the lock put changes back into the log.
        if (log_is_empty(file)) return hold;
        sqlite3_exec(hold.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return fail(std::move(last_error));
}

}  // namespace vaults
