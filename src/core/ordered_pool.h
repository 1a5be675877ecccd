// Work on the items of a list spread over worker threads, whose results the caller takes back
// one at a time in the list's order: what a job needs when the work on each item is heavy and
// independent (decoding a picture) but what follows it must happen in order on the job's own
// thread (a catalog row, a file put in place, a progress count).
//
// Threads: `submit` and `take` are called from the one thread that made the pool. Items are
// handed in with `submit` in increasing order and started in that order; `take` waits for an
// item submitted before and hands back its result, or throws what its work threw. With fewer
// than two workers nothing runs ahead: `take` does the work itself and `submit` does nothing.
// Going out of scope, the pool starts nothing more, waits for the work already started, and
// drops every result not taken (their destructors release what they hold).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace core {

template <class Result>
class OrderedPool {
  public:
    using Work = std::function<Result(std::size_t)>;
    // Runs a worker's loop: a chance to hold what the worker keeps for its whole life (a
    // lowered priority, a reused buffer) around it.
    using Around = std::function<void(const std::function<void()>&)>;

    OrderedPool(std::size_t workers, std::size_t items, Work work, Around around = {})
        : work_(std::move(work)), results_(items), errors_(items), ready_(items, false) {
        if (workers < 2) return;
        threads_.reserve(workers);
        // A thread the system cannot make leaves the pool with those it made (none: the
        // caller's thread does the work).
        for (std::size_t i = 0; i < workers; ++i) try {
                threads_.emplace_back([this, around] {
                    if (around) around([this] { loop(); });
                    else loop();
                });
            } catch (const std::system_error&) {
                break;
            }
        if (threads_.size() == 1) stop_threads();
    }
    ~OrderedPool() { stop_threads(); }
    OrderedPool(const OrderedPool&) = delete;
    OrderedPool& operator=(const OrderedPool&) = delete;

    std::size_t workers() const { return threads_.empty() ? 1 : threads_.size(); }

    void submit(std::size_t index) {
        if (threads_.empty()) return;
        {
            std::lock_guard lock(mutex_);
            waiting_.push_back(index);
        }
        wake_workers_.notify_one();
    }

    Result take(std::size_t index) {
        if (threads_.empty()) return work_(index);
        std::unique_lock lock(mutex_);
        wake_taker_.wait(lock, [&] { return ready_[index]; });
        if (errors_[index]) std::rethrow_exception(errors_[index]);
        Result out = std::move(*results_[index]);
        results_[index].reset();
        return out;
    }

  private:
    void stop_threads() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            waiting_.clear();
        }
        wake_workers_.notify_all();
        threads_.clear();  // joins
    }

    void loop() {
        for (;;) {
            std::size_t index = 0;
            {
                std::unique_lock lock(mutex_);
                wake_workers_.wait(lock, [&] { return closing_ || !waiting_.empty(); });
                if (waiting_.empty()) return;
                index = waiting_.front();
                waiting_.pop_front();
            }
            std::optional<Result> result;
            std::exception_ptr error;
            try {
                result.emplace(work_(index));
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                results_[index] = std::move(result);
                errors_[index] = error;
                ready_[index] = true;
            }
            wake_taker_.notify_all();
        }
    }

    Work work_;
    std::mutex mutex_;
    std::condition_variable wake_workers_, wake_taker_;
    std::deque<std::size_t> waiting_;
    std::vector<std::optional<Result>> results_;
    std::vector<std::exception_ptr> errors_;
    std::vector<bool> ready_;
    bool closing_ = false;
    std::vector<std::jthread> threads_;  // last: joined before the results go
};

}  // namespace core
