// The learned state every sorter path reads: built once, shared, and rebuilt only when
// something it was built from changed.
#include <gtest/gtest.h>

#include <thread>

#include "support/fresh_catalog.h"
#include "steward/steward_adapter.h"
#include "support/library_test.h"

namespace steward_cache_test {

namespace sa = steward_adapter;

// Tells sharing from rebuilding by comparing pointers: two calls to learning_state that return the
// same pointer used one build, and a different pointer means a new one. decide writes rows
// straight into the catalog, so no learning command runs that could clear the cache on the way.
// The cache is reached without any library object, so it is emptied around each test to keep one
// test's state out of the next.
class LearnedCache : public testing_support::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // Emptied after the base setup, so that anything cached while the library was being made
        // is dropped too.
        sa::forget_learning_cache();
    }
    void TearDown() override { sa::forget_learning_cache(); }
    void decide(int n, const char* chosen = "screenshot") {
        for (int i = 0; i < n; ++i)
            exec(std::string("INSERT INTO sort_corrections(hash, guessed_kind, chosen_kind, reasons) VALUES ('h', "
                             "'meme', '") +
                 chosen + "', '~screen_dims,~name_screenshot')");
    }
};

TEST_F(LearnedCache, AnUnchangedCatalogSharesOneState) {
    decide(3);
    auto conn = catalog();
    auto first = sa::learning_state(conn);
    auto second = sa::learning_state(conn);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(first->corrections, 3u);
}

TEST_F(LearnedCache, EachChangeOfItsKeyRebuilds) {
    auto conn = catalog();
    auto before = sa::learning_state(conn);
    struct Step {
        const char* what;
        std::string sql;
        // What enabled must read after the step. A missing key or the exact text 1 means on; 0,
        // true and 11 all mean off.
        bool enabled;
    } steps[] = {
        {"a new decision", "INSERT INTO sort_corrections(hash, guessed_kind, chosen_kind) VALUES ('h','meme','meme')",
         true},
        {"switched off with 0", "INSERT INTO learning_state(key, value) VALUES ('enabled', '0')", false},
        {"on again with 1", "UPDATE learning_state SET value='1' WHERE key='enabled'", true},
        {"the word true", "UPDATE learning_state SET value='true' WHERE key='enabled'", false},
        {"on again", "UPDATE learning_state SET value='1' WHERE key='enabled'", true},
        {"the number 11", "UPDATE learning_state SET value='11' WHERE key='enabled'", false},
        {"the key deleted", "DELETE FROM learning_state WHERE key='enabled'", true},
        {"a reset", "INSERT INTO learning_state(key, value) VALUES ('reset_at_id', '1')", true},
    };
    // The steps build on each other: the updates need the row inserted by the second step, and the
    // reset at id 1 needs the decision from the first.
    for (const auto& s : steps) {
        exec(s.sql);
        auto after = sa::learning_state(conn);
        EXPECT_NE(after.get(), before.get()) << s.what;
        EXPECT_EQ(after->enabled, s.enabled) << s.what;
        // Holding the earlier state until the comparison is done keeps its memory in use, so a
        // rebuilt state cannot turn up at the same address and look shared.
        before = after;
    }
    EXPECT_EQ(before->corrections, 0u);  // the reset left nothing after it
    EXPECT_EQ(before->corrections_total, 1u);
}

TEST_F(LearnedCache, AlternatingLibrariesRebuildEveryTime) {
    decide(2);
    const auto other_root = home.base() / "other";
    std::filesystem::create_directories(other_root);
    auto other = testing_support::fresh_catalog(other_root);
    ASSERT_TRUE(other);
    auto mine = catalog();
    for (int round = 0; round < 2; ++round) {
        auto a = sa::learning_state(mine);
        auto b = sa::learning_state(*other);
        EXPECT_EQ(a->corrections, 2u);
        EXPECT_EQ(b->corrections, 0u);
        // Asking for the other library displaced this one's state, so the third call builds again
        // although nothing in this catalog changed.
        EXPECT_NE(sa::learning_state(mine).get(), a.get());
    }
}

TEST_F(LearnedCache, ACallerKeepsItsStateAfterTheEntryIsReplaced) {
    auto conn = catalog();
    auto held = sa::learning_state(conn);
    decide(1);
    auto fresh = sa::learning_state(conn);
    sa::forget_learning_cache();
    // The caller's shared pointer keeps the old state alive and unchanged: it still counts 0 after
    // a row was added and the cache emptied.
    EXPECT_EQ(held->corrections, 0u);
    EXPECT_EQ(fresh->corrections, 1u);
}

TEST_F(LearnedCache, ManyThreadsReadTheSameState) {
    decide(25);
    std::vector<std::shared_ptr<const sa::LearningStatus>> seen(6);
    std::vector<std::thread> threads;
    // Each thread opens its own connection and writes only its own slot of a vector that is
    // already full size, so the slots need no lock.
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            auto conn = catalog::open_catalog(lib);
            // A failed ASSERT here only leaves the lambda; the slot then stays null and is caught
            // after the join.
            ASSERT_TRUE(conn);
            for (int k = 0; k < 20; ++k) seen[i] = sa::learning_state(*conn);
        });
    for (auto& t : threads) t.join();
    auto conn = catalog();
    // The threads' pointers are not compared with one another, only their contents. Sharing is
    // checked here, once no thread is running.
    const auto settled = sa::learning_state(conn);
    for (const auto& s : seen) {
        ASSERT_TRUE(s);
        EXPECT_EQ(s->corrections, 25u);
        EXPECT_TRUE(s->kind_applied);
    }
    EXPECT_EQ(sa::learning_state(conn).get(), settled.get());
}

TEST_F(LearnedCache, TheCommandsThatChangeLearningLeaveNoStaleState) {
    // More than the 20 decisions learning needs before it applies, so kind_applied can be true at
    // first.
    decide(25);
    EXPECT_TRUE(ok("learning_status")["kind_applied"].get<bool>());
    EXPECT_FALSE(ok("learning_set_enabled", {{"enabled", false}})["kind_applied"].get<bool>());
    EXPECT_FALSE(ok("learning_status")["kind_applied"].get<bool>());
    ok("learning_set_enabled", {{"enabled", true}});
    EXPECT_TRUE(ok("learning_status")["kind_applied"].get<bool>());
    ok("learning_reset");
    const auto after = ok("learning_status");
    EXPECT_EQ(after["corrections"], 0);
    EXPECT_FALSE(after["kind_applied"].get<bool>());
}

}  // namespace steward_cache_test
