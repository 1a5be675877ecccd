// Reading the text in a decoded picture. Three questions are answered here:
//
// - Can this computer read text at all, in which languages, and what is the user told? The
//   capability: probed once (tesseract's installed traineddata are its languages) and kept
//   until forgotten, so that a language installed meanwhile is seen by the next probe.
// - Which recogniser serves a piece of work? A backend: tesseract when the probe found a
//   language that starts, else one that only says why nothing can be read.
// - What does one picture say? Its text record: the lines and word boxes the recogniser
//   found (boxes in the picture's own pixels, whatever size it was read at), the text
//   joined and capped at 20,000 characters, and how much of the picture the words cover.
//
// Messages are lower-case fragments that sit inside a caller's sentence, except the
// display text of an error, which is a whole sentence. Nothing here touches a catalog.
//
// Threads: the capability sits behind a lock and is shared read-only; any number of threads
// may recognise at once, each with an engine of its own (engines are never shared between
// threads, and one made by a thread that ended is handed to the next thread that asks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "umbra/picture.h"

namespace glimmer::ocr {

// The engine's name, as stored beside every text it read.
inline constexpr std::string_view kEngineName = "tesseract";
// The largest picture side the recogniser is handed when the platform names no limit.
inline constexpr uint32_t kDefaultMaxDimension = 4000;
// The shortest side a picture is enlarged to before it is read.
inline constexpr uint32_t kMinShortSide = 40;
// Characters (Unicode scalar values) of text kept for one picture.
inline constexpr std::size_t kMaxTextChars = 20000;

// Where a missing language comes from: the Debian package of that language's traineddata.
inline constexpr std::string_view kInstallHint =
    "the Debian package tesseract-ocr-<language> (for English: sudo apt install tesseract-ocr-eng)";
// The fixed opening of the sentence a missing recogniser gives, which callers that retry
// such failures once a language is installed match on.
inline constexpr std::string_view kUnavailableOpening = "This computer has no text-recognition engine available (";

struct OcrCapability {
    bool available = false;
    std::vector<std::string> languages;  // ascending byte order, no repeats, no empty tags
    std::optional<std::string> engine_language;
    uint32_t max_image_dimension = 0;  // 0 when no engine started
    std::string detail;                // one sentence for the user
};

struct OcrError {
    enum class Kind : uint8_t { Unavailable, ReadFailed };
    Kind kind = Kind::ReadFailed;
    std::string text;

    static OcrError unavailable(std::string reason) { return {Kind::Unavailable, std::move(reason)}; }
    static OcrError read_failed(std::string detail) { return {Kind::ReadFailed, std::move(detail)}; }
    // "This computer has no text-recognition engine available (<reason>). Add one from
    // <install hint>." or "the text recogniser could not read this image: <detail>".
    std::string display() const;
    bool operator==(const OcrError&) const = default;
};

struct OcrWord {
    std::string text;
    std::optional<float> confidence;  // 0..1 as the recogniser gave it
    float x = 0, y = 0, width = 0, height = 0;
    // The recogniser read it turned from the picture as it stands: lines running up or down
    // the picture, taken for vertical writing or for a page on its side.
    bool turned = false;

    // The word's legibility: 0 for fewer than two characters or when fewer than two thirds
    // of them are letters or digits (Unicode Alphabetic or a numeric category); otherwise the
    // number of characters times the confidence held to 0..1 (1 without a confidence).
    float legible_characters() const;
};

// What one recognition yields: the line texts in the recogniser's order (blank lines
// dropped with their words) and the words, line by line.
struct RawRecognition {
    std::vector<std::string> lines;
    std::vector<OcrWord> words;
};

struct BackendInfo {
    std::string name;
    std::optional<std::string> lang;
    uint32_t max_image_dimension = 0;
};

class OcrBackend {
  public:
    virtual ~OcrBackend() = default;
    virtual BackendInfo info() const = 0;
    // Why this backend reads nothing at all, when it never can (no engine on this computer).
    virtual std::optional<OcrError> unavailable() const { return std::nullopt; }
    // Reads the picture as it is (any pixel layout); the boxes are in its pixels.
    virtual std::expected<RawRecognition, OcrError> recognize(const umbra::Picture& image) const = 0;
};

// ---- the capability and the backends

// The shared capability; the first call probes, later ones return the same record until
// forget_availability.
std::shared_ptr<const OcrCapability> availability();
void forget_availability();
// Tesseract when the probe says available, otherwise the backend that fails every reading
// with Unavailable and the probe's detail. Never fails.
std::unique_ptr<OcrBackend> open_backend();
// The installed recogniser languages (traineddata names without their extension, the
// orientation-and-script data left out), sorted and without repeats; empty when the data
// folder cannot be listed.
std::vector<std::string> recognizer_languages();
// The folder tesseract reads its traineddata from: TESSDATA_PREFIX when set, else the one it
// was built with.
std::string data_folder();
// How many pictures this process has handed to tesseract so far, over every thread: what
// the words of an import cost is told by it, and that a picture the finder found no text in
// was never read.
uint64_t engine_runs();

// The probe's record from what the platform reported (what availability() does with it).
OcrCapability compose_capability(std::vector<std::string> languages, bool engine_started,
                                 std::optional<std::string> engine_language, uint32_t platform_max_dimension);
// The tesseract language of a locale name such as "de_DE.UTF-8" (two-letter and three-letter
// language codes; "zh_TW" is traditional Chinese); none for "C", "POSIX" or an unknown one.
std::optional<std::string> language_of_locale(std::string_view locale);

// ---- where the text is

// A run of three or more glyph-like marks of about one size side by side: a line of text as
// it stands (`vertical` false) or on its side. Pixels of the picture searched.
struct TextLine {
    uint32_t x = 0, y = 0, width = 0, height = 0;
    uint32_t marks = 0;   // the glyphs (or glyphs run together) in it
    uint32_t glyph = 0;   // their usual height across the line
    bool vertical = false;
};
// A part of the picture to read: lines close to each other with a margin around them.
struct TextRegion {
    uint32_t x = 0, y = 0, width = 0, height = 0;
    uint32_t glyph = 0;  // the smallest usual glyph height of its lines; 0 when not known
};
struct TextFinding {
    std::vector<TextLine> lines;
    std::vector<TextRegion> regions;  // no two near each other; top to bottom, then left to right
    float share = 0;                  // 0..1, of the picture the regions cover
    // Marks too many to sort out (fine texture all over): the whole picture is one region.
    bool everywhere = false;
};
// Where the picture may hold text, without the recogniser: none for a picture without
// writing (a camera's light and noise, a smooth gradient). Pure; any thread.
TextFinding find_text(const umbra::Picture& picture);

// ---- reading one picture

struct TextRecord {
    std::string text;
    bool truncated = false;
    std::vector<std::string> lines;
    std::vector<OcrWord> words;  // boxes in pixels of the picture passed in
    uint32_t word_count = 0;
    uint32_t line_count = 0;
    float text_density = 0;  // 0..1
    float coverage = 0;      // 0..1, marked cells of a 64 × 64 grid
    std::string engine;
    std::string lang;
};

// The size a picture of w × h is read at with a recogniser limit (0 counts as 4000): its
// short side enlarged to 40 pixels, its long side brought within the limit (the limit
// wins); the same size when the factor is 1.
struct WorkingSize {
    uint32_t width = 0, height = 0;
    bool resized = false;
};
WorkingSize working_size(uint32_t width, uint32_t height, uint32_t limit);

// Reads the picture once with the backend. The picture is not changed.
std::expected<TextRecord, OcrError> read_text(const OcrBackend& backend, const umbra::Picture& image);

// The part of the picture inside the region (held to the picture), in its own layout.
umbra::Picture cut_out(const umbra::Picture& image, const TextRegion& region);

// Reads each region cut out of the picture on its own (read_text) and puts the readings
// together as one record of the whole picture: boxes in its pixels, the lines region after
// region, the measures over the whole picture. A region whose glyphs are all taller than
// the recogniser needs is reduced first, so that its smallest stand kReadGlyph pixels high:
// the recogniser brings every line to one height before it reads it, and finds the same
// words in a quarter of the pixels.
inline constexpr uint32_t kReadGlyph = 36;
std::expected<TextRecord, OcrError> read_regions(const OcrBackend& backend, const umbra::Picture& image,
                                                 const std::vector<TextRegion>& regions);
// The reading of a picture where the finding says text may be: nothing is read when it found
// none (the record of a picture without text), the whole picture when the regions cover at
// least half of it (reduced as a region is when all its text is large) or marks are all
// over it, else only the regions. What would be read (the whole picture or a region) whose
// lines stand sparsely in it is read only when one of its lines, read on its own, gives a
// word. A backend that can never read fails as it would.
std::expected<TextRecord, OcrError> read_found_text(const OcrBackend& backend, const umbra::Picture& image,
                                                    const TextFinding& finding);
// The share of the picture at and above which the whole picture is read rather than its regions.
inline constexpr float kWholePictureShare = 0.5f;
// The share of what would be read that its lines' strips must cover for it to be read without
// reading them first, and the legible characters (OcrWord::legible_characters) of a word
// read in them for it to be read then.
inline constexpr double kSparseLines = 0.5;
inline constexpr float kLegibleWord = 2.0f;
// The strips around the finding's lines whose middles lie within `within`, each with the
// margins the finder draws regions with and held to a width × height picture, in the order of
// the lines; their glyphs the lines' own.
std::vector<TextRegion> line_strips(const TextFinding& finding, const TextRegion& within, uint32_t width,
                                    uint32_t height);

// The share of a width × height picture the boxes cover (each counted once, held to 0..1),
// and the share of the 64 × 64 grid cells they touch.
float text_density(const std::vector<OcrWord>& words, uint32_t width, uint32_t height);
float grid_coverage(const std::vector<OcrWord>& words, uint32_t width, uint32_t height);
// The lines joined with "\n" and cut to 20,000 characters; true when it was cut.
std::pair<std::string, bool> joined_text(const std::vector<std::string>& lines);

struct TextSummary {
    std::string text;
    std::string lang;
    uint32_t word_count = 0;
    uint32_t line_count = 0;
    float text_density = 0;
    float coverage = 0;
    bool truncated = false;
};
// A backend opened for this call, then read_text; the summary of the record.
std::expected<TextSummary, OcrError> recognize_image(const umbra::Picture& image);

}  // namespace glimmer::ocr
