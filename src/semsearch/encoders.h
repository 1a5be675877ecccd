// The search encoders: one installed search model opened for use. Its picture model turns a
// prepared photo into `embed_dim` numbers and its phrase model turns words into numbers of the
// same space; both run on the inference runtime, and the phrase tokenizer comes with them.
//
// Opening reads and checks two model files of tens of megabytes, so the last opened set is
// kept in one process-wide slot and handed out by shared reference. The slot's lock is held
// across the lookup and the opening: concurrent first users wait and a set is opened once.
// Holders use their set without any lock; several threads may encode on one set at once.
// The model commands empty the slot when a model is chosen or removed (`forget_encoders`).
//
// Every failure is a sentence for the user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/aicatalog.h"
#include "ai/airuntime.h"
#include "core/result.h"
#include "semsearch/tokenizer.h"

namespace semsearch {

struct SearchEncoders {
    std::string picture_input;   // "pixel_values" or "input"
    std::string picture_output;  // "image_embeds", "embeds" or "output_0"
    std::string phrase_input;    // "input_ids"
    std::string phrase_output;   // "text_embeds", "embeds" or "output_0"
    std::optional<std::string> attention_mask;
    PhraseTokenizer tokenizer;
    airuntime::Session picture_session;
    airuntime::Session phrase_session;
    const aicatalog::CatalogModel* model = nullptr;
    // Every model runs on the processor; the graphics card is only ever probed.
    bool on_graphics_card = false;
    // Where the two model files were opened from.
    std::filesystem::path picture_file, phrase_file;
};
using SharedEncoders = std::shared_ptr<const SearchEncoders>;

// Opens the search model's files from the models folder, each checked in full against the
// installed-model index first. Not cached: the cache and the install's trial run call it.
Result<SearchEncoders> open_encoders(const std::filesystem::path& models, const aicatalog::CatalogModel& model);
// The cached set of the model (keyed by its id alone), opened when the slot holds another
// model or none. A failed open leaves the slot empty.
Result<SharedEncoders> cached_encoders(const std::filesystem::path& models, const aicatalog::CatalogModel& model);
// Empties the slot; holders keep their sets alive until they let go.
void forget_encoders();

// The mismatch sentences for a phrase model without the expected input or output.
std::string phrase_input_mismatch(const airuntime::ModelSession& session);
std::string phrase_output_mismatch(const airuntime::ModelSession& session);

// The sentence for a model whose result holds `count` numbers instead of `embed_dim`.
std::string width_mismatch(const aicatalog::CatalogModel& model, std::size_t count);

// One prepared picture (three planes of picture_side × picture_side values, channel first)
// through the picture model: `embed_dim` numbers as they came, not normalised.
Result<std::vector<float>> encode_picture(const SearchEncoders& encoders, std::span<const float> pixels);
// Each phrase tokenized and run through the phrase model: phrase after phrase, `embed_dim`
// numbers each, not normalised. The first failure ends the call.
Result<std::vector<float>> encode_phrases(const SearchEncoders& encoders, std::span<const std::string> phrases);
// The phrase's embedding divided by its length (kept as it is when that is at most 1e-8).
Result<std::vector<float>> embed_query(const SearchEncoders& encoders, std::string_view phrase);

// Divides the numbers by their Euclidean length when it exceeds 1e-8.
void normalise(std::vector<float>& values);

// What the tagger encodes through: the installed search model's own encoders, shared with
// search and indexing, answering one picture or a list of phrases at a time.
class SearchModelEncoder {
  public:
    struct Info {
        std::string backend;  // the inference runtime
        std::filesystem::path vision_model, text_model;
        std::string device;   // "processor" or "graphics card"
        uint32_t dim = 0;
        uint32_t input_side = 0;
    };
    explicit SearchModelEncoder(SharedEncoders encoders) : encoders_(std::move(encoders)) {}

    Info info() const;
    // 3 × input_side × input_side values of one prepared picture → `dim` numbers.
    Result<std::vector<float>> encode_images(std::span<const float> pixels) const;
    // `dim` numbers per prompt, in prompt order.
    Result<std::vector<float>> encode_texts(std::span<const std::string> prompts) const;
    const aicatalog::CatalogModel& model() const { return *encoders_->model; }

  private:
    SharedEncoders encoders_;
};

}  // namespace semsearch
