// The meme detector: how much one decoded picture looks like a meme or a screenshot rather
// than a photograph, which of the two it leans to, and whether the evidence is strong and
// clean enough for the photo to be filed into a category folder without asking.
//
// It is a fixed evidence scorer over two small working copies of the picture (a 64 × 64 grey
// copy and a 32 × 32 colour copy, both made with a triangle filter), a few rows of the full-
// size grey version, the file's name and type, whether its EXIF names a camera, and what text
// recognition found in it. Every test that fires adds a named code with a fixed weight; the
// codes are words of the shared signal vocabulary Steward learns over.
//
// Everything here is pure computation on what the caller hands it, except the EXIF probe,
// which only reads the file: no catalog, no shared state, safe on any number of threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "umbra/picture.h"

namespace meme_detector {

// What text recognition found in the photo.
struct TextFacts {
    float text_density = 0;
    uint32_t word_count = 0;
    uint32_t line_count = 0;  // carried, not weighed
};

// The lean of a detection.
enum class MemeKind : uint8_t { none = 0, meme = 1, screenshot = 2, unsure = 3 };
// "meme", "screenshot", "unsure"; empty for none.
std::string_view kind_word(MemeKind kind);

struct MemeEvidence {
    std::vector<std::string> codes;        // signal codes that fired, in table order
    std::vector<std::string> protections;  // codes that speak for a real photograph
    std::vector<std::string> kind_codes;   // the codes behind the lean; empty when not routable
    bool routable = false;
    MemeKind kind = MemeKind::none;
    uint8_t score = 0;  // 0..100
};

// The picture as 8-bit luma (0.2126 red, 0.7152 green, 0.0722 blue; alpha dropped).
struct GreyImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> luma;  // row by row
};
GreyImage grey_version(const umbra::Picture& picture);

// The numbers the tests are decided on, for the curious and for tests.
struct Measures {
    std::vector<uint8_t> grey64;  // G, 64 × 64
    std::vector<uint8_t> rgb32;   // C, 32 × 32 × 3
    double interior_edges = 0;    // E
    uint32_t edge_pixels = 0;
    uint32_t axis_edge_pixels = 0;
    double dark_share = 0;
    double bright_share = 0;
    double interior_mean = 0;  // m
    uint32_t top_flat_rows = 0, bottom_flat_rows = 0;
    double chrome_contrast = 0;
    double flat_share = 0;           // F
    double interior_flat_share = 0;  // U
    double caption_top = 0, caption_middle = 0, caption_bottom = 0;
    double run_share = 0;  // R
    uint32_t palette = 0;  // P
    double mean_saturation = 0;
};
Measures measure(const umbra::Picture& picture, const GreyImage& grey);
// The same measures without a whole grey version in memory: an 8-bit picture's grey rows are
// made one at a time as they are read.
Measures measure(const umbra::Picture& picture);
// The same measures, each row of the grey version (`width` bytes) handed to `each_grey_row` as
// it is made, top to bottom, every row once, so that another reading of the same grey (the
// perceptual hash's, whose grey an 8-bit RGB picture's is) needs no pass of its own over the
// picture. A picture without a grey version hands over none.
using GreyRowFn = std::function<void(uint32_t y, const uint8_t* row)>;
Measures measure(const umbra::Picture& picture, const GreyRowFn& each_grey_row);

// The judgement from the measures of a picture of `width` × `height` pixels: all the judgement
// takes from the picture itself. `name` and the rest as below.
MemeEvidence judge_measures(const Measures& m, uint32_t width, uint32_t height, bool has_camera_exif,
                            std::string_view name, std::string_view extension, const std::optional<TextFacts>& text);

// The judgement. `name` is the photo's original name (or the file name), `extension` the
// lower-cased text after the last dot of the file's own name ("" without one). Never fails.
MemeEvidence detect_meme(const umbra::Picture& picture, const GreyImage& grey, bool has_camera_exif,
                         std::string_view name, std::string_view extension, const std::optional<TextFacts>& text);
// The same judgement, the grey version read row by row as `measure(picture)` does.
MemeEvidence detect_meme(const umbra::Picture& picture, bool has_camera_exif, std::string_view name,
                         std::string_view extension, const std::optional<TextFacts>& text);

// Decodes nothing: grey version, EXIF probe of `exif_file` and detection in one call.
MemeEvidence judge_picture(const umbra::Picture& picture, const std::filesystem::path& exif_file,
                           std::string_view name, std::string_view extension, const std::optional<TextFacts>& text);

// Whether the file's EXIF names a camera make or model or holds the time the picture was
// taken. Any failure (no file, another container, no or a broken EXIF block) is false.
bool read_camera_exif(const std::filesystem::path& file);

// The name rule of `name_hit`: "meme", "screenshot", "screen_shot", "fb_img", "received_" or a
// messaging app's "IMG-<eight digits>-WA…" anywhere in it, ASCII letter case ignored.
bool name_hit(std::string_view name);

// What the name alone says: "screenshot" and its spellings win over "meme".
enum class NameKind : uint8_t { neither, meme, screenshot };
NameKind name_kind(std::string_view name);

// 2 for name_meme and name_screenshot, 3 for photo_interior and dense_interior_edges, 1 else.
unsigned kind_code_weight(std::string_view code);

// The stored form: signal codes, then "!" + protection, "#" + the kind's word (not for kind
// none), "~" + kind code, joined by "," without spaces.
std::string reasons_text(const MemeEvidence& evidence);

// The text after the last dot of a file name, lower-cased; "" without one.
std::string extension_of(std::string_view file_name);

}  // namespace meme_detector
