// Reading a picture through a backend, without a real recogniser: the size a picture is read
// at, the boxes mapped back onto it, the text joined and capped, the two measures of how
// much of it is text, the legibility of one word, and the capability's sentences.
#include <gtest/gtest.h>

#include <glimmer/ocr.h>

#include <cmath>

namespace glimmer_ocr_test {

using namespace glimmer::ocr;

umbra::Picture grey(uint32_t w, uint32_t h) {
    umbra::Picture p{w, h, umbra::PixelLayout::L8, {}};
    p.data.assign(std::size_t{w} * h, 200);
    return p;
}

// Answers with what it was told to, and remembers the size it was handed.
class FakeBackend final : public OcrBackend {
  public:
    uint32_t limit = 4000;
    RawRecognition answer;
    mutable uint32_t seen_w = 0, seen_h = 0;
    mutable int calls = 0;
    BackendInfo info() const override { return {"fake", std::string("eng"), limit}; }
    std::expected<RawRecognition, OcrError> recognize(const umbra::Picture& image) const override {
        ++calls;
        seen_w = image.width;
        seen_h = image.height;
        return answer;
    }
};

OcrWord box(float x, float y, float w, float h, std::string text = "word") {
    OcrWord o;
    o.text = std::move(text);
    o.x = x;
    o.y = y;
    o.width = w;
    o.height = h;
    return o;
}

TEST(OcrReadText, WorkingSizes) {
    struct Case {
        uint32_t w, h, limit, want_w, want_h;
        bool resized;
    };
    const Case cases[] = {
        {30, 500, 4000, 40, 667, true},       // enlarged until the short side is 40
        {20, 5000, 4000, 16, 4000, true},     // the long-side cap wins over the enlargement
        {1000, 3000, 4000, 1000, 3000, false},
        {8000, 100, 0, 4000, 50, true},       // a limit of 0 counts as 4000
        {1, 30000, 4000, 1, 4000, true},      // a side rounded to 0 is raised to 1
        {200000, 200000, 4000, 4000, 4000, true},
        {0, 10, 4000, 0, 10, false},
        {40, 40, 4000, 40, 40, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " limit " << c.limit);
        const auto s = working_size(c.w, c.h, c.limit);
        EXPECT_EQ(s.width, c.want_w);
        EXPECT_EQ(s.height, c.want_h);
        EXPECT_EQ(s.resized, c.resized);
    }
}

TEST(OcrReadText, TheRecogniserSeesTheWorkingCopyAndTheBoxesComeBackInThePicturesPixels) {
    FakeBackend b;
    b.answer.lines = {"HELLO THERE"};
    b.answer.words = {box(0, 0, 40, 667, "HELLO")};
    const umbra::Picture p = grey(30, 500);
    auto r = read_text(b, p);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(b.seen_w, 40u);
    EXPECT_EQ(b.seen_h, 667u);
    ASSERT_EQ(r->words.size(), 1u);
    EXPECT_NEAR(r->words[0].width, 30.0f, 1e-3);
    EXPECT_NEAR(r->words[0].height, 500.0f, 1e-3);
    EXPECT_NEAR(r->text_density, 1.0f, 1e-5);
    EXPECT_FLOAT_EQ(r->coverage, 1.0f);
    EXPECT_EQ(r->text, "HELLO THERE");
    EXPECT_EQ(r->word_count, 1u);
    EXPECT_EQ(r->line_count, 1u);
    EXPECT_EQ(r->engine, "fake");
    EXPECT_EQ(r->lang, "eng");
    EXPECT_EQ(p.width, 30u);  // the picture itself is not changed

    // Read unchanged when no factor applies.
    const umbra::Picture big = grey(1000, 3000);
    ASSERT_TRUE(read_text(b, big));
    EXPECT_EQ(b.seen_w, 1000u);
    EXPECT_EQ(b.seen_h, 3000u);

    // A failure comes back as it was, with no record.
    class Failing final : public OcrBackend {
        BackendInfo info() const override { return {"x", std::nullopt, 0}; }
        std::expected<RawRecognition, OcrError> recognize(const umbra::Picture&) const override {
            return std::unexpected(OcrError::read_failed("broken"));
        }
    } failing;
    auto f = read_text(failing, big);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().display(), "the text recogniser could not read this image: broken");
}

// Answers each reading with one line and one word covering the top left quarter of what it
// was handed, and remembers the sizes it was handed.
class QuarterReader final : public OcrBackend {
  public:
    mutable std::vector<std::pair<uint32_t, uint32_t>> seen;
    std::optional<OcrError> never;
    BackendInfo info() const override { return {"quarter", std::string("eng"), 4000}; }
    std::optional<OcrError> unavailable() const override { return never; }
    std::expected<RawRecognition, OcrError> recognize(const umbra::Picture& image) const override {
        seen.emplace_back(image.width, image.height);
        RawRecognition r;
        r.lines = {"line " + std::to_string(seen.size())};
        r.words = {box(0, 0, image.width / 2.0f, image.height / 2.0f, "word" + std::to_string(seen.size()))};
        return r;
    }
};

TEST(OcrReadText, OnlyWhereTextWasFound) {
    const umbra::Picture p = grey(1000, 800);
    using Seen = std::vector<std::pair<uint32_t, uint32_t>>;

    // Nothing found: nothing read, the record of a picture without text.
    QuarterReader none;
    auto r = read_found_text(none, p, TextFinding{});
    ASSERT_TRUE(r);
    EXPECT_TRUE(none.seen.empty());
    EXPECT_EQ(r->text, "");
    EXPECT_EQ(r->word_count, 0u);
    EXPECT_FLOAT_EQ(r->coverage, 0.0f);
    EXPECT_EQ(r->engine, "quarter");
    EXPECT_EQ(r->lang, "eng");

    // Two regions: each cut out and read, boxes back in the picture's pixels, lines in order,
    // the measures over the whole picture.
    TextFinding two;
    two.regions = {{100, 50, 200, 100, 20}, {600, 400, 300, 200, 20}};
    two.share = 0.1f;
    QuarterReader parts;
    r = read_found_text(parts, p, two);
    ASSERT_TRUE(r);
    EXPECT_EQ(parts.seen, (Seen{{200, 100}, {300, 200}}));
    EXPECT_EQ(r->text, "line 1\nline 2");
    ASSERT_EQ(r->words.size(), 2u);
    EXPECT_FLOAT_EQ(r->words[1].x, 600.0f);
    EXPECT_FLOAT_EQ(r->words[1].y, 400.0f);
    EXPECT_FLOAT_EQ(r->words[1].width, 150.0f);
    EXPECT_NEAR(r->text_density, (100.0f * 50 + 150.0f * 100) / (1000.0f * 800), 1e-6);

    // Glyphs 72 pixels high are read at half size, and come back full size.
    TextFinding large;
    large.regions = {{0, 0, 400, 300, 72}};
    large.share = 0.15f;
    QuarterReader reduced;
    r = read_found_text(reduced, p, large);
    ASSERT_TRUE(r);
    EXPECT_EQ(reduced.seen, (Seen{{200, 150}}));
    EXPECT_FLOAT_EQ(r->words[0].width, 200.0f);
    EXPECT_FLOAT_EQ(r->words[0].height, 150.0f);
    // Glyphs not half again as tall as needed are read as they are.
    large.regions[0].glyph = kReadGlyph + kReadGlyph / 2;
    QuarterReader kept;
    ASSERT_TRUE(read_found_text(kept, p, large));
    EXPECT_EQ(kept.seen, (Seen{{400, 300}}));

    // Regions covering half the picture or more, or marks all over it: the whole picture,
    // reduced when all its text is large.
    for (auto finding : {TextFinding{{}, {{0, 0, 1000, 400, 20}}, 0.5f, false},
                         TextFinding{{}, {{0, 0, 1000, 800, 0}}, 1.0f, true}}) {
        QuarterReader whole;
        ASSERT_TRUE(read_found_text(whole, p, finding));
        EXPECT_EQ(whole.seen, (Seen{{1000, 800}}));
    }
    QuarterReader poster;
    ASSERT_TRUE(read_found_text(poster, p, TextFinding{{}, {{0, 0, 500, 400, 90}, {500, 400, 500, 400, 72}}, 0.5f, false}));
    EXPECT_EQ(poster.seen, (Seen{{500, 400}}));
    // A region reaching past the picture is held to it.
    TextFinding past;
    past.regions = {{900, 700, 500, 500, 20}};
    QuarterReader held;
    ASSERT_TRUE(read_found_text(held, p, past));
    EXPECT_EQ(held.seen, (Seen{{100, 100}}));

    // A backend that never reads fails even where nothing was found.
    QuarterReader unavailable;
    unavailable.never = OcrError::unavailable("no language");
    auto refused = read_found_text(unavailable, p, TextFinding{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, OcrError::Kind::Unavailable);
}

// What the recogniser is handed is the picture's own pixels where the finding points: the
// whole picture when the regions cover most of it, the region's when they do not.
TEST(OcrReadText, TheRecogniserIsHandedThePixelsOfWhereTheTextIs) {
    umbra::Picture p{300, 200, umbra::PixelLayout::Rgb8, {}};
    for (std::size_t i = 0; i < std::size_t{300} * 200 * 3; ++i) p.data.push_back(static_cast<uint8_t>((i * 7) % 253));
    class Keeping final : public OcrBackend {
      public:
        mutable std::vector<umbra::Picture> seen;
        BackendInfo info() const override { return {"keeping", std::string("eng"), 4000}; }
        std::expected<RawRecognition, OcrError> recognize(const umbra::Picture& image) const override {
            seen.push_back(image);
            return RawRecognition{};
        }
    };
    struct Case {
        const char* what;
        TextFinding finding;
        TextRegion read;
    };
    for (const Case& c : {Case{"most of it", TextFinding{{}, {{10, 10, 250, 150, 20}}, 0.6f, false}, {0, 0, 300, 200, 20}},
                          Case{"a part", TextFinding{{}, {{10, 20, 120, 60, 20}}, 0.1f, false}, {10, 20, 120, 60, 20}},
                          Case{"a part reaching past it", TextFinding{{}, {{200, 150, 500, 500, 20}}, 0.1f, false},
                               {200, 150, 100, 50, 20}}}) {
        SCOPED_TRACE(c.what);
        Keeping keeping;
        ASSERT_TRUE(read_found_text(keeping, p, c.finding));
        ASSERT_EQ(keeping.seen.size(), 1u);
        const umbra::Picture expected = cut_out(p, c.read);
        EXPECT_EQ(keeping.seen[0].width, expected.width);
        EXPECT_EQ(keeping.seen[0].height, expected.height);
        EXPECT_EQ(keeping.seen[0].layout, p.layout);
        EXPECT_TRUE(keeping.seen[0].data == expected.data);
    }
}

// A part to be read whose lines stand sparsely in it (a pattern chained into a few short
// lines across a whole photo) is read only once one of its lines, read on its own strip, gives
// a legible word; where one does, it is read whole as before, and what it gives is that whole
// reading. Parts whose lines fill them, and parts the finding names no lines in, are read
// straight away.
TEST(OcrReadText, APartWhoseSparseLinesGiveNoWordIsNotReadWhole) {
    const umbra::Picture p = grey(1000, 800);
    using Seen = std::vector<std::pair<uint32_t, uint32_t>>;
    // Answers a picture as wide as the whole one with a word, and anything narrower with what
    // it was given for the strips.
    class Strips final : public OcrBackend {
      public:
        std::vector<OcrWord> on_strips;
        mutable Seen seen;
        BackendInfo info() const override { return {"strips", std::string("eng"), 4000}; }
        std::expected<RawRecognition, OcrError> recognize(const umbra::Picture& image) const override {
            seen.emplace_back(image.width, image.height);
            RawRecognition r;
            if (image.width >= 1000) {
                r.lines = {"MUSEUM STATION"};
                r.words = {box(10, 10, 100, 20, "MUSEUM")};
            } else if (!on_strips.empty()) {
                r.lines = {"strip"};
                r.words = on_strips;
            }
            return r;
        }
    };
    const auto word = [](std::string text, float confidence) {
        OcrWord w = box(0, 0, 10, 10, std::move(text));
        w.confidence = confidence;
        return w;
    };
    // Three lines 20 pixels high over a picture their regions cover most of: their strips, with
    // the finder's margins (34 along, 16 across), 368 × 52 each.
    TextFinding sparse;
    sparse.lines = {{100, 100, 300, 20, 5, 20, false}, {100, 400, 300, 20, 5, 20, false}, {600, 700, 300, 20, 5, 20, false}};
    sparse.regions = {{0, 0, 1000, 800, 20}};
    sparse.share = 1.0f;
    const Seen strips{{368, 52}, {368, 52}, {368, 52}};
    struct Case {
        const char* what;
        std::vector<OcrWord> on_strips;
        bool read_whole;
    } cases[] = {
        {"nothing on the strips", {}, false},
        {"only what the recogniser makes of a pattern's edge", {word("—", 0.8f), word("ai", 0.6f), word("ail", 0.51f)}, false},
        {"a word on one strip", {word("—", 0.8f), word("MUSEUM", 0.9f)}, true},
        {"a short word read surely", {word("of", 1.0f)}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Strips backend;
        backend.on_strips = c.on_strips;
        auto r = read_found_text(backend, p, sparse);
        ASSERT_TRUE(r);
        Seen expected = strips;
        if (c.read_whole) expected.emplace_back(1000, 800);
        EXPECT_EQ(backend.seen, expected);
        // What is kept is the whole reading, or nothing: never the strips' own words.
        EXPECT_EQ(r->text, c.read_whole ? "MUSEUM STATION" : "");
        EXPECT_EQ(r->word_count, c.read_whole ? 1u : 0u);
    }

    // Regions read on their own: the sparse one goes, the one its line fills and the one the
    // finding names no line in are read.
    TextFinding parts;
    parts.lines = {{100, 100, 300, 20, 5, 20, false}, {600, 650, 300, 20, 5, 20, false}};
    parts.regions = {{0, 0, 700, 400, 20}, {580, 630, 340, 60, 20}, {50, 600, 200, 100, 20}};
    parts.share = 0.4f;
    Strips backend;
    auto r = read_found_text(backend, p, parts);
    ASSERT_TRUE(r);
    EXPECT_EQ(backend.seen, (Seen{{368, 52}, {340, 60}, {200, 100}}));

    // A failing recogniser fails the reading of the strips as it would the whole.
    class Failing final : public OcrBackend {
      public:
        BackendInfo info() const override { return {"failing", std::string("eng"), 4000}; }
        std::expected<RawRecognition, OcrError> recognize(const umbra::Picture&) const override {
            return std::unexpected(OcrError::read_failed("broken"));
        }
    } failing;
    auto failed = read_found_text(failing, p, sparse);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, OcrError::Kind::ReadFailed);
}

TEST(OcrReadText, MeasuresOfTextInThePicture) {
    EXPECT_FLOAT_EQ(text_density({box(5, 5, 10, 20)}, 100, 100), 0.02f);
    EXPECT_FLOAT_EQ(text_density({box(0, 0, 80, 80), box(10, 10, 80, 80)}, 100, 100), 1.0f);  // held to 1
    EXPECT_FLOAT_EQ(text_density({}, 100, 100), 0.0f);
    EXPECT_FLOAT_EQ(text_density({box(0, 0, 10, 10)}, 0, 100), 0.0f);
    EXPECT_FLOAT_EQ(grid_coverage({box(0, 0, 1, 1)}, 100, 100), 1.0f / 4096);
    EXPECT_FLOAT_EQ(grid_coverage({box(0, 0, 100, 100)}, 100, 100), 1.0f);
    EXPECT_FLOAT_EQ(grid_coverage({box(0, 0, 0, 0)}, 640, 640), 1.0f / 4096);   // a point still marks its cell
    EXPECT_FLOAT_EQ(grid_coverage({box(-50, -50, 5000, 5000)}, 64, 64), 1.0f);  // held inside the grid
    EXPECT_FLOAT_EQ(grid_coverage({box(NAN, NAN, NAN, NAN)}, 64, 64), 1.0f / 4096);
    // Two boxes in the same cell count it once.
    EXPECT_FLOAT_EQ(grid_coverage({box(0, 0, 1, 1), box(0.5f, 0.5f, 0.2f, 0.2f)}, 640, 640), 1.0f / 4096);
}

TEST(OcrReadText, TheTextIsCutAtTwentyThousandCharacters) {
    auto joined_of = [](std::string line) { return joined_text({std::move(line)}); };
    auto [whole, cut_whole] = joined_of(std::string(20000, 'a'));
    EXPECT_EQ(whole.size(), 20000u);
    EXPECT_FALSE(cut_whole);
    auto [cut, was_cut] = joined_of(std::string(20001, 'a'));
    EXPECT_EQ(cut.size(), 20000u);
    EXPECT_TRUE(was_cut);
    // Characters, not bytes: 20,001 two-byte letters keep 20,000 of them, none split.
    std::string wide;
    for (int i = 0; i < 20001; ++i) wide += "\xc3\xa9";
    auto [kept, wide_cut] = joined_of(wide);
    EXPECT_EQ(kept.size(), 40000u);
    EXPECT_TRUE(wide_cut);
    // Lines are joined with one line feed and none at the end.
    EXPECT_EQ(joined_text({"one", "two", "three"}).first, "one\ntwo\nthree");
    EXPECT_EQ(joined_text({}).first, "");

    FakeBackend b;
    b.answer.lines = {"first", "second"};
    auto r = read_text(b, grey(100, 100));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "first\nsecond");
    EXPECT_EQ(r->word_count, 0u);
    EXPECT_EQ(r->line_count, 2u);
    EXPECT_FLOAT_EQ(r->text_density, 0.0f);
    EXPECT_FLOAT_EQ(r->coverage, 0.0f);
}

TEST(OcrReadText, LegibleCharactersOfOneWord) {
    struct Case {
        const char* text;
        std::optional<float> confidence;
        float want;
    };
    const Case cases[] = {
        {"a", std::nullopt, 0},       {"ab", std::nullopt, 2},   {"a..", std::nullopt, 0},
        {"ab.", std::nullopt, 3},     {"--", std::nullopt, 0},   {"a1", std::nullopt, 2},
        {"abcd", 0.5f, 2},            {"abcd", 3.0f, 4},         {"abcd", -1.0f, 0},
        {"\xe6\x97\xa5\xe6\x9c\xac", std::nullopt, 2},  // two Japanese letters
        {"\xd9\xa1\xd9\xa2", std::nullopt, 2},          // two Arabic-Indic digits
        {"\xff\xfe", std::nullopt, 0},                  // not UTF-8: two characters, neither a letter
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        OcrWord w;
        w.text = c.text;
        w.confidence = c.confidence;
        EXPECT_FLOAT_EQ(w.legible_characters(), c.want);
    }
}

TEST(OcrCapabilityRecord, SentencesOfWhatWasFound) {
    const auto none = compose_capability({}, false, std::nullopt, 0);
    EXPECT_FALSE(none.available);
    EXPECT_TRUE(none.languages.empty());
    EXPECT_EQ(none.max_image_dimension, 0u);
    EXPECT_EQ(none.detail, "no text-recognition language is installed on this computer -- add one from "
                           "the Debian package tesseract-ocr-<language> (for English: sudo apt install "
                           "tesseract-ocr-eng)");

    const auto listed = compose_capability({"eng", "deu", "eng", ""}, false, std::nullopt, 0);
    EXPECT_EQ(listed.languages, (std::vector<std::string>{"deu", "eng"}));
    EXPECT_EQ(listed.detail.rfind("tesseract lists recognizers for deu, eng but would not start one -- ", 0), 0u)
        << listed.detail;

    const auto unknown = compose_capability({"eng"}, true, std::nullopt, 0);
    EXPECT_TRUE(unknown.available);
    EXPECT_EQ(unknown.max_image_dimension, 4000u);
    EXPECT_EQ(unknown.detail, "Tesseract text recognition is available (unknown language). Installed recognizers: eng.");
    const auto known = compose_capability({}, true, std::string("eng"), 2500);
    EXPECT_EQ(known.max_image_dimension, 2500u);
    EXPECT_EQ(known.detail, "Tesseract text recognition is available (eng). Installed recognizers: none listed.");

    const OcrError e = OcrError::unavailable(none.detail);
    EXPECT_EQ(e.display(), std::string(kUnavailableOpening) + none.detail + "). Add one from " +
                               std::string(kInstallHint) + ".");
    EXPECT_EQ(e.display().rfind("This computer has no text-recognition engine available (", 0), 0u);
}

TEST(OcrCapabilityRecord, LanguagesOfLocales) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"en_GB.UTF-8", "eng"}, {"de_DE", "deu"},   {"fr", "fra"},      {"zh_TW.UTF-8", "chi_tra"},
        {"zh_CN", "chi_sim"},  {"pt_BR@x", "por"}, {"C", std::nullopt}, {"POSIX", std::nullopt},
        {"", std::nullopt},    {"xx_YY", std::nullopt}, {"fil_PH", "fil"},
    };
    for (const auto& [locale, want] : cases) {
        SCOPED_TRACE(locale);
        EXPECT_EQ(language_of_locale(locale), want);
    }
}

}  // namespace glimmer_ocr_test
