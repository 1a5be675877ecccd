/*
 * Reads the words in a picture while it is prepared, and stores them once the new photo has an id.
 * Reading takes the one installed recogniser afresh at each call; storing is a first-look analyser
 * that writes the row and then has the text scored. The two meet only in the new photo's `text`.
 */
#include "importer/text_at_import.h"

#include "passes/passes.h"
#include "settings/published.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace importer {

namespace {

std::mutex g_mutex;
// Shared, so a reading under way keeps its recogniser alive while another is installed or it is
// removed.
std::shared_ptr<const TextRecognizer> g_recognizer;

void keep_text_at_import(catalog::Connection& conn, const first_look::NewPhoto& photo) {
    if (!photo.text) return;
    const RecognizedText& t = *photo.text;
    auto st = conn.prepare(
        "INSERT OR REPLACE INTO photo_text (photo_id, text, word_count, line_count, text_density, coverage, engine, "
        "lang, truncated, scanned_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9, datetime('now','localtime'))");
    if (!st) return;
    st->bind(1, photo.photo_id).bind(2, t.text).bind(3, int64_t{t.word_count}).bind(4, int64_t{t.line_count});
    st->bind(5, static_cast<double>(t.text_density)).bind(6, static_cast<double>(t.coverage));
    st->bind(7, kTextEngine).bind(8, t.lang).bind(9, int64_t{t.truncated ? 1 : 0});
    if (!st->run()) return;
    // Text stored is text scored for boarding passes and tickets, under the photo's own name.
    std::string original_name;
    // A name that cannot be read stays empty, and the text is scored all the same.
    if (auto name = conn.prepare("SELECT original_name FROM photos WHERE id=?1")) {
        name->bind(1, photo.photo_id);
        if (auto row = name->step(); row && *row) original_name = name->column_text(0);
    }
    (void)passes::score_pass_evidence(conn, photo.photo_id, original_name, t.text, t.word_count);
}

}  // namespace

void install_text_recognizer(TextRecognizer recognizer) {
    std::lock_guard lock(g_mutex);
    // Both functions must be set, as calling an empty std::function throws.
    if (!recognizer.available || !recognizer.recognize)
        g_recognizer.reset();
    else
        g_recognizer = std::make_shared<const TextRecognizer>(std::move(recognizer));
}

namespace {

// The recogniser that reads now: none while the switch is off or none is installed and available.
std::shared_ptr<const TextRecognizer> recognizer_in_use() {
    if (!settings::OCR_ON_IMPORT_ACTIVE.load()) return nullptr;
    std::shared_ptr<const TextRecognizer> r;
    {
        // Held only to copy the pointer: `available` and `recognize` run outside the lock, so a
        // slow reading blocks no install.
        std::lock_guard lock(g_mutex);
        r = g_recognizer;
    }
    if (!r || !r->available()) return nullptr;
    return r;
}

}  // namespace

bool text_at_import_wanted() { return recognizer_in_use() != nullptr; }

std::optional<std::optional<RecognizedText>> read_text_if_wanted(const umbra::Picture& picture) {
    const auto r = recognizer_in_use();
    if (!r) return std::nullopt;
    auto text = r->recognize(picture);
    if (!text) {
        std::fputs(fmt::format("OCR skipped for one file: {}\n", text.error()).c_str(), stderr);
        // The inner type is spelled out because a plain std::nullopt would empty the outer value
        // and say the picture was not read.
        return std::optional<RecognizedText>();
    }
    return std::optional<RecognizedText>(std::move(*text));
}

std::optional<RecognizedText> read_text_at_import(const umbra::Picture& picture) {
    auto read = read_text_if_wanted(picture);
    // Not read, read without text and failed all become none here.
    return read ? std::move(*read) : std::nullopt;
}

void register_analysers() { first_look::add("text recognised at import", keep_text_at_import); }

}  // namespace importer
