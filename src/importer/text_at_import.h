// Reading the text in a picture while it is prepared at Go. The text-recognition module
// installs its recogniser here when it is built into the program; until one is installed,
// or while the import-time switch is off, nothing is recognised.
//
// The switch is the settings' published `OCR_ON_IMPORT_ACTIVE` (`ocr_on_import` outside
// lowpower), set whenever the settings are loaded or replaced.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "library/first_look.h"
#include "umbra/picture.h"

namespace importer {

// What recognition found in one picture; it lives beside the first look at a new photo,
// whose analysers read it.
using RecognizedText = first_look::RecognizedText;

// The engine's name as stored in `photo_text.engine`.
inline constexpr const char kTextEngine[] = "tesseract";

struct TextRecognizer {
    std::function<bool()> available;
    std::function<std::expected<RecognizedText, std::string>(const umbra::Picture&)> recognize;
};

// Puts a recogniser in place (an empty one removes it). Thread-safe.
void install_text_recognizer(TextRecognizer recognizer);

// Whether read_text_at_import would read a picture's text now: the switch is on and a
// recogniser is installed and available.
bool text_at_import_wanted();

// The picture's text when the switch is on and a recogniser is installed and available; a
// recognition error is one line on the standard error stream and gives none.
std::optional<RecognizedText> read_text_at_import(const umbra::Picture& picture);

// The same, telling a picture not read (none: the switch is off or no recogniser is there)
// from one read that holds no text or whose reading failed (an empty inner value).
std::optional<std::optional<RecognizedText>> read_text_if_wanted(const umbra::Picture& picture);

// Adds the keeping of the text recognised at preparation (a `photo_text` row) to the first
// look at a new photo. A failure to write it is dropped: it never fails the import.
void register_analysers();

}  // namespace importer
