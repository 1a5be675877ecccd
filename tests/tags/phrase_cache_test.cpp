// The tagger on the installed search model (the colour model with scene words, run by the
// inference helper): a red picture suggests "a dog", and the phrase cache `tag-vocab.bin` is
// written once, served on the next opening, and rebuilt whenever it is damaged, foreign,
// stale or not a plain file, without a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "glimmer/tags.h"
#include "semsearch/encoders.h"
#include "support/search_model.h"
#include "support/temp_dir.h"
#include "tags/tagger.h"

namespace tags_phrase_cache_test {

namespace fs = std::filesystem;
namespace gt = glimmer::tags;
using testing_support::colour_encoders;
using testing_support::install_colour_model;

constexpr std::string_view kInt8 = "clip-vit-b32-int8";

std::vector<uint8_t> read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void write_all(const fs::path& p, const std::vector<uint8_t>& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

umbra::Picture solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
    umbra::Picture p;
    p.width = w;
    p.height = h;
    for (uint32_t i = 0; i < w * h; ++i) p.data.insert(p.data.end(), {r, g, b});
    return p;
}

class PhraseCache : public ::testing::Test {
  protected:
    testing_support::TempDir dir;
    fs::path models = dir / "models";
    fs::path cache = models / std::string(kInt8) / "tag-vocab.bin";

    void SetUp() override {
        semsearch::forget_encoders();
        const fs::path scenes = colour_encoders() / "variants" / "scenes";
        install_colour_model(models, kInt8, {{"tokenizer.json", scenes / "tokenizer.json"}, {"text.onnx", scenes / "text.onnx"}});
    }
    void TearDown() override { semsearch::forget_encoders(); }

    tagger::OpenedTagger open() {
        auto t = tagger::open_tagger(models);
        EXPECT_TRUE(t) << (t ? "" : t.error());
        return t ? std::move(*t) : tagger::OpenedTagger{};
    }
    // A tagger whose phrase embeddings are ready.
    tagger::OpenedTagger ready() {
        auto t = open();
        auto ok = tagger::prepare_phrase_embeddings(t.tagger, models, kInt8);
        EXPECT_TRUE(ok) << (ok ? "" : ok.error());
        return t;
    }
};

TEST_F(PhraseCache, ARedPictureSuggestsADogAndTheCacheIsWrittenOnce) {
    ASSERT_FALSE(fs::exists(cache));
    auto t = ready();
    ASSERT_TRUE(t.tagger.gallery);
    EXPECT_TRUE(t.tagger.gallery->id.starts_with("vision.onnx / text.onnx / dim 512 / 40 phrases / model "))
        << t.tagger.gallery->id;
    EXPECT_EQ(t.tagger.gallery->count, 40u);
    EXPECT_EQ(read_all(cache), gt::gallery_to_cache(*t.tagger.gallery));
    EXPECT_FALSE(fs::exists(cache.string() + ".tmp"));
    EXPECT_EQ(tagger::vocabulary_id(*t.model, 40), "clip-vit-b32-int8/d15189d7028b43f1d3e65039190477f6af591c2a/40 phrases");

    auto scores = gt::tag_image(t.tagger, solid(320, 240, 230, 20, 30));
    ASSERT_TRUE(scores) << scores.error().display();
    EXPECT_EQ(scores->tagged_by, "tagged by vision.onnx / text.onnx / dim 512 (onnxruntime) on processor");
    EXPECT_NEAR(scores->seen_fraction, 0.75, 0.01);
    const auto accepted = gt::accept_tags(*scores, t.tagger.labels, {});
    ASSERT_EQ(accepted.size(), 2u);
    EXPECT_EQ(accepted[0].phrase, "a dog");
    EXPECT_GT(accepted[0].score, 0.95f);
    EXPECT_EQ(accepted[1].phrase, "a beach");
    EXPECT_NEAR(accepted[1].score, 0.79, 0.05);
    EXPECT_EQ(gt::accept_tags(*scores, t.tagger.labels, {"a dog"}).front().phrase, "a beach");

    // The next opening reads the file: a valid file of other vectors is what it uses.
    gt::Gallery other = *t.tagger.gallery;
    std::fill(other.embeddings.begin(), other.embeddings.end(), 0.0f);
    for (uint32_t i = 0; i < other.count; ++i) other.embeddings[std::size_t{i} * other.dim + i] = 1.0f;
    write_all(cache, gt::gallery_to_cache(other));
    auto again = ready();
    ASSERT_TRUE(again.tagger.gallery);
    EXPECT_EQ(*again.tagger.gallery, other);
}

TEST_F(PhraseCache, AnUnusableCacheIsRebuiltSilently) {
    const gt::Gallery built = *ready().tagger.gallery;
    const std::vector<uint8_t> good = gt::gallery_to_cache(built);
    gt::Gallery forty_one = built;
    forty_one.id = "vision.onnx / text.onnx / dim 512 / 41 phrases";
    forty_one.count = 41;
    forty_one.embeddings.resize(41 * 512, 0.0f);
    gt::Gallery damaged = built;
    damaged.embeddings[10 * 512] *= 2.0f;  // "a dog" is not of unit length any more
    damaged.embeddings[10 * 512 + 1] += 3.0f;
    auto off_by_one = good;
    off_by_one.push_back(7);
    auto magic = good;
    magic[0] = 'X';

    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"one byte too long", [&] { write_all(cache, off_by_one); }},
        {"one byte too short", [&] { write_all(cache, std::vector<uint8_t>(good.begin(), good.end() - 1)); }},
        {"another magic", [&] { write_all(cache, magic); }},
        {"empty", [&] { write_all(cache, {}); }},
        {"built for 41 phrases", [&] { write_all(cache, gt::gallery_to_cache(forty_one)); }},
        {"a damaged vector", [&] { write_all(cache, gt::gallery_to_cache(damaged)); }},
        {"older than the model files",
         [&] {
             write_all(cache, good);
             fs::last_write_time(cache, fs::last_write_time(models / std::string(kInt8) / "vision.onnx") -
                                            std::chrono::hours(1));
         }},
        {"a link to a cache elsewhere",
         [&] {
             write_all(dir / "elsewhere.bin", good);
             fs::create_symlink(dir / "elsewhere.bin", cache);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(cache, ec);
        c.make();
        auto t = ready();
        ASSERT_TRUE(t.tagger.gallery);
        EXPECT_EQ(*t.tagger.gallery, built);
        EXPECT_FALSE(fs::is_symlink(cache));
        EXPECT_EQ(read_all(cache), good) << "rewritten whole";
    }
    EXPECT_EQ(read_all(dir / "elsewhere.bin"), good) << "a link is replaced, its target left alone";

    // A folder in the file's place cannot be replaced: the phrases are still encoded and used.
    fs::remove(cache);
    fs::create_directories(cache / "inside");
    auto t = ready();
    ASSERT_TRUE(t.tagger.gallery);
    EXPECT_EQ(*t.tagger.gallery, built);
    EXPECT_TRUE(fs::is_directory(cache / "inside"));
}

// A cache is made for a model's files and the phrases' text, not their names and number: one made
// for phrases reworded at the same count, or for other model files under the same names (newer
// than them, so its age does not give it away), is not used; the phrases are encoded anew.
TEST_F(PhraseCache, ACacheMadeForOtherPhrasesOrAnotherModelIsNotUsed) {
    const gt::Gallery built = *ready().tagger.gallery;
    const std::vector<uint8_t> first = read_all(cache);
    struct Case {
        const char* name;
        std::function<void(tagger::OpenedTagger&)> change;
    };
    const Case cases[] = {
        {"one phrase reworded", [](tagger::OpenedTagger& t) { t.tagger.labels[10] = "a green car"; }},
        {"another phrase model under the same name",
         [&](tagger::OpenedTagger& t) {
             install_colour_model(models, kInt8);  // the plain colour model's phrase encoder and tokenizer
             semsearch::forget_encoders();
             t = open();
             fs::last_write_time(cache, fs::file_time_type::clock::now() + std::chrono::hours(1));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        write_all(cache, first);
        auto t = open();
        c.change(t);
        auto fresh = gt::build_gallery(*t.tagger.encoder, t.tagger.labels, t.tagger.batch);
        ASSERT_TRUE(fresh) << fresh.error().display();
        ASSERT_NE(fresh->embeddings, built.embeddings) << "the change must show in the phrases' vectors";
        auto ok = tagger::prepare_phrase_embeddings(t.tagger, models, kInt8);
        ASSERT_TRUE(ok) << ok.error();
        ASSERT_TRUE(t.tagger.gallery);
        EXPECT_EQ(t.tagger.gallery->embeddings, fresh->embeddings);
        EXPECT_NE(read_all(cache), first) << "the cache is rebuilt for what is used now";
        TearDown();
    }
}

TEST_F(PhraseCache, WithoutASearchModelThereIsNoTagger) {
    testing_support::TempDir empty;
    auto t = tagger::open_tagger(empty / "models");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), tagger::model_missing_sentence());
    EXPECT_EQ(tagger::model_missing_sentence().size(), 282u);
}

}  // namespace tags_phrase_cache_test
