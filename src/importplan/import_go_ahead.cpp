#include "importplan/import_go_ahead.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/threads.h"
#include "governor/governor.h"
#include "imaging/picture_spare.h"

namespace importplan {

struct ReadAhead::Shared {
    explicit Shared(const importer::GoRun& r) : run(r) {}

    const importer::GoRun& run;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<AheadRow> queue;
    std::set<int64_t> in_hand;
    std::map<int64_t, importer::PrepareOutcome> done;
    std::vector<bool> alive;  // by worker number
    std::size_t target = 0, running = 0;
    bool closing = false;

    // One worker: takes rows in the order they were handed over until it is told to end,
    // the run is stopped or paused, or its number is beyond the grant.
    void work(std::size_t number) {
        // Each row's picture fills the memory of the one before instead of fresh pages.
        const imaging::WholePictureSpare spare(imaging::kWholePictureSpareBytes);
        for (;;) {
            AheadRow row;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] {
                    return closing || number >= target || !queue.empty() || importer::prepare_should_stop(run);
                });
                if (closing || number >= target || importer::prepare_should_stop(run)) {
                    alive[number] = false;
                    --running;
                    changed.notify_all();
                    return;
                }
                row = std::move(queue.front());
                queue.pop_front();
                in_hand.insert(row.id);
            }
            // A row whose preparation threw is prepared again by the job's thread, where a
            // fault is the job's to report.
            importer::PrepareOutcome outcome = importer::PrepareOutcome::not_prepared();
            try {
                outcome = importer::prepare_staged_file(run, row.recorded_hash, row.source, row.name, row.file);
            } catch (...) {
                outcome = importer::PrepareOutcome::not_prepared();
            }
            std::lock_guard lock(mutex);
            in_hand.erase(row.id);
            done.insert_or_assign(row.id, std::move(outcome));
            changed.notify_all();
        }
    }
};

ReadAhead::ReadAhead(const importer::GoRun& run) : shared_(std::make_shared<Shared>(run)) {}

ReadAhead::~ReadAhead() { (void)close(); }

Status ReadAhead::hand_over(std::vector<AheadRow> rows, uint64_t workers) {
    auto& s = *shared_;
    std::vector<std::size_t> to_start;
    {
        std::lock_guard lock(s.mutex);
        if (s.closing) return {};
        for (auto& r : rows) s.queue.push_back(std::move(r));
        s.target = static_cast<std::size_t>(std::max<uint64_t>(workers, 1));
        if (s.alive.size() < s.target) s.alive.resize(s.target, false);
        for (std::size_t n = 0; n < s.target; ++n)
            if (!s.alive[n]) {
                s.alive[n] = true;
                ++s.running;
                to_start.push_back(n);
            }
        s.changed.notify_all();
    }
    std::string refused;
    for (std::size_t n : to_start) {
        auto shared = shared_;
        auto started = core::start_background_thread(fmt::format("orr-goread-{}", n), 0, [shared, n] {
            // The workers follow the governor like the job thread that started them.
            governor::JobThreadPriority priority;
            shared->work(n);
        });
        if (!started) {
            std::lock_guard lock(s.mutex);
            s.alive[n] = false;
            --s.running;
            s.changed.notify_all();
            if (refused.empty()) refused = started.error();
        }
    }
    std::lock_guard lock(s.mutex);
    if (s.running == 0 && !refused.empty()) return fail(std::move(refused));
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
        if (!s.in_hand.contains(row_id)) return std::nullopt;
        s.changed.wait(lock);
    }
}

std::map<int64_t, importer::PrepareOutcome> ReadAhead::close() {
    auto& s = *shared_;
    std::unique_lock lock(s.mutex);
    s.closing = true;
    s.queue.clear();
    s.changed.notify_all();
    s.changed.wait(lock, [&] { return s.running == 0; });
    return std::exchange(s.done, {});
}

std::size_t ReadAhead::running() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->running;
}

}  // namespace importplan
