// The text commands' library, the rule of which photos are never read, and the recogniser
// Go reads new photos with.
#include "catalog/catalog.h"
#include "core/filekinds.h"
#include "ocr/ocr.h"

namespace ocr {

Result<Library> open_library(const command::State& state) {
    auto s = state.settings_copy();
    if (!s.library_root || s.library_root->empty()) return fail(settings::kNoLibraryFolder);
    std::filesystem::path root(*s.library_root);
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(std::move(conn.error()));
    return Library{std::move(*conn), std::move(root), std::move(s)};
}

std::optional<std::string_view> text_reading_refusal(std::string_view original_name, bool is_video, bool raw_linked) {
    if (is_video) return "videos are never read for text";
    if (raw_linked) return "a camera RAW is never read for text";
    if (core::is_raw_extension(core::lower_after_last_dot(original_name))) return "a camera RAW is never read for text";
    return std::nullopt;
}

importer::TextRecognizer import_recognizer() {
    importer::TextRecognizer r;
    r.available = [] { return glimmer::ocr::availability()->available; };
    r.recognize = [](const umbra::Picture& picture) -> std::expected<importer::RecognizedText, std::string> {
        // Only where the picture may hold text: most camera photos hold none and cost the
        // import no reading at all.
        const auto backend = glimmer::ocr::open_backend();
        auto read = glimmer::ocr::read_found_text(*backend, picture, glimmer::ocr::find_text(picture));
        if (!read) return std::unexpected(read.error().display());
        importer::RecognizedText t;
        t.text = std::move(read->text);
        t.word_count = read->word_count;
        t.line_count = read->line_count;
        t.text_density = read->text_density;
        t.lang = std::move(read->lang);
        t.truncated = read->truncated;
        t.coverage = read->coverage;
        return t;
    };
    return r;
}

void register_analysers() { importer::install_text_recognizer(import_recognizer()); }

}  // namespace ocr
