// The phrase tokenizer on a small tokenizer.json written here: the byte-character table, how
// phrases split into words (contractions, digits, Unicode letters, numbers and white space),
// the ids and mask of whole phrases with the cut after 75 ids and unknown symbols dropped, and
// every refusal of a vocabulary file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "semsearch/tokenizer.h"
#include "support/temp_dir.h"

namespace semsearch_tokenizer_test {

namespace fs = std::filesystem;
using core::Json;
using namespace semsearch;
using testing_support::TempDir;

constexpr int64_t S = 49406, E = 49407;
// Ids of the merged tokens of the small vocabulary.
constexpr int64_t THE = 601, DOG = 603, APOS_S = 604, WE = 605, APOS_LL = 607, BALL = 610;
// A byte's own symbol has the byte's value as id, its word-final form 256 more.
constexpr int64_t end_of(char c) { return 256 + static_cast<unsigned char>(c); }

// Every byte character and its word-final form, a few merged words, and the two markers; the
// bytes of "é" (0xC3 0xA9) are left out, so that a word of them is unknown.
Json small_vocabulary() {
    const auto chars = byte_characters();
    Json vocab = Json::object();
    for (int b = 0; b < 256; ++b) {
        if (b == 0xC3 || b == 0xA9) continue;
        vocab[chars[static_cast<std::size_t>(b)]] = b;
        vocab[chars[static_cast<std::size_t>(b)] + "</w>"] = 256 + b;
    }
    const std::pair<const char*, int> merged[] = {{"th", 600},    {"the</w>", 601}, {"do", 602},   {"dog</w>", 603},
                                                  {"'s</w>", 604}, {"we</w>", 605},  {"'l", 606},   {"'ll</w>", 607},
                                                  {"ba", 608},    {"ll</w>", 609},  {"ball</w>", 610}};
    for (const auto& [text, id] : merged) vocab[text] = id;
    vocab["<|startoftext|>"] = S;
    vocab["<|endoftext|>"] = E;
    Json merges = Json::array({"t h", "th e</w>", "d o", "do g</w>", "' s</w>", "w e</w>", "' l", "'l l</w>", "b a",
                               "l l</w>", "ba ll</w>"});
    return Json{{"version", "1.0"}, {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
}

class PhraseTokenizerTest : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path write(const std::string& text, const char* name = "tokenizer.json") {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    PhraseTokenizer small() {
        auto t = load_tokenizer(write(small_vocabulary().dump()));
        EXPECT_TRUE(t) << (t ? "" : t.error());
        return t ? std::move(*t) : PhraseTokenizer{};
    }
    // The ids up to and including the end id, after checking the padding and the mask.
    static std::vector<int64_t> real_ids(const TokenRow& row) {
        EXPECT_EQ(row.ids.size(), 77u);
        EXPECT_EQ(row.mask.size(), 77u);
        std::size_t n = 0;
        while (n < row.mask.size() && row.mask[n] == 1) ++n;
        for (std::size_t i = n; i < row.ids.size(); ++i) {
            EXPECT_EQ(row.mask[i], 0) << i;
            EXPECT_EQ(row.ids[i], E) << "padding is the end id, at " << i;
        }
        return {row.ids.begin(), row.ids.begin() + static_cast<std::ptrdiff_t>(n)};
    }
};

TEST_F(PhraseTokenizerTest, ByteCharactersAreThePublishedTable) {
    const auto chars = byte_characters();
    const std::pair<int, const char*> known[] = {
        {0, "\u0100"},   {32, "\u0120"}, {33, "!"},      {65, "A"},      {126, "~"},
        {127, "\u0121"}, {160, "\u0142"}, {161, "\u00a1"}, {172, "\u00ac"}, {173, "\u0143"},
        {174, "\u00ae"}, {255, "\u00ff"}};
    for (const auto& [byte, text] : known) EXPECT_EQ(chars[static_cast<std::size_t>(byte)], text) << byte;
    std::set<std::string> distinct(chars.begin(), chars.end());
    EXPECT_EQ(distinct.size(), 256u);
}

TEST_F(PhraseTokenizerTest, PhrasesSplitIntoCLIPsWords) {
    struct Case {
        const char* phrase;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"The Dog's ball", {"the", "dog", "'s", "ball"}},
        {"We'll", {"we", "'ll"}},
        {"o'clock", {"o", "'", "clock"}},
        {"abc123", {"abc", "1", "2", "3"}},
        {"it'S THEY'RE we've I'M i'd don't", {"it", "'s", "they", "'re", "we", "'ve", "i", "'m", "i", "'d", "don", "'t"}},
        {"rock'n'roll!!", {"rock", "'", "n", "'", "roll", "!!"}},
        {"!'s", {"!'", "s"}},
        {"\u00a0 dog\t\u3000", {"dog"}},
        {"the\u2003dog\u2028cat\u0085x", {"the", "dog", "cat", "x"}},
        {"\u03a9MEGA caf\u00e9", {"\u03c9mega", "caf\u00e9"}},
        {"\u216b\u00bd\u0663", {"\u217b", "\u00bd", "\u0663"}},  // a Roman numeral is a letter; ½ and ٣ are numbers
        {"<|endoftext|>", {"<|", "endoftext", "|>"}},
        {"   ", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phrase);
        EXPECT_EQ(phrase_words(c.phrase), c.words);
    }
}

TEST_F(PhraseTokenizerTest, PhrasesBecomeIdsWithTheCutAfterSeventyFive) {
    const PhraseTokenizer t = small();
    ASSERT_EQ(t.start_id, S);
    ASSERT_EQ(t.end_id, E);
    struct Case {
        std::string phrase;
        std::vector<int64_t> ids;
    };
    const std::vector<Case> cases = {
        {"", {S, E}},
        {"  \n ", {S, E}},
        {"The Dog's ball", {S, THE, DOG, APOS_S, BALL, E}},
        {"the dog's ball", {S, THE, DOG, APOS_S, BALL, E}},
        {"We'll", {S, WE, APOS_LL, E}},
        // No merge applies: each byte's own symbol, the last in its word-final form.
        {"o'clock", {S, end_of('o'), end_of('\''), 'c', 'l', 'o', 'c', end_of('k'), E}},
        {"abc123", {S, 'a', 'b', end_of('c'), end_of('1'), end_of('2'), end_of('3'), E}},
        // "é" is unknown: its symbols are dropped, the word's other symbols and later words stay.
        {"caf\u00e9 dog", {S, 'c', 'a', 'f', DOG, E}},
        {"\u00e9\u00e9 dog", {S, DOG, E}},
        // The markers are plain text in a phrase ("d o" merges inside it).
        {"<|endoftext|>", {S, '<', end_of('|'), 'e', 'n', 602, 'f', 't', 'e', 'x', end_of('t'), '|', end_of('>'), E}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phrase);
        EXPECT_EQ(real_ids(tokenize_phrase(t, c.phrase, 77)), c.ids);
    }

    // 80 words: the first 75 ids and the end id fill the row; the mask has no 0.
    std::string many;
    for (int i = 0; i < 80; ++i) many += "the ";
    const TokenRow row = tokenize_phrase(t, many, 77);
    EXPECT_EQ(std::count(row.ids.begin(), row.ids.end(), THE), 75);
    EXPECT_EQ(row.ids.front(), S);
    EXPECT_EQ(row.ids.back(), E);
    EXPECT_EQ(std::count(row.mask.begin(), row.mask.end(), 1), 77);

    // The cut falls inside a word: its rest and every later word are dropped.
    const TokenRow cut = tokenize_phrase(t, std::string(74, 'a') + "bcd dog", 77);
    std::vector<int64_t> expected{S};
    expected.insert(expected.end(), 74, 'a');
    expected.push_back('b');
    expected.push_back(E);
    EXPECT_EQ(cut.ids, expected);

    // A context shorter than usual pads and cuts the same way.
    EXPECT_EQ(tokenize_phrase(t, "the dog", 4).ids, (std::vector<int64_t>{S, THE, DOG, E}));
    EXPECT_EQ(tokenize_phrase(t, "the dog ball", 4).ids, (std::vector<int64_t>{S, THE, DOG, E}));
    EXPECT_EQ(tokenize_phrase(t, "the", 4).mask, (std::vector<int64_t>{1, 1, 1, 0}));
}

TEST_F(PhraseTokenizerTest, AHugeWordIsMergedWithoutCostingTheSquareOfItsLength) {
    // 200,000 letters "ba" repeated: every pair merges; a quadratic merge would not finish.
    std::string word;
    for (int i = 0; i < 100000; ++i) word += "ba";
    const TokenRow row = tokenize_phrase(small(), word + " dog", 77);
    EXPECT_EQ(row.ids[0], S);
    EXPECT_EQ(std::count(row.ids.begin(), row.ids.end(), 608), 75) << "75 × \"ba\", then the cut";
}

TEST_F(PhraseTokenizerTest, MergeRulesAreReadAsTheyAreWritten) {
    Json doc = small_vocabulary();
    doc["model"]["merges"] = Json::array({"a b c", Json::array({"x y", "z", "extra"}), "nospace", 7, Json::array({"p"}),
                                          Json::array({1, "q"}), "a b c", "t h"});
    auto t = parse_tokenizer(doc.dump(), "v.json");
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->merge_ranks.size(), 3u);
    EXPECT_EQ(t->merge_ranks.at(MergeKey{"a", "b c"}), 0u) << "the first space splits; a repeated pair keeps its first rank";
    EXPECT_EQ(t->merge_ranks.at(MergeKey{"x y", "z"}), 1u);
    EXPECT_EQ(t->merge_ranks.at(MergeKey{"t", "h"}), 7u) << "skipped elements use up their positions";

    // Ids that are not whole numbers of 64 bits are skipped.
    doc = small_vocabulary();
    doc["model"]["vocab"]["half"] = 1.5;
    doc["model"]["vocab"]["text"] = "7";
    doc["model"]["vocab"]["huge"] = 18446744073709551615ull;
    doc["model"]["vocab"]["minus"] = -3;
    t = parse_tokenizer(doc.dump(), "v.json");
    ASSERT_TRUE(t) << t.error();
    EXPECT_FALSE(t->vocab.contains("half"));
    EXPECT_FALSE(t->vocab.contains("text"));
    EXPECT_FALSE(t->vocab.contains("huge"));
    EXPECT_EQ(t->vocab.at("minus"), -3);
}

TEST_F(PhraseTokenizerTest, VocabularyFilesThatCannotBeUsedAreRefusedWithTheirSentence) {
    const auto with = [](auto change) {
        Json doc = small_vocabulary();
        change(doc);
        return doc.dump();
    };
    struct Case {
        const char* what;
        std::string text;
        std::string sentence;  // "{path}" stands for the file's path
        bool prefix = false;
    };
    const std::vector<Case> cases = {
        {"not JSON", "{\"model\": ", "{path} is not readable as a vocabulary: ", true},
        {"trailing text", small_vocabulary().dump() + " x", "{path} is not readable as a vocabulary: ", true},
        {"an array", "[]", "this vocabulary file has no model in it"},
        {"no model", R"({"version":"1.0"})", "this vocabulary file has no model in it"},
        {"model not an object", R"({"model":5})", "this vocabulary file lists no words"},
        {"no vocab", R"({"model":{"merges":["a b"]}})", "this vocabulary file lists no words"},
        {"vocab an array", R"({"model":{"vocab":[],"merges":["a b"]}})", "this vocabulary file lists no words"},
        {"no merges", R"({"model":{"vocab":{}}})", "this vocabulary file lists no merge rules"},
        {"merges an object", R"({"model":{"vocab":{},"merges":{"a":"b"}}})", "this vocabulary file lists no merge rules"},
        {"only malformed merges", with([](Json& d) { d["model"]["merges"] = Json::array({"ab", Json::array({"a"}), 5}); }),
         "{path} contains no usable merge rules, so it cannot turn a phrase into the numbers this model expects."},
        {"no merges at all", with([](Json& d) { d["model"]["merges"] = Json::array(); }),
         "{path} contains no usable merge rules, so it cannot turn a phrase into the numbers this model expects."},
        {"no start marker", with([](Json& d) { d["model"]["vocab"].erase("<|startoftext|>"); }),
         "this vocabulary is missing CLIP's start marker"},
        {"start marker not a number", with([](Json& d) { d["model"]["vocab"]["<|startoftext|>"] = 1.5; }),
         "this vocabulary is missing CLIP's start marker"},
        {"no end marker", with([](Json& d) { d["model"]["vocab"].erase("<|endoftext|>"); }),
         "this vocabulary is missing CLIP's end marker"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = write(c.text);
        auto t = load_tokenizer(p);
        ASSERT_FALSE(t);
        std::string want = c.sentence;
        if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, p.string());
        if (c.prefix) {
            EXPECT_TRUE(t.error().starts_with(want)) << t.error();
            EXPECT_GT(t.error().size(), want.size()) << "the parser's own reason follows";
        } else {
            EXPECT_EQ(t.error(), want);
        }
    }
    auto missing = load_tokenizer(dir / "absent.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Could not read " + (dir / "absent.json").string() + ": No such file or directory");
    auto folder = load_tokenizer(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Could not read " + dir.path().string() + ": Is a directory");
}

}  // namespace semsearch_tokenizer_test
