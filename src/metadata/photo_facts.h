// The plain-words description of one photo. Orrerium has no model that recognises what a
// picture shows, so the description is built only from facts that can be checked against
// the file: the meme and screenshot detector's filing, the camera's metadata, the stored
// dimensions, the recognised text and the recorded time. It never names a subject.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "core/json.h"

namespace metadata {

// The photo's `photo_text` row.
struct PhotoTextFacts {
    std::string text;
    int32_t word_count = 0;
    int32_t line_count = 0;
    float text_density = 0;  // share of the frame covered by recognised words
};

// What the catalog records about one photo, as the describer reads it.
struct PhotoFacts {
    std::string original_name;
    std::string taken_at;  // local time, "YYYY-MM-DD HH:MM:SS"
    bool is_video = false;
    std::optional<int64_t> width, height;
    std::optional<std::string> camera_make, camera_model, lens_model;
    std::optional<double> focal_len;
    std::optional<int64_t> focal_len_35;
    std::optional<double> f_number, exposure_time;
    std::optional<std::string> exposure_label;
    std::optional<int64_t> iso;
    std::optional<bool> flash_fired;
    bool has_gps = false;  // both coordinates are recorded; the coordinates are not kept
    std::optional<std::string> routed_kind;
    bool not_a_meme = false;
    std::optional<PhotoTextFacts> text;
};

// One fact the description rests on: a fixed code, a badge label, the plain-words reason
// and the kind of evidence ("classifier", "exif", "geometry", "ocr" or "clock").
struct PhotoFact {
    std::string code;
    std::string label;
    std::string because;
    std::string source;
    bool operator==(const PhotoFact&) const = default;
};

struct PhotoDescription {
    std::string sentence;
    std::vector<PhotoFact> tags;
    std::vector<std::string> sources;
    bool knows_subject = false;
    std::string subject_note;
    std::string describer;
    bool has_substance = false;  // anything beyond the recorded time could be said
};
void to_json(core::Json& j, const PhotoFact& f);
void to_json(core::Json& j, const PhotoDescription& d);

inline constexpr const char* kSubjectNote =
    "Orrerium has not looked at what this picture shows. This description is assembled from the camera's own "
    "metadata, any text read out of the image, and the file's shape \u2014 nothing here identifies a subject, a "
    "place or a person.";
inline constexpr const char* kDescriber = "orrerium-signals v1";

// Builds the description from the facts alone; reads nothing else and never fails.
PhotoDescription describe_photo(const PhotoFacts& facts);

// "2 s", "2.5 s", "1/250 s"; empty for 0 or less.
std::string format_exposure(double seconds);
// "07JUL2023 at 7:05 pm", "07JUL2023", or the text unchanged when its date does not read.
std::string format_taken_at(std::string_view taken_at);

// Reads the photo's row and its recognised-text row and describes it. Nothing when the
// photo is not in the catalog or its row cannot be read; a text row that cannot be read
// only leaves the text facts out. Needs the connection to itself while it runs.
std::optional<PhotoFacts> load_photo_facts(catalog::Connection& conn, int64_t photo_id);
std::optional<PhotoDescription> load_photo_details(catalog::Connection& conn, int64_t photo_id);

}  // namespace metadata
