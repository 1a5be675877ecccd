// Scene tags by zero-shot comparison: a picture encoder and a phrase encoder that share one
// embedding space (a CLIP-style pair) map a photo and each phrase of a fixed list to unit
// vectors, and the phrases whose cosine with the photo reaches the threshold are suggested.
//
// It does three things, each usable alone:
// - the gallery: the phrases encoded once ("a photo of <phrase>."), one unit vector each,
//   and its cache file `tag-vocab.bin`, so that a model's phrases are encoded once;
// - tagging one picture: prepared by the caller's preparer (the application's pixel work
//   is shared with its search), encoded, and every phrase ranked by its cosine;
// - accepting: the ranked phrases at or above the threshold, less those already decided.
//
// Nothing here touches a catalog or runs a model itself: the encoder is the caller's. Pure
// apart from the encoder calls; a Tagger is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "umbra/picture.h"

namespace glimmer::tags {

inline constexpr float kDefaultThreshold = 0.24f;
inline constexpr uint32_t kDefaultBatch = 16;
// The cache file's first twelve bytes.
inline constexpr std::string_view kCacheMagic = "GLMTAGEMB001";

struct TagError {
    enum class Kind : uint8_t { VocabularyUnusable, CacheMismatch, WrongModel, InferenceFailed };
    Kind kind = Kind::InferenceFailed;
    // The values the display fills in, in order: one (reason, detail), two (built for, in
    // use) or three (what, requires, offers).
    std::vector<std::string> parts;

    static TagError vocabulary_unusable(std::string reason) { return {Kind::VocabularyUnusable, {std::move(reason)}}; }
    static TagError cache_mismatch(std::string built_for, std::string in_use) {
        return {Kind::CacheMismatch, {std::move(built_for), std::move(in_use)}};
    }
    static TagError wrong_model(std::string what, std::string requires_, std::string offers) {
        return {Kind::WrongModel, {std::move(what), std::move(requires_), std::move(offers)}};
    }
    static TagError inference_failed(std::string detail) { return {Kind::InferenceFailed, {std::move(detail)}}; }

    // The whole sentence the user reads.
    std::string display() const;
    bool operator==(const TagError&) const = default;
};

template <class T>
using TagResult = std::expected<T, TagError>;

struct EncoderInfo {
    std::string backend;                 // the inference runtime
    std::filesystem::path vision_model;  // the picture encoder's file
    std::filesystem::path text_model;    // the phrase encoder's file
    std::string device;                  // "processor" or "graphics card"
    uint32_t dim = 0;                    // values per embedding
    uint32_t input_side = 0;             // the picture encoder's square input, in pixels
};

// What the tagger encodes through. Answers come as they are (not normalised).
class TagEncoder {
  public:
    virtual ~TagEncoder() = default;
    virtual EncoderInfo info() const = 0;
    // One or more pictures of 3 × input_side × input_side values (planar) → dim values each.
    virtual TagResult<std::vector<float>> encode_images(std::span<const float> pixels) const = 0;
    // dim values per prompt, in prompt order.
    virtual TagResult<std::vector<float>> encode_texts(std::span<const std::string> prompts) const = 0;
};

// A picture as the picture encoder takes it: 3 × side × side values, and the size the whole
// picture was scaled to before its centred square was cut (for the seen fraction).
struct PreparedImage {
    std::vector<float> values;
    uint32_t scaled_width = 0, scaled_height = 0;
};
// Turns a decoded picture into that input, or says in a fragment why it cannot.
using ImagePreparer =
    std::function<std::expected<PreparedImage, std::string>(const umbra::Picture& picture, uint32_t side)>;

struct Gallery {
    std::string id;
    std::vector<float> embeddings;  // count × dim, phrase after phrase
    uint32_t count = 0;
    uint32_t dim = 0;
    bool operator==(const Gallery&) const = default;
};

struct Tagger {
    uint32_t batch = kDefaultBatch;
    float threshold = kDefaultThreshold;
    std::vector<std::string> labels;
    std::optional<Gallery> gallery;
    std::unique_ptr<TagEncoder> encoder;
    ImagePreparer prepare;
};

struct RankedPhrase {
    uint32_t index = 0;
    float score = 0;
};

struct TagScores {
    std::vector<RankedPhrase> ranking;  // every phrase once, best first
    std::string tagged_by;              // "tagged by <identity> (<backend>) on <device>"
    float threshold = kDefaultThreshold;
    float seen_fraction = 0;  // 0..1, the share of the scaled picture the encoder saw
};

struct AcceptedTag {
    std::string phrase;
    float score = 0;
    bool operator==(const AcceptedTag&) const = default;
};

// The 40 built-in scene phrases, in their fixed order.
std::vector<std::string> default_labels();
// "a photo of <phrase>."
std::string prompt_for(std::string_view phrase);
// "<vision file name> / <text file name> / dim <dim>"; a path without a file name gives
// "<no vision model>" or "<no text model>".
std::string model_identity(const EncoderInfo& info);
// "<model identity> / <n> phrases": what a gallery of n phrases of this encoder is called.
std::string gallery_id(const EncoderInfo& info, std::size_t phrase_count);

// Divides the vector by its length when the sum of its squares is above 0 and finite;
// otherwise leaves it as it is.
void normalise(std::span<float> vector);

// Encodes the phrases' prompts in batches of `batch` (at least 1) and keeps one unit vector
// per phrase. The encoder's own error ends the build; a batch answered with the wrong number
// of values is InferenceFailed.
TagResult<Gallery> build_gallery(const TagEncoder& encoder, std::span<const std::string> phrases, uint32_t batch);

// The share of a scaled picture its centred side × side square covers: side² ÷ (w × h) held
// to at most 1, and 0 when w × h is not positive.
float seen_fraction(uint32_t side, uint32_t scaled_width, uint32_t scaled_height);

// Scores one picture against the tagger's phrases (building the gallery first when it has
// none): prepared with the tagger's preparer, encoded, normalised, and every phrase ranked by
// its cosine, ties and incomparable scores by phrase index.
TagResult<TagScores> tag_image(Tagger& tagger, const umbra::Picture& picture);
// The same from a picture vector already encoded (checks, normalising and ranking).
TagResult<TagScores> score_vector(const Tagger& tagger, std::vector<float> picture_vector, float seen);

// The ranked phrases at or above the threshold, best first, leaving out those in `decided`
// (exact text equality) and any index beyond `phrases`; the first lower or not-a-number
// score ends the walk.
std::vector<AcceptedTag> accept_tags(const TagScores& scores, std::span<const std::string> phrases,
                                     const std::set<std::string>& decided);

// The bytes of `tag-vocab.bin` for the gallery (integers and floats little-endian).
std::vector<uint8_t> gallery_to_cache(const Gallery& gallery);
// The exact size of a cache file for a gallery of that id, count and dim.
std::optional<uint64_t> cache_size(std::string_view id, uint64_t count, uint64_t dim);
// The gallery a cache file holds, when it is whole and was built for `current_id` with
// `current_count` phrases; otherwise the error that says why it is not used.
TagResult<Gallery> gallery_from_cache(std::span<const uint8_t> bytes, std::string_view current_id,
                                      std::size_t current_count);

}  // namespace glimmer::tags
