// The tag suggestion engine on an encoder of the test's own: the gallery in batches with its
// id and normalising, the texts of its errors, scoring and ranking a picture, the walk down
// to the threshold, and the phrase cache file's round trip and every refusal.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "glimmer/tags.h"
#include "semsearch/picture.h"

namespace tags_engine_test {

namespace gt = glimmer::tags;

// Answers each phrase prompt with a vector chosen by the test and each picture with a fixed
// vector; records the batch sizes it was asked for.
class FakeEncoder : public gt::TagEncoder {
  public:
    // The fake reads `dim` and `side` afresh on each call, so a test can change them after the
    // encoder has been handed over. `picture` is a separate field: a test that changes the width
    // of the space has to change its length too if the two are meant to match.
    uint32_t dim = 4;
    uint32_t side = 8;
    std::vector<float> picture{1, 0, 0, 0};
    // By default a prompt's length picks the one non-zero place in its vector, and the value there
    // is 2 rather than 1, so a gallery that skipped normalising would show. The lambda reads `dim`
    // through `this`, so the fake has to stay at one address; the tests keep it behind a
    // `unique_ptr`. It also needs a `dim` above 0, because of the remainder.
    std::function<std::vector<float>(const std::string&)> phrase = [this](const std::string& prompt) {
        std::vector<float> v(dim, 0.0f);
        v[prompt.size() % dim] = 2.0f;
        return v;
    };
    std::optional<std::size_t> short_by;  // answers a batch with this many values fewer
    // Mutable because the encode methods are const in the interface, while the tests need a record
    // of the calls. Entries pile up until a test clears them.
    mutable std::vector<std::size_t> batches;
    mutable std::vector<std::string> prompts;

    // The models are given with a folder in front, so a test can tell whether a name shown to the
    // user or put in an id is the bare file name.
    gt::EncoderInfo info() const override { return {"onnxruntime", "/m/vision.onnx", "/m/text.onnx", "processor", dim, side}; }
    gt::TagResult<std::vector<float>> encode_images(std::span<const float> pixels) const override {
        // Three channel values per pixel of the square input: side 8 needs 3 × 8 × 8 = 192. The
        // values themselves are ignored, so a picture's content never changes a score in these
        // tests.
        if (pixels.size() != std::size_t{3} * side * side) return std::unexpected(gt::TagError::inference_failed("size"));
        return picture;
    }
    gt::TagResult<std::vector<float>> encode_texts(std::span<const std::string> batch) const override {
        batches.push_back(batch.size());
        std::vector<float> out;
        for (const auto& p : batch) {
            prompts.push_back(p);
            const auto v = phrase(p);
            out.insert(out.end(), v.begin(), v.end());
        }
        // Shortens the whole batch's answer, not each vector. The shortfall must not exceed the
        // values gathered, as the subtraction is unsigned and would wrap to a huge size.
        if (short_by) out.resize(out.size() - *short_by);
        return out;
    }
};

// The tagger takes the encoder over, so a test that wants to steer or inspect it later must keep a
// raw pointer from before the move. No gallery is set here; the first `tag_image` call builds it.
gt::Tagger tagger_with(std::unique_ptr<FakeEncoder> enc, std::vector<std::string> labels) {
    gt::Tagger t;
    t.labels = std::move(labels);
    t.encoder = std::move(enc);
    // Preparation is the program's own picture scaling, not a fake. The scaled width and height go
    // along with the values because the share of the picture that was seen is worked out from
    // them.
    t.prepare = [](const umbra::Picture& p, uint32_t side) -> std::expected<gt::PreparedImage, std::string> {
        auto r = semsearch::prepare_picture(p, side);
        if (!r) return std::unexpected(r.error());
        return gt::PreparedImage{std::move(r->values), r->scaled_width, r->scaled_height};
    };
    return t;
}

umbra::Picture grey(uint32_t w, uint32_t h) {
    umbra::Picture p;
    p.width = w;
    p.height = h;
    p.layout = umbra::PixelLayout::L8;
    // One byte per pixel, as the L8 layout has a single channel. The width is widened before
    // multiplying so that the product is not formed in 32 bits.
    p.data.assign(std::size_t{w} * h, 100);
    return p;
}

TEST(TagEngine, ThePhraseListAndItsNames) {
    const auto labels = gt::default_labels();
    ASSERT_EQ(labels.size(), 40u);
    EXPECT_EQ(labels.front(), "a person");
    EXPECT_EQ(labels[10], "a dog");
    EXPECT_EQ(labels[35], "a document, receipt, or sign with text on it");
    EXPECT_EQ(labels.back(), "a night sky with stars");
    EXPECT_EQ(gt::prompt_for("a dog"), "a photo of a dog.");
    // Folder, runtime, processor and input side are all absent from the expected identity, so
    // moving the same model files elsewhere leaves a gallery's id as it was.
    gt::EncoderInfo info{"onnxruntime", "/models/x/vision.onnx", "/models/x/text.onnx", "processor", 512, 224};
    EXPECT_EQ(gt::model_identity(info), "vision.onnx / text.onnx / dim 512");
    EXPECT_EQ(gt::gallery_id(info, 40), "vision.onnx / text.onnx / dim 512 / 40 phrases");
    // A path ending in a slash has no file name, and the cleared one has no path at all; both must
    // give a readable placeholder instead of an empty piece in the id.
    info.vision_model = "/models/x/";
    info.text_model.clear();
    EXPECT_EQ(gt::model_identity(info), "<no vision model> / <no text model> / dim 512");
}

TEST(TagEngine, ErrorTextsAreWholeSentences) {
    EXPECT_EQ(gt::TagError::inference_failed("the helper stopped").display(),
              "Inference failed: the helper stopped. No tag was suggested.");
    // The first argument is what the cache was built for, the second what this run uses; swapping
    // them would still read well but tell the user the opposite.
    EXPECT_EQ(gt::TagError::cache_mismatch("40 phrases", "41 phrases").display(),
              "The cached phrase embeddings were built for 40 phrases and this run is using 41 phrases. Refusing to "
              "reuse them: scores mixed from two vocabularies or two models mean nothing. Delete the cache and let it "
              "rebuild.");
    EXPECT_EQ(gt::TagError::vocabulary_unusable("the vocabulary has no phrases to score against").display(),
              "This tag vocabulary cannot be used: the vocabulary has no phrases to score against. A vocabulary is the "
              "list of phrases every photograph is scored against, so a duplicate or an empty list changes which "
              "answers exist rather than merely degrading one.");
}

TEST(TagEngine, TheGalleryIsEncodedInBatchesAndNormalised) {
    auto enc = std::make_unique<FakeEncoder>();
    std::vector<std::string> phrases;
    // 41 is not a multiple of 16, so the last batch is a partial one: 16 + 16 + 9.
    for (int i = 0; i < 41; ++i) phrases.push_back("p" + std::to_string(i));
    auto g = gt::build_gallery(*enc, phrases, 16);
    ASSERT_TRUE(g) << g.error().display();
    EXPECT_EQ(enc->batches, (std::vector<std::size_t>{16, 16, 9}));
    EXPECT_EQ(enc->prompts.front(), "a photo of p0.");
    EXPECT_EQ(g->id, "vision.onnx / text.onnx / dim 4 / 41 phrases") << "41 phrases never pass for a cache of 40";
    EXPECT_EQ(g->count, 41u);
    EXPECT_EQ(g->dim, 4u);
    ASSERT_EQ(g->embeddings.size(), 41u * 4);
    // The prompt has 14 characters and 14 % 4 = 2, so the first phrase's 2.0 stands at place 2 of
    // the first row.
    EXPECT_FLOAT_EQ(g->embeddings[std::string("a photo of p0.").size() % 4], 1.0f) << "2 scaled to unit length";

    // A batch of 0 counts as 1; a zero vector stays as it is.
    enc->phrase = [](const std::string&) { return std::vector<float>(4, 0.0f); };
    // Without this the three batches of the first build would still be in the record compared
    // below.
    enc->batches.clear();
    auto zeros = gt::build_gallery(*enc, std::span(phrases).first(3), 0);
    ASSERT_TRUE(zeros);
    EXPECT_EQ(enc->batches, (std::vector<std::size_t>{1, 1, 1}));
    // Three phrases of four values. Dividing a zero vector by its length of 0 would give NaN,
    // which would not compare equal here.
    EXPECT_EQ(zeros->embeddings, std::vector<float>(12, 0.0f));

    // 7680 values for 16 prompts in a space 512 wide.
    enc->dim = 512;
    enc->phrase = [](const std::string&) { return std::vector<float>(512, 1.0f); };
    // Takes away one whole vector: 16 × 512 = 8192 values are gathered and 7680 are returned, so
    // the answer still divides evenly by the width and only the total gives it away.
    enc->short_by = 512;
    auto bad = gt::build_gallery(*enc, std::span(phrases).first(16), 16);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(),
              "Inference failed: the text tower returned 7680 values for 16 phrases in a space 512 wide, which needs "
              "8192. No tag was suggested.");
    // An encoder that reports a width of 0 fails the build instead of the run.
    enc->dim = 0;
    // Lifts the shortfall so that the width of 0 is what is wrong here. The phrase function set
    // above still returns 512 values whatever `dim` says; the default one would take a remainder
    // by 0.
    enc->short_by.reset();
    EXPECT_FALSE(gt::build_gallery(*enc, std::span(phrases).first(2), 16));
}

TEST(TagEngine, APictureIsRankedByCosineAndTiesKeepPhraseOrder) {
    auto enc = std::make_unique<FakeEncoder>();
    // Phrase vectors by prompt: "a" and "b" point the picture's way equally, "c" across it.
    enc->phrase = [](const std::string& p) -> std::vector<float> {
        // The lengths differ on purpose: "b" at 3 must tie with "a" at 1 once both are normalised,
        // and "d" at (1, 1) scores 1/√2, about 0.707.
        if (p == "a photo of c.") return {0, 1, 0, 0};
        if (p == "a photo of b.") return {3, 0, 0, 0};
        if (p == "a photo of d.") return {1, 1, 0, 0};
        return {1, 0, 0, 0};
    };
    // Five times unit length, so a score of 1.0 below shows that the picture's vector is
    // normalised as well.
    enc->picture = {5, 0, 0, 0};
    auto* raw = enc.get();
    // The list order sets the indexes: c 0, a 1, d 2, b 3. The tied pair therefore has to come out
    // as 1, then 3.
    gt::Tagger t = tagger_with(std::move(enc), {"c", "a", "d", "b"});
    auto s = gt::tag_image(t, grey(16, 8));
    ASSERT_TRUE(s) << s.error().display();
    ASSERT_TRUE(t.gallery) << "built on first use and kept";
    ASSERT_EQ(s->ranking.size(), 4u);
    EXPECT_EQ(s->ranking[0].index, 1u);
    EXPECT_EQ(s->ranking[1].index, 3u) << "equal scores: the lower phrase index first";
    EXPECT_EQ(s->ranking[2].index, 2u);
    EXPECT_EQ(s->ranking[3].index, 0u);
    EXPECT_NEAR(s->ranking[0].score, 1.0, 1e-6);
    EXPECT_NEAR(s->ranking[2].score, std::sqrt(0.5), 1e-6);
    EXPECT_EQ(s->ranking[3].score, 0.0f);
    EXPECT_EQ(s->tagged_by, "tagged by vision.onnx / text.onnx / dim 4 (onnxruntime) on processor");
    EXPECT_FLOAT_EQ(s->threshold, 0.24f);
    EXPECT_FLOAT_EQ(s->seen_fraction, 0.5f) << "16 × 8 scaled to 16 × 8 at side 8";
    const std::size_t encoded = raw->prompts.size();
    // Another picture on the same tagger: the gallery kept from the first call is used, so the
    // prompt count stays as it was.
    ASSERT_TRUE(gt::tag_image(t, grey(8, 8)));
    EXPECT_EQ(raw->prompts.size(), encoded) << "the phrases are encoded once per tagger";

    // A picture vector of another width than the gallery's.
    raw->picture = std::vector<float>(768, 1.0f);
    auto wrong = gt::tag_image(t, grey(8, 8));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), gt::TagError::wrong_model("<image embedding>", "4 values", "768 values"));
    EXPECT_EQ(wrong.error().display(),
              "<image embedding> is not a model this tagger can use. It requires 4 values, and this graph offers 768 "
              "values. Refusing rather than running it, because an image tower and a text tower that do not share an "
              "embedding space do not fail — they produce a real-looking score for every phrase, for every "
              "photograph.");

    // A gallery of another phrase count than the tagger's list, and an empty list.
    raw->picture = {1, 0, 0, 0};
    // The gallery already built holds 4 phrases and the list now has 5. The picture vector was put
    // back to 4 values first, so the width error cannot come up instead.
    t.labels.push_back("e");
    EXPECT_EQ(gt::tag_image(t, grey(8, 8)).error(), gt::TagError::cache_mismatch("4 embeddings", "5 phrases"));
    gt::Tagger none = tagger_with(std::make_unique<FakeEncoder>(), {});
    EXPECT_EQ(gt::tag_image(none, grey(8, 8)).error().kind, gt::TagError::Kind::VocabularyUnusable);
    // An encoder that reports an input of 0 pixels fails the photo, not the program.
    auto flat = std::make_unique<FakeEncoder>();
    flat->side = 0;
    gt::Tagger zero = tagger_with(std::move(flat), {"a"});
    EXPECT_EQ(gt::tag_image(zero, grey(8, 8)).error().kind, gt::TagError::Kind::InferenceFailed);
}

TEST(TagEngine, TheSeenFractionIsTheShareOfTheCentreSquare) {
    // 4000 × 3000 at side 224: scaled to 299 × 224 with the square cut 37 from the left.
    EXPECT_EQ(semsearch::scaled_size(4000, 3000, 224), (std::pair<uint32_t, uint32_t>{299, 224}));
    // The arguments are the side, then the scaled width and height: 224 × 224 out of 299 × 224 is
    // 224 / 299, about 0.749.
    EXPECT_NEAR(gt::seen_fraction(224, 299, 224), 0.749, 0.001);
    // 100 × 50 is enlarged to 448 × 224; a panorama of 4000 × 1000 is seen a quarter.
    EXPECT_EQ(semsearch::scaled_size(100, 50, 224), (std::pair<uint32_t, uint32_t>{448, 224}));
    EXPECT_FLOAT_EQ(gt::seen_fraction(224, 896, 224), 0.25f);
    EXPECT_FLOAT_EQ(gt::seen_fraction(224, 224, 224), 1.0f);
    // A width of 0 has no area to divide by; the answer is 0, not infinity or NaN.
    EXPECT_FLOAT_EQ(gt::seen_fraction(224, 0, 224), 0.0f);
    EXPECT_FLOAT_EQ(gt::seen_fraction(224, 100, 100), 1.0f) << "held to 1";
}

TEST(TagEngine, AcceptingWalksDownToTheThresholdAndSkipsDecidedPhrases) {
    const std::vector<std::string> phrases{"a dog", "a beach", "snow", "a cat"};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<gt::RankedPhrase> ranking;
        std::set<std::string> decided;
        std::vector<gt::AcceptedTag> want;
    };
    // Some rankings are deliberately out of order. In the first, 0.3 follows 0.239 and would pass
    // on its own, which tells a walk that stops from a filter that goes on; the 0.4 after the NaN
    // does the same.
    const Case cases[] = {
        {"0.31 and 0.24 pass, 0.239 ends the walk", {{0, 0.31f}, {1, 0.24f}, {2, 0.239f}, {3, 0.3f}}, {},
         {{"a dog", 0.31f}, {"a beach", 0.24f}}},
        {"the best below the floor: nothing", {{0, 0.2399f}, {1, 0.1f}}, {}, {}},
        {"a decided phrase is left out even at the top", {{0, 0.9f}, {1, 0.5f}}, {"a dog"}, {{"a beach", 0.5f}}},
        {"decided is matched exactly", {{0, 0.9f}}, {"A dog", "a dog "}, {{"a dog", 0.9f}}},
        {"an index beyond the list is passed over", {{7, 0.9f}, {2, 0.8f}}, {}, {{"snow", 0.8f}}},
        {"not a number ends the walk", {{0, 0.5f}, {1, nan}, {2, 0.4f}}, {}, {{"a dog", 0.5f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gt::TagScores s;
        // Only the ranking is filled in, so the floor is the default one. The cases pin it from
        // both sides: 0.24 passes and 0.2399 does not.
        s.ranking = c.ranking;
        EXPECT_EQ(gt::accept_tags(s, phrases, c.decided), c.want);
    }
}

// Overwrites four bytes with the low byte first, as the cache stores its numbers. It works on its
// own copy, so the caller's bytes stay good for the next case; `at` + 4 must lie within them.
std::vector<uint8_t> with_u32(std::vector<uint8_t> b, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

TEST(TagEngine, ThePhraseCacheRoundTripsAndRefusesWhatItCannotTrust) {
    gt::Gallery g;
    g.id = "vision.onnx / text.onnx / dim 3 / 2 phrases";
    g.count = 2;
    g.dim = 3;
    // Both rows have unit length (0.36 + 0.64 = 1), as a built gallery's rows would.
    g.embeddings = {1, 0, 0, 0, 0.6f, -0.8f};
    const std::vector<uint8_t> bytes = gt::gallery_to_cache(g);
    const std::size_t L = g.id.size();
    // The fixed part is 12 bytes of magic and three 4-byte numbers: id length at 12, phrase count
    // at 16 + L, width at 20 + L, with the id between the first two. Here L is 43, so the file has
    // 24 + 43 + 24 = 91 bytes.
    ASSERT_EQ(bytes.size(), 24 + L + 4 * 6);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 12), "GLMTAGEMB001");
    EXPECT_EQ(bytes[12], L);
    EXPECT_EQ(bytes[13], 0) << "little-endian";
    EXPECT_EQ(bytes[16 + L], 2);
    EXPECT_EQ(bytes[20 + L], 3);
    EXPECT_EQ(bytes.size(), gt::cache_size(g.id, 2, 3));
    const uint32_t bits = std::bit_cast<uint32_t>(0.6f);
    // 0.6 is the fifth value, so it starts 4 × 4 = 16 bytes into the embeddings; its lowest byte
    // comes first.
    EXPECT_EQ(bytes[24 + L + 16], bits & 0xff);
    auto back = gt::gallery_from_cache(bytes, g.id, 2);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, g);

    auto longer = bytes;
    longer.push_back(0);
    auto shorter = bytes;
    shorter.pop_back();
    auto magic = bytes;
    magic[11] = '2';
    std::vector<uint8_t> invalid_id = bytes;
    // 0xff occurs nowhere in valid UTF-8. The id keeps its length, so the file is still well
    // formed and is refused for the id's mismatch; the message must show the replacement character
    // for the bad byte.
    invalid_id[16] = 0xff;
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        std::string id;
        std::size_t count;
        gt::TagError::Kind kind;
        std::string text;  // a part of the display, when it matters
    };
    // The sizes sit at the edges: 23 bytes is one less than a header with an empty id, and the
    // largest count × width × 4 exceeds 64 bits, so a plain product would wrap. The kind separates
    // a file that cannot be read (VocabularyUnusable) from a well-formed one made for something
    // else (CacheMismatch).
    const Case cases[] = {
        {"23 bytes", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 23), g.id, 2,
         gt::TagError::Kind::VocabularyUnusable, "23 bytes long"},
        {"another magic", magic, g.id, 2, gt::TagError::Kind::VocabularyUnusable, "does not begin with GLMTAGEMB001"},
        {"an id longer than the file", with_u32(bytes, 12, 0xffffffffu), g.id, 2, gt::TagError::Kind::VocabularyUnusable,
         "4294967295 bytes"},
        {"one byte too many", longer, g.id, 2, gt::TagError::Kind::VocabularyUnusable, "bytes of embeddings"},
        {"one byte too few", shorter, g.id, 2, gt::TagError::Kind::VocabularyUnusable, "bytes of embeddings"},
        {"count × dim beyond any file", with_u32(with_u32(bytes, 16 + L, 0xffffffffu), 20 + L, 0xffffffffu), g.id, 2,
         gt::TagError::Kind::VocabularyUnusable, "bytes of embeddings"},
        {"built for another model", bytes, "vision.onnx / text.onnx / dim 512 / 2 phrases", 2,
         gt::TagError::Kind::CacheMismatch, "built for " + g.id + " and this run is using vision.onnx"},
        {"an id that is not UTF-8", invalid_id, g.id, 2, gt::TagError::Kind::CacheMismatch, "\xEF\xBF\xBD"},
        {"another phrase count", bytes, g.id, 41, gt::TagError::Kind::CacheMismatch,
         "built for 2 phrases and this run is using 41 phrases"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = gt::gallery_from_cache(c.file, c.id, c.count);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_NE(r.error().display().find(c.text), std::string::npos) << r.error().display();
    }
    // A gallery of no phrases is a file of its header alone.
    gt::Gallery empty{"x", {}, 0, 512};
    // The file is 24 + 1 = 25 bytes. The width of 512 must survive although there are no vectors
    // to infer it from.
    auto none = gt::gallery_from_cache(gt::gallery_to_cache(empty), "x", 0);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, empty);
}

}  // namespace tags_engine_test
