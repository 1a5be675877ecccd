// A thin owning layer over the SQLite C API: a connection, a prepared statement, and the
// two units of work the program uses (an IMMEDIATE transaction and the `qz_row` savepoint),
// both of which roll back when dropped without a commit. Every failure comes back as a
// value whose text is SQLite's own message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace catalog {

class Connection;
struct StatementShelf;

// One prepared statement. Parameters are bound by 1-based position; `step` advances to the
// next row (true) or the end (false). Column readers take a 0-based index.
class Statement {
  public:
    Statement() = default;
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind_blob(int index, std::span<const std::byte> bytes);
    Statement& bind_null(int index);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        if (value) return bind(index, *value);
        return bind_null(index);
    }

    // True when a row is ready, false at the end; an error carries SQLite's message.
    Result<bool> step();
    // Runs to the end, ignoring any rows.
    Status run();
    // Ready for another round of binds and steps (the binds are kept until rebound).
    void reset();

    int column_count() const;
    // The name of a result column, as the statement gives it.
    std::string column_name(int col) const;
    bool is_null(int col) const;
    int64_t column_int(int col) const;
    double column_double(int col) const;
    std::string column_text(int col) const;
    std::optional<int64_t> column_opt_int(int col) const;
    std::optional<std::string> column_opt_text(int col) const;
    std::vector<std::byte> column_blob(int col) const;
    // SQLite's storage class of the column in the current row (SQLITE_INTEGER and so on).
    int column_type(int col) const;

  private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    // Finalizes the statement, or puts it back on its connection's shelf when it came from there.
    void let_go();
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
    std::shared_ptr<StatementShelf> shelf_;
    std::string shelf_key_;
    // The first failure while binding, reported by the next step.
    std::optional<std::string> bind_error_;
};

// An open catalog file. Used by one thread at a time; dropping it closes the file.
class Connection {
  public:
    Connection() = default;
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens read-write, creating the file when missing, URI names accepted, no mutex.
    static Result<Connection> open(const std::filesystem::path& file);
    // The same for a file that must already be there: a missing file fails, never made.
    static Result<Connection> open_existing(const std::filesystem::path& file);
    // Opens `name` exactly as given (a "file:" URI when `flags` hold SQLITE_OPEN_URI) with
    // SQLite's own open flags, for a database the program reads but does not own.
    static Result<Connection> open_with_flags(const std::string& name, int flags);

    // Runs one or more statements separated by ";" (no parameters, rows ignored).
    Status exec(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);
    // The same, for a statement run again and again (the same text for every photo of a long
    // run): once dropped it is kept, reset with its values cleared, and handed out again for
    // the same text instead of being parsed anew. Parsing was half of what a removal of a
    // large folder spent. A statement of that text still in use is never handed out twice.
    Result<Statement> prepare_cached(std::string_view sql);

    // The first column of the first row as an integer (none when there is no row or it is NULL).
    Result<std::optional<int64_t>> query_int(std::string_view sql);
    // The same, with `param` bound to ?1: the usual read of one value by an id.
    Result<std::optional<int64_t>> query_int(std::string_view sql, int64_t param);
    Result<std::optional<std::string>> query_text(std::string_view sql);

    Status set_busy_timeout(int ms);
    int64_t last_insert_rowid() const;
    int64_t changes() const;
    bool in_transaction() const;
    std::string last_error() const;
    sqlite3* handle() const { return db_; }
    // Something the connection keeps as long as it is open, let go only once the file is
    // closed: the hold on its library (catalog/library_lock.h).
    void keep_while_open(std::shared_ptr<const void> token) { kept_ = std::move(token); }

  private:
    explicit Connection(sqlite3* db) : db_(db) {}
    void close();
    sqlite3* db_ = nullptr;
    std::shared_ptr<StatementShelf> shelf_;
    std::shared_ptr<const void> kept_;
};

// "BEGIN IMMEDIATE" on creation: the write lock is held from the start, so a writer never
// fails later on a lock upgrade. Dropped without `commit`, it rolls back (a failure of the
// rollback itself is ignored).
class Transaction {
  public:
    static Result<Transaction> begin(Connection& conn);
    ~Transaction();
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;

    Status commit();

  private:
    explicit Transaction(Connection* conn) : conn_(conn) {}
    Connection* conn_ = nullptr;
};

// "SAVEPOINT qz_row": the unit in which one row's writes land together or not at all, also
// inside an enclosing transaction. Dropped without `release`, it rolls back to the savepoint
// and releases it.
class Savepoint {
  public:
    static Result<Savepoint> begin(Connection& conn);
    ~Savepoint();
    Savepoint(Savepoint&& other) noexcept;
    Savepoint& operator=(Savepoint&&) = delete;
    Savepoint(const Savepoint&) = delete;

    Status release();

  private:
    explicit Savepoint(Connection* conn) : conn_(conn) {}
    Connection* conn_ = nullptr;
};

// An identifier written as a double-quoted SQL name (a double quote inside it is doubled).
std::string quote_identifier(std::string_view name);

}  // namespace catalog
