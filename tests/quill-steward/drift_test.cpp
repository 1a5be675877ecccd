// The statistics block: which moved weights and penalties are listed, in which order, and
// the sentence each one gets.
#include <gtest/gtest.h>

#include <cmath>

#include <steward/drift.h>

namespace quill_steward_drift_test {

// Hand-built learning records go through describe_drift, and the tests check what comes back: rows
// filtered and sorted, a sentence for each, counters and agreement halves. The two row makers set
// each row's text to "says " plus its code, so a whole expected sentence can be spelled out. Each
// test builds its own record, so no state passes between them.
steward::KindWeightRow evidence(const char* code, float shipped, float learned, uint64_t examples = 2) {
    steward::KindWeightRow r;
    r.code = code;
    r.says = std::string("says ") + code;
    r.shipped = shipped;
    r.learned = learned;
    r.examples = examples;
    r.called_screenshot = examples;
    return r;
}

// The shipped points stay at 20, which is where "of the 20 points" in the expected sentence comes
// from.
steward::RestraintRow signal(const char* code, float penalty, uint64_t taken_back = 6, uint64_t examples = 10) {
    steward::RestraintRow r;
    r.code = code;
    r.says = std::string("says ") + code;
    r.shipped_points = 20;
    r.penalty = penalty;
    r.taken_back = taken_back;
    r.examples = examples;
    return r;
}

// Rows sort by the size of the move whatever its sign, then by code: 0.7, 0.5, 0.5, 0.3. The
// wording follows distance from zero instead: c_less moves up by 0.3 yet "counts for less",
// because 0.5 shrinks to 0.2, while a change of sign gets its own sentence.
TEST(Drift, MovedEvidenceSentencesAndOrder) {
    steward::LearningExplanation e;
    e.kind_rows = {
        evidence("a_other_way", 0.5f, -0.2f),    // moved -0.7
        evidence("b_more", 0.0f, 0.5f, 1),       // moved +0.5
        evidence("c_less", -0.5f, -0.2f, 0),     // moved +0.3
        evidence("d_still", 0.0f, 0.001f),  // exactly 0.001: left out
        evidence("e_tie", 1.0f, 1.5f),           // ties b_more on size, comes after it by code
    };
    const auto b = steward::describe_drift(e);
    ASSERT_EQ(b.moved_evidence.size(), 4u);
    EXPECT_EQ(b.moved_evidence[0].code, "a_other_way");
    EXPECT_EQ(b.moved_evidence[1].code, "b_more");
    EXPECT_EQ(b.moved_evidence[2].code, "e_tie");
    EXPECT_EQ(b.moved_evidence[3].code, "c_less");
    EXPECT_EQ(b.moved_evidence[0].moved_says,
              "says a_other_way \u2014 it now leans the other way (+0.5 \u2192 -0.2), from 2 decisions.");
    // One example takes the singular "decision"; zero and two take the plural. A zero weight
    // prints with a plus sign.
    EXPECT_EQ(b.moved_evidence[1].moved_says,
              "says b_more \u2014 it counts for more than it shipped (+0.0 \u2192 +0.5), from 1 decision.");
    EXPECT_EQ(b.moved_evidence[3].moved_says,
              "says c_less \u2014 it counts for less than it shipped (-0.5 \u2192 -0.2), from 0 decisions.");
    EXPECT_FLOAT_EQ(b.moved_evidence[0].moved, -0.2f - 0.5f);
    EXPECT_EQ(b.moved_evidence[0].chose_a, 2);
}

TEST(Drift, MovedSignalsAboveTheFloorLargestFirst) {
    steward::LearningExplanation e;
    // Equal penalties are given as b then a, so the sort by code has to swap them. The NaN row
    // must be dropped like the one at 0.05, leaving three of five. 7.26 is printed as 7.3.
    e.restraint_rows = {signal("small", 0.05f), signal("b", 2.0f), signal("a", 2.0f), signal("big", 7.26f, 9, 11),
                        signal("nan", std::nanf(""))};
    const auto b = steward::describe_drift(e);
    ASSERT_EQ(b.moved_signals.size(), 3u);
    EXPECT_EQ(b.moved_signals[0].code, "big");
    EXPECT_EQ(b.moved_signals[1].code, "a");
    EXPECT_EQ(b.moved_signals[2].code, "b");
    EXPECT_EQ(b.moved_signals[0].moved_says,
              "says big \u2014 you took it back 9 of the 11 times it fired, so it now gives up 7.3 of the 20 points it "
              "adds.");
}

// Both counters stop at zero. With 15 of 25 corrections left and a minimum of 20, 10 are forgotten
// and 5 are still needed; with 30 against a total of 25, a bare unsigned subtraction would wrap
// round.
TEST(Drift, CountersAndAgreementHalves) {
    struct Case {
        uint64_t corrections, total, min;
        int64_t forgotten, to_min;
    } cases[] = {{15, 25, 20, 10, 5}, {30, 25, 20, 0, 0}, {0, 0, 20, 0, 20}};
    for (const auto& c : cases) {
        steward::LearningExplanation e;
        e.corrections = c.corrections;
        e.corrections_total = c.total;
        e.min_corrections = c.min;
        e.reset_at_id = 7;
        e.kind_applied = true;
        // The restraint half gets no figures here, yet its entry must still be listed, second and
        // not applied.
        e.kind_agreement_shipped = steward::Agreement{3, 5};
        const auto b = steward::describe_drift(e);
        EXPECT_EQ(b.forgotten, c.forgotten);
        EXPECT_EQ(b.to_min_corrections, c.to_min);
        EXPECT_EQ(b.reset_at, 7);
        EXPECT_EQ(b.domain, "orrerium.sort");
        EXPECT_EQ(b.steward_version, "0.0.6");
        ASSERT_EQ(b.agreement.size(), 2u);
        EXPECT_EQ(b.agreement[0].half, "axis");
        EXPECT_EQ(b.agreement[0].judges, "which folder something belongs in");
        EXPECT_EQ(b.agreement[0].shipped, (steward::Agreement{3, 5}));
        EXPECT_FALSE(b.agreement[0].learned.has_value());
        EXPECT_TRUE(b.agreement[0].applied);
        EXPECT_EQ(b.agreement[1].half, "restraint");
        EXPECT_EQ(b.agreement[1].judges, "how readily it moves anything at all");
        EXPECT_FALSE(b.agreement[1].applied);
        EXPECT_FALSE(b.series_available);
        EXPECT_FALSE(b.last_taught.has_value());
    }
}

}  // namespace quill_steward_drift_test
