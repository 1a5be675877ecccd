// Steward's lessons: one row of `steward_lessons` per filing made while lesson sharing is on,
// waiting on this computer until it is packed and sent. Lessons carry no numbers that name a
// photo: the text on it, the sorter's confidence and the like travel as bands.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/result.h"

namespace steward_lesson {

// The band of a value from 0 to 1: "lt20", "b20_40", "b40_60", "b60_80", "b80_95", "gte95",
// compared in single precision against 0.2, 0.4, 0.6, 0.8 and 0.95, the first "less than"
// choosing. Callers check that the value is finite and in range first.
std::string_view band_for(float v);

// The band of a photo's text density; none when there is no density, or it is negative or not
// a number. A density at or above 0.2 (most screenshots) is the top band: none would read as
// "never checked for text".
std::optional<std::string_view> text_density_band(std::optional<float> density);

// What a lesson records of a filing besides the answer. The three flags are present or absent
// together.
struct LessonFacts {
    std::optional<float> text_density;
    std::optional<bool> was_in_a_category_folder, already_in_chosen, was_in_unknown;
};

// The photo's text density and where it was filed before (`previous`, none for the ordinary
// photographs) against the chosen code. Never fails.
LessonFacts lesson_facts(catalog::Connection& conn, int64_t photo_id, const std::optional<std::string>& previous,
                         std::string_view chosen);

// The surface a lesson came from as stored: "batch_review" and "mass_confirm" as they are,
// every other text "sort_the_others", none stays none.
std::optional<std::string> stored_surface(const std::optional<std::string>& surface);

inline constexpr int64_t kLessonCap = 20000;
inline constexpr const char* kQueueFull =
    "Orrerium is holding as many Steward lessons as it will hold at once, so this one was not queued. Nothing "
    "already queued has been lost. Those lessons will send, and then there will be room again.";

struct LessonInput {
    std::string chosen;
    std::optional<std::string> guess;
    std::optional<float> confidence;
    std::optional<int64_t> score;      // 0..255, else left out
    std::optional<int64_t> threshold;  // 0..255, else left out
    std::string reasons;
    LessonFacts facts;
    std::optional<std::string> surface;
};

// Writes one lesson when `queue` is on and the choice is not "unknown": the id of the new row,
// none when nothing was to be queued, or a sentence (the queue is full, the insert failed).
// Every lesson written adds one to `lessons_taught_total`.
Result<std::optional<int64_t>> queue_lesson(catalog::Connection& conn, bool queue, const LessonInput& lesson);

}  // namespace steward_lesson
