/*
 * Turns pictures and phrases into lists of numbers by running two models that are opened and
 * checked as one set. `open_encoders` settles once which input and output names the models use,
 * and the encode functions send every run through those names. `cached_encoders` and
 * `forget_encoders` share one slot under a mutex, while encoding takes no lock because a set
 * handed out by the slot is const. The encode functions check the width of each result and return
 * it raw; only `embed_query` also normalises, so other callers that need unit length call
 * `normalise` themselves.
 */
#include "semsearch/encoders.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace semsearch {

namespace fs = std::filesystem;

namespace {

// The first expected name, in the expected order, that the model offers (exact match).
std::optional<std::string> first_offered(const std::vector<std::string>& offered,
                                         std::initializer_list<std::string_view> expected) {
    // The outer loop walks the expected names, so their order decides and not the model's: a model
    // offering "output_0" and then "embeds" gives "embeds".
    for (std::string_view want : expected)
        if (std::find(offered.begin(), offered.end(), want) != offered.end()) return std::string(want);
    return std::nullopt;
}

// These three lists only word the mismatch sentences. The matching in `open_encoders` has its own
// literals, so a name added in one place must be added in the other, or the sentence and the check
// disagree.
const std::vector<std::string> kPictureInputs{"pixel_values", "input"};
const std::vector<std::string> kEmbedOutputs{"image_embeds", "embeds", "output_0"};
const std::vector<std::string> kPhraseOutputs{"text_embeds", "embeds", "output_0"};

// `model_id` and `encoders` change together under `mutex`; an empty slot has no set and an empty
// id.
struct EncoderSlot {
    std::mutex mutex;
    std::string model_id;
    SharedEncoders encoders;
};
EncoderSlot& encoder_slot() {
    // Built on the first call; the language makes that first call safe when several threads arrive
    // at once.
    static EncoderSlot slot;
    return slot;
}

}  // namespace

std::string phrase_input_mismatch(const airuntime::ModelSession& session) {
    return airuntime::feature_mismatch_message("phrase input", {"input_ids"}, airuntime::model_input_names(session));
}

std::string phrase_output_mismatch(const airuntime::ModelSession& session) {
    return airuntime::feature_mismatch_message("phrase output", kPhraseOutputs, airuntime::model_output_names(session));
}

std::string width_mismatch(const aicatalog::CatalogModel& model, std::size_t count) {
    return fmt::format(
        "“{}” produced a {}-number result where Orrerium expected {}. The download is a different build than this "
        "version of Orrerium knows how to read, and nothing has been stored.",
        model.name, count, model.embed_dim);
}

Result<SearchEncoders> open_encoders(const fs::path& models, const aicatalog::CatalogModel& model) {
    const aicatalog::InstalledIndex index = aicatalog::read_installed_index(models);
    SearchEncoders e;
    // Only the address is kept, so the catalog entry must outlive every holder of the set, not
    // just this call.
    e.model = &model;
    fs::path tokenizer_file;
    for (const auto& file : model.files) {
        const aicatalog::FileCheck check = aicatalog::check_model_file(models, model.id, file.file_name, index.files, true);
        if (std::holds_alternative<aicatalog::FileMissing>(check))
            return fail(fmt::format("“{}” is not completely installed — {} is missing. Install it again from the AI page.",
                                    model.name, file.file_name));
        if (const auto* refused = std::get_if<aicatalog::FileRefused>(&check)) return fail(refused->reason);
        const fs::path path = std::get<aicatalog::FilePresent>(check).path;
        // An enhancer file is checked like the others but its path is not kept. If two files had
        // the same role, the later path would win.
        switch (file.role) {
            case aicatalog::FileRole::VisionEncoder: e.picture_file = path; break;
            case aicatalog::FileRole::TextEncoder: e.phrase_file = path; break;
            case aicatalog::FileRole::Tokenizer: tokenizer_file = path; break;
            case aicatalog::FileRole::Enhancer: break;
        }
    }

    auto picture = airuntime::open_session(e.picture_file);
    if (!picture) return fail(airuntime::runner_error_text(picture.error()));
    const auto picture_inputs = airuntime::model_input_names(**picture);
    const auto picture_outputs = airuntime::model_output_names(**picture);
    const auto input = first_offered(picture_inputs, {"pixel_values", "input"});
    if (!input) return fail(airuntime::feature_mismatch_message("picture input", kPictureInputs, picture_inputs));
    const auto output = first_offered(picture_outputs, {"image_embeds", "embeds", "output_0"});
    if (!output) return fail(airuntime::feature_mismatch_message("picture output", kEmbedOutputs, picture_outputs));

    // A failure from here on drops the picture session with `e`.
    auto phrase = airuntime::open_session(e.phrase_file);
    if (!phrase) return fail(airuntime::runner_error_text(phrase.error()));
    const auto phrase_inputs = airuntime::model_input_names(**phrase);
    // The phrase input has a single accepted name, so a plain search does instead of
    // `first_offered`.
    if (std::find(phrase_inputs.begin(), phrase_inputs.end(), "input_ids") == phrase_inputs.end())
        return fail(phrase_input_mismatch(**phrase));
    const auto phrase_output = first_offered(airuntime::model_output_names(**phrase), {"text_embeds", "embeds", "output_0"});
    if (!phrase_output) return fail(phrase_output_mismatch(**phrase));

    auto tokenizer = load_tokenizer(tokenizer_file);
    if (!tokenizer) return fail(std::move(tokenizer.error()));

    e.picture_input = *input;
    e.picture_output = *output;
    e.phrase_input = "input_ids";
    // The mask is optional: without this input the field stays empty and `encode_phrases` sends
    // the ids alone.
    if (std::find(phrase_inputs.begin(), phrase_inputs.end(), "attention_mask") != phrase_inputs.end())
        e.attention_mask = "attention_mask";
    e.phrase_output = *phrase_output;
    e.tokenizer = std::move(*tokenizer);
    e.picture_session = std::move(*picture);
    e.phrase_session = std::move(*phrase);
    // Asked through `e`, since `picture` was moved from above. The answer for the picture session
    // stands for the whole set.
    e.on_graphics_card = airuntime::on_graphics_card(*e.picture_session);
    return e;
}

// Because the id alone is the key, a call with another models folder but the same id gets the set
// already held, as long as both its sessions are alive.
Result<SharedEncoders> cached_encoders(const fs::path& models, const aicatalog::CatalogModel& model) {
    EncoderSlot& slot = encoder_slot();
    std::lock_guard lock(slot.mutex);
    // A set whose helper has ended (it crashed, or was killed) answers nothing any more: it
    // is opened again, on a new helper, rather than failing every search until a restart.
    if (slot.encoders && slot.model_id == model.id && airuntime::session_alive(*slot.encoders->picture_session) &&
        airuntime::session_alive(*slot.encoders->phrase_session))
        return slot.encoders;
    // The set held now is let go before the next one is opened, so two models are never
    // held at once by the slot.
    slot.encoders.reset();
    slot.model_id.clear();
    auto opened = open_encoders(models, model);
    if (!opened) return fail(std::move(opened.error()));
    slot.encoders = std::make_shared<const SearchEncoders>(std::move(*opened));
    slot.model_id = std::string(model.id);
    return slot.encoders;
}

void forget_encoders() {
    EncoderSlot& slot = encoder_slot();
    // Declared outside the inner block so that it outlives the lock: when this is the last
    // reference, a thread waiting in `cached_encoders` need not wait for the sessions to close.
    SharedEncoders dropped;
    {
        std::lock_guard lock(slot.mutex);
        dropped = std::move(slot.encoders);
        slot.encoders.reset();
        slot.model_id.clear();
    }
    // The sessions close (when no one else holds them) outside the lock.
}

Result<std::vector<float>> encode_picture(const SearchEncoders& e, std::span<const float> pixels) {
    const uint64_t side = e.model->picture_side;
    // Computed in 64 bits; a side of 224 gives 224 × 224 × 3 = 150528 values.
    const uint64_t expected = side * side * 3;
    if (pixels.size() != expected)
        return fail(fmt::format("the tagger prepared a {}-value tensor where “{}” takes {} ({}×{}×3). Nothing was inferred.",
                                pixels.size(), e.model->name, expected, side, side));
    // The shape is one picture, three planes, height, width. The pixels are copied because the
    // input owns its values while the span only borrows them.
    std::vector<airuntime::FloatInput> floats{
        {e.picture_input,
         {1, 3, static_cast<int64_t>(side), static_cast<int64_t>(side)},
         std::vector<float>(pixels.begin(), pixels.end())}};
    auto out = airuntime::run_model(*e.picture_session, floats, {}, e.picture_output);
    if (!out) return fail(airuntime::runner_error_text(out.error()));
    // Opening compares names only, so a model of the wrong width first shows here, after a run.
    if (out->size() != e.model->embed_dim) return fail(width_mismatch(*e.model, out->size()));
    return std::move(*out);
}

Result<std::vector<float>> encode_phrases(const SearchEncoders& e, std::span<const std::string> phrases) {
    // One flat list: with 512 numbers per phrase, the third phrase starts at index 1024. No
    // phrases give an empty list without a run, and a failure discards the phrases already done.
    std::vector<float> all;
    const auto length = static_cast<int64_t>(e.model->context_length);
    for (const std::string& phrase : phrases) {
        TokenRow row = tokenize_phrase(e.tokenizer, phrase, e.model->context_length);
        // Each phrase is a run of its own with a batch of one. The declared shape relies on the
        // row holding exactly `context_length` ids, and the mask the same.
        std::vector<airuntime::IntInput> ints{{e.phrase_input, {1, length}, std::move(row.ids)}};
        if (e.attention_mask) ints.push_back({*e.attention_mask, {1, length}, std::move(row.mask)});
        auto out = airuntime::run_model(*e.phrase_session, {}, ints, e.phrase_output);
        if (!out) return fail(airuntime::runner_error_text(out.error()));
        if (out->size() != e.model->embed_dim) return fail(width_mismatch(*e.model, out->size()));
        all.insert(all.end(), out->begin(), out->end());
    }
    return all;
}

void normalise(std::vector<float>& values) {
    float sum = 0.0f;
    for (const float v : values) sum += v * v;
    const float length = std::sqrt(sum);
    // {3, 4} has length 5 and becomes {0.6, 0.8}. The threshold keeps an all-zero vector as it is
    // instead of dividing by zero.
    if (length > 1e-8f)
        for (float& v : values) v /= length;
}

Result<std::vector<float>> embed_query(const SearchEncoders& e, std::string_view phrase) {
    const std::string one[] = {std::string(phrase)};
    auto out = encode_phrases(e, one);
    if (!out) return out;
    // Normalising the whole list is right only because it holds one phrase; several phrases would
    // be scaled by their joint length.
    normalise(*out);
    return out;
}

// Reads the set without a null check, so the encoder must be constructed with an opened set.
SearchModelEncoder::Info SearchModelEncoder::info() const {
    Info i;
    i.backend = "onnxruntime";
    i.vision_model = encoders_->picture_file;
    i.text_model = encoders_->phrase_file;
    i.device = encoders_->on_graphics_card ? "graphics card" : "processor";
    i.dim = encoders_->model->embed_dim;
    i.input_side = encoders_->model->picture_side;
    return i;
}

Result<std::vector<float>> SearchModelEncoder::encode_images(std::span<const float> pixels) const {
    return encode_picture(*encoders_, pixels);
}

Result<std::vector<float>> SearchModelEncoder::encode_texts(std::span<const std::string> prompts) const {
    return encode_phrases(*encoders_, prompts);
}

}  // namespace semsearch
