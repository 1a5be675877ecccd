#include "tags/tagger.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <mutex>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "ai/airuntime.h"
#include "core/filekinds.h"
#include "library/file_acts.h"
#include "platform/digest.h"
#include "semsearch/picture.h"

namespace tagger {

namespace fs = std::filesystem;
namespace gt = glimmer::tags;

namespace {

constexpr std::string_view kModelMissing =
    "Tagging needs the same picture model that “Search your photos by describing them” uses, and this machine has not "
    "installed one yet. Turn AI on and install a search model on the AI page — tagging then needs no further download, "
    "because it reads the model that is already there.";

// The runtime's sentence as the detail inside "Inference failed: …. No tag was suggested."
std::string detail_of(std::string sentence) {
    while (!sentence.empty() && (sentence.back() == '.' || sentence.back() == ' ')) sentence.pop_back();
    return sentence;
}

// Older than `than`: a cache written before the model's files were (re)installed.
bool older(const fs::path& file, const fs::path& than) {
    std::error_code a;
    std::error_code b;
    const auto f = fs::last_write_time(file, a);
    const auto t = fs::last_write_time(than, b);
    return !a && !b && f < t;
}

// The BLAKE3 of a model file's bytes, "-" when it cannot be read. A model's files are large and
// the tagger opens often, so a digest is kept for the file as it stood when it was read (its
// device, inode, length and modification and change times): a file installed again, or changed
// in any way, is read again.
std::string model_file_digest(const fs::path& file) {
    struct stat st{};
    if (file.empty() || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "-";
    const std::string key = fmt::format("{}|{}|{}|{}|{}.{}|{}.{}", file.native(), st.st_dev, st.st_ino, st.st_size,
                                        st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    static std::mutex mutex;
    static std::map<std::string, std::string> known;
    {
        std::lock_guard lock(mutex);
        if (const auto it = known.find(key); it != known.end()) return it->second;
    }
    auto digest = platform::blake3_file(file);
    if (!digest) return "-";
    std::lock_guard lock(mutex);
    known[key] = *digest;
    return *digest;
}

// What a phrase cache is made for: the recognition library's id (the model's file names, its
// dimension, the number of phrases) with a digest of the model's files (the picture and phrase
// encoders and the tokenizer beside the phrase encoder) and one of the phrases' text. A cache made
// for another model under the same names, or for phrases reworded at the same count, is then
// never taken for this one: it is rebuilt.
std::string phrase_cache_id(const gt::Tagger& tagger) {
    const gt::EncoderInfo info = tagger.encoder->info();
    platform::Blake3 model;
    for (const fs::path& file : {info.vision_model, info.text_model,
                                 info.text_model.empty() ? fs::path() : info.text_model.parent_path() / "tokenizer.json"})
        model.update(model_file_digest(file) + "\n");
    platform::Blake3 phrases;
    for (const std::string& phrase : tagger.labels) {
        phrases.update(phrase);
        phrases.update(std::string_view("\0", 1));
    }
    return fmt::format("{} / model {} / phrases {}", gt::gallery_id(info, tagger.labels.size()), model.hex(16),
                       phrases.hex(16));
}

}  // namespace

SearchTagEncoder::SearchTagEncoder(semsearch::SharedEncoders encoders) : encoders_(encoders), inner_(std::move(encoders)) {}

gt::EncoderInfo SearchTagEncoder::info() const {
    const auto i = inner_.info();
    return {i.backend, i.vision_model, i.text_model, i.device, i.dim, i.input_side};
}

gt::TagResult<std::vector<float>> SearchTagEncoder::encode_images(std::span<const float> pixels) const {
    auto out = inner_.encode_images(pixels);
    if (!out) return std::unexpected(gt::TagError::inference_failed(detail_of(std::move(out.error()))));
    return std::move(*out);
}

gt::TagResult<std::vector<float>> SearchTagEncoder::encode_texts(std::span<const std::string> prompts) const {
    auto out = inner_.encode_texts(prompts);
    if (!out) return std::unexpected(gt::TagError::inference_failed(detail_of(std::move(out.error()))));
    return std::move(*out);
}

bool SearchTagEncoder::alive() const {
    return airuntime::session_alive(*encoders_->picture_session) && airuntime::session_alive(*encoders_->phrase_session);
}

std::string_view model_missing_sentence() { return kModelMissing; }

Result<const aicatalog::CatalogModel*> tagging_unavailable_reason(const fs::path& models) {
    auto model = aicatalog::require_search_model(models);
    if (!model || (*model)->kind != aicatalog::ModelKind::Search) return fail(std::string(kModelMissing));
    return *model;
}

gt::ImagePreparer search_preparer() {
    return [](const umbra::Picture& picture, uint32_t side) -> std::expected<gt::PreparedImage, std::string> {
        auto p = semsearch::prepare_picture(picture, side);
        if (!p) return std::unexpected(std::move(p.error()));
        return gt::PreparedImage{std::move(p->values), p->scaled_width, p->scaled_height};
    };
}

Result<OpenedTagger> open_tagger(const fs::path& models) {
    auto model = tagging_unavailable_reason(models);
    if (!model) return fail(std::move(model.error()));
    auto encoders = semsearch::cached_encoders(models, **model);
    if (!encoders) return fail(std::move(encoders.error()));
    OpenedTagger t;
    auto encoder = std::make_unique<SearchTagEncoder>(std::move(*encoders));
    t.encoder = encoder.get();
    t.tagger.encoder = std::move(encoder);
    t.tagger.batch = gt::kDefaultBatch;
    t.tagger.threshold = gt::kDefaultThreshold;
    t.tagger.labels = gt::default_labels();
    t.tagger.prepare = search_preparer();
    t.model = *model;
    return t;
}

Status reopen_encoders(OpenedTagger& opened, const fs::path& models) {
    auto encoders = semsearch::cached_encoders(models, *opened.model);
    if (!encoders) return fail(std::move(encoders.error()));
    auto encoder = std::make_unique<SearchTagEncoder>(std::move(*encoders));
    opened.encoder = encoder.get();
    opened.tagger.encoder = std::move(encoder);
    return {};
}

std::string vocabulary_id(const aicatalog::CatalogModel& model, std::size_t phrases) {
    return std::string(model.id) + "/" + std::string(model.revision) + "/" + std::to_string(phrases) + " phrases";
}

fs::path vocabulary_cache(const fs::path& models, std::string_view model_id) {
    return models / std::string(model_id) / std::string(kCacheFile);
}

gt::TagResult<gt::Gallery> read_vocabulary_cache(const gt::Tagger& tagger, const fs::path& file) {
    const gt::EncoderInfo info = tagger.encoder->info();
    const std::string id = phrase_cache_id(tagger);
    if (!core::is_plain_file(file)) return std::unexpected(gt::TagError::vocabulary_unusable("there is no phrase cache"));
    if (older(file, info.vision_model) || older(file, info.text_model))
        return std::unexpected(gt::TagError::cache_mismatch("model files older than the ones installed now",
                                                            "the model installed now"));
    // Only a file of exactly the size these phrases need is read at all, so a stray large
    // file costs nothing.
    std::error_code ec;
    const uint64_t size = fs::file_size(file, ec);
    const auto expected = gt::cache_size(id, tagger.labels.size(), info.dim);
    if (ec || !expected || size != *expected)
        return std::unexpected(gt::TagError::vocabulary_unusable(
            "the phrase cache is " + std::to_string(size) + " bytes long where " +
            std::to_string(expected.value_or(0)) + " are needed"));
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes(static_cast<std::size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
        return std::unexpected(gt::TagError::vocabulary_unusable("the phrase cache could not be read"));
    auto gallery = gt::gallery_from_cache(bytes, id, tagger.labels.size());
    if (!gallery) return gallery;
    if (gallery->dim != info.dim)
        return std::unexpected(gt::TagError::cache_mismatch("dim " + std::to_string(gallery->dim),
                                                            "dim " + std::to_string(info.dim)));
    // Every vector was stored of unit length, or all zero; anything else is damage.
    for (uint32_t i = 0; i < gallery->count; ++i) {
        double s = 0;
        for (uint32_t k = 0; k < gallery->dim; ++k) {
            const double v = gallery->embeddings[std::size_t{i} * gallery->dim + k];
            s += v * v;
        }
        if (!(s == 0 || std::abs(s - 1) < 1e-3))
            return std::unexpected(gt::TagError::vocabulary_unusable("phrase " + std::to_string(i + 1) +
                                                                     " of the phrase cache is damaged"));
    }
    return gallery;
}

Status prepare_phrase_embeddings(gt::Tagger& tagger, const fs::path& models, std::string_view model_id) {
    const fs::path file = vocabulary_cache(models, model_id);
    if (auto cached = read_vocabulary_cache(tagger, file)) {
        tagger.gallery = std::move(*cached);
        return {};
    }
    auto built = gt::build_gallery(*tagger.encoder, tagger.labels, tagger.batch);
    if (!built) return fail(built.error().display());
    tagger.gallery = std::move(*built);
    tagger.gallery->id = phrase_cache_id(tagger);
    const std::vector<uint8_t> bytes = gt::gallery_to_cache(*tagger.gallery);
    // The cache is the program's own, in the model's folder in the data home, held open with no
    // link followed on the way. One that cannot be written only means the phrases are encoded
    // again next time.
    if (auto folder = file_acts::own_record_folder(models, std::string(model_id), /*make=*/true, /*data_home=*/true))
        (void)folder->write_file(file.filename().string(),
                                 std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return {};
}

}  // namespace tagger
