// The catalog as the store of sort corrections and learning switches, the sort domain's
// vocabulary, and the `steward_meta` counters.
#include <gtest/gtest.h>

#include <thread>

#include "sorting/sort_at_import.h"
#include "steward/steward_adapter.h"
#include "steward/steward_lesson.h"
#include "support/catalog_test.h"

namespace steward_store_test {

using steward::Answer;
namespace sa = steward_adapter;

// The fixture's `conn` comes from CatalogTest, and the helpers below write through that same
// connection, so a test reads back its own rows without opening the catalog again.
class Store : public testing_support::CatalogTest {
  protected:
    int64_t count(const std::string& sql) { return sa::count_or_zero(conn, sql); }
    // Each row carries the same hash and leaves the columns not named to the table's defaults.
    // `chosen` is spliced into the SQL as it stands, so it must not hold a quote.
    void add_corrections(int n, const char* chosen = "meme") {
        for (int i = 0; i < n; ++i)
            exec(std::string("INSERT INTO sort_corrections(hash, guessed_kind, chosen_kind) VALUES ('h', 'unsure', '") +
                 chosen + "')");
    }
    // A failed ASSERT leaves only this helper, not the test that called it; the checks after the
    // call still run.
    void put_state(const char* key, const char* value) {
        ASSERT_TRUE(sa::learning_state_put(conn, key, value));
    }
};

// Both sides of a decision must have a word in the sort vocabulary. Codes 4 and 5 have none, so a
// decision with either of them, as the guess or as the choice, writes no row at all.
TEST_F(Store, RecordingADecisionKeepsTheSortVerdictsOnly) {
    const sa::DecidedPhoto photo{7, "abc", "IMG_1.png", 88, "text_density,~caption_band,#meme"};
    struct Case {
        int guessed, chosen;
        int64_t threshold;
        bool written;
        const char* guessed_word;
        const char* chosen_word;
        // The threshold is held to 50..100 on its way in: 30 is stored as 50, 120 as 100, and 70
        // passes unchanged.
        int64_t stored_threshold;
    } cases[] = {
        {sa::kUnsure, sa::kMeme, 30, true, "unsure", "meme", 50},
        {sa::kPhoto, sa::kScreenshot, 120, true, "photo", "screenshot", 100},
        {sa::kMeme, sa::kPhoto, 70, true, "meme", "photo", 70},
        {sa::kMeme, 4, 70, false, "", "", 0},  // boarding pass
        {5, sa::kMeme, 70, false, "", "", 0},  // ticket
    };
    for (const auto& c : cases) {
        // The SELECT below has no WHERE, so a row left by the case before would be taken for this
        // one's.
        exec("DELETE FROM sort_corrections");
        sa::record_sort_correction(conn, photo, c.guessed, c.chosen, c.threshold, "reclassify");
        auto st = conn.prepare(
            "SELECT photo_id, hash, original_name, guessed_kind, chosen_kind, score, reasons, move_threshold, source "
            "FROM sort_corrections");
        ASSERT_TRUE(st);
        auto row = st->step();
        ASSERT_TRUE(row);
        // `row` tells whether the query ran, `*row` whether it found anything; the second is what
        // has to match `written`.
        ASSERT_EQ(*row, c.written) << c.guessed << "->" << c.chosen;
        // With no row there are no columns to read, so a case that writes nothing ends here.
        if (!c.written) continue;
        EXPECT_EQ(st->column_int(0), 7);
        EXPECT_EQ(st->column_text(1), "abc");
        EXPECT_EQ(st->column_text(2), "IMG_1.png");
        EXPECT_EQ(st->column_text(3), c.guessed_word);
        EXPECT_EQ(st->column_text(4), c.chosen_word);
        EXPECT_EQ(st->column_int(5), 88);
        EXPECT_EQ(st->column_text(6), "text_density,~caption_band,#meme");
        EXPECT_EQ(st->column_int(7), c.stored_threshold);
        EXPECT_EQ(st->column_text(8), "reclassify");
    }
}

TEST_F(Store, ImportFilesByTheNewestDecisionTheStoreKept) {
    // A photo imported again is filed by what the user last chose for its bytes, whichever
    // path recorded the choice.
    sa::record_sort_correction(conn, {1, "same", "a.png", 40, ""}, sa::kUnsure, sa::kScreenshot, 70, "trainer");
    EXPECT_EQ(sort_at_import::remembered_sort_choice(conn, "same").value(), "screenshot");
    // This one goes in through the other writer, append_correction, with the same subject key.
    // Category 9 has no sort word, so it is stored as "photo" and, being newer, replaces
    // "screenshot" as the remembered choice.
    steward::SuppliedCorrection later;
    later.subject_key = "same";
    later.guessed = Answer::of_category(0);
    later.chosen = Answer::of_category(9);
    ASSERT_TRUE(sa::append_correction(conn, later));
    EXPECT_EQ(sort_at_import::remembered_sort_choice(conn, "same").value(), "photo");
    sa::record_sort_correction(conn, {1, "same", "a.png", 40, ""}, sa::kPhoto, 4, 70, "pass_review");
    EXPECT_EQ(sort_at_import::remembered_sort_choice(conn, "same").value(), "photo");  // a pass verdict is no record
}

TEST_F(Store, ARowReadsBackAsTheLearningSeesIt) {
    // Codes are split at commas, trimmed, and sorted by their mark: "~" goes to the evidence
    // without the mark, "#" and "!" are dropped, and so is the empty piece between two commas. The
    // space in " !x " and " no_exif " must not hide the mark or become part of the code.
    auto c = sa::read_correction_row("meme", "boarding_pass", -5, "text_density,~caption_band,#meme,, !x , no_exif ",
                                     250);
    EXPECT_EQ(c.signals, (std::vector<std::string>{"text_density", "no_exif"}));
    EXPECT_EQ(c.evidence, (std::vector<std::string>{"caption_band"}));
    EXPECT_EQ(c.guessed, Answer::of_category(1));
    EXPECT_EQ(c.chosen, Answer::keep());
    // Numbers outside the range are pulled to its edge when read: a score of -5 becomes 0, a
    // threshold of 250 becomes 100.
    EXPECT_EQ(c.score, 0);
    EXPECT_EQ(c.move_threshold, 100);
    // Words match by exact case. Whatever is not one of the three known answers reads as "keep",
    // which is also what "photo" gives, so "ticket" and "Meme" do not fail.
    struct Word {
        const char* word;
        Answer answer;
    } words[] = {{"meme", Answer::of_category(1)}, {"screenshot", Answer::of_category(0)},
                 {"unsure", Answer::unsure()},     {"photo", Answer::keep()},
                 {"ticket", Answer::keep()},       {"Meme", Answer::keep()}};
    for (const auto& w : words)
        EXPECT_EQ(sa::read_correction_row("photo", w.word, 0, "", 0).chosen, w.answer) << w.word;
}

// Signals and evidence share one `reasons` column. Writing puts the signals first and gives the
// evidence its "~"; reading parts them again by that mark, so both lists must come back equal to
// what went in.
TEST_F(Store, AppendedCorrectionsReadBackThroughTheStore) {
    sa::CatalogStore store(conn);
    steward::SuppliedCorrection s;
    s.subject_key = "hash1";
    s.guessed = Answer::of_category(1);
    s.chosen = Answer::of_category(7);  // no word of its own: written as a photograph
    s.score = 60;
    s.signals = {"no_exif", "flat_color"};
    s.evidence = {"caption_band"};
    s.move_threshold = 90;
    s.source = "steward_trainer";
    ASSERT_TRUE(store.append_correction("orrerium.sort", s));
    // In SQL, joining text with a NULL gives NULL, so photo_id needs its COALESCE. It is null here
    // because a supplied correction names a subject key and no photo; the name at the end is empty
    // for the same reason.
    auto stored = conn.query_text("SELECT reasons || '|' || guessed_kind || '|' || chosen_kind || '|' || "
                                  "COALESCE(photo_id, 'null') || '|' || original_name FROM sort_corrections");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, "no_exif,flat_color,~caption_band|meme|photo|null|");
    auto read = store.corrections_since_reset("orrerium.sort");
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].signals, s.signals);
    EXPECT_EQ((*read)[0].evidence, s.evidence);
}

TEST_F(Store, SwitchAndResetPointReadTheirStoredText) {
    EXPECT_TRUE(sa::learning_enabled(conn));  // no row: on
    EXPECT_EQ(sa::reset_point(conn), 0);
    // Once a row exists, only the exact text "1" switches learning on; "true" and "11" count as
    // off, and so does an empty value.
    struct Enabled {
        const char* value;
        bool on;
    } switches[] = {{"1", true}, {"0", false}, {"true", false}, {"11", false}, {"", false}};
    for (const auto& s : switches) {
        put_state("enabled", s.value);
        EXPECT_EQ(sa::learning_enabled(conn), s.on) << s.value;
    }
    // The whole text has to be one integer that fits 64 bits, with at most one sign. Anything else
    // reads as 0, which is also the answer when there is no row, so every correction then counts
    // as made since the reset.
    struct Reset {
        const char* value;
        int64_t id;
    } resets[] = {{"+12", 12}, {"12", 12}, {"-3", -3}, {"", 0},  {"twelve", 0}, {"12a", 0},
                  {"+-1", 0},  {"+", 0},   {"99999999999999999999", 0}};
    for (const auto& r : resets) {
        put_state("reset_at_id", r.value);
        EXPECT_EQ(sa::reset_point(conn), r.id) << r.value;
    }
}

TEST_F(Store, ResetForgetsLearningButKeepsEveryDecision) {
    add_corrections(57);
    auto id = sa::reset_learning(conn);
    ASSERT_TRUE(id);
    // A reset deletes nothing: it stores the newest correction's id, and later reads take only
    // rows with a higher id. That is why the 57 rows still count while the list since the reset is
    // empty.
    EXPECT_EQ(*id, sa::latest_correction_id(conn));
    auto since = sa::corrections_since_reset(conn);
    ASSERT_TRUE(since);
    EXPECT_TRUE(since->empty());
    EXPECT_EQ(sa::correction_count(conn).value(), 57u);
    EXPECT_EQ(sa::reset_learning(conn).value(), *id);  // again without new decisions: same point
    add_corrections(1);
    EXPECT_EQ(sa::corrections_since_reset(conn)->size(), 1u);
    const auto snap = sa::learning_snapshot(conn);
    // The snapshot shows both ends: the one new row has the id right after the reset point.
    EXPECT_EQ(snap.latest_id, *id + 1);
    EXPECT_EQ(snap.reset_point, *id);
    EXPECT_TRUE(snap.enabled);
}

TEST_F(Store, UnreadableCorrectionsAreAnErrorAndCountAsNothingLearned) {
    // Without the table, the calls that return a result report failure, while the plain number and
    // the status fall back to 0 and the text for an untouched program. A caller that must tell
    // "empty" from "unreadable" needs the first kind.
    exec("DROP TABLE sort_corrections");
    auto since = sa::corrections_since_reset(conn);
    ASSERT_FALSE(since);
    EXPECT_EQ(since.error(), "sort_corrections is not readable");
    EXPECT_FALSE(sa::correction_count(conn));
    EXPECT_EQ(sa::latest_correction_id(conn), 0);
    const auto status = sa::learning_status_of(conn);
    EXPECT_EQ(status.note, "Nothing has been learned yet. The program is sorting exactly as it shipped.");
    EXPECT_EQ(status.corrections, 0u);
}

TEST(Vocabulary, FingerprintAndSentences) {
    EXPECT_EQ(sa::vocabulary_id(), "3c0ad1deff24983f");
    const auto& d = sa::sort_domain();
    EXPECT_EQ(d.kind_codes().size(), 9u);
    EXPECT_EQ(d.restraint_codes().size(), 11u);
    EXPECT_EQ(d.shipped_kind_weight("no_exif"), 0.0f);
    EXPECT_EQ(d.shipped_points("name_meme"), 0.0f);
    // These codes count in both tables. The kind weight is only required to be nonzero, so a
    // negative one would pass; the points must be above zero.
    for (const char* both : {"caption_band", "axis_edges", "pure_runs", "palette_poverty", "screen_dims"}) {
        EXPECT_NE(d.shipped_kind_weight(both), 0.0f) << both;
        EXPECT_GT(d.shipped_points(both), 0.0f) << both;
    }
    EXPECT_EQ(sa::describe_signal("no_exif"), "no camera information \u2014 it did not come from a camera");
    EXPECT_EQ(sa::describe_signal("name_meme"), "the file name says \u201cmeme\u201d");
    // The lookup compares the code byte for byte, so the caller has to trim first, as
    // reasons_in_words does.
    for (const char* unknown : {"No_exif", "no_exif ", "", "brand_new"})
        EXPECT_EQ(sa::describe_signal(unknown), "an older signal this version no longer recognises") << unknown;
}

TEST(Vocabulary, ReasonsInWordsShowOnlyTheSignalsEveryTimeTheyWereRecorded) {
    const std::string older = "an older signal this version no longer recognises";
    // The detector's "~" kind evidence, its "!" protections and the "#" guess are never shown;
    // a code recorded twice, and two codes this version does not know, each keep their line.
    EXPECT_EQ(sa::reasons_in_words(" no_exif ,~caption_band,!camera_exif,#meme,,no_exif,old_one,old_two, ~ x"),
              (std::vector<std::string>{sa::describe_signal("no_exif"), sa::describe_signal("no_exif"), older, older}));
    EXPECT_TRUE(sa::reasons_in_words("").empty());
    EXPECT_TRUE(sa::reasons_in_words("~axis_edges,!camera_exif,#screenshot").empty());
}

TEST(Vocabulary, TheLessonListsSayWhatTheSorterSays) {
    // One table of sentences: every code of the lesson vocabulary reads as the sorter reads it.
    for (const auto& c : steward_lesson::signal_list()) EXPECT_EQ(c.says, sa::describe_signal(c.code)) << c.code;
    // The evidence codes are stored with a "~" but listed without it, so they can be looked up
    // like the signals.
    for (const auto& c : steward_lesson::evidence_list()) EXPECT_EQ(c.says, sa::describe_signal(c.code)) << c.code;
}

TEST(Messages, DecisionPathSentencesDropTrailingStops) {
    // The sentence adds a stop of its own, so all three dots at the end of the reason go, not just
    // one.
    EXPECT_EQ(sa::choice_saved_move_failed("a.png", "No room on the drive..."),
              "a.png: No room on the drive. Your choice was still saved. The file stayed where it is.");
    // Here the reason stands inside brackets, where its own stop would break the sentence.
    EXPECT_EQ(sa::choice_saved_record_failed("a.png", "database is locked."),
              "a.png: the file moved, but the catalog did not finish recording the move (database is locked). Your "
              "choice was still saved.");
}

TEST_F(Store, CountersReadOnlyCleanIntegers) {
    // Same reading as the reset point: " 12" is 0 because blanks are not trimmed, and a number too
    // long for 64 bits is 0 rather than the largest value.
    struct Case {
        const char* stored;
        int64_t value;
    } cases[] = {{"12", 12},  {"+12", 12}, {"-3", -3}, {"12a", 0}, {"", 0}, {"99999999999999999999", 0},
                 {" 12", 0},  {"+-3", 0}};
    for (const auto& c : cases) {
        // The upsert lets each case replace the value of the case before under the same key.
        exec(std::string("INSERT INTO steward_meta(key, value) VALUES ('lessons_taught_total', '") + c.stored +
             "') ON CONFLICT(key) DO UPDATE SET value=excluded.value");
        EXPECT_EQ(sa::meta_counter(conn, "lessons_taught_total"), c.value) << c.stored;
    }
    // A key with no row counts as 0, but the plain getter returns nothing, so the two can be told
    // apart there.
    EXPECT_EQ(sa::meta_counter(conn, "lessons_sent_total"), 0);
    EXPECT_FALSE(sa::steward_meta_get(conn, "last_send_at"));
}

TEST_F(Store, LessonsCounterAddsNeverBelowZero) {
    // The stored text is read first, with unreadable text as 0, then the amount is added and the
    // sum held between 0 and the largest 64-bit value. So "12a" plus 5 gives "5", "-3" plus 1
    // gives "0" instead of "-2", and adding 1 to the maximum leaves it there.
    struct Case {
        std::optional<std::string> stored;
        int64_t amount;
        std::string after;
    } cases[] = {
        {std::nullopt, 1, "1"},   {std::nullopt, -1, "0"}, {"0", -1, "0"},      {"-3", 1, "0"},
        {"+12", 1, "13"},         {"12a", 5, "5"},         {"99999999999999999999", 2, "2"},
        {"9223372036854775807", 1, "9223372036854775807"}, {"41", -1, "40"},
    };
    for (const auto& c : cases) {
        // An empty `stored` means no row at all, so the row written by the last case has to go.
        exec("DELETE FROM steward_meta");
        if (c.stored)
            exec("INSERT INTO steward_meta(key, value) VALUES ('lessons_taught_total', '" + *c.stored + "')");
        sa::add_to_lessons_taught(conn, c.amount);
        EXPECT_EQ(sa::steward_meta_get(conn, "lessons_taught_total"), c.after)
            << (c.stored ? *c.stored : "none") << " + " << c.amount;
    }
}

TEST_F(Store, LessonsTaughtAtTheSameMomentAllCount) {
    // Two writers, each on a connection of its own, as a lesson queue and an undo would be.
    constexpr int kEach = 150;
    auto writer = [&] {
        auto own = catalog::open_catalog(dir / "Library");
        ASSERT_TRUE(own);
        // If reading and writing back were two separate steps, both threads could read the same
        // number and one addition would be lost; the total would then fall short of 300.
        for (int i = 0; i < kEach; ++i) sa::add_to_lessons_taught(*own, 1);
    };
    std::thread a(writer), b(writer);
    // Both threads must be finished before the counter is read, and a std::thread destroyed while
    // joinable ends the program.
    a.join();
    b.join();
    EXPECT_EQ(sa::meta_counter(conn, "lessons_taught_total"), 2 * kEach);
}

}  // namespace steward_store_test
