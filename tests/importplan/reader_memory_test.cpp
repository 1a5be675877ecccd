// What the scan's readers hold at once is bounded in bytes: a reader whose file does not fit
// waits, holding nothing, until the others give enough back; a file larger than the whole
// budget is read alone rather than never; and however the readers meet, every one of them
// gets to read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "importplan/reader_memory.h"

namespace importplan_reader_memory_test {

using importplan::ReaderMemory;
using namespace std::chrono_literals;

// Long enough for a reader let through wrongly to have been let through.
constexpr auto kWrongWait = 150ms;
// Far longer than any rightful wait here.
constexpr auto kRightWait = 20s;

TEST(ReaderMemory, OneReaderHoldsWhatItAsksForThenWhatItKeeps) {
    struct Step {
        const char* what;
        std::size_t ask;   // asked for before the read
        std::size_t keep;  // kept after it
        std::size_t held_while_reading;
        std::size_t held_after;
        bool lets_go;      // the reader's own kept memory is let go of first
    };
    // One reader alone, budget 100, in this order: what it keeps carries into the next step.
    const Step steps[] = {
        {"a first file", 40, 30, 40, 30, false},
        {"a smaller file than what it kept", 20, 30, 30, 30, false},
        {"a larger file with room", 90, 90, 90, 90, false},
        // Larger than the budget: alone, so let through at once, after what it kept went.
        {"a file larger than the budget", 250, 0, 250, 0, true},
        {"the next file with nothing kept", 10, 5, 10, 5, false},
    };
    ReaderMemory memory(100);
    ReaderMemory::Share share(memory);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        bool let_go = false;
        share.ask_for(s.ask, [&] { let_go = true; });
        EXPECT_EQ(let_go, s.lets_go);
        EXPECT_EQ(memory.held(), s.held_while_reading);
        share.done_reading(s.keep);
        EXPECT_EQ(memory.held(), s.held_after);
    }
    share.give_back();
    EXPECT_EQ(memory.held(), 0u);
}

// One reader reads while another asks; the table says whether the second waits. A reader that
// waits lets go of what it kept first, and holds nothing while it waits.
TEST(ReaderMemory, AReaderWhoseFileDoesNotFitWaitsForTheOthers) {
    struct Case {
        const char* what;
        std::size_t first_reads;
        std::size_t second_kept;
        std::size_t second_asks;
        bool waits;
    };
    const Case cases[] = {
        {"both fit", 40, 0, 60, false},
        {"the second's kept memory covers its file", 70, 30, 30, false},
        {"the rest fits beside what it kept", 40, 30, 60, false},
        {"one byte too many", 40, 0, 61, true},
        {"it kept some, and still no room", 60, 30, 50, true},
        {"larger than the budget while another reads", 10, 0, 250, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReaderMemory memory(100);
        ReaderMemory::Share first(memory), second(memory);
        if (c.second_kept > 0) {
            second.ask_for(c.second_kept, {});
            second.done_reading(c.second_kept);
        }
        first.ask_for(c.first_reads, {});
        std::atomic<bool> let_go{false};
        auto asked = std::async(std::launch::async, [&] {
            second.ask_for(c.second_asks, [&] { let_go = true; });
        });
        if (c.waits) {
            // Waiting, the second holds nothing: only the first's read is counted.
            const auto deadline = std::chrono::steady_clock::now() + kRightWait;
            while (memory.held() != c.first_reads && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            ASSERT_EQ(memory.held(), c.first_reads);
            ASSERT_EQ(asked.wait_for(kWrongWait), std::future_status::timeout);
            EXPECT_TRUE(let_go.load());
            first.done_reading(0);
        } else {
            ASSERT_EQ(asked.wait_for(kRightWait), std::future_status::ready);
            EXPECT_FALSE(let_go.load());
        }
        ASSERT_EQ(asked.wait_for(kRightWait), std::future_status::ready);
        EXPECT_EQ(second.holds(), std::max(c.second_asks, c.waits ? 0 : c.second_kept));
        second.done_reading(0);
        first.done_reading(0);
        EXPECT_EQ(memory.held(), 0u);
    }
}

// Readers that only keep memory between files (none reads) never stop a file from being read,
// even one the budget cannot hold beside what they keep.
TEST(ReaderMemory, MemoryKeptBetweenFilesNeverStopsAReadForGood) {
    ReaderMemory memory(100);
    ReaderMemory::Share idle(memory), reader(memory);
    idle.ask_for(80, {});
    idle.done_reading(80);
    auto asked = std::async(std::launch::async, [&] { reader.ask_for(50, {}); });
    ASSERT_EQ(asked.wait_for(kRightWait), std::future_status::ready);
    EXPECT_EQ(memory.held(), 130u);
    reader.done_reading(0);
    idle.give_back();
    EXPECT_EQ(memory.held(), 0u);
}

// Many readers with files of every size, some larger than the budget, each keeping part of
// what it read and now and then giving all back: every one of them reads every file, and
// nothing is held once they are done.
TEST(ReaderMemory, ManyReadersAllFinishWithinTheBudget) {
    constexpr std::size_t kBudget = 1000;
    constexpr int kReaders = 7;
    constexpr int kFiles = 300;
    ReaderMemory memory(kBudget);
    std::atomic<int> read{0};
    std::vector<std::future<void>> readers;
    for (int r = 0; r < kReaders; ++r)
        readers.push_back(std::async(std::launch::async, [&, r] {
            std::mt19937 random(static_cast<unsigned>(r));
            std::uniform_int_distribution<std::size_t> size(1, 400);
            ReaderMemory::Share share(memory);
            for (int f = 0; f < kFiles; ++f) {
                const std::size_t need = f % 50 == 7 ? kBudget + size(random) : size(random);
                share.ask_for(need, {});
                EXPECT_GE(share.holds(), need);
                ++read;
                std::this_thread::yield();
                share.done_reading(f % 3 == 0 ? std::min<std::size_t>(need, 300) : 0);
                if (f % 11 == 0) share.give_back();
            }
        }));
    for (auto& r : readers) ASSERT_EQ(r.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(read.load(), kReaders * kFiles);
    EXPECT_EQ(memory.held(), 0u);
}

}  // namespace importplan_reader_memory_test
