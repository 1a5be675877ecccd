// The tagger: the phrase list, the gallery and its cache file, scoring one picture and
// accepting what reaches the threshold.
#include "glimmer/tags.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

namespace glimmer::tags {

namespace {

// A phrase's position here is its row in the gallery and the index a RankedPhrase carries, so
// labels and embeddings must stay in the same order for a score to be reported under the right
// phrase.
constexpr const char* kLabels[] = {"a person",
                                   "a group of people",
                                   "a child",
                                   "a baby",
                                   "a selfie",
                                   "a wedding",
                                   "a birthday party",
                                   "a graduation",
                                   "a holiday gathering",
                                   "a pet",
                                   "a dog",
                                   "a cat",
                                   "a bird",
                                   "food on a plate",
                                   "a home-cooked meal",
                                   "a restaurant meal",
                                   "a cake",
                                   "a beach",
                                   "the ocean or a lake",
                                   "a mountain",
                                   "a forest or woods",
                                   "a garden or flowers",
                                   "a sunset or sunrise",
                                   "snow",
                                   "a city street",
                                   "a building or architecture",
                                   "the interior of a home",
                                   "a car",
                                   "a bicycle",
                                   "a boat",
                                   "an airplane or airport",
                                   "a concert or live performance",
                                   "a sports event",
                                   "a swimming pool",
                                   "a screenshot of a phone or computer",
                                   "a document, receipt, or sign with text on it",
                                   "a painting or artwork",
                                   "a book",
                                   "fireworks",
                                   "a night sky with stars"};

// Each "{}" takes the next value in order; a placeholder with no value left becomes nothing, and
// surplus values are ignored. The pattern is walked once and values go straight to the output, so
// a value that itself contains "{}" is not filled again. With values a and b, "{} needs {}" gives
// "a needs b".
std::string fill(std::string_view pattern, std::span<const std::string> values) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // The bound on i + 1 keeps a "{" at the very end from reading past the pattern; a brace
        // without its partner is copied as an ordinary character.
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
            out += next < values.size() ? values[next] : std::string();
            ++next;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

// Shifting the value, rather than copying its memory, makes the byte order independent of the
// machine: 0x01020304 is written as 04 03 02 01.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Undoes put_u32. There is no bounds check, so the caller must already know that at + 4 bytes
// exist. The widening to uint32_t comes before the shift so that a high fourth byte never lands in
// the sign bit of an int.
uint32_t get_u32(std::span<const uint8_t> b, std::size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
    return v;
}

// The bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes) {
    std::string out;
    const auto* s = reinterpret_cast<const char*>(bytes.data());
    // U8_NEXT counts in int32_t, so the length is held to that type's largest value before the
    // conversion; text beyond it would be left out.
    const auto n = static_cast<int32_t>(std::min<std::size_t>(bytes.size(), std::numeric_limits<int32_t>::max()));
    int32_t i = 0;
    while (i < n) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        // U8_NEXT has moved i past the sequence even when it reports an error as a negative value,
        // so the loop advances on bad input too. Well-formed characters are copied as their
        // original bytes.
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(s + start, static_cast<std::size_t>(i - start));
    }
    return out;
}

// A path that is empty or ends in a separator has an empty file name, and that is when the
// substitute is used.
std::string file_name_or(const std::filesystem::path& p, const char* none) {
    const std::string name = p.filename().string();
    return name.empty() ? std::string(none) : name;
}

}  // namespace

std::string TagError::display() const {
    // The placeholders of each sentence take `parts` in the order the matching factory function
    // stored them, so rewording a sentence must keep that order.
    switch (kind) {
        case Kind::VocabularyUnusable:
            return fill("This tag vocabulary cannot be used: {}. A vocabulary is the list of phrases every photograph is "
                        "scored against, so a duplicate or an empty list changes which answers exist rather than merely "
                        "degrading one.",
                        parts);
        case Kind::CacheMismatch:
            return fill("The cached phrase embeddings were built for {} and this run is using {}. Refusing to reuse them: "
                        "scores mixed from two vocabularies or two models mean nothing. Delete the cache and let it "
                        "rebuild.",
                        parts);
        case Kind::WrongModel:
            return fill("{} is not a model this tagger can use. It requires {}, and this graph offers {}. Refusing rather "
                        "than running it, because an image tower and a text tower that do not share an embedding space "
                        "do not fail — they produce a real-looking score for every phrase, for every photograph.",
                        parts);
        case Kind::InferenceFailed: return fill("Inference failed: {}. No tag was suggested.", parts);
    }
    // Reached only when `kind` holds a value outside the enumeration; each named kind returns
    // above.
    return {};
}

std::vector<std::string> default_labels() { return {std::begin(kLabels), std::end(kLabels)}; }

std::string prompt_for(std::string_view phrase) { return "a photo of " + std::string(phrase) + "."; }

std::string model_identity(const EncoderInfo& info) {
    return file_name_or(info.vision_model, "<no vision model>") + " / " + file_name_or(info.text_model, "<no text model>") +
           " / dim " + std::to_string(info.dim);
}

std::string gallery_id(const EncoderInfo& info, std::size_t phrase_count) {
    return model_identity(info) + " / " + std::to_string(phrase_count) + " phrases";
}

void normalise(std::span<float> vector) {
    float s = 0.0f;
    for (const float v : vector) s += v * v;
    // Written as a negated comparison so that a sum that is not a number also returns here, along
    // with zero. Squares that overflow to infinity are caught by the second test; scaling by them
    // would turn the vector into zeros or NaN. For {3, 4} the sum is 25, the factor 0.2 and the
    // result {0.6, 0.8}.
    if (!(s > 0.0f) || !std::isfinite(s)) return;
    const float k = 1.0f / std::sqrt(s);
    for (float& v : vector) v *= k;
}

// The gallery is returned only when every batch succeeded, so a failure never leaves a partial
// one. An empty phrase list calls the encoder for nothing but its info and yields a gallery with
// count 0, which score_vector later refuses.
TagResult<Gallery> build_gallery(const TagEncoder& encoder, std::span<const std::string> phrases, uint32_t batch) {
    const EncoderInfo info = encoder.info();
    const std::size_t dim = info.dim;
    if (dim == 0 && !phrases.empty())
        return std::unexpected(TagError::inference_failed("the phrase encoder reports embeddings of 0 values"));
    // A batch of 0 would leave `at` standing still and the loop would not end.
    const std::size_t step = std::max<uint32_t>(batch, 1);
    Gallery g;
    g.embeddings.reserve(phrases.size() * dim);
    for (std::size_t at = 0; at < phrases.size(); at += step) {
        // The last batch takes what remains: 40 phrases in steps of 16 are sent as 16, 16 and 8.
        const std::size_t n = std::min(step, phrases.size() - at);
        std::vector<std::string> prompts;
        prompts.reserve(n);
        for (std::size_t i = 0; i < n; ++i) prompts.push_back(prompt_for(phrases[at + i]));
        auto values = encoder.encode_texts(prompts);
        if (!values) return std::unexpected(std::move(values.error()));
        // This has to come before the normalising below, which cuts the answer into n slices of
        // dim values and would run past the end of a shorter one.
        if (values->size() != n * dim)
            return std::unexpected(TagError::inference_failed(
                "the text tower returned " + std::to_string(values->size()) + " values for " + std::to_string(n) +
                " phrases in a space " + std::to_string(dim) + " wide, which needs " + std::to_string(n * dim)));
        // Each phrase is scaled on its own slice, not the batch as a whole, because score_vector
        // takes the plain dot product with a row as its cosine.
        for (std::size_t i = 0; i < n; ++i) normalise(std::span<float>(values->data() + i * dim, dim));
        g.embeddings.insert(g.embeddings.end(), values->begin(), values->end());
    }
    g.count = static_cast<uint32_t>(phrases.size());
    g.dim = info.dim;
    g.id = gallery_id(info, phrases.size());
    return g;
}

float seen_fraction(uint32_t side, uint32_t scaled_width, uint32_t scaled_height) {
    // Multiplied as doubles because the product of two 32-bit sides can exceed 32 bits. With side
    // 200 and a scaled picture of 300 × 200 the share is 40000 / 60000, about 0.67.
    const double area = static_cast<double>(scaled_width) * static_cast<double>(scaled_height);
    if (!(area > 0)) return 0.0f;
    const double seen = static_cast<double>(side) * static_cast<double>(side) / area;
    return static_cast<float>(std::min(seen, 1.0));
}

// Checks run in the order the parts are needed, and every failure comes back as a TagError without
// scores. The tagger is taken by non-const reference because the first call may store a gallery in
// it.
TagResult<TagScores> tag_image(Tagger& tagger, const umbra::Picture& picture) {
    if (!tagger.encoder) return std::unexpected(TagError::inference_failed("the tagger has no encoder"));
    // Built on first use and then kept, even if a later step of this call fails; a failed build
    // stores nothing, so the next call tries again. Changing the labels or the encoder afterwards
    // does not trigger a rebuild: whoever does so must reset the gallery.
    if (!tagger.gallery) {
        auto built = build_gallery(*tagger.encoder, tagger.labels, tagger.batch);
        if (!built) return std::unexpected(std::move(built.error()));
        tagger.gallery = std::move(*built);
    }
    const uint32_t side = tagger.encoder->info().input_side;
    if (side == 0) return std::unexpected(TagError::inference_failed("the picture encoder reports an input of 0 pixels"));
    if (!tagger.prepare) return std::unexpected(TagError::inference_failed("the tagger cannot prepare pictures"));
    auto prepared = tagger.prepare(picture, side);
    // The preparer answers with a sentence fragment, which becomes the detail inside the
    // "Inference failed" sentence.
    if (!prepared) return std::unexpected(TagError::inference_failed(std::move(prepared.error())));
    auto vector = tagger.encoder->encode_images(prepared->values);
    if (!vector) return std::unexpected(std::move(vector.error()));
    // The length of the encoder's answer is not looked at here; score_vector compares it with the
    // gallery's dim before using it.
    return score_vector(tagger, std::move(*vector), seen_fraction(side, prepared->scaled_width, prepared->scaled_height));
}

TagResult<TagScores> score_vector(const Tagger& tagger, std::vector<float> picture_vector, float seen) {
    if (!tagger.gallery) return std::unexpected(TagError::inference_failed("the phrases were never encoded"));
    const Gallery& g = *tagger.gallery;
    // Rows are matched to labels by index alone, so differing counts would attach scores to the
    // wrong phrases or to none.
    if (tagger.labels.size() != g.count)
        return std::unexpected(TagError::cache_mismatch(std::to_string(g.count) + " embeddings",
                                                        std::to_string(tagger.labels.size()) + " phrases"));
    if (tagger.labels.empty())
        return std::unexpected(TagError::vocabulary_unusable("the vocabulary has no phrases to score against"));
    if (picture_vector.size() != g.dim)
        return std::unexpected(TagError::wrong_model("<image embedding>", std::to_string(g.dim) + " values",
                                                     std::to_string(picture_vector.size()) + " values"));
    // The row pointers below rely on this: row i starts at i × dim and spans dim values. The
    // product is widened to std::size_t so that it cannot wrap at 32 bits.
    if (g.embeddings.size() != std::size_t{g.count} * g.dim)
        return std::unexpected(TagError::vocabulary_unusable("the phrase embeddings are incomplete"));
    normalise(picture_vector);

    TagScores out;
    out.ranking.reserve(g.count);
    for (uint32_t i = 0; i < g.count; ++i) {
        const float* row = g.embeddings.data() + std::size_t{i} * g.dim;
        float s = 0.0f;
        // With both vectors at unit length the dot product is the cosine. A picture vector of
        // zeros is left alone by normalise and scores 0 against every finite row.
        for (std::size_t k = 0; k < g.dim; ++k) s += picture_vector[k] * row[k];
        out.ranking.push_back({i, s});
    }
    // A score that is not a number goes after every number; the sort is stable, so equal
    // scores keep the lower phrase index first.
    std::stable_sort(out.ranking.begin(), out.ranking.end(), [](const RankedPhrase& a, const RankedPhrase& b) {
        // Comparing with > alone would make a NaN equivalent to every number, which breaks the
        // strict weak ordering std::stable_sort requires. Two NaNs compare as equal here and so
        // keep their index order.
        const bool na = std::isnan(a.score), nb = std::isnan(b.score);
        if (na || nb) return !na && nb;
        return a.score > b.score;
    });
    // Scoring an already encoded vector needs no encoder; without one the text names "<no vision
    // model> / <no text model> / dim 0" and leaves the backend and device blank.
    const EncoderInfo info = tagger.encoder ? tagger.encoder->info() : EncoderInfo{};
    out.tagged_by = "tagged by " + model_identity(info) + " (" + info.backend + ") on " + info.device;
    out.threshold = tagger.threshold;
    out.seen_fraction = seen;
    return out;
}

std::vector<AcceptedTag> accept_tags(const TagScores& scores, std::span<const std::string> phrases,
                                     const std::set<std::string>& decided) {
    std::vector<AcceptedTag> out;
    for (const RankedPhrase& r : scores.ranking) {
        // Stopping is right only because the ranking is sorted best first with NaN last. The
        // negated >= also stops at a NaN, and a score equal to the threshold is accepted. With
        // threshold 0.25, scores 0.5, 0.25 and 0.125 give two tags.
        if (!(r.score >= scores.threshold)) break;
        if (r.index >= phrases.size()) continue;
        const std::string& phrase = phrases[r.index];
        // Skips instead of stopping, since phrases further down the ranking may still reach the
        // threshold.
        if (decided.contains(phrase)) continue;
        out.push_back({phrase, r.score});
    }
    return out;
}

// Returns nothing when the size does not fit 64 bits. The fixed 24 bytes are the 12 of the magic
// and three 4-byte fields: id length, count and dim. An id of 10 bytes with 40 phrases of 512
// values gives 24 + 10 + 81920 = 81954.
std::optional<uint64_t> cache_size(std::string_view id, uint64_t count, uint64_t dim) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // Dividing the limit instead of multiplying the inputs keeps the test itself from overflowing;
    // the count != 0 test guards the division.
    if (count != 0 && dim > kMax / 4 / count) return std::nullopt;
    const uint64_t body = 4 * count * dim;
    const uint64_t head = 24 + static_cast<uint64_t>(id.size());
    if (body > kMax - head) return std::nullopt;
    return head + body;
}

// Writes the magic, the id's length, the id, count, dim and then the values. gallery_from_cache
// reads at these same offsets, so the two must change together, along with cache_size. The reader
// accepts the result only if the embeddings hold exactly count × dim values.
std::vector<uint8_t> gallery_to_cache(const Gallery& g) {
    std::vector<uint8_t> out;
    out.reserve(24 + g.id.size() + g.embeddings.size() * 4);
    out.insert(out.end(), kCacheMagic.begin(), kCacheMagic.end());
    put_u32(out, static_cast<uint32_t>(g.id.size()));
    out.insert(out.end(), g.id.begin(), g.id.end());
    put_u32(out, g.count);
    put_u32(out, g.dim);
    // Floats are stored as their bit patterns, so reading them back restores the same values
    // without rounding.
    for (const float v : g.embeddings) put_u32(out, std::bit_cast<uint32_t>(v));
    return out;
}

// Every length is proven before the bytes behind it are read, and the structure is checked before
// the identity, so a damaged file is reported as unusable and an intact one for another model or
// phrase count as a mismatch.
TagResult<Gallery> gallery_from_cache(std::span<const uint8_t> bytes, std::string_view current_id,
                                      std::size_t current_count) {
    const uint64_t size = bytes.size();
    // 24 bytes is the smallest possible file: an empty id and no embeddings.
    if (size <= 23)
        return std::unexpected(TagError::vocabulary_unusable("the phrase cache is " + std::to_string(size) +
                                                             " bytes long, too short to hold its header"));
    if (std::memcmp(bytes.data(), kCacheMagic.data(), kCacheMagic.size()) != 0)
        return std::unexpected(TagError::vocabulary_unusable("the phrase cache does not begin with " +
                                                             std::string(kCacheMagic)));
    const uint64_t id_length = get_u32(bytes, 12);
    // id_length is held in 64 bits, so adding 24 to the largest 32-bit length cannot wrap. Passing
    // this test also covers the reads of count and dim just after the id and keeps the subtraction
    // for `body` from going below zero.
    if (size < 24 + id_length)
        return std::unexpected(TagError::vocabulary_unusable("the phrase cache names an id of " +
                                                             std::to_string(id_length) + " bytes but holds only " +
                                                             std::to_string(size) + " bytes"));
    const uint64_t count = get_u32(bytes, 16 + id_length);
    const uint64_t dim = get_u32(bytes, 20 + id_length);
    const uint64_t body = size - 24 - id_length;
    // Exactly 4 × count × dim bytes, tested without multiplying (that could overflow).
    const bool whole = count != 0 && dim != 0 ? body % 4 == 0 && body / 4 % count == 0 && body / 4 / count == dim
                                              : body == 0;
    // For 3 phrases of 2 values the body must be 24 bytes: 24 / 4 = 6, 6 % 3 = 0 and 6 / 3 = 2.
    // When count or dim is 0 the divisions are skipped and no bytes may follow the header.
    if (!whole)
        return std::unexpected(TagError::vocabulary_unusable(
            "the phrase cache holds " + std::to_string(body) + " bytes of embeddings for " + std::to_string(count) +
            " phrases of " + std::to_string(dim) + " values"));
    Gallery g;
    // Decoded leniently because the id also goes into the mismatch message shown to the user.
    g.id = utf8_lossy(bytes.subspan(16, id_length));
    if (g.id != current_id) return std::unexpected(TagError::cache_mismatch(g.id, std::string(current_id)));
    if (count != current_count)
        return std::unexpected(TagError::cache_mismatch(std::to_string(count) + " phrases",
                                                        std::to_string(current_count) + " phrases"));
    g.count = static_cast<uint32_t>(count);
    g.dim = static_cast<uint32_t>(dim);
    // Sized from the bytes really present, not from the header's numbers, so a small file claiming
    // a huge count cannot cause a huge allocation.
    g.embeddings.resize(body / 4);
    const std::size_t first = 24 + id_length;
    // The id can have any length, so the values need not start at a multiple of 4; assembling each
    // from single bytes avoids a misaligned float read.
    for (std::size_t i = 0; i < g.embeddings.size(); ++i)
        g.embeddings[i] = std::bit_cast<float>(get_u32(bytes, first + 4 * i));
    return g;
}

}  // namespace glimmer::tags
