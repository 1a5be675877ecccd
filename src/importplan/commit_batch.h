// Batched writes for a loop that stores many rows one by one on one catalog connection:
// short "BEGIN IMMEDIATE" transactions of at most 32 rows, or fewer when rows come slowly
// (a batch that has been open 200 ms commits with its next row), so readers on other
// connections see the rows appear and other writers get the lock between batches.
//
// The calling order is always: `begin` before each row's statement, `tick` after each row
// that was written, `finish` once at the end. Whether a batch is open is asked of the
// connection every time, never remembered: a transaction the caller opened on the same
// connection counts as the batch's and is committed with it.
//
// A COMMIT the catalog refuses is reported and never counted: the batch's rows are rolled
// back (a refused COMMIT can leave the transaction open, and rows that are not stored must
// not be taken for stored ones). One thread, one connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "jobs/clock.h"

namespace importplan {

class CommitBatch {
  public:
    static constexpr std::size_t kRows = 32;
    static constexpr int64_t kMaxAgeMs = 200;

    explicit CommitBatch(catalog::Connection& conn, std::size_t rows = kRows,
                         const jobs::Clock& clock = jobs::system_clock());

    // Opens a batch when no transaction is open. A refused "BEGIN IMMEDIATE" is not an
    // error: the row then commits on its own.
    void begin();
    // Counts a written row; commits when the batch holds its rows or is old enough. A refused
    // COMMIT rolls the batch back and is returned.
    Status tick();
    // Commits what is open (a refused COMMIT rolls back and is returned); nothing is run when
    // no transaction is open.
    Status finish();
    // Rolls back what is open, for a writer that gives up on its rows.
    void abandon();

    // Rows known to be stored: those committed by this batch, and those that committed on
    // their own when no batch could be opened.
    int64_t committed() const { return committed_; }

  private:
    Status commit();
    void restart();

    catalog::Connection& conn_;
    std::size_t limit_;
    const jobs::Clock& clock_;
    std::size_t rows_ = 0;
    jobs::Instant began_;
    int64_t committed_ = 0;
};

}  // namespace importplan
