/*
 * Checks how often and on which threads core::run_on_workers runs its work, and that a worker's
 * exception reaches the caller only after the other workers have ended.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/threads.h"

namespace core_workers_test {

TEST(RunOnWorkers, RunsTheWorkOncePerWorkerOnItsOwnThreadOrOnTheCallersForOne) {
    // A count of 0 is expected to act like 1: one run, on the caller's own thread.
    for (const uint64_t workers : {uint64_t{0}, uint64_t{1}, uint64_t{4}}) {
        SCOPED_TRACE(workers);
        std::mutex lock;
        // A multiset keeps repeated ids, so its size counts runs; the set built from it below
        // counts distinct threads.
        std::multiset<std::thread::id> ran_on;
        core::run_on_workers(workers, [&] {
            std::lock_guard guard(lock);
            ran_on.insert(std::this_thread::get_id());
        });
        if (workers <= 1) {
            ASSERT_EQ(ran_on.size(), 1u);
            EXPECT_EQ(*ran_on.begin(), std::this_thread::get_id());
        } else {
            EXPECT_EQ(ran_on.size(), workers);
            EXPECT_EQ(ran_on.count(std::this_thread::get_id()), 0u);
            EXPECT_EQ(std::set<std::thread::id>(ran_on.begin(), ran_on.end()).size(), workers);
        }
    }
}

TEST(RunOnWorkers, ThrowsTheFirstFailureOnlyOnceEveryWorkerHasEnded) {
    std::atomic<int> started{0}, finished{0};
    try {
        core::run_on_workers(4, [&] {
            // fetch_add returns the value before the addition, so exactly one worker sees 0 and
            // throws, whichever comes first; the other three go on to raise finished.
            if (started.fetch_add(1) == 0) throw std::runtime_error("the first worker failed");
            finished.fetch_add(1);
        });
        FAIL() << "the failure was not thrown again";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the first worker failed");
    }
    EXPECT_EQ(started.load(), 4);
    EXPECT_EQ(finished.load(), 3) << "every other worker ran to its end before the throw";

    EXPECT_THROW(core::run_on_workers(1, [] { throw std::logic_error("alone"); }), std::logic_error);
}

}  // namespace core_workers_test
