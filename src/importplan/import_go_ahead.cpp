#include "importplan/import_go_ahead.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/threads.h"
#include "governor/governor.h"
#include "imaging/picture_spare.h"
#include "library/file_acts.h"

namespace importplan {

namespace {

// A row between the two pools: copied, waiting for a picture worker.
struct CopiedRow {
    int64_t id = 0;
    std::optional<std::string> recorded_hash;
    importer::CopiedFile copied;
};

// The second half of a row, wherever it runs. A row whose preparation threw is prepared
// again by the job's thread, where a fault is the job's to report; the half removes the
// copy it was given.
importer::PrepareOutcome finish_row(const importer::GoRun& run, CopiedRow row) {
    try {
        return importer::finish_staged_file(run, std::move(row.copied), row.recorded_hash);
    } catch (...) {
        return importer::PrepareOutcome::not_prepared();
    }
}

// One kind of worker and how many of it the grant wants.
struct Pool {
    std::vector<bool> alive;  // by worker number
    std::size_t target = 0, running = 0;
};

}  // namespace

struct ReadAhead::Shared {
    explicit Shared(const importer::GoRun& r) : run(r) {}

    const importer::GoRun& run;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<AheadRow> queue;     // handed over, not yet begun
    std::set<int64_t> copying;      // in a copy worker's hand
    std::deque<CopiedRow> copied;   // copied, in the order the copies ended
    std::set<int64_t> decoding;     // in a picture worker's hand
    std::map<int64_t, importer::PrepareOutcome> done;
    Pool copiers, readers;
    bool closing = false;

    bool ends(const Pool& pool, std::size_t number) const {
        return closing || number >= pool.target || importer::prepare_should_stop(run);
    }
    void end(Pool& pool, std::size_t number) {
        pool.alive[number] = false;
        --pool.running;
        changed.notify_all();
    }

    // One copy worker: copies rows in the order they were handed over until it is told to
    // end, the run is stopped or paused, or its number is beyond the grant. The copy of a row
    // in hand is always made to its end.
    void copy_work(std::size_t number) {
        for (;;) {
            AheadRow row;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return ends(copiers, number) || !queue.empty(); });
                if (ends(copiers, number)) return end(copiers, number);
                row = std::move(queue.front());
                queue.pop_front();
                copying.insert(row.id);
            }
            std::optional<importer::CopyOutcome> outcome;
            try {
                outcome.emplace(importer::copy_staged_file(run, row.source, row.name, row.file));
            } catch (...) {
                // The copy half removed what it made.
                outcome.emplace(importer::PrepareOutcome::not_prepared());
            }
            std::lock_guard lock(mutex);
            copying.erase(row.id);
            if (auto* finished = std::get_if<importer::PrepareOutcome>(&*outcome))
                done.insert_or_assign(row.id, std::move(*finished));
            else
                copied.push_back(
                    CopiedRow{row.id, std::move(row.recorded_hash), std::get<importer::CopiedFile>(std::move(*outcome))});
            changed.notify_all();
        }
    }

    // One picture worker: finishes copied rows in the order their copies ended, under the
    // same rules for ending.
    void read_work(std::size_t number) {
        // Each row's picture fills the memory of the one before instead of fresh pages.
        const imaging::WholePictureSpare spare(imaging::kWholePictureSpareBytes);
        for (;;) {
            CopiedRow row;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return ends(readers, number) || !copied.empty(); });
                if (ends(readers, number)) return end(readers, number);
                row = std::move(copied.front());
                copied.pop_front();
                decoding.insert(row.id);
            }
            const int64_t id = row.id;
            auto outcome = finish_row(run, std::move(row));
            std::lock_guard lock(mutex);
            decoding.erase(id);
            done.insert_or_assign(id, std::move(outcome));
            changed.notify_all();
        }
    }
};

ReadAhead::ReadAhead(const importer::GoRun& run) : shared_(std::make_shared<Shared>(run)) {}

ReadAhead::~ReadAhead() {
    // What nobody collected: its copies go (never the user's own file).
    for (auto& [id, outcome] : close())
        if (outcome.file && !outcome.file->at_source && outcome.kind == importer::PrepareOutcome::Kind::NotPrepared)
            (void)file_acts::remove_holding(outcome.file->path, outcome.file->hash);
}

Status ReadAhead::hand_over(std::vector<AheadRow> rows, uint64_t workers, uint64_t copies) {
    auto& s = *shared_;
    std::vector<std::pair<Pool*, std::size_t>> to_start;
    {
        std::lock_guard lock(s.mutex);
        if (s.closing) return {};
        for (auto& r : rows) s.queue.push_back(std::move(r));
        for (auto [pool, want] : {std::pair{&s.copiers, copies}, std::pair{&s.readers, workers}}) {
            pool->target = static_cast<std::size_t>(std::max<uint64_t>(want, 1));
            if (pool->alive.size() < pool->target) pool->alive.resize(pool->target, false);
            for (std::size_t n = 0; n < pool->target; ++n)
                if (!pool->alive[n]) {
                    pool->alive[n] = true;
                    ++pool->running;
                    to_start.emplace_back(pool, n);
                }
        }
        s.changed.notify_all();
    }
    std::string refused;
    for (auto [pool, n] : to_start) {
        auto shared = shared_;
        const bool copier = pool == &s.copiers;
        auto started = core::start_background_thread(
            fmt::format("orr-go{}-{}", copier ? "copy" : "read", n), 0, [shared, n, copier] {
                // The workers follow the governor like the job thread that started them.
                governor::JobThreadPriority priority;
                if (copier)
                    shared->copy_work(n);
                else
                    shared->read_work(n);
            });
        if (!started) {
            std::lock_guard lock(s.mutex);
            s.end(*pool, n);
            if (refused.empty()) refused = started.error();
        }
    }
    std::lock_guard lock(s.mutex);
    if ((s.copiers.running == 0 || s.readers.running == 0) && !refused.empty()) return fail(std::move(refused));
    return {};
}

std::optional<importer::PrepareOutcome> ReadAhead::take(int64_t row_id) {
    auto& s = *shared_;
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (auto it = s.done.find(row_id); it != s.done.end()) {
            auto outcome = std::move(it->second);
            s.done.erase(it);
            return outcome;
        }
        if (auto it = std::find_if(s.queue.begin(), s.queue.end(), [&](const AheadRow& r) { return r.id == row_id; });
            it != s.queue.end()) {
            s.queue.erase(it);
            return std::nullopt;
        }
        // A copied row waits for a picture worker; when none will take it up any more (the
        // run is stopped or paused) the job's thread finishes it instead of leaving its copy.
        if (auto it = std::find_if(s.copied.begin(), s.copied.end(), [&](const CopiedRow& r) { return r.id == row_id; });
            it != s.copied.end() && (s.readers.running == 0 || s.closing || importer::prepare_should_stop(s.run))) {
            CopiedRow row = std::move(*it);
            s.copied.erase(it);
            lock.unlock();
            return finish_row(s.run, std::move(row));
        }
        if (!s.copying.contains(row_id) && !s.decoding.contains(row_id) &&
            std::none_of(s.copied.begin(), s.copied.end(), [&](const CopiedRow& r) { return r.id == row_id; }))
            return std::nullopt;
        s.changed.wait(lock);
    }
}

std::map<int64_t, importer::PrepareOutcome> ReadAhead::close() {
    auto& s = *shared_;
    std::unique_lock lock(s.mutex);
    s.closing = true;
    s.queue.clear();
    s.changed.notify_all();
    s.changed.wait(lock, [&] { return s.copiers.running == 0 && s.readers.running == 0; });
    auto out = std::exchange(s.done, {});
    for (auto& row : s.copied) {
        auto outcome = importer::PrepareOutcome::not_prepared();
        outcome.file = std::move(row.copied.file);
        out.insert_or_assign(row.id, std::move(outcome));
    }
    s.copied.clear();
    return out;
}

std::size_t ReadAhead::running() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->readers.running;
}

}  // namespace importplan
