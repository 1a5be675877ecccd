#include "importplan/commit_batch.h"

#include <algorithm>
#include <chrono>

namespace importplan {

CommitBatch::CommitBatch(catalog::Connection& conn, std::size_t rows, const jobs::Clock& clock)
    : conn_(conn), limit_(std::max<std::size_t>(rows, 1)), clock_(clock), began_(clock.now()) {}

void CommitBatch::restart() {
    rows_ = 0;
    began_ = clock_.now();
}

void CommitBatch::begin() {
    if (conn_.in_transaction()) return;
    // Refused (the write lock is held elsewhere past the busy timeout): the row then runs in
    // autocommit and stands on its own.
    if (conn_.exec("BEGIN IMMEDIATE")) restart();
}

Status CommitBatch::commit() {
    const auto rows = static_cast<int64_t>(rows_);
    restart();
    if (auto done = conn_.exec("COMMIT"); !done) {
        if (conn_.in_transaction()) (void)conn_.exec("ROLLBACK");
        return done;
    }
    committed_ += rows;
    return {};
}

Status CommitBatch::tick() {
    if (!conn_.in_transaction()) {
        // The row committed by itself.
        ++committed_;
        restart();
        return {};
    }
    ++rows_;
    const auto now = clock_.now();
    const int64_t age_ms =
        now < began_ ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(now - began_).count();
    if (rows_ < limit_ && age_ms < kMaxAgeMs) return {};
    return commit();
}

Status CommitBatch::finish() {
    if (!conn_.in_transaction()) {
        restart();
        return {};
    }
    return commit();
}

void CommitBatch::abandon() {
    if (conn_.in_transaction()) (void)conn_.exec("ROLLBACK");
    restart();
}

}  // namespace importplan
