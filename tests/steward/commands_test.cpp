// The learning commands and the two statistics commands, called as the page calls them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "steward/steward_adapter.h"
#include "support/library_test.h"

namespace steward_commands_test {

namespace sa = steward_adapter;
using core::Json;

// Calls the commands through ok and refused, which give back the answer or the refusal text, and
// compares these with rows planted in the catalog. decide plants decisions with a chosen kind,
// guess, time and source, while forget_library and unopenable_library change the program's
// settings to take the usable library away. The learning cache is emptied before and after each of
// these tests so that no state carries over. The number test at the end needs no library and calls
// the adapter directly.
class StewardCommands : public testing_support::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        sa::forget_learning_cache();
    }
    void TearDown() override { sa::forget_learning_cache(); }
    // With the defaults each row overrules a meme guess with screenshot and carries two evidence
    // codes, which is what lets the weights move.
    void decide(int n, const std::string& chosen = "screenshot", const std::string& guessed = "meme",
                const std::string& decided_at = "2024-05-02 10:00:00", const std::string& source = "unsure_editor") {
        for (int i = 0; i < n; ++i)
            exec(fmt::format("INSERT INTO sort_corrections(hash, guessed_kind, chosen_kind, reasons, source, "
                             "decided_at) VALUES ('h', '{}', '{}', '~screen_dims,~name_screenshot', '{}', '{}')",
                             guessed, chosen, source, decided_at));
    }
    void forget_library() {
        // The settings come out as a copy, so the change takes effect only when the whole set is
        // put back.
        auto s = c.state.settings_copy();
        s.library_root.reset();
        c.state.replace_settings(s);
    }
    // A library folder whose catalog cannot be opened: the catalog's place is a folder.
    void unopenable_library() {
        const auto bad = home.base() / "bad";
        std::filesystem::create_directories(bad / ".orrerium" / "catalog.db");
        auto s = c.state.settings_copy();
        s.library_root = bad.string();
        c.state.replace_settings(s);
    }
};

const char* const kNothingLearned = "Nothing has been learned yet. The program is sorting exactly as it shipped.";

TEST_F(StewardCommands, StatusWithoutALibraryIsTheSorterAsShipped) {
    forget_library();
    const Json j = ok("learning_status");
    EXPECT_TRUE(j["enabled"].get<bool>());
    EXPECT_EQ(j["corrections"], 0);
    EXPECT_EQ(j["min_corrections"], 20);
    // The row counts follow the tables of the sort domain: adding an evidence code or a signal
    // there means changing 9 or 11 here.
    ASSERT_EQ(j["kind_weights"].size(), 9u);
    for (const auto& row : j["kind_weights"]) EXPECT_EQ(row["learned"], row["shipped"]) << row.dump();
    ASSERT_EQ(j["restraint"].size(), 11u);
    for (const auto& row : j["restraint"]) EXPECT_EQ(row["penalty"], 0.0) << row.dump();
    // Null rather than zero: with no decisions to judge there is no agreement to report.
    for (const char* k : {"kind_agreement_shipped", "kind_agreement_learned", "restraint_agreement_shipped",
                          "restraint_agreement_learned"})
        EXPECT_TRUE(j[k].is_null()) << k;
    EXPECT_EQ(j["note"], kNothingLearned);
    // Keys in the order the page reads them; a whole number keeps its ".0".
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "corrections", "corrections_total", "reset_at_id",
                                              "min_corrections", "kind_weights", "restraint", "kind_applied",
                                              "restraint_applied", "note", "kind_agreement_shipped",
                                              "kind_agreement_learned", "restraint_agreement_shipped",
                                              "restraint_agreement_learned"}));
    // Matched as dumped text because a comparison of JSON numbers would take -3 and -3.0 as equal.
    // The fragment also fixes the order of the keys inside a row.
    const std::string photo_interior = R"("code":"photo_interior","says":"there is a real photograph underneath )"
                                       R"(the text","shipped":-3.0,"learned":-3.0,)";
    EXPECT_NE(j["kind_weights"].dump().find(photo_interior), std::string::npos) << j["kind_weights"].dump();
}

TEST_F(StewardCommands, SwitchingOffKeepsEveryDecision) {
    decide(25);
    const Json off = ok("learning_set_enabled", {{"enabled", false}});
    EXPECT_FALSE(off["enabled"].get<bool>());
    EXPECT_FALSE(off["kind_applied"].get<bool>());
    EXPECT_FALSE(off["restraint_applied"].get<bool>());
    EXPECT_EQ(off["corrections"], 25);
    EXPECT_EQ(off["note"],
              "Learning is switched off. Your decisions are still being kept, and the program is sorting exactly as it "
              "shipped.");
    // Read from the catalog itself, since the switch has to be stored there as the text 0 and not
    // just shown in the answer.
    EXPECT_EQ(catalog().query_text("SELECT value FROM learning_state WHERE key='enabled'")->value_or(""), "0");
    const Json on = ok("learning_set_enabled", {{"enabled", true}});
    EXPECT_TRUE(on["enabled"].get<bool>());
    // The same 25 decisions apply again at once; nothing has to be decided anew after switching
    // back on.
    EXPECT_TRUE(on["kind_applied"].get<bool>());
}

TEST_F(StewardCommands, ABadSwitchIsRefusedBeforeAnythingChanges) {
    struct Case {
        Json args;
        // Only the part that differs; the text before it is the same for a wrong type and for a
        // missing key.
        std::string reason;
    } cases[] = {
        {{{"enabled", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
        {{{"enabled", 1}}, "invalid type: integer `1`, expected a boolean"},
        {{{"enabled", nullptr}}, "invalid type: null, expected a boolean"},
        {Json::object(), "command learning_set_enabled missing required key enabled"},
    };
    for (const auto& cs : cases)
        EXPECT_EQ(refused("learning_set_enabled", cs.args),
                  "invalid args `enabled` for command `learning_set_enabled`: " + cs.reason)
            << cs.args.dump();
    // No row at all is expected, not a 1. Learning is on without a row, so finding one would mean
    // that a refused call had written to the catalog.
    EXPECT_FALSE(catalog().query_text("SELECT value FROM learning_state WHERE key='enabled'")->has_value());
}

TEST_F(StewardCommands, ResetForgetsWhatWasLearnedAndKeepsTheDecisions) {
    decide(25);
    const Json first = ok("learning_reset");
    const Json second = ok("learning_reset");
    // The reset point is a decision's id, not a time. In a new table 25 rows get ids 1 to 25, and
    // a second reset with nothing added stays at 25.
    EXPECT_EQ(first["reset_at_id"], 25);
    EXPECT_EQ(second["reset_at_id"], first["reset_at_id"]);
    EXPECT_EQ(first["corrections"], 0);
    EXPECT_EQ(first["corrections_total"], 25);
    EXPECT_EQ(first["note"], kNothingLearned);
    decide(1);
    const Json after = ok("learning_status");
    // The new decision has id 26, past the reset point of 25, so it alone counts as learned from
    // while the total covers all 26.
    EXPECT_EQ(after["corrections"], 1);
    EXPECT_EQ(after["corrections_total"], 26);
    EXPECT_EQ(catalog().query_int("SELECT COUNT(*) FROM sort_corrections")->value_or(0), 26);

    ok("learning_set_enabled", {{"enabled", false}});
    // No decision lies after the new reset point, so the note is the one without the sentence
    // about decisions being kept.
    EXPECT_EQ(ok("learning_reset")["note"], "Learning is switched off. The program is sorting exactly as it shipped.");
}

TEST_F(StewardCommands, RefusalsWithoutALibraryOrCatalog) {
    forget_library();
    EXPECT_EQ(refused("learning_set_enabled", {{"enabled", true}}), "no library configured");
    EXPECT_EQ(refused("learning_reset"), "no library configured");
    EXPECT_EQ(refused("steward_local_stats"), "Open a vault first.");
    // steward_stats still answers without a library, whereas steward_local_stats refuses.
    EXPECT_FALSE(ok("steward_stats")["library"].get<bool>());

    unopenable_library();
    // A library that is configured but cannot be opened is an error even for learning_status and
    // steward_stats, which both answer when none is configured. Only the presence of a refusal is
    // checked, not its wording.
    for (const char* name : {"learning_status", "learning_reset", "steward_stats", "steward_local_stats"})
        EXPECT_FALSE(refused(name).empty()) << name;
    EXPECT_FALSE(refused("learning_set_enabled", {{"enabled", true}}).empty());
}

TEST_F(StewardCommands, UnreadableCorrectionsExplainNothingLearned) {
    // With the table gone the commands still answer as if nothing had been learned, instead of
    // refusing.
    exec("DROP TABLE sort_corrections");
    const Json status = ok("learning_status");
    EXPECT_EQ(status["note"], kNothingLearned);
    const Json stats = ok("steward_stats");
    EXPECT_TRUE(stats["library"].get<bool>());
    EXPECT_EQ(stats["steward"]["note"], kNothingLearned);
    // This flag tells unreadable decisions from an empty table, where it is true and the lists are
    // merely empty.
    EXPECT_FALSE(stats["steward"]["series_available"].get<bool>());
    EXPECT_FALSE(stats["context_available"].get<bool>());
    EXPECT_EQ(ok("steward_local_stats")["sorted_by_hand"], 0);
}

TEST_F(StewardCommands, StatsWithoutALibraryDescribeTheShippedSorter) {
    forget_library();
    const Json j = ok("steward_stats");
    const Json& s = j["steward"];
    EXPECT_FALSE(j["library"].get<bool>());
    EXPECT_EQ(s["domain"], "orrerium.sort");
    EXPECT_EQ(s["steward_version"], "0.0.6");
    EXPECT_TRUE(s["enabled"].get<bool>());
    EXPECT_EQ(s["corrections"], 0);
    // The distance still to go: 20 needed less 0 on record.
    EXPECT_EQ(s["to_min_corrections"], 20);
    ASSERT_EQ(s["agreement"].size(), 2u);
    for (const auto& half : s["agreement"]) {
        EXPECT_TRUE(half["shipped"].is_null());
        EXPECT_TRUE(half["learned"].is_null());
        EXPECT_FALSE(half["applied"].get<bool>());
    }
    EXPECT_TRUE(s["moved_evidence"].empty());
    EXPECT_TRUE(s["moved_signals"].empty());
    EXPECT_FALSE(s["series_available"].get<bool>());
    EXPECT_TRUE(s["last_taught"].is_null());
    EXPECT_FALSE(j["context_available"].get<bool>());
    EXPECT_TRUE(j["by_kind"].empty());
}

TEST_F(StewardCommands, StatsOfAnEmptyLibrary) {
    const Json j = ok("steward_stats");
    EXPECT_TRUE(j["library"].get<bool>());
    EXPECT_TRUE(j["steward"]["series_available"].get<bool>());
    EXPECT_TRUE(j["steward"]["taught"].empty());
    EXPECT_TRUE(j["steward"]["outcomes"].empty());
    EXPECT_TRUE(j["steward"]["last_taught"].is_null());
    EXPECT_TRUE(j["context_available"].get<bool>());
    EXPECT_TRUE(j["by_source"].empty());
    EXPECT_EQ(j["overruled"], 0);
    EXPECT_EQ(j["confirmed"], 0);
}

TEST_F(StewardCommands, StatsCountByVerdictAnswerDayAndSource) {
    decide(3, "photo", "photo", "2024-05-02 09:00:00", "reclassify");
    decide(2, "ticket", "unsure", "2024-05-01 09:00:00");
    decide(1, "boarding_pass", "unsure", "2024-05-02 11:00:00", "pass_review");
    decide(2, "meme", "meme", "2024-05-03 11:00:00");
    // Kinds are matched by exact spelling. "Meme" is not a known kind, so by_kind counts it as
    // photo, giving 3 + 1 = 4.
    decide(1, "Meme", "meme", "2024-05-03 12:00:00");
    const Json j = ok("steward_stats");
    // Larger counts come first. At 2 each, meme stands before ticket although the tickets were
    // decided earlier.
    EXPECT_EQ(j["by_kind"], Json::parse(R"([{"kind":"photo","count":4},{"kind":"meme","count":2},
        {"kind":"ticket","count":2},{"kind":"boarding_pass","count":1}])"));
    // Only the exact meme answers are class:1 here. The 3 photos, 2 tickets, 1 boarding pass and
    // the misspelt "Meme" all count as keep, which makes 7.
    EXPECT_EQ(j["steward"]["outcomes"], Json::parse(R"([{"label":"keep","count":7},{"label":"class:1","count":2}])"));
    // Days follow their first decision, not the calendar.
    EXPECT_EQ(j["steward"]["taught"], Json::parse(R"([{"bucket":"2024-05-02","count":4},
        {"bucket":"2024-05-01","count":2},{"bucket":"2024-05-03","count":3}])"));
    EXPECT_EQ(j["steward"]["last_taught"], "2024-05-03 12:00:00");
    // Two tickets, two memes and one "Meme" used the default source: 5, ahead of 3 from reclassify
    // and 1 from pass_review.
    EXPECT_EQ(j["by_source"][0], Json::parse(R"({"source":"unsure_editor","count":5})"));
    EXPECT_EQ(j["by_source"].size(), 3u);
    // Guess and choice are compared as plain text, so meme against "Meme" is an overruling even
    // though both look alike. The 3 photos and 2 memes that match exactly are the 5 confirmed.
    EXPECT_EQ(j["overruled"], 4);  // unsure→ticket ×2, unsure→boarding_pass, meme→Meme
    EXPECT_EQ(j["confirmed"], 5);
}

TEST_F(StewardCommands, StatsSplitTheDecisionsAtTheResetPoint) {
    decide(10);
    ok("learning_reset");
    decide(15);
    const Json s = ok("steward_stats")["steward"];
    EXPECT_EQ(s["corrections"], 15);
    EXPECT_EQ(s["corrections_total"], 25);
    // The parts add up: 25 in total less 15 after the reset leaves 10 forgotten, and 20 needed
    // less those 15 leaves 5 to go.
    EXPECT_EQ(s["forgotten"], 10);
    EXPECT_EQ(s["to_min_corrections"], 5);
    EXPECT_EQ(s["reset_at"], 10);
    // Learned from 15 screenshots: both codes moved, the larger move first.
    ASSERT_EQ(s["moved_evidence"].size(), 2u);
    // Moves are listed although 15 decisions are too few for them to be applied. The ten before
    // the reset have no part in it, hence "from 15 decisions". For scale, ten screenshots bring
    // this weight from 1.0 to 2.0 in the learning tests, and fifteen bring it to 2.2.
    EXPECT_EQ(s["moved_evidence"][0]["code"], "screen_dims");
    EXPECT_EQ(s["moved_evidence"][0]["moved_says"],
              "the exact size of a common phone or monitor screen \u2014 it counts for more than it shipped (+1.0 "
              "\u2192 +2.2), from 15 decisions.");
    // Checked as text because 2.2 held in single precision and widened to double would print as
    // 2.200000047683716.
    EXPECT_EQ(s["moved_evidence"][0]["learned"].dump(), "2.2");
}

// Each value is written with the fewest digits that still read back as the same float, so a third
// needs eight digits, and whole numbers keep their ".0". JSON has no infinity or NaN, so both
// become null.
TEST(StewardNumbers, SinglePrecisionInShortestForm) {
    struct Case {
        float value;
        const char* text;
    } cases[] = {{-3.0f, "-3.0"}, {0.1f, "0.1"}, {2.2f, "2.2"}, {1.0f / 3.0f, "0.33333334"}, {0.0f, "0.0"},
                 {std::numeric_limits<float>::infinity(), "null"}, {std::nanf(""), "null"}};
    for (const auto& c : cases) EXPECT_EQ(sa::float_json(c.value).dump(), c.text) << c.text;
}

}  // namespace steward_commands_test
