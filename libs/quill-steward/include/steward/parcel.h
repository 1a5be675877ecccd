// Lesson parcels, format "steward-lessons/1": one batch of Steward lessons in the form in which
// they are shown to the user and would leave the computer. A parcel is made of lesson rows that
// are already free of anything personal; this module only checks, counts and writes them.
//
// - A lesson line is one compact JSON object per row followed by a line feed.
// - The cover sheet describes the parcel, its keys in ascending byte order at every level.
// - The envelope joins the cover sheet and the lesson lines into one text.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace steward::parcel {

inline constexpr const char* kFormat = "steward-lessons/1";

struct LessonGuess {
    std::string category;
    float confidence = 0;
};

enum class LessonAction : uint8_t { agree = 0, override_ = 1, manual = 2, back_one_reverted = 3, delete_ = 4 };
enum class LessonSurface : uint8_t { sort_the_others = 0, batch_review = 1, mass_confirm = 2 };
enum class ParcelClass : uint8_t { labels, with_images };

const char* action_text(LessonAction a);
const char* surface_text(LessonSurface s);
const char* class_text(ParcelClass c);  // "labels" or "alpha-full"

struct LessonRow {
    std::string key;
    std::string phash;
    uint32_t w = 0, h = 0;
    std::optional<LessonGuess> guess;
    std::string final_;
    LessonAction action = LessonAction::manual;
    LessonSurface surface = LessonSurface::sort_the_others;
    std::optional<std::string> features, image, domain;
    std::vector<std::string> evidence, evidence_not_present, signals, signals_not_fired;
    std::optional<std::string> confidence_bucket, score_band, threshold_band, text_density_band;
};

struct ParcelHeader {
    std::string parcel_id, app, app_version, install_id, created_at, purpose, granted_at;
    bool image_consent = false;
    int64_t model_version = 0;
    uint64_t image_bytes = 0;
    ParcelClass class_ = ParcelClass::labels;
};

struct ParcelCounts {
    std::map<std::string, uint32_t> by_category;  // ascending byte order
    uint32_t items = 0, manual = 0, agreed = 0, overridden = 0, back_one = 0, marked_for_deletion = 0;
};

struct Parcel {
    std::string format = kFormat;
    std::string parcel_id, app, app_version, install_id, created_at, purpose, granted_at;
    bool image_consent = false;
    int64_t model_version = 0;
    ParcelCounts counts;
    uint64_t label_bytes = 0;
    uint64_t image_bytes = 0;
    ParcelClass class_ = ParcelClass::labels;
    std::vector<LessonRow> rows;
};

struct ParcelError {
    enum class Kind : uint8_t { no_rows, image_in_labels_only, no_image_consent, labels_only_claims_images };
    Kind kind = Kind::no_rows;
    std::string key;      // the row, for image_in_labels_only
    uint64_t bytes = 0;   // the claim, for labels_only_claims_images
    std::string sentence() const;
};

// Checks and counts the rows in order; the first refusal drops everything.
std::expected<Parcel, ParcelError> build_parcel(ParcelHeader header, std::vector<LessonRow> rows);

// One lesson line per row, each ending with a line feed.
std::string write_lesson_lines(const std::vector<LessonRow>& rows);

// The cover sheet as compact JSON text.
std::string cover_sheet(const Parcel& p);

// The envelope: {"format":…,"lessons_jsonl":…,"manifest":…}, compact.
std::string envelope(const Parcel& p, const std::string& lesson_lines);

// JSON text helpers the parcel writes with, shared with the profile file.
std::string json_string(std::string_view text);
// The shortest decimal that reads back as the same single-precision value; "null" when not finite.
std::string json_float(float v);

}  // namespace steward::parcel
