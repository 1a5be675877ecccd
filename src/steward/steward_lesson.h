// Steward's lessons: one row of `steward_lessons` per filing made while lesson sharing is on,
// waiting on this computer until it is packed and sent. Lessons carry no numbers that name a
// photo: the text on it, the sorter's confidence and the like travel as bands.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "steward/parcel.h"

namespace steward_lesson {

// The band of a value from 0 to 1: "lt20", "b20_40", "b40_60", "b60_80", "b80_95", "gte95",
// compared in single precision against 0.2, 0.4, 0.6, 0.8 and 0.95, the first "less than"
// choosing. Callers check that the value is finite and in range first.
std::string_view band_for(float v);

// The band that holds a photo's text density (the share of the frame under text, 0 to 1): 0.05
// is "lt20", 0.3 "b20_40". None when there is no density, or it is not a number within 0 to 1.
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

// ---- the vocabulary "steward-vocabulary-v1": the only codes a lesson may name

struct Code {
    std::string_view code, says;
};
// The eleven signal codes, in their order.
const std::vector<Code>& signal_list();
// The nine evidence codes: the six clues of a screen capture, then the three of a meme.
std::vector<Code> evidence_list();
// The six band names, in order.
const std::vector<std::string_view>& band_names();
// The middle of a band's range (0.1, 0.3, 0.5, 0.7, 0.875, 0.975); none for another name.
std::optional<float> representative_value(std::string_view band);
// The vocabulary's own copy of one of the five built-in category codes, else none.
std::optional<std::string_view> builtin_category_code(std::string_view code);
// Advances `at` past texts that are not signal codes; the next signal code, none at the end.
std::optional<std::string_view> next_known_signal(std::vector<std::string>::const_iterator& at,
                                                  std::vector<std::string>::const_iterator end);

// ---- lesson rows

// One row of `steward_lessons` as read.
struct StoredLesson {
    int64_t id = 0;
    std::string chosen;
    std::optional<std::string> guess;
    std::optional<double> confidence;
    std::optional<int64_t> score, threshold;
    std::string signals, evidence, source, day;
    std::optional<std::string> text_density_band;
    std::optional<int64_t> was_in_a_category_folder, already_in_chosen, was_in_unknown;
    std::optional<std::string> surface;
};

// The only form in which a lesson ever leaves: codes of the vocabulary, numbers as bands, the
// chosen category as a built-in code or "custom", a key made from the install id, the lesson's
// id and its day. None for a lesson sorted into Unknown or an install id that is not 32 to 64
// lower-case hexadecimal characters.
std::optional<steward::parcel::LessonRow> lesson_row_from_stored(std::string_view install_id,
                                                                 const StoredLesson& stored);

// ---- what a lesson holds, in words, for the screens that let lessons leave

inline constexpr const char* kLessonPath = "/steward/steward.php?action=steward_submit";
std::string lesson_endpoint();
core::Json share_disclosure();

// The key lessons would be sealed to: 32 bytes, or "a steward public key is 64 hex characters".
Result<std::vector<uint8_t>> trainer_public_key();
void set_trainer_key_for_tests(std::optional<std::string> hex);

// The body of a `steward_share` job. Nothing is sealed or sent: it reports its "preparing"
// phase through `phase_started` and gives the sentence the job ends failed with, chosen from
// the sharing switch the job was started under and the trainer's key, as the start command
// chooses its refusal. No command starts such a job while sharing is held.
std::string run_steward_share(bool sharing_on, const std::function<void(const std::string&)>& phase_started);

}  // namespace steward_lesson
