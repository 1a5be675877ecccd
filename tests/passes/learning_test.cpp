// The pass domain of Steward's learning and its store: the numbers it ships, how a stored
// correction reads back, the reset point, and the cache that is rebuilt only when the catalog,
// its newest correction, the reset point or the shared learning switch changes.
#include <gtest/gtest.h>

#include "support/fresh_catalog.h"
#include "catalog/catalog.h"
#include "passes/passes.h"
#include "steward/steward_adapter.h"
#include "support/temp_dir.h"

namespace passes_learning_test {

// Learning starts from these numbers, so they have to agree with the scorer: bcbp_barcode is worth
// 40 here and in evidence_weight. The sign of a kind weight gives its direction, with pass_phrase
// at +3 towards boarding passes and order_ref at -1 towards tickets, while seat_and_gate at 0 says
// nothing about the kind.
TEST(PassLearning, TheDomainShipsTheScorersOwnNumbers) {
    const auto& d = passes::pass_domain();
    EXPECT_EQ(d.name(), "orrerium.passes");
    const auto p = d.parameters();
    EXPECT_EQ(p.min_corrections, 12u);
    EXPECT_EQ(p.window, 100u);
    EXPECT_FLOAT_EQ(p.max_penalty, 25.0f);
    // Eight codes decide the kind and twelve can lower a score. The loop below shows the eight to
    // be a subset, so a code added to the kind list has to join the other list too.
    EXPECT_EQ(d.kind_codes().size(), 8u);
    EXPECT_EQ(d.restraint_codes().size(), 12u);
    EXPECT_FLOAT_EQ(d.shipped_kind_weight("pass_phrase"), 3.0f);
    EXPECT_FLOAT_EQ(d.shipped_kind_weight("order_ref"), -1.0f);
    EXPECT_FLOAT_EQ(d.shipped_kind_weight("seat_and_gate"), 0.0f);
    EXPECT_FLOAT_EQ(d.shipped_points("bcbp_barcode"), 40.0f);
    EXPECT_FLOAT_EQ(d.kind_margin(), 2.0f);
    EXPECT_EQ(d.describe("name_hit"), "the file's own name says it is one");
    // Every kind code is one of the domain's signals.
    for (const auto& k : d.kind_codes())
        EXPECT_NE(std::find(d.restraint_codes().begin(), d.restraint_codes().end(), k), d.restraint_codes().end()) << k;
}

// Reading a row back is forgiving. Bare codes become signals and "~" codes become evidence, while
// "!" codes and the empty piece between two commas are dropped. Numbers out of range are pulled
// in: 140 becomes 100 and -3 becomes 0.
TEST(PassLearning, StoredCorrectionsReadBack) {
    const auto c = passes::read_correction_row("boarding_passes", "none", 140, "bcbp_barcode,!too_little_text,,~bcbp_barcode", -3);
    EXPECT_EQ(c.signals, (std::vector<std::string>{"bcbp_barcode"}));
    EXPECT_EQ(c.evidence, (std::vector<std::string>{"bcbp_barcode"}));
    // Category numbers are positions: 0 is boarding passes and 1 is tickets. Swapping them would
    // turn every stored answer round.
    EXPECT_TRUE(c.guessed.is_category(0));
    EXPECT_TRUE(c.chosen.is_keep());
    EXPECT_EQ(c.score, 100);
    EXPECT_EQ(c.move_threshold, 0);
    EXPECT_EQ(passes::answer_of_word("unsure_pass"), steward::Answer::unsure());
    EXPECT_TRUE(passes::answer_of_word("tickets").is_category(1));
    // A word the domain does not know reads as "keep", the same as "none", so an odd row cannot
    // count as a vote for a folder.
    EXPECT_TRUE(passes::answer_of_word("meme").is_keep());
    // A category number with no folder behind it also falls back to "none" instead of failing.
    EXPECT_EQ(passes::word_of_answer(steward::Answer::of_category(7)), "none");
    EXPECT_EQ(passes::word_of_answer(steward::Answer::unsure()), "unsure_pass");
}

// The cache is shared by the whole process, so it is emptied on both sides of each test; otherwise
// a state could pass from one catalog's test to the next.
class PassLearningStore : public testing::Test {
  protected:
    testing_support::TempDir dir;
    catalog::Connection c = *testing_support::fresh_catalog(dir / "lib");
    void SetUp() override { passes::forget_cached_learning(); }
    void TearDown() override { passes::forget_cached_learning(); }
    // Inserts the row directly, with the same signals each time. The ASSERT leaves only this
    // helper when it fails, not the calling test, so the test would run on without its correction.
    void correction(const char* guessed, const char* chosen) {
        ASSERT_TRUE(c.exec(std::string("INSERT INTO pass_corrections(photo_id, hash, guessed_kind, chosen_kind, score, "
                                       "reasons, move_threshold, source) VALUES (1, 'h', '") +
                           guessed + "', '" + chosen + "', 70, 'pass_phrase,~pass_phrase', 55, 'pass_review')"));
    }
};

// The reset point is the id of a correction: only rows with a higher id count for learning.
// Forgetting moves that mark and deletes nothing.
TEST_F(PassLearningStore, ResetPointsAndTheirReadings) {
    EXPECT_EQ(passes::reset_point(c), 0);
    // The stored value is text and may hold anything. A leading plus is accepted, while empty
    // text, letters and a number too large for 64 bits read as 0, which means that nothing has
    // been forgotten.
    const std::pair<const char*, int64_t> values[] = {{"12", 12}, {"+4", 4}, {"", 0}, {"x", 0}, {"9999999999999999999999", 0}};
    for (const auto& [text, want] : values) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(steward_adapter::learning_state_put(c, "passes_reset_at_id", text));
        EXPECT_EQ(passes::reset_point(c), want);
    }
    correction("tickets", "boarding_passes");
    correction("tickets", "tickets");
    auto reset = passes::forget_learning(c);
    ASSERT_TRUE(reset);
    // The mark is the newest id itself, so that correction is forgotten as well and the list after
    // it starts empty.
    EXPECT_EQ(*reset, passes::latest_correction_id(c));
    EXPECT_EQ(passes::reset_point(c), *reset);
    EXPECT_TRUE(passes::corrections_since_reset(c)->empty());
    EXPECT_EQ(*passes::count_corrections(c), 2u);  // the corrections themselves stay
    // The sorter's own reset point is another key.
    EXPECT_EQ(steward_adapter::reset_point(c), 0);

    // A correction from a profile knows a subject by its key and has no photo id, so the row
    // stores NULL there, which the query shows as "-". Signals and evidence are joined into one
    // reasons text, the form read_correction_row takes apart again.
    steward::SuppliedCorrection s;
    s.subject_key = "hash";
    s.guessed = steward::Answer::of_category(1);
    s.chosen = steward::Answer::unsure();
    s.score = 60;
    s.signals = {"venue_words"};
    s.evidence = {"venue_words"};
    s.move_threshold = 55;
    s.source = "profile";
    ASSERT_TRUE(passes::record_profile_correction(c, s));
    EXPECT_EQ(**c.query_text("SELECT guessed_kind||'|'||chosen_kind||'|'||reasons||'|'||COALESCE(photo_id,'-') FROM "
                             "pass_corrections ORDER BY id DESC LIMIT 1"),
              "tickets|unsure_pass|venue_words,~venue_words|-");
    // Three corrections are stored now, but the first two lie at or below the mark.
    EXPECT_EQ(passes::corrections_since_reset(c)->size(), 1u);

    ASSERT_TRUE(c.exec("DROP TABLE pass_corrections"));
    // A table that cannot be read is an error and not an empty list, so a caller can tell it from
    // a catalog without corrections.
    auto gone = passes::corrections_since_reset(c);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "pass_corrections is not readable");
}

// States are compared by identity, so equal means the cached one was handed out and unequal means
// a new one was built, even if the contents agree.
TEST_F(PassLearningStore, TheCacheIsRebuiltOnlyWhenItsKeyChanges) {
    const auto first = passes::learning_state(c);
    EXPECT_EQ(passes::learning_state(c), first);  // the same state, not built again
    EXPECT_FALSE(first->kind_applied);
    EXPECT_FALSE(first->restraint_applied);

    // One correction is far below the domain's minimum of 12, but the newest id is part of the
    // key, so the state is built again with its count at 1.
    correction("boarding_passes", "tickets");
    const auto after_correction = passes::learning_state(c);
    EXPECT_NE(after_correction, first);
    EXPECT_EQ(after_correction->corrections, 1u);

    // Here no row changes; the moved reset point alone has to make the cached state out of date.
    ASSERT_TRUE(passes::forget_learning(c));
    const auto after_reset = passes::learning_state(c);
    EXPECT_NE(after_reset, after_correction);
    EXPECT_EQ(after_reset->corrections, 0u);

    // One switch for the sorter and for passes.
    ASSERT_TRUE(steward_adapter::set_learning_enabled(c, false));
    const auto off = passes::learning_state(c);
    EXPECT_NE(off, after_reset);
    EXPECT_FALSE(off->enabled);

    // Nothing in the key has changed since the last state, so a different object can only come
    // from the emptied cache.
    passes::forget_cached_learning();
    EXPECT_NE(passes::learning_state(c), off);

    // Another library is another key.
    testing_support::TempDir other;
    // The second directory is declared before its connection, so the connection is closed first at
    // the end of the test.
    auto c2 = *testing_support::fresh_catalog(other / "lib");
    EXPECT_NE(passes::learning_state(c2), passes::learning_state(c));
}

}  // namespace passes_learning_test
