/*
 * Stores what one sorting decision taught as a row of steward_lessons, and later reduces such a
 * row to the coarse form that can be shared. On the way in, queue_lesson splits the reasons text,
 * bands the text density and inserts the row. On the way out, lesson_row_from_stored copies
 * nothing on trust: codes, categories and bands pass only when they match the fixed vocabulary
 * held here, and numbers become bands. The same vocabulary feeds share_disclosure, so the user is
 * shown the clue names the rows can carry. The names from band_for, band_names and the values in
 * representative_value have to agree with each other.
 */
#include "steward/steward_lesson.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "core/dates.h"
#include "core/text.h"
#include "platform/digest.h"
#include "steward/steward_adapter.h"
#include "steward/steward_outbox.h"
#include "updates/updater.h"

// The key lessons would be sealed to is published by the shared trainer and given when the
// program is built; a build without it holds every lesson.
#ifndef ORRERIUM_STEWARD_TRAINER_KEY
#define ORRERIUM_STEWARD_TRAINER_KEY ""
#endif

namespace steward_lesson {

// Lower bounds belong to the band: 0.2 is already "b20_40" and 0.95 is "gte95". Callers check
// range and finiteness first, because a NaN fails every comparison and would come out as "gte95".
std::string_view band_for(float v) {
    if (v < 0.2f) return "lt20";
    if (v < 0.4f) return "b20_40";
    if (v < 0.6f) return "b40_60";
    if (v < 0.8f) return "b60_80";
    if (v < 0.95f) return "b80_95";
    return "gte95";
}

// No band for a missing, non-finite or out-of-range density, so a bad reading is stored as NULL
// and not as an extreme band.
std::optional<std::string_view> text_density_band(std::optional<float> density) {
    // The density is the share of the frame under text, 0 to 1, and the band names are shares
    // too ("lt20" is less than a fifth): the band is the one that holds the value itself.
    if (!density || !std::isfinite(*density) || *density < 0.0f || *density > 1.0f) return std::nullopt;
    return band_for(*density);
}

// Reads the density from the catalog and derives the three flags from the category the photo had
// before. With previous "memes" and chosen "memes" the flags are true, true, false; with previous
// "unknown" and another choice they are false, false, true. With no previous category all three
// are false, not unset.
LessonFacts lesson_facts(catalog::Connection& conn, int64_t photo_id, const std::optional<std::string>& previous,
                         std::string_view chosen) {
    LessonFacts f;
    // The density is optional: a failed query, no row for the photo or a NULL column leaves it
    // unset, and the lesson goes on without it.
    if (auto st = conn.prepare("SELECT text_density FROM photo_text WHERE photo_id = ?1")) {
        st->bind(1, photo_id);
        if (auto row = st->step(); row && *row && !st->is_null(0))
            f.text_density = static_cast<float>(st->column_double(0));
    }
    f.was_in_a_category_folder = previous.has_value() && *previous != "unknown";
    f.already_in_chosen = previous.has_value() && *previous == chosen;
    f.was_in_unknown = previous.has_value() && *previous == "unknown";
    return f;
}

// Keeps the two special surfaces and folds every other name into "sort_the_others", so no free
// text reaches the column. A missing surface stays missing here and is stored as NULL.
std::optional<std::string> stored_surface(const std::optional<std::string>& surface) {
    if (!surface) return std::nullopt;
    if (*surface == "batch_review" || *surface == "mass_confirm") return *surface;
    return std::string("sort_the_others");
}

namespace {

// Joins with a bare comma and no space. pieces() splits on the same comma without trimming, so the
// two have to change together.
std::string joined(const std::vector<std::string_view>& items) {
    std::string out;
    for (auto item : items) {
        if (!out.empty()) out += ',';
        out += item;
    }
    return out;
}

// Keeps three states apart: NULL for not known, 0 for no, 1 for yes.
std::optional<int64_t> flag(const std::optional<bool>& b) {
    if (!b) return std::nullopt;
    return *b ? 1 : 0;
}

// A value outside 0 to 255 is dropped, not clamped: 256 and -1 are both stored as NULL.
std::optional<int64_t> byte_range(const std::optional<int64_t>& v) {
    if (!v || *v < 0 || *v > 255) return std::nullopt;
    return v;
}

}  // namespace

// Success without an id means there was nothing to queue: queueing is off, or the choice was
// "unknown", which teaches nothing. A full queue and a database error are failures. The id of the
// new row is returned otherwise.
Result<std::optional<int64_t>> queue_lesson(catalog::Connection& conn, bool queue, const LessonInput& lesson) {
    if (!queue || lesson.chosen == "unknown") return std::optional<int64_t>{};
    // The cap is checked before the insert, so a full queue refuses the new lesson and keeps the
    // old ones. If the count itself cannot be read, the insert is still tried.
    if (auto held = conn.query_int("SELECT COUNT(*) FROM steward_lessons"); held && *held && **held >= kLessonCap)
        return fail(kQueueFull);

    // Both lists hold views into lesson.reasons, which has to stay alive until they are joined for
    // binding below.
    std::vector<std::string_view> signals, evidence;
    std::string_view rest = lesson.reasons;
    for (;;) {
        const std::size_t comma = rest.find(',');
        // Trimming comes before the test for '~', so a space after a comma does not hide the mark.
        // "no_exif, ~caption_band, flat_color" gives the signals "no_exif,flat_color" and the
        // evidence "caption_band".
        std::string_view piece = core::trim_white_space(rest.substr(0, comma));
        if (!piece.empty()) {
            if (piece.starts_with('~')) evidence.push_back(piece.substr(1));
            else signals.push_back(piece);
        }
        // Without a comma the piece was the last one. The test has to come before the next substr,
        // since npos + 1 wraps to 0 and the loop would read the same text for ever.
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }

    auto st = conn.prepare(
        "INSERT INTO steward_lessons(chosen, guess, confidence, score, threshold, signals, evidence, source, day, "
        "text_density_band, was_in_a_category_folder, already_in_chosen, was_in_unknown, surface) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, lesson.chosen).bind(2, lesson.guess);
    if (lesson.confidence) st->bind(3, static_cast<double>(*lesson.confidence));
    else st->bind_null(3);
    // The numbers are positions in the column list of the INSERT, so adding or moving a column
    // means renumbering the binds with it. Absent optionals go in as NULL.
    st->bind(4, byte_range(lesson.score)).bind(5, byte_range(lesson.threshold));
    st->bind(6, joined(signals)).bind(7, joined(evidence)).bind(8, "trainer").bind(9, core::today_ymd());
    if (auto band = text_density_band(lesson.facts.text_density)) st->bind(10, *band);
    else st->bind_null(10);
    st->bind(11, flag(lesson.facts.was_in_a_category_folder)).bind(12, flag(lesson.facts.already_in_chosen));
    st->bind(13, flag(lesson.facts.was_in_unknown)).bind(14, stored_surface(lesson.surface));
    if (auto ran = st->run(); !ran) return fail(std::move(ran.error()));
    // Read straight after the insert: SQLite keeps one last row id for the connection, and a later
    // insert on it would replace the value.
    const int64_t id = conn.last_insert_rowid();
    // Counted only once the row is stored, so refused or failed lessons do not add to the total.
    steward_adapter::add_to_lessons_taught(conn, 1);
    return std::optional<int64_t>(id);
}

// ---- vocabulary

namespace {

// The codes of the vocabulary; their sentences are the sorter's own, from its one table.
Code code_of(std::string_view code) { return Code{code, *steward_adapter::known_sentence(code)}; }

}  // namespace

// Built on first use and kept for the life of the program, which lets next_known_signal hand out
// codes from it. Its order is also the order of signals_not_fired in a row.
const std::vector<Code>& signal_list() {
    static const std::vector<Code> list = [] {
        std::vector<Code> v;
        for (std::string_view code : {"no_exif", "text_density", "flat_color", "ui_chrome", "name_hit", "caption_band",
                                      "axis_edges", "pure_runs", "palette_poverty", "screen_dims", "png_large"})
            v.push_back(code_of(code));
        return v;
    }();
    return list;
}

// The clues for a screenshot come first, then those for a meme, with no code twice. Several codes,
// such as "caption_band" and "axis_edges", are also in signal_list. The vector is built anew on
// each call, so callers keep their own copy while looping.
std::vector<Code> evidence_list() {
    static constexpr std::string_view screen[] = {"axis_edges",   "pure_runs",           "palette_poverty",
                                                  "screen_dims", "dense_interior_edges", "name_screenshot"};
    static constexpr std::string_view meme[] = {"caption_band", "photo_interior", "name_meme"};
    std::vector<Code> out;
    for (auto code : screen) out.push_back(code_of(code));
    for (auto code : meme) out.push_back(code_of(code));
    return out;
}

// Lowest band first. representative_value pairs these names with its numbers by index, and
// band_for spells the same six names.
const std::vector<std::string_view>& band_names() {
    static const std::vector<std::string_view> names = {"lt20", "b20_40", "b40_60", "b60_80", "b80_95", "gte95"};
    return names;
}

// Stands in for the exact confidence: 0.83 falls in "b80_95" and becomes 0.875. Each value lies
// inside its own band, so banding it again gives the same name. An unknown name gives none.
std::optional<float> representative_value(std::string_view band) {
    static constexpr float values[] = {0.1f, 0.3f, 0.5f, 0.7f, 0.875f, 0.975f};
    const auto& names = band_names();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == band) return values[i];
    return std::nullopt;
}

// Returns the matching literal and not the argument, so the result stays valid after the caller's
// text is gone.
std::optional<std::string_view> builtin_category_code(std::string_view code) {
    for (std::string_view known : {"others", "screenshots", "memes", "anime", "unknown"})
        if (known == code) return known;
    return std::nullopt;
}

// Moves `at` past the match it returns, so repeated calls walk the whole list. Unknown texts are
// skipped silently, and none means the end was reached. The returned code comes from the fixed
// list, not from the stored text.
std::optional<std::string_view> next_known_signal(std::vector<std::string>::const_iterator& at,
                                                  std::vector<std::string>::const_iterator end) {
    const auto& signals = signal_list();
    while (at != end) {
        const std::string& text = *at++;
        for (const auto& s : signals)
            if (s.code == text) return s.code;
    }
    return std::nullopt;
}

// ---- lesson rows

namespace {

// Checks the shape only, ten characters with digits around two dashes; it does not check that the
// month and day exist.
bool is_day(std::string_view d) {
    if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
    for (std::size_t i = 0; i < d.size(); ++i)
        if (i != 4 && i != 7 && (d[i] < '0' || d[i] > '9')) return false;
    return true;
}

// Takes 32 to 64 lower-case hex digits. Upper-case digits are refused, and a refused id means no
// row at all.
bool is_install_id(std::string_view id) {
    if (id.size() < 32 || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

// Empty pieces are dropped, so an empty column gives an empty list and not a list with one empty
// name.
std::vector<std::string> pieces(std::string_view text) {
    std::vector<std::string> out;
    for (;;) {
        const std::size_t comma = text.find(',');
        std::string_view piece = text.substr(0, comma);
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        text = text.substr(comma + 1);
    }
    return out;
}

// Takes whole percents: 72 becomes 0.72 and "b60_80", and 20 is already "b20_40". Anything outside
// 0 to 100 gives no band.
std::optional<std::string> percent_band(const std::optional<int64_t>& v) {
    if (!v || *v < 0 || *v > 100) return std::nullopt;
    return std::string(band_for(static_cast<float>(*v) / 100.0f));
}

// The buffer has room for the largest digest OpenSSL offers; `length` reports the bytes really
// written, 32 for SHA-256, which make 64 hex characters.
std::string sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    return platform::to_hex(std::span<const uint8_t>(digest, length));
}

}  // namespace

// Builds the shareable row from a stored one, or none when the choice is "unknown" or the install
// id is malformed. Other damaged fields do not refuse the row; they are left out or replaced. The
// guess and the final category have to be set before the action, which compares them.
std::optional<steward::parcel::LessonRow> lesson_row_from_stored(std::string_view install_id,
                                                                 const StoredLesson& stored) {
    using namespace steward::parcel;
    // A day of the wrong shape is replaced by today's, so stray text in that column never enters
    // the key below.
    const std::string day = is_day(stored.day) ? stored.day : core::today_ymd();
    const auto signal_pieces = pieces(stored.signals);
    const auto evidence_pieces = pieces(stored.evidence);
    if (stored.chosen == "unknown" || !is_install_id(install_id)) return std::nullopt;

    LessonRow row;
    // A guess needs its confidence, and both have to pass: a built-in category and a finite value
    // from 0 to 1. Otherwise guess and confidence_bucket both stay empty, and the lesson counts as
    // sorted by hand.
    if (stored.guess && stored.confidence) {
        float c = static_cast<float>(*stored.confidence);
        if (c == 0.0f) c = 0.0f;  // a negative zero counts as 0
        const auto code = builtin_category_code(*stored.guess);
        if (std::isfinite(c) && c >= 0.0f && c <= 1.0f && code) {
            const std::string_view band = band_for(c);
            row.guess = LessonGuess{std::string(*code), *representative_value(band)};
            row.confidence_bucket = std::string(band);
        }
    }
    row.score_band = percent_band(stored.score);
    row.threshold_band = percent_band(stored.threshold);

    // The loop has no step of its own, since next_known_signal advances `at`. A signal stored
    // twice is kept twice.
    for (auto at = signal_pieces.cbegin();;) {
        auto code = next_known_signal(at, signal_pieces.cend());
        if (!code) break;
        row.signals.emplace_back(*code);
    }
    if (!row.signals.empty()) {
        std::string features;
        for (const auto& s : row.signals) features += (features.empty() ? "" : ", ") + s;
        row.features = std::move(features);
    }
    // The complement over the fixed list: with "no_exif" and "ui_chrome" fired, the other nine
    // signals are listed here.
    for (const auto& s : signal_list())
        if (std::find(row.signals.begin(), row.signals.end(), s.code) == row.signals.end())
            row.signals_not_fired.emplace_back(s.code);

    const auto evidence = evidence_list();
    // The code is copied from the fixed list, so a stored piece that matches no known clue is
    // dropped.
    for (const auto& piece : evidence_pieces)
        for (const auto& e : evidence)
            if (e.code == piece) row.evidence.emplace_back(e.code);
    for (const auto& e : evidence)
        if (std::find(row.evidence.begin(), row.evidence.end(), e.code) == row.evidence.end())
            row.evidence_not_present.emplace_back(e.code);

    // A category the user made becomes "custom", so its name never enters the row.
    const auto final_code = builtin_category_code(stored.chosen);
    row.final_ = final_code ? std::string(*final_code) : std::string("custom");
    // Only a name from band_names is passed on; any other stored text leaves the field unset.
    if (stored.text_density_band) {
        const auto& names = band_names();
        if (std::find(names.begin(), names.end(), *stored.text_density_band) != names.end())
            row.text_density_band = *stored.text_density_band;
    }
    // The same install, lesson number and day give the same key every time. Lesson 7 hashes
    // "<install id>:lesson:7:<day>". Changing this text would give lessons already shared a
    // different key.
    row.key = sha256_hex(std::string(install_id) + ":lesson:" + std::to_string(stored.id) + ":" + day);
    // No usable guess is manual. A guess is always a built-in code, so it can never equal
    // "custom": guessing "memes" for a photo put in a category of the user's own counts as an
    // override.
    row.action = !row.guess ? LessonAction::manual
                 : row.guess->category == row.final_ ? LessonAction::agree
                                                     : LessonAction::override_;
    // A missing or unfamiliar surface also ends as sort_the_others, matching what stored_surface
    // writes.
    row.surface = stored.surface == "batch_review"   ? LessonSurface::batch_review
                  : stored.surface == "mass_confirm" ? LessonSurface::mass_confirm
                                                     : LessonSurface::sort_the_others;
    row.domain = "orrerium.sort";
    return row;
}

// ---- the disclosure

std::string run_steward_share(bool sharing_on, const std::function<void(const std::string&)>& phase_started) {
    if (phase_started) phase_started("preparing");
    return steward_outbox::share_refusal(sharing_on);
}

std::string lesson_endpoint() { return updater::relay_endpoint().origin + kLessonPath; }

// Builds the disclosure the user reads. The sentences are fixed text that nothing ties to
// LessonRow, so a change to the row's fields has to be matched here by hand. The endpoint and clue
// names are taken from the live values.
core::Json share_disclosure() {
    static const char* what_leaves[] = {
        "key \u2014 an id for this one lesson, worked out on this computer from this install's random id, the "
        "lesson's number and its day. It is not made from the photo and cannot be turned back into one.",
        "phash \u2014 left empty. Orrerium sends no fingerprint of the picture.",
        "w and h \u2014 both 0. The photo's size is not sent.",
        "guess \u2014 what Steward thought, and how sure it was as a coarse band (never the exact score). Only where "
        "Steward holds a trained opinion, which today is the meme/screenshot call.",
        "final \u2014 the category you chose, by its built-in name from the list below. A category you made "
        "yourself is sent as the single word \u201ccustom\u201d, never by the name you gave it.",
        "action \u2014 whether you agreed with Steward, overruled it, or sorted by hand.",
        "surface \u2014 which screen you sorted on: Sort the Others, the batch review, or the photograph "
        "confirmation.",
        "features \u2014 which of Steward's own named clues were true for that photo. The same clue names the "
        "Sorting page and Help already show you, listed in full below.",
        "domain \u2014 which part of the app the lesson is about. Always \u201correrium.sort\u201d in this build "
        "\u2014 never a name you chose.",
        "evidence \u2014 which of the meme/screenshot check's own clues were found true for that photo, by name "
        "from the same fixed list Help already shows you.",
        "evidence_not_present \u2014 which of those same meme/screenshot clues were looked for and NOT found. A "
        "clue that stayed silent is evidence too.",
        "signals \u2014 the same clues as \u201cfeatures\u201d above, sent a second time as a list instead of one "
        "joined line, for a reader that wants them one at a time.",
        "signals_not_fired \u2014 which of Steward's own named clues were looked for and NOT true for that photo "
        "\u2014 the other half of \u201cfeatures\u201d.",
        "confidence_bucket \u2014 how sure Steward was, as the same coarse band \u201cguess\u201d already carries, "
        "spelled out here as its own field.",
        "score_band \u2014 how strongly Steward's own sorter scored the photo \u2014 a coarse band, never the exact "
        "score.",
        "threshold_band \u2014 where this computer's move threshold sits \u2014 a coarse band, never the exact "
        "number, because the exact number is a setting you could have changed.",
        "text_density_band \u2014 how much of the picture is covered in readable text, as a coarse band of a scale "
        "on which a fifth of the picture covered already counts as full (the top band). Sent only when Orrerium "
        "has read the photo's text.",
        "The parcel's cover sheet: this install's random id, the app version, the Steward model version, the day, "
        "the counts by category, and the consent you gave. All of it is sealed on this computer to a key only the "
        "trainer holds. The server it passes through stores bytes it has no key to read.",
    };
    static const char* never_leaves[] = {
        "The photo. Any photo, any thumbnail, any pixel.",
        "Its file name, its folder, its path, or your library's location.",
        "Its content hash \u2014 deliberately left out: a hash teaches a model nothing, and would let somebody "
        "holding a picture check whether it was yours.",
        "The date the photo was taken, where it was taken, or anything else from inside the file.",
        "Anything you typed \u2014 including the names of categories you made.",
        "This is not a setting. The message a lesson travels in has no field that could hold any of the above, and "
        "a test proves a file path fed into every one of its fields comes out the other side as nothing.",
    };
    std::vector<std::string> names;
    for (const auto& s : signal_list()) names.push_back(std::string(s.code) + " \u2014 " + std::string(s.says));
    for (const auto& e : evidence_list())
        names.push_back(std::string(e.code) + " \u2014 " + steward_adapter::describe_signal(e.code));
    // Codes in both lists are added twice. std::unique drops only neighbouring equal lines, so the
    // sort has to come first; a pair collapses only when both sentences are the same.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());

    core::Json j = core::Json::object();
    j["endpoint"] = lesson_endpoint();
    j["what_leaves"] = core::Json::array();
    for (const char* line : what_leaves) j["what_leaves"].push_back(line);
    j["never_leaves"] = core::Json::array();
    for (const char* line : never_leaves) j["never_leaves"].push_back(line);
    j["signal_names"] = names;
    j["category_names"] = {"Photographs", "Screenshots", "Memes", "Anime & Animated", "Unknown"};
    j["sentence"] =
        "When you sort a photo, Orrerium can send what it learned \u2014 the category you chose, the clues it had "
        "spotted, and how sure it was \u2014 to help train the sorter everyone shares. The photo itself never "
        "leaves, and cannot.";
    return j;
}

// ---- the trainer's key

namespace {
// A function-local static, so it exists before its first use whatever the order of start-up.
std::optional<std::string>& trainer_key_override() {
    static std::optional<std::string> key;
    return key;
}
}  // namespace

// Given none, trainer_public_key goes back to the key text of the build.
void set_trainer_key_for_tests(std::optional<std::string> hex) { trainer_key_override() = std::move(hex); }

// Decodes 64 hex characters into 32 bytes, taking either letter case. A wrong length and a wrong
// character give the same failure.
Result<std::vector<uint8_t>> trainer_public_key() {
    const std::string text = trainer_key_override().value_or(ORRERIUM_STEWARD_TRAINER_KEY);
    constexpr const char* kBadKey = "a steward public key is 64 hex characters";
    // This check also keeps text[i + 1] in the loop below inside the string.
    if (text.size() != 64) return fail(kBadKey);
    auto nibble = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> key;
    for (std::size_t i = 0; i < 64; i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return fail(kBadKey);
        // The first character of a pair is the high half: "aF" gives 10 * 16 + 15 = 175.
        key.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return key;
}

}  // namespace steward_lesson
