// Tesseract reading pictures rendered at test time: what it finds on a clean page, in every
// pixel layout a decoder hands over, on pictures with no text or hardly any pixels, and what
// the capability says when the data folder holds no language or a broken one.
#include <gtest/gtest.h>

#include <glimmer/ocr.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/text_pictures.h"

namespace glimmer_tesseract_test {

using namespace glimmer::ocr;

// The same page in another pixel layout, sample by sample.
umbra::Picture in_layout(const umbra::Picture& rgb, umbra::PixelLayout layout) {
    umbra::Picture out{rgb.width, rgb.height, layout, {}};
    const std::size_t n = std::size_t{rgb.width} * rgb.height;
    const unsigned ch = umbra::channels(layout);
    const unsigned bytes = umbra::bytes_per_sample(layout);
    // The picture starts with no pixel data, so the buffer is sized here in bytes before the loop
    // writes into it by offset. A 10 by 4 page in La16 takes 40 * 2 * 2 = 160 bytes.
    out.data.resize(n * ch * bytes);
    for (std::size_t i = 0; i < n; ++i)
        for (unsigned c = 0; c < ch; ++c) {
            const bool alpha = umbra::has_alpha(layout) && c == ch - 1;
            // The source must be Rgb8, three bytes to a pixel. Colour channels copy red, green and
            // blue in turn, so a grey layout takes the red alone. Alpha is set to full, and the
            // branches below scale it like any other sample.
            const uint8_t v = alpha ? 255 : rgb.data[i * 3 + std::min(c, 2u)];
            uint8_t* at = out.data.data() + (i * ch + c) * bytes;
            if (bytes == 1) *at = v;
            else if (bytes == 2) {
                // Multiplying by 257 spreads 0..255 over the whole 16-bit range: 255 becomes 65535
                // and 128 becomes 32896.
                const uint16_t w = static_cast<uint16_t>(v * 257);
                // The buffer is made of bytes, so wider samples are copied in rather than written
                // through a cast pointer, which would break the aliasing rules.
                std::memcpy(at, &w, 2);
            } else {
                const float f = v / 255.0f;
                std::memcpy(at, &f, 4);
            }
        }
    return out;
}

// What availability() answers is shared by the whole process, so it is dropped on both sides of
// each test. TearDown runs even after a failed ASSERT, which keeps an answer made under a changed
// environment from reaching the next test.
class OcrTesseract : public testing::Test {
  protected:
    void SetUp() override { forget_availability(); }
    void TearDown() override { forget_availability(); }
};

TEST_F(OcrTesseract, ReadsTheLinesAndWordsOfAPageInEveryLayout) {
    const auto cap = availability();
    ASSERT_TRUE(cap->available) << cap->detail;
    EXPECT_EQ(cap->engine_language, "eng");
    EXPECT_NE(std::find(cap->languages.begin(), cap->languages.end(), "eng"), cap->languages.end());
    // Orientation data may lie in the same folder, but it must not be offered as a language.
    EXPECT_EQ(std::find(cap->languages.begin(), cap->languages.end(), "osd"), cap->languages.end());
    EXPECT_EQ(cap->max_image_dimension, 4000u);

    const umbra::Picture page = text_pictures::page("BOARDING PASS\nFLIGHT BA 117");
    ASSERT_GT(page.width, 0u);
    auto backend = open_backend();
    EXPECT_EQ(backend->info().name, kEngineName);
    const umbra::PixelLayout layouts[] = {umbra::PixelLayout::Rgb8, umbra::PixelLayout::L8, umbra::PixelLayout::La16,
                                          umbra::PixelLayout::Rgba32F};
    for (const auto layout : layouts) {
        SCOPED_TRACE(static_cast<int>(layout));
        const umbra::Picture p = layout == umbra::PixelLayout::Rgb8 ? page : in_layout(page, layout);
        auto r = read_text(*backend, p);
        // A failed read holds no result to look into, so the test stops here instead of going on
        // to dereference it.
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->text, "BOARDING PASS\nFLIGHT BA 117");
        EXPECT_EQ(r->lines, (std::vector<std::string>{"BOARDING PASS", "FLIGHT BA 117"}));
        // BOARDING, PASS, FLIGHT, BA and 117 make five. This one is an ASSERT because words[0] is
        // read further down.
        ASSERT_EQ(r->word_count, 5u);
        EXPECT_EQ(r->line_count, 2u);
        EXPECT_EQ(r->engine, "tesseract");
        EXPECT_EQ(r->lang, "eng");
        EXPECT_FALSE(r->truncated);
        EXPECT_GT(r->text_density, 0.05f);
        EXPECT_LT(r->text_density, 0.9f);
        EXPECT_GT(r->coverage, 0.05f);
        for (const auto& w : r->words) {
            // The confidence is optional and must be present before the next line dereferences it.
            ASSERT_TRUE(w.confidence);
            EXPECT_GT(*w.confidence, 0.5f) << w.text;
            EXPECT_FALSE(w.turned) << w.text;
            EXPECT_GE(w.x, 0.0f);
            EXPECT_LE(w.x + w.width, static_cast<float>(p.width));
            EXPECT_LE(w.y + w.height, static_cast<float>(p.height));
        }
        EXPECT_EQ(r->words[0].text, "BOARDING");
    }

    // The same page on its side: the recogniser turns its lines to read them, and says so.
    auto sideways = read_text(*backend, umbra::apply_exif_orientation(page, 6));
    ASSERT_TRUE(sideways) << sideways.error().display();
    // Without this an empty word list would pass the loop below unchecked.
    ASSERT_GT(sideways->words.size(), 0u);
    for (const auto& w : sideways->words) EXPECT_TRUE(w.turned) << w.text;

    auto summary = recognize_image(page);
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(summary->word_count, 5u);
    EXPECT_GT(summary->coverage, 0.0f);
}

TEST_F(OcrTesseract, PicturesWithNothingToReadAreReadAsEmpty) {
    auto backend = open_backend();
    struct Case {
        const char* what;
        umbra::Picture picture;
    };
    const Case cases[] = {
        {"white page", text_pictures::blank(300, 200)},
        {"no pixels", umbra::Picture{0, 0, umbra::PixelLayout::Rgb8, {}}},
        {"a thread of one pixel", text_pictures::blank(1, 3000)},
        {"three pixels", text_pictures::blank(3, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = read_text(*backend, c.picture);
        // Finding nothing is a successful read with an empty result, not an error.
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->word_count, 0u);
        EXPECT_EQ(r->text, "");
        EXPECT_FLOAT_EQ(r->coverage, 0.0f);
    }
    // A picture whose pixels are fewer than its size says is refused, never read past its end.
    umbra::Picture lying{500, 500, umbra::PixelLayout::Rgb8, std::vector<uint8_t>(10, 0)};
    // The size promises 500 * 500 * 3 = 750000 bytes and the buffer holds 10.
    auto lied = backend->recognize(lying);
    ASSERT_FALSE(lied);
    EXPECT_EQ(lied.error().kind, OcrError::Kind::ReadFailed);
}

TEST_F(OcrTesseract, WithoutALanguageTheCapabilitySaysWhatToInstall) {
    // Declared outside the inner block so that the folder outlives the variable pointing at it.
    testing_support::TempDir dir;
    {
        testing_support::ScopedEnv data("TESSDATA_PREFIX", dir.path().string());
        forget_availability();
        const auto cap = availability();
        EXPECT_FALSE(cap->available);
        EXPECT_TRUE(cap->languages.empty());
        EXPECT_EQ(cap->max_image_dimension, 0u);
        EXPECT_NE(cap->detail.find("tesseract-ocr-eng"), std::string::npos) << cap->detail;
        // A backend is still handed out when no engine can start; it is reading with it that
        // fails, carrying the capability's own detail.
        auto backend = open_backend();
        EXPECT_EQ(backend->info().name, "none");
        auto r = read_text(*backend, text_pictures::page("HELLO"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, OcrError::Kind::Unavailable);
        EXPECT_EQ(r.error().display(), OcrError::unavailable(cap->detail).display());

        // A language file that is not one: listed, but no engine starts from it.
        std::ofstream(dir / "xyz.traineddata") << "not trained data at all";
        // Each stream is a temporary that closes at the end of its statement, so both files are
        // complete before the folder is looked at again.
        std::ofstream(dir / "osd.traineddata") << "orientation data is not a language";
        forget_availability();
        const auto broken = availability();
        EXPECT_FALSE(broken->available);
        EXPECT_EQ(broken->languages, (std::vector<std::string>{"xyz"}));
        // rfind from position 0 matches only at the start, so the rest of the detail is free to
        // vary.
        EXPECT_EQ(broken->detail.rfind("tesseract lists recognizers for xyz but would not start one", 0), 0u)
            << broken->detail;
    }
    // The block has ended and the variable is restored, so asking afresh must find the usual
    // languages again. Inside the block it would still see the broken folder.
    forget_availability();
    EXPECT_TRUE(availability()->available);
}

}  // namespace glimmer_tesseract_test
