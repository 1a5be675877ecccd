// The category store as the page calls it: the five fixed packs and the online state, and
// suggestions queued one line each in the library's outbox and listed newest first, with
// damaged lines passed over and the channel held to its cap.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "categorystore/categorystore.h"
#include "core/dates.h"
#include "support/library_test.h"

namespace categorystore_categorystore_test {

namespace fs = std::filesystem;
using core::Json;

// Viewing the packs, listing suggestions and sending a valid suggestion all answer this without a
// library folder. The online state does not need one.
constexpr const char* kNoLibrary = "Set a library folder in Settings first.";

class CategoryStore : public testing_support::LibraryTest {
  protected:
    fs::path channel() const { return lib / ".orrerium/outbox/suggestions"; }
    // The command takes "exampleDescription", while the stored and listed records spell it
    // "example_description". Leaving the example out here sends an explicit null, not a missing
    // member.
    Json suggest(Json name, Json why, Json example = nullptr) {
        return ok("category_store_suggest", {{"name", name}, {"why", why}, {"exampleDescription", example}});
    }
    // Settings are replaced as a whole, so the copy keeps everything but the library root. The
    // folder itself stays on disk; only the setting is gone.
    void no_library() {
        auto s = c.state.settings_copy();
        s.library_root.reset();
        c.state.replace_settings(s);
    }
};

// Binary mode leaves line ends untouched, so a comparison sees the exact bytes that were written.
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(CategoryStore, TheFivePacksAreFixedWhateverTheLibraryHolds) {
    const Json view = ok("category_store_view");
    const Json expected = Json::parse(R"([
      {"category_code":"others","depot_id":"cat-photographs","display_name":"Photographs","folder_name":"Photographs",
       "version":"0.0.01","description":"Every ordinary photograph. Always on, and never deleted.",
       "licence":"proprietary-tiberonworks","kind":"rules","size_bytes":0,"locked":true,"default_enabled":true,
       "brains":{"state":"rules_only"}},
      {"category_code":"screenshots","depot_id":"cat-screenshots","display_name":"Screenshots","folder_name":"Screenshots",
       "version":"0.0.01","description":"Captures of a screen \u2014 apps, chats, web pages.",
       "licence":"proprietary-tiberonworks","kind":"rules","size_bytes":0,"locked":false,"default_enabled":true,
       "brains":{"state":"rules_only"}},
      {"category_code":"memes","depot_id":"cat-memes","display_name":"Memes","folder_name":"Memes",
       "version":"0.0.01","description":"Jokes, reaction images, and things forwarded to you.",
       "licence":"proprietary-tiberonworks","kind":"rules","size_bytes":0,"locked":false,"default_enabled":true,
       "brains":{"state":"rules_only"}},
      {"category_code":"anime","depot_id":"cat-anime","display_name":"Anime & Animated","folder_name":"Anime & Animated",
       "version":"0.0.01","description":"Drawn and animated stills \u2014 anime, cartoons, digital art.",
       "licence":"proprietary-tiberonworks","kind":"rules","size_bytes":0,"locked":false,"default_enabled":false,
       "brains":{"state":"rules_only"}},
      {"category_code":"unknown","depot_id":"cat-unknown","display_name":"Unknown","folder_name":"Unknown",
       "version":"0.0.01","description":"You looked and could not say. Never a guess, never a delete queue.",
       "licence":"proprietary-tiberonworks","kind":"rules","size_bytes":0,"locked":false,"default_enabled":true,
       "brains":{"state":"rules_only"}}])");
    EXPECT_EQ(view, expected);
    // Key order is part of the answer.
    EXPECT_EQ(view.dump(), expected.dump());

    // Switching a category off in the catalog must not show in the view: "default_enabled" belongs
    // to the pack and stays true for memes whatever the user has chosen.
    exec("UPDATE categories SET enabled=0 WHERE code='memes'");
    EXPECT_EQ(ok("category_store_view"), expected);
    EXPECT_EQ(ok("category_store_online_state"), "absent");

    // From here on the packs refuse although their content is fixed, while the online state still
    // answers.
    no_library();
    EXPECT_EQ(refused("category_store_view"), kNoLibrary);
    EXPECT_EQ(ok("category_store_online_state"), "absent");
    EXPECT_EQ(refused("category_store_suggestions"), kNoLibrary);
}

TEST_F(CategoryStore, ASuggestionIsOneTrimmedLineOfTodaysFile) {
    // Name and reason are stored trimmed. An example of nothing but white space becomes null, but
    // one with text keeps its own spacing, as the next suggestion shows with "  a train  at dusk
    // ".
    EXPECT_EQ(suggest("  Pets \t", "\n I have hundreds of dog photos. ", "   "), Json(nullptr));
    EXPECT_EQ(suggest("Trains", "Many tickets", "  a train  at dusk "), Json(nullptr));
    EXPECT_EQ(suggest("Boats", "Ferries", nullptr), Json(nullptr));
    const std::string day = core::today_ymd();
    const fs::path file = channel() / (day + ".jsonl");
    // The file is compared byte for byte: the order of the members, one line feed after each
    // record, and the records in the order they were sent.
    EXPECT_EQ(read(file),
              R"({"record":"orrerium.suggestion.v1","name":"Pets","why":"I have hundreds of dog photos.","example_description":null,"day":")" +
                  day + "\"}\n" +
                  R"({"record":"orrerium.suggestion.v1","name":"Trains","why":"Many tickets","example_description":"  a train  at dusk ","day":")" +
                  day + "\"}\n" +
                  R"({"record":"orrerium.suggestion.v1","name":"Boats","why":"Ferries","example_description":null,"day":")" +
                  day + "\"}\n");

    // Newest first, before the suggestions of earlier days.
    std::ofstream(channel() / "2020-01-02.jsonl")
        << R"({"record":"orrerium.suggestion.v1","name":"Old","why":"w","day":"2020-01-02"})" << "\r\n";
    // Files are read from the latest day back and each file from its last line up, so the third
    // suggestion of today comes first and the one from 2020 last. The old line ends in a carriage
    // return and line feed, which must not make it count as damaged.
    const Json listed = ok("category_store_suggestions");
    ASSERT_EQ(listed.size(), 4u);
    std::vector<std::string> names;
    for (const auto& s : listed) names.push_back(s["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Boats", "Trains", "Pets", "Old"}));
    // The stored line has no example. The listing adds it as null, in its usual place between the
    // reason and the day.
    EXPECT_EQ(listed[3].dump(), R"({"record":"orrerium.suggestion.v1","name":"Old","why":"w","example_description":null,"day":"2020-01-02"})");
}

TEST_F(CategoryStore, BlankOrOverLongSuggestionsAreRefusedBeforeAnythingIsWritten) {
    // An empty refusal in a row means that the wording is not fixed: the command must refuse with
    // some text, but the test does not say which.
    struct Case {
        const char* name;
        Json args;
        std::string refusal;
    };
    const std::string sixty_one(61, 'n');
    // Sixty accented letters take 120 bytes in UTF-8, so a limit counted in bytes would refuse
    // this name.
    std::string sixty_accented;
    for (int i = 0; i < 60; ++i) sixty_accented += "\u00e9";
    const Case cases[] = {
        {"blank name", {{"name", " \u3000 "}, {"why", "w"}, {"exampleDescription", nullptr}}, "A name and a short why are both required."},
        {"blank why", {{"name", "n"}, {"why", "\t"}, {"exampleDescription", "x"}}, "A name and a short why are both required."},
        {"61 characters", {{"name", sixty_one}, {"why", "w"}, {"exampleDescription", nullptr}}, "Keep the name under 60 characters."},
        {"2001 characters of why", {{"name", "n"}, {"why", std::string(2001, 'w')}, {"exampleDescription", nullptr}},
         "Keep the reason under 2000 characters."},
        {"name not text", {{"name", 5}, {"why", "w"}, {"exampleDescription", nullptr}}, ""},
        {"why missing", {{"name", "n"}, {"exampleDescription", nullptr}}, ""},
    };
    // Inside this loop c is the row and hides the fixture's own c.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = refused("category_store_suggest", c.args);
        if (!c.refusal.empty()) EXPECT_EQ(got, c.refusal);
        else EXPECT_FALSE(got.empty());
    }
    // This has to stand before the accepted suggestion below, which creates the outbox. Until then
    // no refusal may have left even an empty folder.
    EXPECT_FALSE(fs::exists(lib / ".orrerium/outbox"));
    // Characters are counted, not bytes.
    EXPECT_EQ(suggest(sixty_accented, std::string(2000, 'w')), Json(nullptr));

    // The blank refusal comes even without a library.
    no_library();
    // The text is checked before the library setting. With a blank name the user hears about the
    // name, and only the valid suggestion below gets as far as the missing library.
    EXPECT_EQ(refused("category_store_suggest", {{"name", " "}, {"why", "w"}, {"exampleDescription", nullptr}}),
              "A name and a short why are both required.");
    EXPECT_EQ(refused("category_store_suggest", {{"name", "n"}, {"why", "w"}, {"exampleDescription", nullptr}}), kNoLibrary);
}

TEST_F(CategoryStore, DamagedLinesAreSkippedAndTheRestListed) {
    // The channel folder is normally made by the first suggestion. None is sent here, so the test
    // has to create it.
    fs::create_directories(channel());
    // Two lines survive. "Kept" shows that the record may be any text and that extra members are
    // ignored; the last line shows that a missing final newline does no harm. The others fail on a
    // missing record or day, a name or example of the wrong type, a repeated member even with
    // equal values, or text after the closing brace.
    std::ofstream(channel() / "2024-05-01.jsonl")
        << "not json\n"
        << "\n"
        << R"({"record":"anything","name":"Kept","why":"w","day":"2024-05-01","extra":1})" << "\n"
        << R"({"name":"No record","why":"w","day":"d"})" << "\n"
        << R"({"record":"r","name":"No day","why":"w"})" << "\n"
        << R"({"record":"r","name":5,"why":"w","day":"d"})" << "\n"
        << R"({"record":"r","name":"Twice","name":"Twice","why":"w","day":"d"})" << "\n"
        << R"({"record":"r","name":"Bad example","why":"w","day":"d","example_description":7})" << "\n"
        << R"({"record":"r","name":"Trailing","why":"w","day":"d"} x)" << "\n"
        << R"({"record":"r","name":"Last, no newline","why":"w","day":"d","example_description":"e"})";
    // Its date is the later one, so it would come first in the listing. It has to be passed over
    // without ending the listing or hiding the file of the day before.
    fs::create_directories(channel() / "2024-05-02.jsonl");  // a folder of that name holds nothing
    const Json listed = ok("category_store_suggestions");
    std::vector<std::string> names;
    for (const auto& s : listed) names.push_back(s["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Last, no newline", "Kept"}));
    EXPECT_EQ(listed[1]["record"], "anything");
}

TEST_F(CategoryStore, ASuggestionNeverMakesAMissingLibraryFolder) {
    // The setting still points at the folder, so this is not the case of no library being set.
    fs::remove_all(lib);
    const std::string got = refused("category_store_suggest", {{"name", "n"}, {"why", "w"}, {"exampleDescription", nullptr}});
    // The refusal has to name the missing folder; the rest of its wording is left open.
    EXPECT_NE(got.find(lib.string()), std::string::npos) << got;
    // Creating the outbox together with its missing parents would bring the library folder back as
    // an empty one, so the library has to be checked before any folder is made.
    EXPECT_FALSE(fs::exists(lib));
}

TEST_F(CategoryStore, TheChannelIsTrimmedToItsCapAfterAWrite) {
    fs::create_directories(channel());
    // Each file is a little over 4 MiB, so the three together pass 12 MiB. The expected result
    // puts the cap between two such files plus today's line and three of them.
    for (const char* day : {"2024-01-01", "2024-01-02", "2024-01-03"}) {
        std::ofstream f(channel() / (std::string(day) + ".jsonl"));
        f << R"({"record":"r","name":")" << day << R"(","why":"w","day":")" << day << "\"}\n";
        // The padding is a line of blanks, which the listing passes over, so each file still
        // yields one suggestion.
        f << std::string(4 * 1024 * 1024, ' ') << "\n";
    }
    // The suggestion is written first and the channel trimmed afterwards, so today's file counts
    // toward the total and must itself survive.
    EXPECT_EQ(suggest("Today", "w"), Json(nullptr));
    // Over the cap by the oldest file: it goes, and the rest fits.
    EXPECT_FALSE(fs::exists(channel() / "2024-01-01.jsonl"));
    EXPECT_TRUE(fs::exists(channel() / "2024-01-02.jsonl"));
    EXPECT_TRUE(fs::exists(channel() / "2024-01-03.jsonl"));
    const Json listed = ok("category_store_suggestions");
    // Today's suggestion and those of the two newer files remain; the oldest went with its file.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["name"], "Today");
}

}  // namespace categorystore_categorystore_test
