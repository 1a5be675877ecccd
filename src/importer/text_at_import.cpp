#include "importer/text_at_import.h"

#include "settings/published.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace importer {

namespace {

std::mutex g_mutex;
std::shared_ptr<const TextRecognizer> g_recognizer;

}  // namespace

void install_text_recognizer(TextRecognizer recognizer) {
    std::lock_guard lock(g_mutex);
    if (!recognizer.available || !recognizer.recognize)
        g_recognizer.reset();
    else
        g_recognizer = std::make_shared<const TextRecognizer>(std::move(recognizer));
}

std::optional<RecognizedText> read_text_at_import(const umbra::Picture& picture) {
    if (!settings::OCR_ON_IMPORT_ACTIVE.load()) return std::nullopt;
    std::shared_ptr<const TextRecognizer> r;
    {
        std::lock_guard lock(g_mutex);
        r = g_recognizer;
    }
    if (!r || !r->available()) return std::nullopt;
    auto text = r->recognize(picture);
    if (!text) {
        std::fputs(fmt::format("OCR skipped for one file: {}\n", text.error()).c_str(), stderr);
        return std::nullopt;
    }
    return std::move(*text);
}

}  // namespace importer
