// The pass evidence scorer on texts whose codes are known: what each test finds, how the codes
// add up and lean, which texts never qualify, what learning changes, and the photo_passes row
// it keeps (never touching a photo the user already answered for).
#include <gtest/gtest.h>

#include "support/fresh_catalog.h"
#include "catalog/catalog.h"
#include "passes/passes.h"
#include "support/temp_dir.h"

namespace passes_evidence_test {

using passes::PassKind;

// One row of the scoring table: a photo name, a text and a word count go in, and the reasons,
// score, verdict and kind must come out. The word count is an input of its own and is not counted
// from the text, so a seven-word text can be scored as 401 words. In the reasons a bare code adds
// points, "!" marks a bar to qualifying and "~" marks a code that counts towards the kind.
struct Case {
    const char* what;
    const char* name;
    const char* text;
    uint32_t words;
    const char* reasons;
    int score;
    bool is_pass;
    PassKind kind;
};

// The rows pin the points as sums. With 35 for pass_phrase, 20 for flight_designator, 18 for
// airport_pair and 12 for boarding_words, the first row makes 85. Changing one weight therefore
// shifts several rows at once. The reasons are compared as whole strings, so the order of the
// codes is fixed too, whatever order the words have in the text.
TEST(PassEvidence, CodesScoresAndKinds) {
    // The score and is_pass are separate results. A strong phrase with one supporting code makes
    // 47 and is no pass, while BORDKARTE with a name hit and a date makes 35 + 10 + 8 = 53 and is
    // one. Seven words or 401 words bar a photo even at 100 or 85 points: the score and the "~"
    // codes are kept, but is_pass is false and the kind is none. Sums above 100 are held there, as
    // 40 + 35 + 20 + 18 + 12 = 125 shows.
    const Case cases[] = {
        {"a boarding pass", "IMG_1.jpg", "BOARDING PASS\nFLIGHT BA 117\nLHR JFK", 9,
         "pass_phrase,flight_designator,airport_pair,boarding_words,~pass_phrase,~flight_designator,~airport_pair,"
         "~boarding_words",
         85, true, PassKind::boarding_passes},
        {"one strong and one supporting code", "a.png", "ADMIT ONE\nDOORS 19:30\nSECTION B", 9,
         "ticket_phrase,venue_words,~ticket_phrase,~venue_words", 47, false, PassKind::none},
        {"a ticket", "a.png", "ADMIT ONE\nDOORS 19:30\nSECTION B\n12 MAY 2025", 12,
         "ticket_phrase,venue_words,date_time,~ticket_phrase,~venue_words", 55, true, PassKind::tickets},
        {"a pass that stays below the line", "my_ticket.jpg", "BORDKARTE\n12.05.2025 19:30", 8,
         "pass_phrase,name_hit,date_time,~pass_phrase", 53, true, PassKind::boarding_passes},
        {"the same with the English phrase", "my_ticket.jpg", "BOARDING PASS\n12.05.2025 19:30", 8,
         "pass_phrase,boarding_words,name_hit,date_time,~pass_phrase,~boarding_words", 65, true,
         PassKind::boarding_passes},
        {"too few words, whatever they say", "a.jpg", "M1SMITH/JOHN EABC123\nBOARDING PASS\nFLIGHT BA 117\nLHR JFK",
         7,
         "bcbp_barcode,pass_phrase,flight_designator,airport_pair,boarding_words,!too_little_text,~bcbp_barcode,"
         "~pass_phrase,~flight_designator,~airport_pair,~boarding_words",
         100, false, PassKind::none},
        {"a wall of text", "a.jpg", "BOARDING PASS\nFLIGHT BA 117\nLHR JFK", 401,
         "pass_phrase,flight_designator,airport_pair,boarding_words,!wall_of_text,~pass_phrase,~flight_designator,"
         "~airport_pair,~boarding_words",
         85, false, PassKind::none},
        {"lower case is read upper-cased", "a.jpg", "  m1smith/john x", 10, "bcbp_barcode,~bcbp_barcode", 40, false,
         PassKind::none},
        {"no slash", "a.jpg", "M1SMITH JOHN XXXX", 10, "", 0, false, PassKind::none},
        {"a digit in the name", "a.jpg", "M1SMITH3/JOHN", 10, "", 0, false, PassKind::none},
        {"a barcode line too short", "a.jpg", "M1SM/JO", 10, "", 0, false, PassKind::none},
        {"one airport code twice", "a.jpg", "LHR LHR", 10, "", 0, false, PassKind::none},
        {"common words are no airports", "a.jpg", "AND THE", 10, "", 0, false, PassKind::none},
        {"a seat inside a longer word", "a.jpg", "seattle", 10, "seat_and_gate", 15, false, PassKind::none},
        {"a seat number", "a.jpg", "row 12a", 10, "seat_and_gate", 15, false, PassKind::none},
        {"a booking reference", "a.jpg", "x7k2pq", 10, "booking_ref", 15, false, PassKind::none},
        {"a flight number in one token (also a booking reference)", "a.jpg", "u21234 9w12", 10,
         "flight_designator,booking_ref,~flight_designator", 35, false, PassKind::none},
        {"digits only are no flight", "a.jpg", "12345", 10, "", 0, false, PassKind::none},
        {"full upper-casing: \u00df becomes SS", "a.jpg", "\u00dfa lhr", 10, "airport_pair,~airport_pair", 18, false,
         PassKind::none},
        {"a month inside a longer word", "a.jpg", "maybe 9:15", 10, "date_time", 8, false, PassKind::none},
        {"a time without a date", "a.jpg", "9:15", 10, "", 0, false, PassKind::none},
        {"the Japanese phrase", "a.jpg", "\u642d\u4e57\u5238 JL 12", 10, "pass_phrase,~pass_phrase", 35, false,
         PassKind::none},
        {"everything: held to 100", "boarding_pass.jpg",
         "M1DOE/JANE\nBOARDING PASS\nADMIT ONE\nDOORS\nORDER NUMBER\nGATE 5\nX7K2PQ\n2025 10:00", 30,
         "bcbp_barcode,pass_phrase,ticket_phrase,seat_and_gate,booking_ref,boarding_words,venue_words,order_ref,name_hit,"
         "date_time,~bcbp_barcode,~pass_phrase,~ticket_phrase,~boarding_words,~venue_words,~order_ref",
         100, true, PassKind::boarding_passes},
        {"strong and supporting that cancel out", "a.jpg", "ADMIT ONE\nFLIGHT\nAIRLINE\nSEAT 4", 10,
         "ticket_phrase,seat_and_gate,boarding_words,~ticket_phrase,~boarding_words", 62, true, PassKind::tickets},
        {"kind undecided", "a.jpg", "ADMIT ONE\nBOARDING\nFLIGHT BA 117", 10,
         "ticket_phrase,flight_designator,boarding_words,~ticket_phrase,~flight_designator,~boarding_words", 67, true,
         PassKind::unsure_pass},
        {"empty text", "a.jpg", "", 0, "!too_little_text", 0, false, PassKind::none},
    };
    // The trace names the failing row, because every row runs through the same four checks and a
    // bare mismatch would not say which text caused it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Scoring needs no catalog: name, text and word count are all it is given here, so these
        // rows leave learning out of the result.
        const auto e = passes::weigh_evidence(c.name, c.text, c.words);
        EXPECT_EQ(passes::reasons_text(e), c.reasons);
        EXPECT_EQ(e.score, c.score);
        EXPECT_EQ(e.is_pass, c.is_pass);
        EXPECT_EQ(e.kind, c.kind);
    }
}

// A bar such as too_little_text and an unknown code both weigh 0, so a weight of 0 does not tell
// whether a code exists.
TEST(PassEvidence, WordsAndWeightsOfTheCodes) {
    EXPECT_EQ(passes::evidence_weight("bcbp_barcode"), 40u);
    EXPECT_EQ(passes::evidence_weight("date_time"), 8u);
    EXPECT_EQ(passes::evidence_weight("too_little_text"), 0u);
    EXPECT_EQ(passes::evidence_weight("anything"), 0u);
    // These sentences are shown to the user through the queue's "why" lists, so a change of
    // wording has to be made here as well.
    EXPECT_EQ(passes::describe_evidence("airport_pair"), "two airport codes, the shape of a journey from one place to another");
    EXPECT_EQ(passes::describe_evidence("wall_of_text"), "far too much text \u2014 this reads like a document, not a ticket");
    // An unknown code gets a sentence rather than an error, which lets a stored row with an
    // unfamiliar code still be displayed.
    EXPECT_EQ(passes::describe_evidence("nope"), "a piece of evidence this version has no words for");
}

// Judging takes finished evidence and a learning explanation. The explanation can change the kind
// and lower the final score, while the base score inside the evidence stays as weighed.
TEST(PassEvidence, WhatLearningChanges) {
    const auto ticket = passes::weigh_evidence("a.png", "ADMIT ONE\nDOORS 19:30\nSECTION B\n12 MAY 2025", 12);
    // The shipped explanation is the baseline: judged with it, the final score equals the base
    // score.
    steward::LearningExplanation nothing = steward::shipped_explanation(passes::pass_domain());
    auto plain = passes::judge(ticket, nothing);
    // 35 + 12 + 8 is exactly 55, so this also fixes that the line itself still counts as detected.
    EXPECT_TRUE(plain.detected);
    EXPECT_EQ(plain.final_score, 55);
    EXPECT_EQ(plain.evidence.kind, PassKind::tickets);

    // Learned weights that read the same codes the other way, and a lowering of 5 for venue words.
    steward::LearningExplanation learned = nothing;
    // The table takes effect along with its applied flag. A positive sum leans to boarding passes
    // and a negative one to tickets; here 2.5 + 0 = 2.5 passes the margin of 2, which turns a
    // ticket into a boarding pass.
    learned.kind_applied = true;
    learned.kind_margin = 2.0f;
    learned.kind_table = {{"ticket_phrase", 2.5f}, {"venue_words", 0.0f}};
    // The lowering is looked up by code. Only venue_words is in the table, so the other codes of
    // this text cost nothing and 55 - 5 = 50.
    learned.restraint_applied = true;
    learned.restraint_table = {{"venue_words", 5.0f}};
    auto moved = passes::judge(ticket, learned);
    EXPECT_EQ(moved.evidence.kind, PassKind::boarding_passes);
    EXPECT_EQ(moved.evidence.score, 55);  // the base score is kept
    EXPECT_EQ(moved.final_score, 50);
    EXPECT_FALSE(moved.detected);  // now below 55

    // A photo that does not qualify keeps kind none, whatever was learned.
    auto short_text = passes::judge(passes::weigh_evidence("a", "ADMIT ONE", 2), learned);
    // Two words are under the minimum, so the learned weight of 2.5 for ticket_phrase, enough to
    // pick a kind by itself, must not bring one back.
    EXPECT_EQ(short_text.evidence.kind, PassKind::none);
}

// Each test gets a new catalog of its own. The directory is declared before the connection because
// members are built in order of declaration and destroyed in reverse, so the connection goes
// before the directory it lives in.
class PassRow : public testing::Test {
  protected:
    testing_support::TempDir dir;
    catalog::Connection c = *testing_support::fresh_catalog(dir / "lib");
    std::string row(int64_t id) {
        auto v = c.query_text("SELECT code||'|'||score||'|'||reasons||'|'||COALESCE(verdict,'-') FROM photo_passes "
                              "WHERE photo_id=" + std::to_string(id));
        return v && *v ? **v : "<none>";
    }
    // The learning cache outlives a single test within the process, so a state built for an
    // earlier catalog is dropped first.
    void SetUp() override { passes::forget_cached_learning(); }
};

// Scores 85 with four codes, well over the line, so the row tests do not hang on a borderline sum.
constexpr const char* kPass = "BOARDING PASS\nFLIGHT BA 117\nLHR JFK";

TEST_F(PassRow, DetectedPhotosWaitInTheQueueAndLeaveItWhenTheyNoLongerQualify) {
    // Scoring writes the row as a side effect and returns the evidence only when the photo is
    // detected.
    auto e = passes::score_pass_evidence(c, 7, "IMG.jpg", kPass, 9);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->score, 85);
    EXPECT_EQ(row(7),
              "boarding_passes|85|pass_phrase,flight_designator,airport_pair,boarding_words,~pass_phrase,"
              "~flight_designator,~airport_pair,~boarding_words|-");
    // Scored again: still one row, its time refreshed.
    ASSERT_TRUE(c.exec("UPDATE photo_passes SET detected_at='2001-01-01 00:00:00'"));
    // The stamp was set back to 2001 because two scorings can fall within the same second, and
    // then a refreshed time would look the same as an untouched one.
    ASSERT_TRUE(passes::score_pass_evidence(c, 7, "IMG.jpg", kPass, 9));
    EXPECT_EQ(*c.query_int("SELECT COUNT(*) FROM photo_passes"), 1);
    EXPECT_NE(**c.query_text("SELECT detected_at FROM photo_passes"), "2001-01-01 00:00:00");

    // Read again with text that no longer qualifies: the undecided row goes.
    EXPECT_FALSE(passes::score_pass_evidence(c, 7, "IMG.jpg", "a receipt", 9));
    EXPECT_EQ(row(7), "<none>");
    // Photo 8 never had a row, so removing the undecided row must also cope with finding nothing.
    EXPECT_FALSE(passes::score_pass_evidence(c, 8, "IMG.jpg", "nothing at all", 3));
    EXPECT_EQ(row(8), "<none>");
}

TEST_F(PassRow, APhotoTheUserAnsweredForIsTheirs) {
    // Both kinds of answer are covered: "none" is as much a verdict as "tickets", and only a NULL
    // verdict leaves the row open to the scorer.
    ASSERT_TRUE(c.exec("INSERT INTO photo_passes(photo_id, code, score, reasons, verdict) VALUES "
                       "(9, 'tickets', 60, 'x', 'none'), (10, 'tickets', 60, 'x', 'tickets')"));
    // The text would score 85, yet nothing is returned: an answered photo is not reported as
    // detected again.
    EXPECT_FALSE(passes::score_pass_evidence(c, 9, "IMG.jpg", kPass, 9));
    // The opposite direction: text that fails would remove an undecided row, but the answered one
    // stays with its old score and reasons.
    EXPECT_FALSE(passes::score_pass_evidence(c, 10, "IMG.jpg", "nothing", 1));
    EXPECT_EQ(row(9), "tickets|60|x|none");
    EXPECT_EQ(row(10), "tickets|60|x|tickets");
}

TEST_F(PassRow, ACatalogWithoutThePassTablesScoresWithoutFailing) {
    // Both tables go, so reading the corrections for learning and writing the detection each meet
    // a table that does not exist.
    ASSERT_TRUE(c.exec("DROP TABLE photo_passes; DROP TABLE pass_corrections"));
    auto e = passes::score_pass_evidence(c, 7, "IMG.jpg", kPass, 9);
    ASSERT_TRUE(e);  // the detection is still answered; the write had nowhere to go
    EXPECT_EQ(e->kind, PassKind::boarding_passes);
}

}  // namespace passes_evidence_test
