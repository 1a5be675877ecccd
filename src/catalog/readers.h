// Catalog connections kept open between the grid's page reads. Every other command opens
// its own connection and drops it; a page of the Photos grid is asked many times a second
// while the user scrolls, and a new connection pays each time for parsing the schema and
// reading again, through the system, every catalog page the last call had already read.
//
// A reader is lent to one caller at a time and given back when the loan is dropped. It is
// only used for reading and is never lent while a transaction is open on it. Before each
// loan the catalog file is looked at again: a file that is gone or is another file now
// (the library deleted, moved, its drive pulled, the catalog restored from a copy) ends the
// kept connection and the caller gets what opening the catalog afresh gives. Readers not
// lent for a few seconds are closed, so a library's drive can be unmounted soon after the
// user stops browsing.
//
// Threads: any thread may borrow; a loan stays on the thread that took it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "catalog/catalog.h"
#include "catalog/sqlite.h"
#include "core/result.h"

namespace catalog {

class ReaderLoan {
public:
    ReaderLoan(ReaderLoan&&) noexcept;
    ReaderLoan& operator=(ReaderLoan&&) = delete;
    ReaderLoan(const ReaderLoan&) = delete;
    ~ReaderLoan();

    Connection& operator*() { return *conn_; }
    Connection* operator->() { return conn_.get(); }

private:
    friend Result<ReaderLoan> borrow_reader(const std::filesystem::path& library_root);
    ReaderLoan(std::filesystem::path root, CatalogPlace place, std::unique_ptr<Connection> conn);
    std::filesystem::path root_;
    CatalogPlace place_;
    std::unique_ptr<Connection> conn_;
};

// A connection to the catalog of the library at `library_root`, kept from an earlier loan
// when its file is still the same, else opened as `open_catalog` opens it (with its
// refusals and sentences).
Result<ReaderLoan> borrow_reader(const std::filesystem::path& library_root);

// How long a reader may wait unlent before it is closed.
inline constexpr std::chrono::seconds kReaderIdle{5};

// Closes every reader not lent right now; the next loan opens afresh.
void close_idle_readers();

}  // namespace catalog
