// The search encoders on a real small model pair run by the inference helper: its names, the
// known answer of its colour space, the models it refuses and their sentences, the one-slot
// cache, and the interface the tagger encodes through.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "ai/aicatalog.h"
#include "ai/airuntime.h"
#include "semsearch/encoders.h"
#include "semsearch/picture.h"
#include "support/helper_children.h"
#include "support/search_model.h"
#include "support/temp_dir.h"

namespace semsearch_encoders_test {

namespace fs = std::filesystem;
using namespace semsearch;
using testing_support::colour_encoders;
using testing_support::helper_children;
using testing_support::install_colour_model;
using testing_support::TempDir;

// These ids are both the catalogue keys and, as the tests below build their paths, the name of the
// model's folder under `models`. The fixture installs the int8 one alone, so opening the fp32 one
// fails for want of files.
constexpr std::string_view kInt8 = "clip-vit-b32-int8";
constexpr std::string_view kFp32 = "clip-vit-b32-fp32";

// Rows are packed with no padding, three bytes to a pixel: 300 by 260 gives 234000 bytes.
umbra::Picture solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
    umbra::Picture p;
    p.width = w;
    p.height = h;
    p.layout = umbra::PixelLayout::Rgb8;
    for (uint32_t i = 0; i < w * h; ++i) p.data.insert(p.data.end(), {r, g, b});
    return p;
}

// The colour space's own answer: the cosine of the picture's colour and the phrase's.
double cosine(std::array<double, 3> a, std::array<double, 3> b) {
    // Dividing by both lengths cancels brightness, so grey {128, 128, 128} against red {1, 0, 0}
    // is 1/√3, about 0.577. An all-zero colour would divide by zero and give NaN.
    double d = 0, na = 0, nb = 0;
    for (int i = 0; i < 3; ++i) d += a[i] * b[i], na += a[i] * a[i], nb += b[i] * b[i];
    return d / std::sqrt(na * nb);
}

// This equals the cosine when both vectors are of unit length; raw encoder output has to go
// through normalise first. The loop runs over the length of `a`, so `b` must be at least as long.
float dot(const std::vector<float>& a, const std::vector<float>& b) {
    float s = 0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

// Each test gets its own folder, but the cache slot outlives a test and is keyed by model id
// alone. Without forgetting, a set opened from an earlier test's folder would be handed to the
// next one.
class SearchEncodersTest : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path models = dir / "models";
    // References to the catalogue's own entries, not copies, so a test can compare addresses with
    // `&int8`. The lookup is dereferenced unchecked: both ids must be in the catalogue.
    const aicatalog::CatalogModel& int8 = *aicatalog::find_model(kInt8);
    const aicatalog::CatalogModel& fp32 = *aicatalog::find_model(kFp32);

    void SetUp() override {
        forget_encoders();
        install_colour_model(models, kInt8);
    }
    void TearDown() override { forget_encoders(); }
    static fs::path variant(const char* name) { return colour_encoders() / "variants" / name; }
    // Goes past the slot and reads the files as they are now. ASSERT cannot be used in a function
    // that returns a value, so a failed open is recorded and an empty set returned; a caller that
    // dereferences a session relies on the open having worked.
    SearchEncoders open() {
        auto e = open_encoders(models, int8);
        EXPECT_TRUE(e) << (e ? "" : e.error());
        return e ? std::move(*e) : SearchEncoders{};
    }
};

TEST_F(SearchEncodersTest, APicturesColourAndAPhrasesColourWordsPointTheSameWay) {
    const SearchEncoders e = open();
    ASSERT_TRUE(e.picture_session && e.phrase_session);
    EXPECT_EQ(e.picture_input, "pixel_values");
    EXPECT_EQ(e.picture_output, "image_embeds");
    EXPECT_EQ(e.phrase_input, "input_ids");
    EXPECT_EQ(e.attention_mask, std::optional<std::string>("attention_mask"));
    EXPECT_EQ(e.phrase_output, "text_embeds");
    EXPECT_EQ(e.model, &int8);
    EXPECT_FALSE(e.on_graphics_card);

    struct Picture {
        const char* name;
        std::array<uint8_t, 3> rgb;
    };
    const Picture pictures[] = {{"red", {230, 20, 30}},   {"blue", {20, 30, 230}},   {"green", {20, 220, 40}},
                                {"orange", {240, 120, 10}}, {"purple", {120, 20, 130}}, {"grey", {128, 128, 128}}};
    struct Phrase {
        const char* text;
        std::array<double, 3> colour;
    };
    // Case, punctuation and words that name no colour must not move the answer: "a photo of a RED
    // car" is expected at the same pure red as "red".
    const Phrase phrases[] = {{"red", {1, 0, 0}}, {"a photo of a RED car", {1, 0, 0}}, {"Orange", {1, 0.5, 0}},
                              {"purple!", {0.5, 0, 0.5}}};
    for (const auto& phrase : phrases) {
        auto q = embed_query(e, phrase.text);
        ASSERT_TRUE(q) << q.error();
        ASSERT_EQ(q->size(), 512u);
        EXPECT_NEAR(dot(*q, *q), 1.0, 1e-4) << "the query is of unit length";
        for (const auto& p : pictures) {
            SCOPED_TRACE(std::string(phrase.text) + " against " + p.name);
            // Not square and not the model's size: scaled, cut and normalised on the way.
            auto v = embed_picture(e, solid(300, 260, p.rgb[0], p.rgb[1], p.rgb[2]));
            ASSERT_TRUE(v) << v.error();
            ASSERT_EQ(v->size(), 512u);
            EXPECT_NEAR(dot(*v, *v), 1.0, 1e-4);
            // Worked through for the orange picture and "Orange": 300 / (268.5 × 1.118) is about
            // 0.999. Both embeddings are of unit length, so their dot product can be compared with
            // that cosine directly.
            EXPECT_NEAR(dot(*q, *v), cosine({p.rgb[0] / 255.0, p.rgb[1] / 255.0, p.rgb[2] / 255.0}, phrase.colour), 0.02);
        }
    }
    // "red" against a red and a blue picture, as the page would rank them.
    auto red = embed_query(e, "red");
    auto red_picture = embed_picture(e, solid(224, 224, 230, 20, 30));
    auto blue_picture = embed_picture(e, solid(224, 224, 20, 30, 230));
    ASSERT_TRUE(red && red_picture && blue_picture);
    // The colours themselves give 230/232.8, about 0.988, for the red picture and 20/232.8, about
    // 0.086, for the blue one; the two bounds leave a little room around those.
    EXPECT_GT(dot(*red, *red_picture), 0.97f);
    EXPECT_LT(dot(*red, *blue_picture), 0.12f);

    // Phrase after phrase, as they came: not normalised.
    const std::string two[] = {"red", "blue green"};
    auto both = encode_phrases(e, two);
    ASSERT_TRUE(both) << both.error();
    // One flat vector, 512 numbers a phrase: "red" is at 0 to 511 and "blue green" at 512 to 1023.
    ASSERT_EQ(both->size(), 1024u);
    std::vector<float> first(both->begin(), both->begin() + 512);
    // A length above 2 proves the values are raw. Once normalised, the first phrase must match
    // embed_query's answer, so encoding in a batch changes nothing but the scale.
    EXPECT_GT(std::sqrt(dot(first, first)), 2.0f);
    normalise(first);
    EXPECT_NEAR(dot(first, *red), 1.0, 1e-4);
}

TEST_F(SearchEncodersTest, NamesAreChosenInTheirOrderAndTheMaskIsOptional) {
    install_colour_model(models, kInt8, {{"vision.onnx", variant("vision_both_inputs.onnx")}});
    const SearchEncoders both = open();
    // The preferred name stands second in both lists. That is what gives the next check its force:
    // taking the first name offered would pick "input", and "pooled" for the output.
    EXPECT_EQ(airuntime::model_input_names(*both.picture_session), (std::vector<std::string>{"input", "pixel_values"}));
    EXPECT_EQ(both.picture_input, "pixel_values") << "pixel_values wins over input, whatever their order";
    EXPECT_EQ(airuntime::model_output_names(*both.picture_session), (std::vector<std::string>{"pooled", "image_embeds"}));
    EXPECT_EQ(both.picture_output, "image_embeds");

    // Without a mask the phrase is run with its ids alone and lands in the same place.
    install_colour_model(models, kInt8, {{"text.onnx", variant("text_no_mask.onnx")}});
    const SearchEncoders e = open();
    EXPECT_EQ(e.attention_mask, std::nullopt);
    auto q = embed_query(e, "red");
    auto v = embed_picture(e, solid(224, 224, 255, 0, 0));
    ASSERT_TRUE(q && v) << (q ? v.error() : q.error());
    EXPECT_GT(dot(*q, *v), 0.99f);
}

TEST_F(SearchEncodersTest, ModelsThatCannotBeUsedAreRefusedWithTheirSentence) {
    const fs::path folder = models / std::string(kInt8);
    // One way to spoil a fresh install and the refusal it must bring. With `prefix` set just the
    // start of the message is compared, because the engine's own words follow the bracket.
    struct Case {
        const char* what;
        std::function<void()> damage;
        std::string sentence;
        bool prefix = false;
    };
    const fs::path junk = dir / "junk.onnx";
    // The temporary stream closes at the end of the statement, so the bytes are on disk before an
    // install takes the file.
    std::ofstream(junk) << "not a model at all";
    const fs::path no_end = dir / "tokenizer.json";
    // Well-formed JSON with the start marker present, so the refusal comes from the absent end
    // marker and not from parsing.
    std::ofstream(no_end) << R"({"model":{"vocab":{"<|startoftext|>":1},"merges":["a b"]}})";
    const std::vector<Case> cases = {
        {"a file missing", [&] { fs::remove(folder / "text.onnx"); },
         "“Everyday search” is not completely installed — text.onnx is missing. Install it again from the AI page."},
        {"a file changed after it was installed",
         [&] {
             // Opening for both reading and writing keeps the contents, and one byte is
             // overwritten in place, so the length stays the same. The cases that swap a file
             // through install_colour_model get past the checksum and reach the later checks.
             std::fstream f(folder / "tokenizer.json", std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(0);
             f.put('[');
         },
         "“tokenizer.json” does not match the checksum Orrerium recorded when it was installed, so Orrerium will not "
         "use it. Remove the model and install it again."},
        {"a picture model without a known output",
         [&] { install_colour_model(models, kInt8, {{"vision.onnx", variant("vision_other_output.onnx")}}); },
         "This model file has no picture output Orrerium recognises. It was looking for one of image_embeds, embeds, "
         "output_0, and the file offers features. The download may be a different build than Orrerium expects."},
        {"a phrase model without input_ids",
         [&] { install_colour_model(models, kInt8, {{"text.onnx", variant("text_other_input.onnx")}}); },
         "This model file has no phrase input Orrerium recognises. It was looking for one of input_ids, and the file "
         "offers tokens, attention_mask. The download may be a different build than Orrerium expects."},
        {"a file that is no model", [&] { install_colour_model(models, kInt8, {{"vision.onnx", junk}}); },
         "The inference engine would not load this model (", true},
        {"a vocabulary without the end marker", [&] { install_colour_model(models, kInt8, {{"tokenizer.json", no_end}}); },
         "this vocabulary is missing CLIP's end marker"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting from a whole install keeps one case's damage out of the next.
        install_colour_model(models, kInt8);
        c.damage();
        auto e = open_encoders(models, int8);
        ASSERT_FALSE(e);
        if (c.prefix) EXPECT_TRUE(e.error().starts_with(c.sentence)) << e.error();
        else EXPECT_EQ(e.error(), c.sentence);
        // The cached route must report the same sentence. All the cases share one model id, so a
        // result held from an earlier round would show up here as the wrong message.
        auto cached = cached_encoders(models, int8);
        ASSERT_FALSE(cached);
        EXPECT_EQ(cached.error(), e.error());
    }

    // A model of another width opens; its first result is refused and nothing comes of it.
    install_colour_model(models, kInt8, {{"text.onnx", variant("text_wide.onnx")}});
    // Opening checks the names of inputs and outputs but not the width, which first shows when a
    // result comes back.
    const SearchEncoders wide = open();
    auto q = embed_query(wide, "red");
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error(),
              "“Everyday search” produced a 768-number result where Orrerium expected 512. The download is a different "
              "build than this version of Orrerium knows how to read, and nothing has been stored.");

    // A prepared picture of the wrong size never reaches the model.
    install_colour_model(models, kInt8);
    const SearchEncoders e = open();
    // Four values a pixel instead of three: 224 × 224 × 4 is 200704, against the 150528 the model
    // takes.
    auto four = encode_picture(e, std::vector<float>(224 * 224 * 4, 0.0f));
    ASSERT_FALSE(four);
    EXPECT_EQ(four.error(),
              "the tagger prepared a 200704-value tensor where “Everyday search” takes 150528 (224×224×3). Nothing was "
              "inferred.");
}

TEST_F(SearchEncodersTest, TheSlotHoldsOneModelOpenedOnceAndForgetsItOnRequest) {
    // Four first users at once: the set is opened once and shared.
    std::vector<std::future<Result<SharedEncoders>>> users;
    // std::launch::async gives each user a thread of its own; a deferred call would run inside
    // get(), one after another, and test no overlap.
    for (int i = 0; i < 4; ++i)
        users.push_back(std::async(std::launch::async, [&] { return cached_encoders(models, int8); }));
    std::vector<SharedEncoders> got;
    for (auto& u : users) {
        auto e = u.get();
        ASSERT_TRUE(e) << e.error();
        got.push_back(*e);
    }
    // This compares which set is pointed at, not its contents, so equality means one shared
    // object.
    for (const auto& e : got) EXPECT_EQ(e, got.front());
    // `held` stays alive to the end of the test. The later checks for a different set compare
    // addresses, and a freed set's address could be used again by the new one.
    const SharedEncoders held = got.front();
    got.clear();
    auto again = cached_encoders(models, int8);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, held) << "the same model is handed out again";

    // The key is the model id alone: another folder does not reopen it.
    auto elsewhere = cached_encoders(dir / "elsewhere", int8);
    // Nothing was installed in that folder, so success here can come from the slot alone.
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(*elsewhere, held);

    // Another model whose open fails: the slot is left empty and the next call opens afresh.
    auto other = cached_encoders(models, fp32);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(),
              "“Higher-quality search” is not completely installed — vision.onnx is missing. Install it again from the "
              "AI page.");
    auto reopened = cached_encoders(models, int8);
    ASSERT_TRUE(reopened);
    EXPECT_NE(*reopened, held) << "the int8 set was let go before the other model was tried";

    // Forgetting empties the slot; a holder's set keeps working until it lets go.
    forget_encoders();
    auto after = cached_encoders(models, int8);
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *reopened);
    // This set left the slot before the fp32 attempt and has been replaced twice since, yet its
    // sessions still answer.
    auto still = embed_query(*held, "red");
    EXPECT_TRUE(still) << still.error();
}

TEST_F(SearchEncodersTest, ASetWhoseHelperEndedIsOpenedAgain) {
    auto first = cached_encoders(models, int8);
    ASSERT_TRUE(first) << first.error();
    // Running a phrase first makes sure the helper is up and working before it is killed.
    ASSERT_TRUE(embed_query(**first, "red"));
    const auto helpers = helper_children();
    ASSERT_FALSE(helpers.empty());
    for (const pid_t pid : helpers) ::kill(pid, SIGKILL);
    // Until the program has heard the helper end (its reader meets the end of the pipe).
    for (int i = 0; i < 30000 && airuntime::session_alive(*(*first)->picture_session); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The wait above gives up after 30000 tries of a millisecond, about half a minute at least;
    // this tells a helper seen to end from a wait that ran out.
    ASSERT_FALSE(airuntime::session_alive(*(*first)->picture_session));
    EXPECT_FALSE(embed_query(**first, "red")) << "the old set answers nothing";

    // The id still matches and `first` is still held, so a lookup by key alone would return the
    // dead set. The slot has to look at whether the session is alive as well.
    auto again = cached_encoders(models, int8);
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(*again, *first);
    auto q = embed_query(**again, "red");
    EXPECT_TRUE(q) << q.error();
}

TEST_F(SearchEncodersTest, TheTaggerEncodesThroughTheSharedSet) {
    auto shared = cached_encoders(models, int8);
    ASSERT_TRUE(shared) << shared.error();
    const SearchModelEncoder encoder(*shared);
    const auto info = encoder.info();
    EXPECT_EQ(info.backend, "onnxruntime");
    EXPECT_EQ(info.vision_model, models / std::string(kInt8) / "vision.onnx");
    EXPECT_EQ(info.text_model, models / std::string(kInt8) / "text.onnx");
    EXPECT_EQ(info.device, "processor");
    EXPECT_EQ(info.dim, 512u);
    EXPECT_EQ(info.input_side, 224u);

    // Here preparing and encoding are separate steps, where embed_picture does both. The side
    // passed must agree with the encoder's `input_side`, or the tensor is refused for its size.
    auto prepared = prepare_picture(solid(224, 224, 0, 200, 0), 224);
    ASSERT_TRUE(prepared);
    auto image = encoder.encode_images(prepared->values);
    ASSERT_TRUE(image) << image.error();
    const std::string prompts[] = {"a photo of green.", "a photo of red."};
    auto texts = encoder.encode_texts(prompts);
    ASSERT_TRUE(texts) << texts.error();
    ASSERT_EQ(image->size(), 512u);
    ASSERT_EQ(texts->size(), 1024u);
    // The encoder interface hands back raw values, so all three vectors are normalised before
    // their dot products are read as cosines.
    normalise(*image);
    // Results follow the order of the prompts: the first 512 numbers are green's, the rest red's.
    std::vector<float> green(texts->begin(), texts->begin() + 512), red(texts->begin() + 512, texts->end());
    normalise(green);
    normalise(red);
    // A pure green picture has cosine 1 with green and 0 with red; its brightness of 200 rather
    // than 255 cancels out.
    EXPECT_GT(dot(*image, green), 0.99f);
    EXPECT_LT(dot(*image, red), 0.05f);
}

}  // namespace semsearch_encoders_test
