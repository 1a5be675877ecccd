#include "vaults/catalog_peek.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <string>

#include <fmt/format.h>

namespace vaults {

namespace {

// A file name as a URI path: every byte outside the unreserved set percent-encoded, so that
// "?", "#" and "%" in a folder name can never be read as URI syntax.
std::string uri_of(const std::filesystem::path& file) {
    std::string out = "file:";
    for (unsigned char c : file.string()) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        out += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace

void CatalogCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Result<CatalogPeek> peek_catalog(const std::filesystem::path& file) {
    struct stat wal {};
    const bool log_pending = ::lstat((file.string() + "-wal").c_str(), &wal) == 0 && wal.st_size > 0;
    sqlite3* db = nullptr;
    int rc;
    if (log_pending) {
        rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    } else {
        const std::string uri = uri_of(std::filesystem::absolute(file)) + "?mode=ro&immutable=1";
        rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    }
    CatalogPeek handle(db);
    if (rc != SQLITE_OK) return fail(db ? std::string(sqlite3_errmsg(db)) : std::string(sqlite3_errstr(rc)));
    sqlite3_busy_timeout(db, 5000);
    return handle;
}

}  // namespace vaults
