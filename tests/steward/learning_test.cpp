// The learning sorter over the sort domain: learned weights and penalties, the held-out
// check that decides whether they are used, the note, and the two ways they are applied.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "steward/steward_adapter.h"

namespace steward_learning_test {

using steward::Answer;
using steward::Correction;

// Decisions and switches held in memory; each read can be made to fail.
class MemoryStore : public steward::CorrectionStore {
  public:
    std::vector<Correction> since_reset;
    uint64_t total = 0;
    bool enabled = true;
    int64_t reset_at = 0;
    bool corrections_unreadable = false;
    bool count_unreadable = false;

    std::expected<void, std::string> append_correction(std::string_view, const steward::SuppliedCorrection&) override {
        return {};
    }
    std::expected<std::vector<Correction>, std::string> corrections_since_reset(std::string_view) override {
        if (corrections_unreadable) return std::unexpected("sort_corrections is not readable");
        return since_reset;
    }
    std::expected<uint64_t, std::string> correction_count(std::string_view) override {
        if (count_unreadable) return std::unexpected("database is locked");
        return total;
    }
    bool learning_enabled(std::string_view) override { return enabled; }
    std::expected<void, std::string> set_learning_enabled(std::string_view, bool on) override {
        enabled = on;
        return {};
    }
    int64_t reset_point(std::string_view) override { return reset_at; }
    std::expected<int64_t, std::string> reset(std::string_view) override { return reset_at; }
    steward::StoreSnapshot snapshot(std::string_view) override { return {0, reset_at, enabled}; }

    void add(Correction c, int times = 1) {
        for (int i = 0; i < times; ++i) since_reset.push_back(c);
        total = std::max<uint64_t>(total, since_reset.size());
    }
};

Correction chose(Answer chosen, std::vector<std::string> evidence, Answer guessed = Answer::keep()) {
    Correction c;
    c.evidence = std::move(evidence);
    c.chosen = chosen;
    c.guessed = guessed;
    return c;
}

// A photo the sorter had called a meme with the given signals and score; the user kept it
// (took the move back) or confirmed it.
Correction fired(std::vector<std::string> signals, bool taken_back, uint8_t score = 80, uint8_t threshold = 70) {
    Correction c;
    c.signals = std::move(signals);
    c.guessed = Answer::of_category(1);
    c.chosen = taken_back ? Answer::keep() : Answer::of_category(1);
    c.score = score;
    c.move_threshold = threshold;
    return c;
}

const Answer kScreenshot = Answer::of_category(0);
const Answer kMeme = Answer::of_category(1);

steward::LearningExplanation explain(MemoryStore& store) {
    return steward::explain_learning(steward_adapter::sort_domain(), store);
}

const steward::KindWeightRow& kind_row(const steward::LearningExplanation& e, const std::string& code) {
    for (const auto& r : e.kind_rows)
        if (r.code == code) return r;
    throw std::runtime_error("no kind row " + code);
}
const steward::RestraintRow& restraint_row(const steward::LearningExplanation& e, const std::string& code) {
    for (const auto& r : e.restraint_rows)
        if (r.code == code) return r;
    throw std::runtime_error("no restraint row " + code);
}

TEST(Learning, KindWeightsMoveTowardsTheUsersDecisions) {
    struct Case {
        const char* code;
        int screenshots, memes;
        float learned;
    } cases[] = {
        {"screen_dims", 5, 5, 0.5f},    // shipped +1, an even split pulls it halfway to 0
        {"caption_band", 10, 0, 1.0f},  // shipped -1, ten screenshots pull it across to +1
        {"name_meme", 0, 0, -2.0f},     // never seen: the shipped weight
    };
    for (const auto& c : cases) {
        MemoryStore store;
        store.add(chose(kScreenshot, {c.code, c.code}), c.screenshots);  // a repeat counts once
        store.add(chose(kMeme, {c.code}), c.memes);
        store.add(chose(Answer::keep(), {c.code}), 3);  // keeping says nothing about the kind
        const auto e = explain(store);
        const auto& row = kind_row(e, c.code);
        EXPECT_NEAR(row.learned, c.learned, 1e-6) << c.code;
        EXPECT_EQ(row.called_screenshot, static_cast<uint64_t>(c.screenshots)) << c.code;
        EXPECT_EQ(row.called_meme, static_cast<uint64_t>(c.memes)) << c.code;
        EXPECT_EQ(row.examples, static_cast<uint64_t>(c.screenshots + c.memes)) << c.code;
    }
}

TEST(Learning, PenaltyGrowsOnlyWhenASignalIsTakenBackMoreThanHalfTheTime) {
    struct Case {
        int taken_back, kept;
        float penalty;
    } cases[] = {{6, 4, 2.0f}, {5, 5, 0.0f}, {10, 0, 10.0f}, {0, 0, 0.0f}};
    for (const auto& c : cases) {
        MemoryStore store;
        store.add(fired({"flat_color"}, true), c.taken_back);  // flat_color adds 20 points
        store.add(fired({"flat_color"}, false), c.kept);
        Correction unguessed = fired({"flat_color"}, true);
        unguessed.guessed = Answer::keep();  // the sorter had left it alone: no say in restraint
        store.add(unguessed, 4);
        const auto explained = explain(store);
        const auto& row = restraint_row(explained, "flat_color");
        EXPECT_NEAR(row.penalty, c.penalty, 1e-5) << c.taken_back << " of " << c.taken_back + c.kept;
        EXPECT_EQ(row.taken_back, static_cast<uint64_t>(c.taken_back));
        EXPECT_EQ(row.examples, static_cast<uint64_t>(c.taken_back + c.kept));
        EXPECT_EQ(row.shipped_points, 20u);
    }
}

TEST(Learning, AdjustScoreAndKindLeanUseTheTablesOnlyWhenAsked) {
    auto e = steward::shipped_explanation(steward_adapter::sort_domain());
    for (auto& [code, penalty] : e.restraint_table) {
        if (code == "no_exif") penalty = 20;
        if (code == "text_density") penalty = 10;
        if (code == "png_large") penalty = 2.5f;
    }
    const std::vector<std::string> both{"no_exif", "text_density", "unknown_code"};
    EXPECT_EQ(steward::adjust_score(e, 10, both, true), 0);   // 30 held to 25, floor 0
    EXPECT_EQ(steward::adjust_score(e, 90, both, true), 65);  // 90 - 25
    EXPECT_EQ(steward::adjust_score(e, 90, {"png_large"}, true), 87);  // 2.5 rounds away from zero
    EXPECT_EQ(steward::adjust_score(e, 90, {"png_large", "png_large"}, true), 85);  // a repeat adds again
    EXPECT_EQ(steward::adjust_score(e, 90, both, false), 90);

    for (auto& [code, weight] : e.kind_table) weight = 0;
    auto set = [&](const char* code, float w) {
        for (auto& [c, weight] : e.kind_table)
            if (c == code) weight = w;
    };
    set("screen_dims", 2.0f);
    set("name_meme", -2.0f);
    set("pure_runs", 1.9f);
    EXPECT_EQ(steward::kind_lean(e, {"screen_dims"}, true), kScreenshot);
    EXPECT_EQ(steward::kind_lean(e, {"name_meme"}, true), kMeme);
    EXPECT_EQ(steward::kind_lean(e, {"pure_runs"}, true), Answer::unsure());
    EXPECT_EQ(steward::kind_lean(e, {"screen_dims"}, false), Answer::keep());
}

TEST(Learning, FewDecisionsShowWhatWasLearnedButApplyNothing) {
    MemoryStore store;
    store.add(chose(kScreenshot, {"screen_dims"}), 3);
    const auto e = explain(store);
    EXPECT_EQ(e.note,
              "3 decisions on record. The program keeps every one of them, but it will not change how it sorts until "
              "there are at least 20: below that it cannot tell a pattern from a coincidence.");
    EXPECT_FALSE(e.kind_applied);
    EXPECT_FALSE(e.restraint_applied);
    EXPECT_GT(kind_row(e, "screen_dims").learned, 1.0f);
    EXPECT_EQ(e.kind_table[3].first, "screen_dims");
    EXPECT_EQ(e.kind_table[3].second, kind_row(e, "screen_dims").learned);
}

TEST(Learning, LearnedNumbersAreUsedWhenHeldOutTheyAreRightAtLeastAsOften) {
    // Shipped and learned both call all 25 right: the tie goes to the learned numbers.
    MemoryStore store;
    store.add(chose(kScreenshot, {"screen_dims", "name_screenshot"}), 25);
    const auto e = explain(store);
    ASSERT_TRUE(e.kind_agreement_shipped && e.kind_agreement_learned);
    EXPECT_EQ(*e.kind_agreement_shipped, (steward::Agreement{25, 25}));
    EXPECT_EQ(*e.kind_agreement_learned, (steward::Agreement{25, 25}));
    EXPECT_FALSE(e.restraint_agreement_shipped.has_value());  // the sorter had guessed nothing
    EXPECT_TRUE(e.kind_applied);
    EXPECT_FALSE(e.restraint_applied);
    EXPECT_EQ(e.note,
              "The program is using what it learned from your 25 decisions to judge which folder something belongs "
              "in. It checked first: on your own decisions, held out one at a time, the learned numbers agree with "
              "you at least as often as the ones it shipped with.");
}

TEST(Learning, LearnedNumbersThatDoWorseHeldOutAreNotUsed) {
    // photo_interior ships at -3: right on the 12 memes. Learned from a 10/12 split it falls
    // to about -1.1, which calls nothing.
    MemoryStore store;
    store.add(chose(kMeme, {"photo_interior"}), 12);
    store.add(chose(kScreenshot, {"photo_interior"}), 10);
    const auto e = explain(store);
    EXPECT_EQ(*e.kind_agreement_shipped, (steward::Agreement{12, 22}));
    EXPECT_EQ(*e.kind_agreement_learned, (steward::Agreement{0, 22}));
    EXPECT_FALSE(e.kind_applied);
    EXPECT_EQ(e.note,
              "It is NOT using what it learned about which folder something belongs in: held out one decision at a "
              "time, the numbers it shipped with agreed with you more often. It will keep checking as you file more.");
}

TEST(Learning, RestraintCheckJudgesEachDecisionWithoutItself) {
    // A score of 80 against a threshold of 70: shipped, every photo moves. The user takes
    // text_density photos back 24 of 24 times; held out, the others' penalty (about 20.6 of
    // its 30 points) brings 80 under 70, which is what the user wanted.
    MemoryStore store;
    store.add(fired({"text_density"}, true), 24);
    const auto e = explain(store);
    EXPECT_EQ(*e.restraint_agreement_shipped, (steward::Agreement{0, 24}));
    EXPECT_EQ(*e.restraint_agreement_learned, (steward::Agreement{24, 24}));
    EXPECT_TRUE(e.restraint_applied);
    EXPECT_NEAR(restraint_row(e, "text_density").penalty, 24.0f / 34.0f * 30.0f, 1e-4);
}

TEST(Learning, HeldOutDecisionsDoNotVouchForThemselves) {
    // Learned from all ten, screen_dims reaches exactly the margin (2.0) and would call every
    // one of them right; held out, each sees nine (about 1.95) and calls nothing.
    MemoryStore kind;
    kind.add(chose(kScreenshot, {"screen_dims"}), 10);
    auto e = explain(kind);
    EXPECT_NEAR(kind_row(e, "screen_dims").learned, 2.0f, 1e-6);
    EXPECT_EQ(*e.kind_agreement_learned, (steward::Agreement{0, 10}));
    // Two photos at 73 taken back: all of it gives text_density a penalty of 5 (73 → 68,
    // under 70); without the one judged, 2.7 rounds to 3 and 70 still moves.
    MemoryStore restraint;
    restraint.add(fired({"text_density"}, true, 73, 70), 2);
    e = explain(restraint);
    EXPECT_NEAR(restraint_row(e, "text_density").penalty, 5.0f, 1e-5);
    EXPECT_EQ(*e.restraint_agreement_learned, (steward::Agreement{0, 2}));
    EXPECT_EQ(*e.restraint_agreement_shipped, (steward::Agreement{0, 2}));
}

TEST(Learning, OnlyTheNewest400DecisionsAreReplayed) {
    MemoryStore store;
    store.add(fired({"text_density"}, true, 80, 70), 100);
    store.add(chose(kScreenshot, {"screen_dims", "name_screenshot"}, kMeme), 400);
    const auto e = explain(store);
    EXPECT_EQ(e.corrections, 500u);
    EXPECT_EQ(e.kind_agreement_shipped->total, 400u);
    EXPECT_EQ(e.restraint_agreement_shipped->total, 400u);  // the 100 oldest are out of the check
    EXPECT_EQ(restraint_row(e, "text_density").examples, 100u);  // but still counted
}

TEST(Learning, SwitchedOffItStillComputesButAppliesNothing) {
    MemoryStore store;
    store.enabled = false;
    store.add(chose(kScreenshot, {"screen_dims", "name_screenshot"}), 30);
    const auto e = explain(store);
    EXPECT_EQ(e.note,
              "Learning is switched off. Your decisions are still being kept, and the program is sorting exactly as it "
              "shipped.");
    EXPECT_FALSE(e.kind_applied);
    EXPECT_FALSE(e.restraint_applied);
    EXPECT_TRUE(e.kind_agreement_learned.has_value());
    EXPECT_FALSE(e.enabled);
}

TEST(Learning, NotesWhenNothingWasDecidedOrNothingChanges) {
    MemoryStore on;
    EXPECT_EQ(explain(on).note, "Nothing has been learned yet. The program is sorting exactly as it shipped.");
    MemoryStore off;
    off.enabled = false;
    EXPECT_EQ(explain(off).note, "Learning is switched off. The program is sorting exactly as it shipped.");
    // Decisions that carry no code move nothing.
    MemoryStore agreeing;
    agreeing.add(chose(Answer::keep(), {}), 21);
    EXPECT_EQ(explain(agreeing).note,
              "Your 21 decisions agree with how the program already sorts, so there is nothing for it to change.");
}

TEST(Learning, UnreadableStoreDegradesToNothingLearned) {
    MemoryStore store;
    store.enabled = false;
    store.reset_at = 9;
    store.add(chose(kScreenshot, {"screen_dims"}), 30);
    store.corrections_unreadable = true;
    auto e = explain(store);
    EXPECT_TRUE(e.enabled);  // as the domain ships
    EXPECT_EQ(e.corrections, 0u);
    EXPECT_EQ(e.reset_at_id, 0u);
    EXPECT_EQ(e.note, "Nothing has been learned yet. The program is sorting exactly as it shipped.");
    EXPECT_EQ(kind_row(e, "screen_dims").learned, 1.0f);

    store.corrections_unreadable = false;
    store.count_unreadable = true;
    e = explain(store);
    EXPECT_EQ(e.corrections, 30u);
    EXPECT_EQ(e.corrections_total, 30u);
    EXPECT_EQ(e.reset_at_id, 9u);
}

TEST(Learning, AnswerLabelsReadBack) {
    struct Case {
        const char* text;
        Answer answer;
    } cases[] = {
        {"keep", Answer::keep()},      {"unsure", Answer::unsure()},      {"class:0", kScreenshot},
        {"class:1", kMeme},            {"class:+7", Answer::of_category(7)}, {"class:", Answer::keep()},
        {"class:256", Answer::keep()}, {"class:1x", Answer::keep()},      {"Unsure", Answer::keep()},
        {"class:007", Answer::of_category(7)}, {"class:-7", Answer::keep()}, {"class:+", Answer::keep()},
    };
    for (const auto& c : cases) EXPECT_EQ(steward::parse_answer_label(c.text), c.answer) << c.text;
    for (Answer a : {Answer::keep(), Answer::unsure(), kScreenshot, kMeme, Answer::of_category(255)})
        EXPECT_EQ(steward::parse_answer_label(steward::answer_label(a)), a);
}

}  // namespace steward_learning_test
