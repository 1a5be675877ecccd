// The lesson vocabulary and bands, and a stored lesson turned into the row that would leave:
// codes only from the vocabulary, numbers only as bands, a key made without the photo.
#include <gtest/gtest.h>

#include <cmath>

#include "core/dates.h"
#include "steward/steward_lesson.h"

namespace steward_lesson_rows_test {

using steward::parcel::LessonAction;
using steward::parcel::LessonSurface;
using steward_lesson::StoredLesson;

// Ids of 32 and 64 characters get a row in these tests, while 31 and 65 are refused, so this is
// the shortest id that works here.
const std::string kZeros(32, '0');

// A stored lesson that yields a row as it stands. Tests change a field or two on a fresh copy, so
// a refusal or a changed value can be put down to those fields.
StoredLesson lesson(std::string chosen = "memes") {
    StoredLesson l;
    l.id = 7;
    l.chosen = std::move(chosen);
    l.source = "trainer";
    l.day = "2024-05-01";
    return l;
}

TEST(LessonVocabulary, BandsAndCodes) {
    // The values are narrowed to float at the call. 0.19999999999 rounds to the same float as 0.2
    // and so falls in b20_40, while 0.19999 stays in lt20. A lower bound belongs to its own band.
    struct Band {
        double v;
        const char* band;
    } bands[] = {{0.0, "lt20"},     {0.19999, "lt20"},  {0.2, "b20_40"}, {0.95, "gte95"},
                 {1.0, "gte95"},    {0.6, "b60_80"},    {0.8, "b80_95"}, {0.19999999999, "b20_40"}};
    for (const auto& b : bands) EXPECT_EQ(steward_lesson::band_for(static_cast<float>(b.v)), b.band) << b.v;
    // Whole percents divided in float must land on the same side of the bounds as the decimals
    // above: 95 / 100.0f gives the same float as 0.95f, so it is gte95.
    for (auto [p, band] : {std::pair{94, "b80_95"}, {95, "gte95"}, {19, "lt20"}, {20, "b20_40"}, {40, "b40_60"}})
        EXPECT_EQ(steward_lesson::band_for(static_cast<float>(p) / 100.0f), band) << p;

    EXPECT_TRUE(steward_lesson::builtin_category_code("unknown"));
    // The match is exact in case and spacing. custom is no builtin code either, though a row
    // carries it in final_ for a category of the user's own.
    for (const char* not_builtin : {"Memes", "custom", "boarding_passes", " memes"})
        EXPECT_FALSE(steward_lesson::builtin_category_code(not_builtin)) << not_builtin;

    std::vector<std::string> texts = {"No_exif", "no_exif ", "photo_interior", "no_exif", "png_large", "no_exif"};
    std::vector<std::string_view> found;
    // next_known_signal must move at past the text it returns, or this loop would find the first
    // no_exif for ever. Near misses are stepped over, and a repeated code is returned again.
    auto at = texts.cbegin();
    while (auto code = steward_lesson::next_known_signal(at, texts.cend())) found.push_back(*code);
    EXPECT_EQ(found, (std::vector<std::string_view>{"no_exif", "png_large", "no_exif"}));

    const auto evidence = steward_lesson::evidence_list();
    // The counts 9 and 11 come back in LessonRows, where absent codes are worked out by
    // subtraction, so a longer vocabulary means changing those numbers too.
    ASSERT_EQ(evidence.size(), 9u);
    EXPECT_EQ(evidence[0].code, "axis_edges");
    EXPECT_EQ(evidence[5].code, "name_screenshot");
    EXPECT_EQ(evidence[6].code, "caption_band");
    EXPECT_EQ(steward_lesson::signal_list().size(), 11u);
    // A band stands for its midpoint: (0.8 + 0.95) / 2 = 0.875, which a float holds exactly, so
    // plain equality will do.
    EXPECT_EQ(steward_lesson::representative_value("b80_95"), 0.875f);
    EXPECT_FALSE(steward_lesson::representative_value("B80_95"));
}

TEST(LessonRows, RefusesUnknownAndBadInstallIds) {
    // unknown is a builtin category code, yet a lesson that chose it makes no row. Guess and
    // confidence are usable, so the choice alone causes the refusal.
    auto unknown = lesson("unknown");
    unknown.guess = "memes";
    unknown.confidence = 0.9;
    EXPECT_FALSE(steward_lesson::lesson_row_from_stored(kZeros, unknown));
    EXPECT_TRUE(steward_lesson::lesson_row_from_stored(kZeros, lesson()));
    EXPECT_TRUE(steward_lesson::lesson_row_from_stored(std::string(64, 'f'), lesson()));
    // The ids miss narrowly: a character short, one too many, a capital, or a slash, which sits
    // just before 0 in ASCII and would slip through a range check that is off by one.
    for (const std::string& id : {std::string(31, 'a'), std::string(65, 'a'), "A" + std::string(31, '0'),
                                  std::string(31, '0') + "/", std::string()})
        EXPECT_FALSE(steward_lesson::lesson_row_from_stored(id, lesson())) << id;
}

TEST(LessonRows, KeyComesFromInstallIdIdAndDayOnly) {
    auto a = steward_lesson::lesson_row_from_stored(kZeros, lesson());
    // This lesson teaches something else, but its id and day are the same, so the key must not
    // change.
    auto b = lesson();
    b.signals = "no_exif";
    b.chosen = "screenshots";
    auto again = steward_lesson::lesson_row_from_stored(kZeros, b);
    ASSERT_TRUE(a && again);
    EXPECT_EQ(a->key, again->key);
    // SHA-256 of "000…0:lesson:7:2024-05-01".
    EXPECT_EQ(a->key.size(), 64u);
    auto other = steward_lesson::lesson_row_from_stored(std::string(32, '1'), lesson());
    EXPECT_NE(other->key, a->key);

    // A day of the wrong shape is replaced by today; a right shape is kept unchecked.
    auto bad_day = lesson();
    bad_day.day = "2024-9-01";
    auto today = lesson();
    today.day = core::today_ymd();
    EXPECT_EQ(steward_lesson::lesson_row_from_stored(kZeros, bad_day)->key,
              steward_lesson::lesson_row_from_stored(kZeros, today)->key);
    auto slashes = lesson();
    slashes.day = "2024/05/01";
    EXPECT_EQ(steward_lesson::lesson_row_from_stored(kZeros, slashes)->key,
              steward_lesson::lesson_row_from_stored(kZeros, today)->key);
    auto odd = lesson();
    // Digits and dashes stand where they should, so month 99 is accepted and the key is built from
    // this day, not from today.
    odd.day = "2024-99-99";
    EXPECT_NE(steward_lesson::lesson_row_from_stored(kZeros, odd)->key,
              steward_lesson::lesson_row_from_stored(kZeros, today)->key);

    // A negative id keeps its sign in the key.
    auto neg = lesson();
    neg.id = -7;
    EXPECT_NE(steward_lesson::lesson_row_from_stored(kZeros, neg)->key, a->key);
}

TEST(LessonRows, SignalsAndEvidenceComeOnlyFromTheVocabulary) {
    // Stored text is split at commas and compared without trimming, so the space before
    // text_density in the second case makes it no match. The fourth case shows that the two
    // vocabularies are separate: photo_interior is no signal, and no_exif is no evidence.
    struct Case {
        const char* signals;
        const char* evidence;
        std::vector<std::string> fired, found;
        // The fired codes joined with a comma and a space, repeats included. With none fired there
        // is no value at all.
        std::optional<std::string> features;
    } cases[] = {
        {"no_exif,,text_density,", "", {"no_exif", "text_density"}, {}, "no_exif, text_density"},
        {"no_exif, text_density", "", {"no_exif"}, {}, "no_exif"},
        {"no_exif,no_exif", "", {"no_exif", "no_exif"}, {}, "no_exif, no_exif"},
        {"photo_interior,/home/me/secret.jpg", "no_exif,caption_band,~name_meme", {}, {"caption_band"}, std::nullopt},
        {"", "", {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto l = lesson();
        l.signals = c.signals;
        l.evidence = c.evidence;
        auto r = steward_lesson::lesson_row_from_stored(kZeros, l);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->signals, c.fired) << c.signals;
        EXPECT_EQ(r->features, c.features) << c.signals;
        EXPECT_EQ(r->evidence, c.found) << c.evidence;
        // Repeats in fired count once here, because signals_not_fired lists vocabulary codes:
        // no_exif twice leaves 11 - 1 = 10. The evidence cases hold no repeats, so their plain
        // size will do.
        std::size_t distinct = 0;
        for (const auto& s : steward_lesson::signal_list())
            distinct += std::find(c.fired.begin(), c.fired.end(), s.code) != c.fired.end();
        EXPECT_EQ(r->signals_not_fired.size(), 11u - distinct) << c.signals;
        EXPECT_EQ(r->evidence_not_present.size(), 9u - c.found.size()) << c.evidence;
    }
    auto empty = steward_lesson::lesson_row_from_stored(kZeros, lesson());
    EXPECT_EQ(empty->signals_not_fired.front(), "no_exif");
    EXPECT_EQ(empty->evidence_not_present.front(), "axis_edges");
}

TEST(LessonRows, GuessesAndNumbersTravelAsBands) {
    struct Case {
        std::optional<std::string> guess;
        std::optional<double> confidence;
        std::string chosen;
        // What leaves is the midpoint of the band, not the stored confidence: 0.97 falls in gte95
        // and is sent as 0.975.
        std::optional<float> sent;
        const char* bucket;
        // With a usable guess the action is agree when it equals the choice and override_ when it
        // differs. A missing or misspelt guess, or a confidence that is absent, NaN or outside 0
        // to 1, drops guess and bucket together and makes the lesson manual.
        LessonAction action;
        std::string final_;
    } cases[] = {
        {"memes", 0.97, "memes", 0.975f, "gte95", LessonAction::agree, "memes"},
        {"memes", 0.5, "memes", 0.5f, "b40_60", LessonAction::agree, "memes"},
        {"screenshots", 0.5, "memes", 0.5f, "b40_60", LessonAction::override_, "memes"},
        {"memes", 0.3, "Grandma's recipes", 0.3f, "b20_40", LessonAction::override_, "custom"},
        {"memes", -0.0, "memes", 0.1f, "lt20", LessonAction::agree, "memes"},
        {"memes", std::nullopt, "memes", std::nullopt, nullptr, LessonAction::manual, "memes"},
        {"memes", -0.1, "memes", std::nullopt, nullptr, LessonAction::manual, "memes"},
        {"memes", 1.5, "memes", std::nullopt, nullptr, LessonAction::manual, "memes"},
        {"memes", std::nan(""), "memes", std::nullopt, nullptr, LessonAction::manual, "memes"},
        {"Memes", 0.9, "memes", std::nullopt, nullptr, LessonAction::manual, "memes"},
        {std::nullopt, 0.9, "others", std::nullopt, nullptr, LessonAction::manual, "others"},
    };
    for (const auto& c : cases) {
        auto l = lesson(c.chosen);
        l.guess = c.guess;
        l.confidence = c.confidence;
        auto r = steward_lesson::lesson_row_from_stored(kZeros, l);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->guess.has_value(), c.sent.has_value()) << c.chosen << " " << c.confidence.value_or(-9);
        if (r->guess && c.sent) EXPECT_EQ(r->guess->confidence, *c.sent);
        EXPECT_EQ(r->confidence_bucket, c.bucket ? std::optional<std::string>(c.bucket) : std::nullopt);
        EXPECT_EQ(r->action, c.action) << c.chosen;
        EXPECT_EQ(r->final_, c.final_);
    }

    // score and threshold are whole percents. 0 and 100 still get a band; -1 and 101 get none and
    // are not clamped to the nearest.
    struct Number {
        std::optional<int64_t> v;
        std::optional<std::string> band;
    } numbers[] = {{100, "gte95"}, {101, std::nullopt}, {-1, std::nullopt}, {95, "gte95"}, {94, "b80_95"},
                   {0, "lt20"},    {std::nullopt, std::nullopt}};
    for (const auto& n : numbers) {
        auto l = lesson();
        l.score = n.v;
        l.threshold = n.v;
        auto r = steward_lesson::lesson_row_from_stored(kZeros, l);
        EXPECT_EQ(r->score_band, n.band) << n.v.value_or(-99);
        EXPECT_EQ(r->threshold_band, n.band) << n.v.value_or(-99);
    }

    // The density is stored as a band name already, and it is kept only when spelt exactly as the
    // vocabulary has it.
    for (auto [stored, kept] : {std::pair<const char*, bool>{"b20_40", true}, {"B20_40", false}, {"b20-40", false},
                                {"gte95", true}}) {
        auto l = lesson();
        l.text_density_band = stored;
        EXPECT_EQ(steward_lesson::lesson_row_from_stored(kZeros, l)->text_density_band.has_value(), kept) << stored;
    }
}

TEST(LessonRows, SurfaceAndConstants) {
    // sort_the_others is also the fallback: an absent surface and one in the wrong case both end
    // there, and the row is still made.
    for (auto [stored, surface] : {std::pair<std::optional<std::string>, LessonSurface>{"batch_review",
                                                                                      LessonSurface::batch_review},
                                   {"mass_confirm", LessonSurface::mass_confirm},
                                   {"sort_the_others", LessonSurface::sort_the_others},
                                   {std::nullopt, LessonSurface::sort_the_others},
                                   {"Batch_review", LessonSurface::sort_the_others}}) {
        auto l = lesson();
        l.surface = stored;
        EXPECT_EQ(steward_lesson::lesson_row_from_stored(kZeros, l)->surface, surface);
    }
    auto r = steward_lesson::lesson_row_from_stored(kZeros, lesson());
    EXPECT_EQ(r->phash, "");
    EXPECT_EQ(r->w, 0u);
    EXPECT_EQ(r->h, 0u);
    EXPECT_FALSE(r->image);
    EXPECT_EQ(r->domain, "orrerium.sort");
}

}  // namespace steward_lesson_rows_test
