/*
 * Wraps SQLite connections, prepared statements, transactions and savepoints in move-only owners
 * that clean up in their destructors. SQLite failures come back as results carrying the message
 * text. A failed bind is held in the statement and surfaces at the next step. Cached statements
 * travel between a connection's shelf and their user, and the shelf is shared so that either side
 * may go first. Transactions and savepoints hold a pointer to their Connection, which must
 * therefore stay in place until they end, and they undo their work unless it was committed or
 * released.
 */
#include "catalog/sqlite.h"

#include <sqlite3.h>

#include <mutex>
#include <unordered_map>
#include <utility>

namespace catalog {

namespace {

// The connection's own message is the more specific one. The general text for the code is used
// when there is no connection or its message is blank.
std::string message_of(sqlite3* db, int rc) {
    if (db) {
        const char* m = sqlite3_errmsg(db);
        if (m && *m) return m;
    }
    return sqlite3_errstr(rc);
}

}  // namespace

// ---- Statement

// The statements a connection keeps for reuse, by their text. Shared with the statements it
// handed out, so one that outlives its connection finalizes itself instead of going back.
struct StatementShelf {
    // Enough for every statement of a photo's rows, across all its tables, several times over.
    static constexpr std::size_t kMost = 256;
    // Holds only statements nobody is using. One that is handed out is taken off the map, so two
    // users never step the same statement.
    std::unordered_map<std::string, sqlite3_stmt*> idle;
    // Becomes false when the connection closes, which tells statements still in use to finalize
    // themselves.
    bool open = true;
};

void Statement::let_go() {
    if (!stmt_) return;
    sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
    if (shelf_ && shelf_->open && shelf_->idle.size() < StatementShelf::kMost) {
        // The reset ends any unfinished read, so a shelved statement does not hold one open.
        // Clearing the bindings keeps the next user from inheriting old values.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        // When two statements with the same text were out at once, the first to return takes the
        // place. The insert then fails for the second, stmt stays set and it is finalized below,
        // as it is when the shelf is full or closed.
        if (shelf_->idle.try_emplace(std::move(shelf_key_), stmt).second) stmt = nullptr;
    }
    if (stmt) sqlite3_finalize(stmt);
    shelf_.reset();
    shelf_key_.clear();
}

Statement::~Statement() { let_go(); }

// The source is left with a null stmt_, so its destructor returns at once and the statement has
// one owner.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(other.db_),
      shelf_(std::move(other.shelf_)),
      shelf_key_(std::move(other.shelf_key_)),
      bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far is shelved or finalized first; overwriting the pointer would
        // leak it.
        let_go();
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = other.db_;
        bind_error_ = std::move(other.bind_error_);
        shelf_ = std::move(other.shelf_);
        shelf_key_ = std::move(other.shelf_key_);
    }
    return *this;
}

#define ORR_BIND_CHECK(expr)                                              \
    do {                                                                  \
        int rc_ = (expr);                                                 \
        if (rc_ != SQLITE_OK && !bind_error_) bind_error_ = message_of(db_, rc_); \
    } while (0)

Statement& Statement::bind(int index, int64_t value) {
    ORR_BIND_CHECK(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}
Statement& Statement::bind(int index, double value) {
    ORR_BIND_CHECK(sqlite3_bind_double(stmt_, index, value));
    return *this;
}
Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may disappear right
    // after the call.
    ORR_BIND_CHECK(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}
Statement& Statement::bind_blob(int index, std::span<const std::byte> bytes) {
    // SQLite binds NULL for a null pointer, and an empty span may have one. The literal supplies a
    // valid pointer, so that an empty span is stored as a zero-length blob.
    ORR_BIND_CHECK(sqlite3_bind_blob64(stmt_, index, bytes.empty() ? "" : static_cast<const void*>(bytes.data()),
                                       bytes.size(), SQLITE_TRANSIENT));
    return *this;
}
Statement& Statement::bind_null(int index) {
    ORR_BIND_CHECK(sqlite3_bind_null(stmt_, index));
    return *this;
}
#undef ORR_BIND_CHECK

// True means a row is ready to read, false that the statement has finished. After a failed bind
// each call fails without running anything until reset() clears the error.
Result<bool> Statement::step() {
    if (bind_error_) return fail(*bind_error_);
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The message is copied before the reset, which makes the statement usable again.
    std::string msg = message_of(db_, rc);
    sqlite3_reset(stmt_);
    return fail(std::move(msg));
}

// Rows are stepped over and dropped. The final reset leaves the bindings in place, so the
// statement can run again with the same values or with some of them replaced.
Status Statement::run() {
    for (;;) {
        auto r = step();
        if (!r) return fail(std::move(r.error()));
        if (!*r) break;
    }
    sqlite3_reset(stmt_);
    return {};
}

// Forgets a bind error but not the bound values: a parameter that is not bound again keeps its
// last value.
void Statement::reset() {
    sqlite3_reset(stmt_);
    bind_error_.reset();
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int col) const {
    const char* name = sqlite3_column_name(stmt_, col);
    return name ? std::string(name) : std::string();
}
bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }
int64_t Statement::column_int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Statement::column_text(int col) const {
    const unsigned char* t = sqlite3_column_text(stmt_, col);
    if (!t) return {};
    // The length is asked for after the text, so it counts the bytes of the UTF-8 form, and text
    // with an embedded NUL is not cut short. NULL reads as an empty string; column_opt_text tells
    // the two apart.
    return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}
std::optional<int64_t> Statement::column_opt_int(int col) const {
    // Without this test NULL would read as 0.
    if (is_null(col)) return std::nullopt;
    return column_int(col);
}
std::optional<std::string> Statement::column_opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return column_text(col);
}
std::vector<std::byte> Statement::column_blob(int col) const {
    const void* p = sqlite3_column_blob(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both give an
    // empty vector.
    if (!p || n <= 0) return {};
    auto* b = static_cast<const std::byte*>(p);
    return std::vector<std::byte>(b, b + n);
}

// ---- Connection

void Connection::close() {
    if (shelf_) {
        // Statements still in use share this shelf, and the closed flag makes them finalize
        // themselves later instead of returning to a map nobody empties. Idle ones are finalized
        // now.
        shelf_->open = false;
        for (auto& [text, stmt] : shelf_->idle) sqlite3_finalize(stmt);
        shelf_->idle.clear();
        shelf_.reset();
    }
    // The v2 close tolerates statements still in use: SQLite frees the connection when the last of
    // them is finalized.
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

Connection::~Connection() { close(); }

// Handed-out statements hold the SQLite handle and the shelf, not this object, so they stay valid
// when the connection is moved.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), shelf_(std::move(other.shelf_)), kept_(std::move(other.kept_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        shelf_ = std::move(other.shelf_);
        kept_ = std::move(other.kept_);
    }
    return *this;
}

namespace {

// Opens `file` with `flags` into `db`; SQLite's message on failure, with nothing left open.
// SQLite's memory statistics are never read here, and keeping them takes a process-wide lock
// around every allocation it makes (each command's connection parses the whole schema). The
// setting holds only before SQLite starts, so it is made before the first open.
void configure_sqlite_once() {
    static std::once_flag configured;
    // call_once lets threads that open their first connections together pass only after the
    // setting has been attempted. Its result is not examined, so opening goes on either way.
    std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

Status open_sqlite_file(const std::filesystem::path& file, int flags, sqlite3*& db) {
    configure_sqlite_once();
    // URI names are accepted, so a relative name that happens to begin with "file:" is
    // made explicitly relative: a folder name must never be read as URI parameters.
    std::string name = file.string();
    // "file:a" becomes "./file:a"; an absolute path starts differently and is passed on unchanged.
    if (name.starts_with("file:")) name = "./" + name;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. It holds the message and has
        // to be closed, so the text is copied first.
        std::string msg = message_of(db, rc);
        if (db) sqlite3_close_v2(db);
        db = nullptr;
        return fail(std::move(msg));
    }
    sqlite3_extended_result_codes(db, 0);
    return {};
}

}  // namespace

Result<Connection> Connection::open(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    // NOMUTEX leaves out SQLite's lock per connection, so one connection must not be used by two
    // threads at the same time.
    if (auto ok = open_sqlite_file(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                   db);
        !ok)
        return fail(std::move(ok.error()));
    return Connection(db);
}

Result<Connection> Connection::open_existing(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    // Without the CREATE flag a missing file is an error and no new database appears.
    if (auto ok = open_sqlite_file(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, db); !ok)
        return fail(std::move(ok.error()));
    return Connection(db);
}

Result<Connection> Connection::open_with_flags(const std::string& name, int flags) {
    configure_sqlite_once();
    sqlite3* db = nullptr;
    // The name goes through untouched, unlike in open_sqlite_file: with the URI flag, a name
    // starting with "file:" is read as a URI with its parameters.
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = message_of(db, rc);
        if (db) sqlite3_close_v2(db);
        return fail(std::move(msg));
    }
    sqlite3_extended_result_codes(db, 0);
    return Connection(db);
}

Status Connection::exec(std::string_view sql) {
    // sqlite3_exec needs a terminating NUL, which a string_view does not promise. The text may
    // hold several statements; they run in order and stop at the first failure.
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? std::string(err) : message_of(db_, rc);
        sqlite3_free(err);
        return fail(std::move(msg));
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed, so no terminator is needed. Only the first statement in the text is
    // compiled.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (stmt) sqlite3_finalize(stmt);
        return fail(message_of(db_, rc));
    }
    // Blank text or a lone comment compiles without error but yields no statement.
    if (!stmt) return fail("empty SQL statement");
    return Statement(stmt, db_);
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
    if (!shelf_) shelf_ = std::make_shared<StatementShelf>();
    std::string key(sql);
    // The match is on the exact text, so a difference in spacing makes a separate entry.
    if (auto found = shelf_->idle.find(key); found != shelf_->idle.end()) {
        Statement st(found->second, db_);
        shelf_->idle.erase(found);
        st.shelf_ = shelf_;
        st.shelf_key_ = std::move(key);
        return st;
    }
    auto st = prepare(sql);
    if (!st) return st;
    // The shelf and key are what make let_go return the statement later; one from plain prepare
    // has neither and is finalized.
    st->shelf_ = shelf_;
    st->shelf_key_ = std::move(key);
    return st;
}

Result<std::optional<int64_t>> Connection::query_int(std::string_view sql) {
    auto st = prepare(sql);
    if (!st) return fail(std::move(st.error()));
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    // No row and a NULL in the first column both give an empty value, while a failure gives an
    // error. Rows after the first are not read.
    if (!*row) return std::optional<int64_t>{};
    return st->column_opt_int(0);
}

Result<std::optional<int64_t>> Connection::query_int(std::string_view sql, int64_t param) {
    auto st = prepare(sql);
    if (!st) return fail(std::move(st.error()));
    // A failed bind shows up as the error of the step below.
    st->bind(1, param);
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return std::optional<int64_t>{};
    return st->column_opt_int(0);
}

Result<std::optional<std::string>> Connection::query_text(std::string_view sql) {
    auto st = prepare(sql);
    if (!st) return fail(std::move(st.error()));
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return std::optional<std::string>{};
    return st->column_opt_text(0);
}

Status Connection::set_busy_timeout(int ms) {
    int rc = sqlite3_busy_timeout(db_, ms);
    if (rc != SQLITE_OK) return fail(message_of(db_, rc));
    return {};
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Connection::changes() const { return sqlite3_changes64(db_); }
// SQLite leaves autocommit mode at BEGIN, and also at a SAVEPOINT opened outside a transaction.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
std::string Connection::last_error() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }

// ---- Transaction

Result<Transaction> Transaction::begin(Connection& conn) {
    // IMMEDIATE asks for the write lock at once, so a busy database is reported here and not at
    // the first write halfway through.
    if (auto s = conn.exec("BEGIN IMMEDIATE"); !s) return fail(std::move(s.error()));
    return Transaction(&conn);
}

Transaction::~Transaction() {
    // SQLite ends a transaction by itself after some errors, such as a full disk, and a ROLLBACK
    // would then fail; hence the test.
    if (conn_ && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

Status Transaction::commit() {
    // A successful commit clears conn_, so a second commit is refused and the destructor does
    // nothing.
    if (!conn_) return fail("the transaction has already ended");
    auto s = conn_->exec("COMMIT");
    if (s) conn_ = nullptr;
    // On a failed COMMIT the transaction is still open; the destructor rolls it back.
    return s;
}

// ---- Savepoint

Result<Savepoint> Savepoint::begin(Connection& conn) {
    // Each savepoint has the same name, and SQLite resolves a name to the most recent one, so
    // nested savepoints must end in reverse order of opening.
    if (auto s = conn.exec("SAVEPOINT qz_row"); !s) return fail(std::move(s.error()));
    return Savepoint(&conn);
}

Savepoint::~Savepoint() {
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE has to follow to
    // remove it.
    if (conn_) {
        (void)conn_->exec("ROLLBACK TO qz_row");
        (void)conn_->exec("RELEASE qz_row");
    }
}

Savepoint::Savepoint(Savepoint&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

Status Savepoint::release() {
    if (!conn_) return fail("the savepoint has already ended");
    auto s = conn_->exec("RELEASE qz_row");
    // After a failed release the pointer stays, and the destructor undoes the work.
    if (s) conn_ = nullptr;
    return s;
}

std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        // A quote inside the name is doubled, as SQL requires: a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace catalog
