/*
 * Describes a photo or video in plain sentences and coded tags, using only what its catalogue rows
 * record. load_photo_details reads the photos row and the photo_text row into a PhotoFacts, then
 * describe_photo passes one Builder through a fixed series of steps that add sentences, tags and
 * source names. The order of those steps is the order of the output. Each step also sets the
 * Builder's substance flag when it has said something about the picture, and if none did, the
 * sentences are replaced by a statement that the file cannot be described. describe_photo itself
 * touches no database, so it can be run on facts built by hand.
 */
#include "metadata/photo_facts.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"
#include "core/utf8.h"
#include "settings/folders.h"

namespace metadata {

void to_json(core::Json& j, const PhotoFact& f) {
    j = core::Json::object();
    j["code"] = f.code;
    j["label"] = f.label;
    j["because"] = f.because;
    j["source"] = f.source;
}

// The tags are written through the PhotoFact overload above, so its key names are part of this
// object's shape too.
void to_json(core::Json& j, const PhotoDescription& d) {
    j = core::Json::object();
    j["sentence"] = d.sentence;
    j["tags"] = d.tags;
    j["sources"] = d.sources;
    j["knows_subject"] = d.knows_subject;
    j["subject_note"] = d.subject_note;
    j["describer"] = d.describer;
    j["has_substance"] = d.has_substance;
}

namespace {

// ---- small text helpers

std::string_view trim(std::string_view s) { return core::trim_white_space(s); }

// The first `n` characters; `cut` tells whether anything was left over.
std::string_view first_chars(std::string_view s, std::size_t n, bool& cut) {
    const std::string_view head = core::utf8_prefix(s, n);
    cut = head.size() < s.size();
    return head;
}

// A number in its shortest decimal form after rounding to one decimal: 50.0 -> "50",
// 4.26 -> "4.3".
std::string one_decimal(double v) {
    // Rounding comes before formatting because the shortest form of an unrounded 4.26 would keep
    // both decimals.
    const double r = std::round(v * 10.0) / 10.0;
    std::string out = fmt::format("{}", r);
    if (out.find_first_of("eE") != std::string::npos) {
        // Very large values: plain digits rather than an exponent.
        out = fmt::format("{:.1f}", r);
        // The fixed format always writes one decimal, so a whole number such as 1e20 has its ".0"
        // removed to match the short form.
        if (out.ends_with(".0")) out.resize(out.size() - 2);
    }
    return out;
}

// Absent, zero, negative, infinite and NaN values all count as not recorded, so callers can format
// the number or divide by it without further tests.
bool finite_above_zero(const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0; }

// An unsigned number the way the date fields are read: an optional "+", then only digits.
std::optional<uint32_t> read_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so v is at most 4294967295 before the next multiplication and
        // the 64-bit sum cannot overflow, however long the text is.
        if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

std::optional<uint32_t> field_at(std::string_view s, std::size_t from, std::size_t len) {
    // A text too short for the whole field gives none; this also keeps substr from throwing on a
    // start beyond the end.
    if (s.size() < from + len) return std::nullopt;
    return read_unsigned(s.substr(from, len));
}

// The recorded hour (characters 12-13), when it reads and is a real hour.
std::optional<uint32_t> recorded_hour(std::string_view taken_at) {
    auto h = field_at(taken_at, 11, 2);
    if (!h || *h >= 24) return std::nullopt;
    return h;
}

// Zero takes the plural, as in "0 lines"; only exactly 1 goes without the "s".
const char* plural(int64_t n) { return n == 1 ? "" : "s"; }

// ---- the description

struct Builder {
    // Sentences and tags stay in the order the steps add them. The flag substance only ever goes
    // from false to true, and it decides at the end whether the sentences are kept.
    std::vector<std::string> sentences;
    std::vector<PhotoFact> tags;
    std::vector<std::string> sources;
    bool substance = false;

    void source(const char* word) {
        // Compares by content and keeps the place of first use, so a source named by several steps
        // is listed once.
        if (std::find(sources.begin(), sources.end(), word) == sources.end()) sources.emplace_back(word);
    }
    // Adds the tag alone. The step that calls it must also call source() and set substance where
    // the fact warrants it; the tag for missing camera metadata deliberately does neither.
    void fact(const char* code, std::string label, std::string because, const char* src) {
        tags.push_back(PhotoFact{code, std::move(label), std::move(because), src});
    }
};

// Make and model as one name: the model alone when it already begins with the make. A
// blank text counts as not recorded (it would otherwise make "Photograph from a .").
std::optional<std::string> camera_name(const PhotoFacts& f) {
    auto usable = [](const std::optional<std::string>& t) { return t && !trim(*t).empty(); };
    const bool make = usable(f.camera_make), model = usable(f.camera_model);
    if (make && model) {
        // The comparison ignores ASCII case: make "Acme" with model "ACME X1" gives "ACME X1",
        // while model "X1" gives "Acme X1".
        if (core::ascii_lower(*f.camera_model).starts_with(core::ascii_lower(*f.camera_make))) return *f.camera_model;
        return *f.camera_make + " " + *f.camera_model;
    }
    if (make) return *f.camera_make;
    if (model) return *f.camera_model;
    return std::nullopt;
}

void first_sentence(Builder& b, const PhotoFacts& f, const std::string& kind, const std::optional<std::string>& camera) {
    // Returns before the kind is looked at, so a video never gets a classifier tag or source, and
    // the word "Video." alone does not count as substance.
    if (f.is_video) {
        b.sentences.emplace_back("Video.");
        return;
    }
    if (kind == "memes") {
        b.sentences.emplace_back("Captioned image over a photograph, by Orrerium's meme detector.");
        b.fact("captioned-image", "Captioned image", "Orrerium's meme detector found text laid over a photograph.",
               "classifier");
    } else if (kind == "unsure") {
        b.sentences.emplace_back(
            "Orrerium's screenshot detector could not decide whether this is a screenshot or a photograph.");
        b.fact("kind-unsure", "Kind unsure",
               "The screenshot detector's evidence did not favour either answer by enough to call it.", "classifier");
    } else if (kind == "screenshots") {
        b.sentences.emplace_back("Screenshot, by Orrerium's screenshot detector.");
        b.fact("screenshot", "Screenshot", "Orrerium's screenshot detector classified this file as a screenshot.",
               "classifier");
    } else {
        if (camera) {
            // A camera name is never blank, so substr(0, 1) holds one character. The char is
            // copied out before the temporary string is destroyed at the end of this statement.
            const char first = core::ascii_lower(camera->substr(0, 1)).c_str()[0];
            const bool vowel = first == 'a' || first == 'e' || first == 'i' || first == 'o' || first == 'u';
            b.sentences.push_back(fmt::format("Photograph from {} {}.", vowel ? "an" : "a", *camera));
        } else {
            b.sentences.emplace_back("Image.");
        }
        // Leaves before the classifier lines below: no detector verdict is quoted here. A named
        // camera gets its source and substance from describe_photo, and a bare "Image." gets
        // neither.
        return;
    }
    b.source("classifier");
    b.substance = true;
}

void shape(Builder& b, const PhotoFacts& f) {
    // Both sides must be present and above zero, which also keeps the ratio below from dividing by
    // zero.
    if (!f.width || !f.height || *f.width <= 0 || *f.height <= 0) return;
    const int64_t w = *f.width, h = *f.height;
    // Longer side over shorter, so it is at least 1 whichever way the picture stands. 4000 by 2000
    // gives 2.0 and is a panorama, 3000 by 2000 gives 1.5 and is a landscape, and 2000 by 4000 is
    // a portrait despite its ratio of 2.0.
    const double ratio = static_cast<double>(std::max(w, h)) / static_cast<double>(std::min(w, h));
    // A tall picture is never a panorama.
    const char* code = w > h ? (ratio >= 2.0 ? "panorama" : "landscape") : w < h ? "portrait" : "square";
    // The tag code stays the noun "panorama" while the sentence and the label need the adjective;
    // the other three words serve as both.
    const char* word = std::string_view(code) == "panorama" ? "panoramic" : code;
    b.sentences.push_back(fmt::format("{} \u00d7 {} pixels, {}.", w, h, word));
    b.fact(code, word, fmt::format("The stored dimensions are {} \u00d7 {} pixels.", w, h), "geometry");
    b.source("geometry");
    b.substance = true;
}

void camera_settings(Builder& b, const PhotoFacts& f) {
    // Collects the pieces of one comma-separated sentence in a fixed order: lens, focal length,
    // equivalent, aperture, exposure, ISO, flash. Missing pieces leave no gap.
    std::vector<std::string> parts;
    if (f.lens_model) {
        const auto lens = trim(*f.lens_model);
        if (!lens.empty()) parts.emplace_back(lens);
    }
    const bool focal = finite_above_zero(f.focal_len);
    if (focal) parts.push_back(one_decimal(*f.focal_len) + " mm");
    if (f.focal_len_35 && *f.focal_len_35 > 0) {
        const int64_t eq = *f.focal_len_35;
        // The focal length is "set" only when it is a real number; a stored infinity or a
        // NaN says nothing.
        const bool same = f.focal_len && std::isfinite(*f.focal_len) && std::round(*f.focal_len) == static_cast<double>(eq);
        // The equivalent is left out when it would repeat the focal length: 27.6 mm rounds to 28,
        // so an equivalent of 28 is not written again. The tags below are still decided from it.
        if (!same) parts.push_back(fmt::format("{} mm equivalent", eq));
        // 28 and below is wide and 85 and above is telephoto; 29 to 84 gets no tag.
        if (eq < 29)
            b.fact("wide-angle", "Wide angle", fmt::format("{} mm in 35 mm-equivalent terms.", eq), "exif");
        else if (eq > 84)
            b.fact("telephoto", "Telephoto", fmt::format("{} mm in 35 mm-equivalent terms.", eq), "exif");
    }
    if (finite_above_zero(f.f_number)) {
        const std::string aperture = one_decimal(*f.f_number);
        parts.push_back("f/" + aperture);
        // Tests the recorded number, not the rounded text: 2.04 is printed as f/2 but is above the
        // limit and gets no tag.
        if (*f.f_number <= 2.0)
            b.fact("wide-aperture", "Wide aperture", fmt::format("The aperture was f/{}.", aperture), "exif");
    }
    if (finite_above_zero(f.exposure_time)) {
        const std::string exposure = format_exposure(*f.exposure_time);
        parts.push_back(exposure);
        if (*f.exposure_time >= 1.0)
            b.fact("long-exposure", "Long exposure", fmt::format("The shutter was open for {}.", exposure), "exif");
    } else if (f.exposure_label) {
        // The stored label is used only when there is no usable number, so the two are never shown
        // together. It is copied as it stands and cannot lead to a long-exposure tag.
        const auto label = trim(*f.exposure_label);
        if (!label.empty()) parts.emplace_back(label);
    }
    if (f.iso && *f.iso > 0) {
        parts.push_back(fmt::format("ISO {}", *f.iso));
        if (*f.iso >= 3200) b.fact("high-iso", "High ISO", fmt::format("The camera recorded ISO {}.", *f.iso), "exif");
    }
    // Three states: fired, did not fire, and not recorded, which adds nothing to the sentence.
    if (f.flash_fired) {
        if (*f.flash_fired) {
            parts.emplace_back("flash fired");
            b.fact("flash-fired", "Flash fired", "The camera recorded that the flash fired.", "exif");
        } else {
            parts.emplace_back("flash did not fire");
        }
    }
    // Each tag above comes with at least one part, because an equivalent left out as a repeat
    // means the focal length itself was written. Returning here therefore never leaves a tag
    // without its source.
    if (parts.empty()) return;
    std::string sentence;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) sentence += ", ";
        sentence += parts[i];
    }
    b.sentences.push_back(sentence + ".");
    b.source("exif");
    b.substance = true;
}

// Joins the lines that are not blank with a middle dot, then keeps the first 160 characters and
// adds an ellipsis if anything was left over. "Menu\r\n\r\nSoup" becomes "Menu · Soup".
std::string snippet_of(std::string_view text) {
    std::string joined;
    std::size_t start = 0;
    // The "<=" lets an empty text make one harmless pass. After the last line, start becomes size
    // + 1, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        const auto line = trim(text.substr(start, end - start));
        if (!line.empty()) {
            if (!joined.empty()) joined += " \u00b7 ";
            joined += line;
        }
        start = end + 1;
    }
    bool cut = false;
    std::string out(first_chars(joined, 160, cut));
    if (cut) out += "\u2026";
    return out;
}

void recognised_text(Builder& b, const PhotoFacts& f) {
    // No text row and a row with no words are different statements: the first names no source, the
    // second credits "ocr" because the image was read. Neither sets substance.
    if (!f.text) {
        b.sentences.emplace_back("This image has not been read for text yet.");
        return;
    }
    const PhotoTextFacts& t = *f.text;
    // A count below zero can only come from a damaged row; it is no text either.
    if (t.word_count <= 0) {
        b.sentences.emplace_back("Orrerium read this image for text and found none.");
        b.source("ocr");
        return;
    }
    // An infinite or NaN density becomes 0, since converting such a value to an integer below
    // would be undefined.
    const float density = std::isfinite(t.text_density) ? t.text_density : 0.0f;
    // The density is a fraction of the frame, so 0.25 is shown as 25%.
    const auto percent = static_cast<int64_t>(std::round(static_cast<double>(density) * 100.0));
    const std::string snippet = snippet_of(t.text);
    std::string sentence = fmt::format("Recognised text: {} word{} on {} line{}, covering about {}% of the frame",
                                       t.word_count, plural(t.word_count), t.line_count, plural(t.line_count), percent);
    // Words may be counted while the stored text is blank; the sentence then ends without a
    // quotation.
    sentence += snippet.empty() ? "." : fmt::format(" \u2014 beginning \u201c{}\u201d.", snippet);
    b.sentences.push_back(std::move(sentence));
    // The recogniser here is Tesseract, run by Orrerium itself.
    b.fact("has-text", "Contains text", fmt::format("The text recogniser read {} words here.", t.word_count), "ocr");
    // Compares the fraction, not the rounded percentage: 0.096 is shown as about 10% but is not
    // tagged.
    if (density >= 0.1f)
        b.fact("text-heavy", "Text heavy", fmt::format("Recognised words cover about {}% of the frame.", percent), "ocr");
    b.source("ocr");
    b.substance = true;
}

}  // namespace

std::string format_exposure(double seconds) {
    // Written as a negated comparison so that NaN, which fails every comparison, is turned away
    // along with zero and negative times.
    if (!(seconds > 0) || !std::isfinite(seconds)) return "";
    if (seconds >= 1.0) {
        std::string value = fmt::format("{:.1f}", seconds);
        if (value.ends_with(".0")) value.resize(value.size() - 2);
        return value + " s";
    }
    // A vanishingly short (damaged) time saturates rather than overflowing the conversion.
    const double n = std::round(1.0 / seconds);
    // The constant becomes 2 to the power 64 as a double, so any n below it fits in 64 bits. An
    // infinite n, from a time too small to invert, also takes the maximum. An ordinary 0.008 gives
    // 1/125 s.
    const uint64_t whole = n >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(n);
    return fmt::format("1/{} s", whole);
}

std::string format_taken_at(std::string_view taken_at) {
    static constexpr const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                              "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    // A text that is too short, or whose date does not read, is returned as it was stored, so the
    // caller still has something to show.
    if (taken_at.size() < 10) return std::string(taken_at);
    const auto year = field_at(taken_at, 0, 4);
    const auto month = field_at(taken_at, 5, 2);
    const auto day = field_at(taken_at, 8, 2);
    if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::string(taken_at);
    // "2024-03-09T14:05:00" becomes "09MAR2024 at 2:05 pm". Fields are taken by position and the
    // separators between them are not looked at.
    std::string out = fmt::format("{:02}{}{}", *day, kMonths[*month - 1], *year);
    const auto hour = field_at(taken_at, 11, 2);
    const auto minute = field_at(taken_at, 14, 2);
    // The time is optional: if the hour or minute is missing or out of range, the date is returned
    // alone.
    if (hour && minute && *hour < 24 && *minute < 60) {
        // Hours 0 and 12 both show as 12, the first with am and the second with pm.
        const uint32_t h12 = *hour % 12 == 0 ? 12 : *hour % 12;
        out += fmt::format(" at {}:{:02} {}", h12, *minute, *hour < 12 ? "am" : "pm");
    }
    return out;
}

PhotoDescription describe_photo(const PhotoFacts& f) {
    Builder b;
    // 1.-2.
    const std::optional<std::string> camera = camera_name(f);
    // A set not_a_meme puts aside the routed kind whatever it is, and a file without a routed kind
    // is treated as a photo.
    const std::string kind = f.routed_kind && !f.not_a_meme ? *f.routed_kind : std::string("photo");

    // 3.-4.
    first_sentence(b, f, kind, camera);
    if (camera) {
        // For a photo the first sentence has already named the camera, so it is named here only
        // after a detector's sentence.
        if (!f.is_video && kind != "photo") b.sentences.push_back(fmt::format("Camera metadata says {}.", *camera));
        b.source("exif");
        b.substance = true;
    }

    // 5.-8.
    shape(b, f);
    camera_settings(b, f);
    if (f.has_gps) {
        b.sentences.emplace_back("Coordinates are recorded in this file.");
        b.fact("geotagged", "Geotagged",
               "The file carries GPS coordinates. Orrerium has not looked up what place they are.", "exif");
        b.source("exif");
        b.substance = true;
    }
    recognised_text(b, f);

    // 9. The time is shown but never counts as something said about the picture.
    const bool has_time = !trim(f.taken_at).empty();
    // Formatted once and kept, because the fallback further down clears the sentences and has to
    // state the time again.
    const std::string when = has_time ? format_taken_at(f.taken_at) : std::string();
    if (has_time) {
        b.sentences.push_back("Taken " + when + ".");
        b.source("clock");
        // Hours 0 to 5 and 20 to 23 get the tag. A date without a readable hour gets none, even
        // though its sentence is still written.
        if (auto hour = recorded_hour(f.taken_at); hour && (*hour < 6 || *hour >= 20))
            b.fact("clock-after-dark", "Clock says after dark",
                   fmt::format("The recorded time was {:02}:00-ish. This is the CLOCK, not the light \u2014 Orrerium "
                               "has not worked out where the sun was.",
                               *hour),
                   "clock");
    }

    // 10.
    if (!camera && !f.is_video) {
        b.sentences.emplace_back("No camera or lens was recorded for this file.");
        b.fact("no-camera-metadata", "No camera metadata",
               "Neither an EXIF make nor an EXIF model is stored for this file.", "exif");
    }

    // 11.
    if (!b.substance) {
        b.sentences.clear();
        // The replacement sentence already says there is no camera metadata, so the tag would
        // repeat it. Other tags and the sources stay, so a file known only by its time still lists
        // "clock".
        std::erase_if(b.tags, [](const PhotoFact& t) { return t.code == "no-camera-metadata"; });
        b.sentences.emplace_back(
            "Orrerium cannot describe this file. It has no camera metadata, no stored dimensions and no recognised "
            "text for it, so there is nothing it could say that would be true.");
        if (has_time) b.sentences.push_back("The only thing recorded is when it was taken: " + when + ".");
    }

    // 12.
    PhotoDescription d;
    for (std::size_t i = 0; i < b.sentences.size(); ++i) {
        if (i) d.sentence += ' ';
        d.sentence += b.sentences[i];
    }
    d.tags = std::move(b.tags);
    d.sources = std::move(b.sources);
    // No step here interprets what the picture shows, so this is fixed rather than worked out;
    // subject_note goes out with it.
    d.knows_subject = false;
    d.subject_note = kSubjectNote;
    d.describer = kDescriber;
    d.has_substance = b.substance;
    return d;
}

// ---- reading the facts

namespace {

// Optional column readers: NULL is absent, a value of another storage class spoils the
// row. Numbers accept a stored integer.
bool opt_text(const catalog::Statement& st, int col, std::optional<std::string>& out) {
    const int type = st.column_type(col);
    if (type == SQLITE_NULL) return true;
    // SQLite converts a value to whatever type is asked for, so a number would quietly read as
    // text. Checking the storage class first is what lets a damaged row be refused.
    if (type != SQLITE_TEXT) return false;
    out = st.column_text(col);
    return true;
}

bool opt_int(const catalog::Statement& st, int col, std::optional<int64_t>& out) {
    const int type = st.column_type(col);
    if (type == SQLITE_NULL) return true;
    if (type != SQLITE_INTEGER) return false;
    out = st.column_int(col);
    return true;
}

bool opt_number(const catalog::Statement& st, int col, std::optional<double>& out) {
    const int type = st.column_type(col);
    if (type == SQLITE_NULL) return true;
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return false;
    out = st.column_double(col);
    return true;
}

// Clamps instead of wrapping: 3000000000 becomes 2147483647. A wrapped count could turn negative,
// and recognised_text would then report that no text was found.
int32_t to_i32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

std::optional<PhotoTextFacts> read_text_row(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare("SELECT text, word_count, line_count, text_density FROM photo_text WHERE photo_id = ?1");
    if (!st) return std::nullopt;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    // All four columns must hold their expected type, NULL included among the refusals. A row that
    // fails is treated like no row, so the description says the image has not been read for text.
    if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_INTEGER ||
        st->column_type(2) != SQLITE_INTEGER ||
        (st->column_type(3) != SQLITE_FLOAT && st->column_type(3) != SQLITE_INTEGER))
        return std::nullopt;
    PhotoTextFacts t;
    t.text = st->column_text(0);
    t.word_count = to_i32(st->column_int(1));
    t.line_count = to_i32(st->column_int(2));
    t.text_density = static_cast<float>(st->column_double(3));
    return t;
}

// The photo's own row; its statement is finished before the text statement runs.
std::optional<PhotoFacts> read_photo_row(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare(
        "SELECT original_name, taken_at, is_video, width, height, camera_make, camera_model, lens_model, focal_len, "
        "focal_len_35, f_number, exposure_time, exposure_label, iso, flash_fired, gps_lat, gps_lon, routed_kind, "
        "not_a_meme FROM photos WHERE id = ?1");
    if (!st) return std::nullopt;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;

    PhotoFacts f;
    // Name, time and video flag are required: a NULL in any of them refuses the whole row, unlike
    // the optional columns below.
    if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_TEXT || st->column_type(2) != SQLITE_INTEGER)
        return std::nullopt;
    f.original_name = st->column_text(0);
    f.taken_at = st->column_text(1);
    f.is_video = st->column_int(2) != 0;
    std::optional<int64_t> flash;
    std::optional<double> lat, lon;
    // The column numbers follow the order of the SELECT list, counted from 0, so a column added or
    // moved there must be renumbered here.
    const bool readable = opt_int(*st, 3, f.width) && opt_int(*st, 4, f.height) && opt_text(*st, 5, f.camera_make) &&
                          opt_text(*st, 6, f.camera_model) && opt_text(*st, 7, f.lens_model) &&
                          opt_number(*st, 8, f.focal_len) && opt_int(*st, 9, f.focal_len_35) &&
                          opt_number(*st, 10, f.f_number) && opt_number(*st, 11, f.exposure_time) &&
                          opt_text(*st, 12, f.exposure_label) && opt_int(*st, 13, f.iso) && opt_int(*st, 14, flash) &&
                          opt_number(*st, 15, lat) && opt_number(*st, 16, lon) && opt_text(*st, 17, f.routed_kind);
    if (!readable) return std::nullopt;
    if (flash) f.flash_fired = *flash != 0;
    // One coordinate alone is not a position. The values themselves are not kept, only that both
    // exist.
    f.has_gps = lat.has_value() && lon.has_value();
    // NULL or any other type counts as not set and does not spoil the row.
    f.not_a_meme = st->column_type(18) == SQLITE_INTEGER && st->column_int(18) != 0;
    return f;
}

}  // namespace

std::optional<PhotoFacts> load_photo_facts(catalog::Connection& conn, int64_t photo_id) {
    auto f = read_photo_row(conn, photo_id);
    // The text is optional: the facts are still returned without it, whereas a missing or
    // unreadable photo row gives no facts at all.
    if (f) f->text = read_text_row(conn, photo_id);
    return f;
}

std::optional<PhotoDescription> load_photo_details(catalog::Connection& conn, int64_t photo_id) {
    auto facts = load_photo_facts(conn, photo_id);
    if (!facts) return std::nullopt;
    return describe_photo(*facts);
}

}  // namespace metadata
