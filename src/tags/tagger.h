// The tagger as Orrerium builds it: the installed search model's own encoders (shared with
// search and indexing, one process-wide set) behind the recognition library's encoder
// interface, pictures prepared by the same code search prepares them with, the built-in
// phrases, and their embeddings kept in `tag-vocab.bin` in the model's folder so that a
// model's phrases are encoded once.
//
// Models are read only from the models folder the caller names; the commands and the job
// name the data home's. Every failure is a sentence for the user. A Tagger is used by one
// thread at a time; the encoders behind it may serve other threads meanwhile.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ai/aicatalog.h"
#include "core/result.h"
#include "glimmer/tags.h"
#include "semsearch/encoders.h"

namespace tagger {

inline constexpr std::string_view kCacheFile = "tag-vocab.bin";

// The search model's encoders as the tagger's encoder. Runtime failures are InferenceFailed
// with the runtime's own sentence.
class SearchTagEncoder final : public glimmer::tags::TagEncoder {
  public:
    explicit SearchTagEncoder(semsearch::SharedEncoders encoders);
    glimmer::tags::EncoderInfo info() const override;
    glimmer::tags::TagResult<std::vector<float>> encode_images(std::span<const float> pixels) const override;
    glimmer::tags::TagResult<std::vector<float>> encode_texts(std::span<const std::string> prompts) const override;
    // False once the helper that runs the model has ended (it crashed or was killed).
    bool alive() const;

  private:
    semsearch::SharedEncoders encoders_;
    semsearch::SearchModelEncoder inner_;
};

// The sentence for a computer without a search model to tag with.
std::string_view model_missing_sentence();

// The installed search model (the one search uses), or the model-missing sentence.
Result<const aicatalog::CatalogModel*> tagging_unavailable_reason(const std::filesystem::path& models);

struct OpenedTagger {
    glimmer::tags::Tagger tagger;
    const aicatalog::CatalogModel* model = nullptr;
    SearchTagEncoder* encoder = nullptr;  // owned by `tagger`
};

// The tagger for the installed search model: its shared encoders, batch 16, threshold 0.24,
// the built-in phrases, no phrase embeddings yet.
Result<OpenedTagger> open_tagger(const std::filesystem::path& models);
// After the helper ended: the model's encoders opened again (on a new helper) in place of the
// dead ones; the phrase embeddings are kept, they belong to the same model.
Status reopen_encoders(OpenedTagger& opened, const std::filesystem::path& models);

// How the tagger prepares a picture: the search model's own preparation.
glimmer::tags::ImagePreparer search_preparer();

// "<model id>/<revision>/<n> phrases": what looked at a photo, stored with its scan.
std::string vocabulary_id(const aicatalog::CatalogModel& model, std::size_t phrases);
// <models>/<model id>/tag-vocab.bin
std::filesystem::path vocabulary_cache(const std::filesystem::path& models, std::string_view model_id);

// The phrase embeddings a cache file holds for this tagger, or why it cannot be used: not a
// plain file, older than the model files, not the size a cache of these phrases and this
// model has, made for other model files' bytes or other phrases' text (its id carries a
// digest of both), any check of the recognition library, or vectors that are neither of unit
// length nor zero (a damaged file).
glimmer::tags::TagResult<glimmer::tags::Gallery> read_vocabulary_cache(const glimmer::tags::Tagger& tagger,
                                                                        const std::filesystem::path& file);

// Makes the tagger's phrase embeddings ready: from the cache file when it can be used, else
// encoded anew and the file rewritten under a temporary name and renamed into place (a
// failure to write is ignored). Fails only when the phrases cannot be encoded.
Status prepare_phrase_embeddings(glimmer::tags::Tagger& tagger, const std::filesystem::path& models,
                                 std::string_view model_id);

}  // namespace tagger
