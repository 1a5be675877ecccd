// Picking Trash items by where they came from, and the cleanup plan's phase test.
#include <gtest/gtest.h>

#include "jobs/shared.h"
#include "support/temp_dir.h"

namespace jobs_shared_test {

TEST(BinItems, EveryItemSentFromThePathIsPickedInListingOrder) {
    testing_support::TempDir dir;
    const std::string photos = (dir / "Photos").string();
    std::filesystem::create_directories(photos);
    // Only "1" and "4" match photos/a.jpg: "2" has the name but another folder, "5" the folder but
    // another name. The slash ending the folder of "4" makes no difference.
    const std::vector<jobs::BinItem> listing = {
        {"1", "a.jpg", photos, 1},
        {"2", "a.jpg", (dir / "Other").string(), 2},
        {"3", "A.jpg", photos + "/", 3},  // another file on Linux: names keep their case
        {"4", "a.jpg", photos + "/", 4},
        {"5", "b.jpg", photos, 5},
    };
    const std::string wanted = photos + "/a.jpg";
    // The cursor carries the position from one call to the next, so each search resumes after the
    // last match; reset inside the loop, it would yield "1" forever.
    std::size_t cursor = 0;
    std::vector<std::string> picked;
    while (auto item = jobs::next_bin_item_at_path(listing, cursor, wanted)) picked.push_back(item->id);
    EXPECT_EQ(picked, (std::vector<std::string>{"1", "4"}));
    // The search that finds nothing more still moves the cursor past "5", to the end.
    EXPECT_EQ(cursor, listing.size());

    std::size_t empty_cursor = 0;
    EXPECT_FALSE(jobs::next_bin_item_at_path({}, empty_cursor, wanted));
}

TEST(PlanPhase, EachStepNeedsItsPhaseExactly) {
    struct Case {
        int step;
        const char* phase;
        bool ready;
    };
    // Step 5 accepts both "ready" and "executing", while step 6 refuses "executing". Case and a
    // trailing space count, and steps 1 and 8 are refused with the phases tried here.
    const std::vector<Case> cases = {
        {2, "scoring", true},   {2, "Scoring", false},  {3, "merging", true},  {4, "planning", true},
        {5, "ready", true},     {5, "executing", true}, {6, "executing", false}, {6, "sweeping", true},
        {7, "verifying", true}, {7, "verifying ", false}, {1, "survey", false}, {8, "ready", false},
    };
    for (const auto& c : cases) EXPECT_EQ(jobs::plan_phase_ready(c.step, c.phase), c.ready) << c.step << c.phase;
}

TEST(PlanPhase, RefusalQuotesThePhaseAsGivenAndTheStepTitle) {
    EXPECT_EQ(jobs::plan_phase_refusal(4, "scoring"),
              "this plan is at phase \"scoring\", not ready for \"Decide what happens to each copy\" yet");
    // An empty phase still gets its pair of quotes.
    EXPECT_EQ(jobs::plan_phase_refusal(5, ""), "this plan is at phase \"\", not ready for \"Move the extra copies to the Trash\" yet");
}

}  // namespace
