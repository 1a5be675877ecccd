// The per-item step of preparing loops: progress at a fixed stride, and stop before pause.
#include <gtest/gtest.h>

#include "jobs/executor.h"
#include "jobs/preparing.h"

namespace jobs_preparing_test {

struct Loop {
    std::atomic<bool> stop{false};
    std::atomic<bool> pause{false};
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    std::vector<core::Json> details;
    // Captures this, so a Loop has to stay where it was built; its atomic members already rule out
    // copying and moving.
    std::function<void(uint64_t, uint64_t, core::Json)> progress = [this](uint64_t done, uint64_t total, core::Json d) {
        reports.emplace_back(done, total);
        details.push_back(std::move(d));
    };
    // Built anew for each call in the order stop, pause, progress. The first two have the same
    // type, so swapping them would still compile.
    jobs::PrepareContext context() { return {stop, pause, progress}; }
};

TEST(MaterializeProgress, ReportsAtEveryStrideAndAtTheEnd) {
    struct Case {
        uint64_t count;  // items the loop calls for: 0 … count
        uint64_t total;
        std::vector<uint64_t> reported;
    };
    // The stride is 64 and item 0 reports too. With 130 of 130 that gives 0, 64, 128 and the
    // closing 130. In the 64 of 64 case the stride and the end fall together and must yield one
    // report, not two.
    const std::vector<Case> cases = {
        {0, 0, {0}},
        {130, 130, {0, 64, 128, 130}},
        {130, 0, {0, 64, 128}},  // unknown total: no closing report
        {64, 64, {0, 64}},
    };
    for (const auto& c : cases) {
        Loop loop;
        // Inclusive of count, because the closing report comes from a call with done equal to
        // total.
        for (uint64_t i = 0; i <= c.count; ++i)
            EXPECT_FALSE(jobs::materialize_progress(loop.context(), "listing", i, c.total));
        std::vector<uint64_t> seen;
        for (const auto& [done, total] : loop.reports) {
            seen.push_back(done);
            EXPECT_EQ(total, c.total);
        }
        EXPECT_EQ(seen, c.reported) << c.count << "/" << c.total;
    }
    Loop loop;
    (void)jobs::materialize_progress(loop.context(), "preflight", 64, 100);
    EXPECT_EQ(loop.details.at(0).dump(), R"({"phase":"preflight","prepared":64,"to_prepare":100})");
}

TEST(MaterializeProgress, AFlagStopsTheVeryNextItemAndStopWinsOverPause) {
    Loop loop;
    // An empty result means carry on; a flag turns it into one of the two marker strings.
    EXPECT_FALSE(jobs::materialize_progress(loop.context(), "preparing", 3, 100));
    loop.pause = true;
    // Flags are looked at on each call, not just at the stride, so item 4 already stops.
    EXPECT_EQ(jobs::materialize_progress(loop.context(), "preparing", 4, 100), std::string(jobs::kStepPaused));
    EXPECT_TRUE(loop.reports.empty());  // 3 and 4 are not reporting points
    loop.stop = true;
    // Pause is still raised here, so this result shows which of the two flags wins.
    EXPECT_EQ(jobs::materialize_progress(loop.context(), "preparing", 64, 100), std::string(jobs::kStepCancelled));
    EXPECT_EQ(loop.reports.size(), 1u);  // a reporting point still reports before it stops
    // Pins the literal text of both markers, so changing either constant fails here.
    EXPECT_EQ(std::string(jobs::kStepCancelled), "__materialize_cancelled__");
    EXPECT_EQ(std::string(jobs::kStepPaused), "__materialize_paused__");
}

}  // namespace
