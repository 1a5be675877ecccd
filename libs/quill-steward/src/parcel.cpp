/*
 * Checks a header and its lesson rows, gathers them into a parcel, and writes the result as JSON
 * text by hand. build_parcel is the gate: it either refuses with a ParcelError, whose sentence()
 * gives the wording to show, or returns a parcel with its counts and sizes filled in.
 * write_lesson_lines turns rows into one JSON object per line, cover_sheet describes the parcel,
 * and envelope joins the two into one object. All text goes through json_string, and the functions
 * share no state.
 */
#include "steward/parcel.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

namespace steward::parcel {

const char* action_text(LessonAction a) {
    switch (a) {
        case LessonAction::agree: return "agree";
        case LessonAction::override_: return "override";
        case LessonAction::manual: return "manual";
        case LessonAction::back_one_reverted: return "back_one_reverted";
        case LessonAction::delete_: return "delete";
    }
    // Reached only by a value outside the enumerators; it is then written as a manual action, so
    // the text is never null.
    return "manual";
}

const char* surface_text(LessonSurface s) {
    switch (s) {
        case LessonSurface::sort_the_others: return "sort_the_others";
        case LessonSurface::batch_review: return "batch_review";
        case LessonSurface::mass_confirm: return "mass_confirm";
    }
    return "sort_the_others";
}

const char* class_text(ParcelClass c) { return c == ParcelClass::labels ? "labels" : "alpha-full"; }

// `key` is read only for image_in_labels_only and `bytes` only for labels_only_claims_images, so
// the other kinds can leave both at their defaults.
std::string ParcelError::sentence() const {
    switch (kind) {
        case Kind::no_rows: return "The lesson parcel has nothing in it. Nothing was sent and nothing changed.";
        case Kind::image_in_labels_only:
            return "Row \u201c" + key +
                   "\u201d carries an image, but this parcel is labels-only. The parcel was not sent and nothing "
                   "changed.";
        case Kind::no_image_consent:
            return "This parcel needs image consent it does not have. The parcel was not sent and nothing changed.";
        case Kind::labels_only_claims_images:
            return "This parcel is labels-only but claims " + std::to_string(bytes) +
                   " bytes of images. The parcel was not sent and nothing changed.";
    }
    return {};
}

// Returns the text with its surrounding quotes, ready to stand as a JSON value. Bytes from 0x80 up
// are copied as they are, so UTF-8 text stays UTF-8.
std::string json_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    // Unsigned on purpose: with a signed char, a UTF-8 byte such as 0xC3 would be negative, fall
    // under 0x20 and be escaped as a control character.
    for (unsigned char ch : text) {
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (ch < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", ch);
                    out += buf;
                } else {
                    out += static_cast<char>(ch);
                }
        }
    }
    out += '"';
    return out;
}

// JSON has no NaN or infinity, so those become null. Finite values get the shortest digits that
// read back to the same float, whatever the locale: 0.9f gives 0.9, not the longer digits it would
// show widened to double.
std::string json_float(float v) {
    if (!std::isfinite(v)) return "null";
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc()) return "null";
    // to_chars writes no terminator, so the string must be bounded by `end`.
    return std::string(buf, end);
}

namespace {

// Appends one name and value, with a comma before all but the first; `first` must start true for
// each object. The name is written unescaped, so it has to be a plain literal, and value_json must
// already be JSON.
void member(std::string& out, bool& first, const char* name, const std::string& value_json) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += name;
    out += "\":";
    out += value_json;
}

std::string list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += json_string(items[i]);
    }
    return out + "]";
}

// One row as a single line: json_string escapes line breaks inside values, so the only raw newline
// is the one at the end. Unset optionals and empty lists are left out, whereas an optional holding
// an empty string is still written as "".
std::string lesson_line(const LessonRow& r) {
    std::string out = "{";
    bool first = true;
    member(out, first, "key", json_string(r.key));
    member(out, first, "phash", json_string(r.phash));
    member(out, first, "w", std::to_string(r.w));
    member(out, first, "h", std::to_string(r.h));
    if (r.guess)
        member(out, first, "guess",
               "{\"category\":" + json_string(r.guess->category) + ",\"confidence\":" + json_float(r.guess->confidence) +
                   "}");
    member(out, first, "final", json_string(r.final_));
    member(out, first, "action", json_string(action_text(r.action)));
    member(out, first, "surface", json_string(surface_text(r.surface)));
    if (r.features) member(out, first, "features", json_string(*r.features));
    if (r.image) member(out, first, "image", json_string(*r.image));
    if (r.domain) member(out, first, "domain", json_string(*r.domain));
    if (!r.evidence.empty()) member(out, first, "evidence", list(r.evidence));
    if (!r.evidence_not_present.empty()) member(out, first, "evidence_not_present", list(r.evidence_not_present));
    if (!r.signals.empty()) member(out, first, "signals", list(r.signals));
    if (!r.signals_not_fired.empty()) member(out, first, "signals_not_fired", list(r.signals_not_fired));
    if (r.confidence_bucket) member(out, first, "confidence_bucket", json_string(*r.confidence_bucket));
    if (r.score_band) member(out, first, "score_band", json_string(*r.score_band));
    if (r.threshold_band) member(out, first, "threshold_band", json_string(*r.threshold_band));
    if (r.text_density_band) member(out, first, "text_density_band", json_string(*r.text_density_band));
    out += "}\n";
    return out;
}

}  // namespace

std::string write_lesson_lines(const std::vector<LessonRow>& rows) {
    std::string out;
    for (const auto& r : rows) out += lesson_line(r);
    return out;
}

// Header checks come first, then the rows in order, and the first problem found is returned. A
// parcel with images needs consent, but its rows may lack an image.
std::expected<Parcel, ParcelError> build_parcel(ParcelHeader header, std::vector<LessonRow> rows) {
    using K = ParcelError::Kind;
    if (rows.empty()) return std::unexpected(ParcelError{K::no_rows});
    if (header.class_ == ParcelClass::with_images && !header.image_consent)
        return std::unexpected(ParcelError{K::no_image_consent});
    // A labels-only parcel must declare zero image bytes; the claimed number is carried into the
    // error for its sentence.
    if (header.class_ == ParcelClass::labels && header.image_bytes != 0)
        return std::unexpected(ParcelError{K::labels_only_claims_images, {}, header.image_bytes});
    ParcelCounts counts;
    for (const auto& r : rows) {
        // Tests whether an image is set, not what it holds, so even an empty string refuses the
        // whole parcel. The row's key goes into the error.
        if (header.class_ == ParcelClass::labels && r.image)
            return std::unexpected(ParcelError{K::image_in_labels_only, r.key});
        ++counts.items;
        switch (r.action) {
            case LessonAction::agree: ++counts.agreed; break;
            case LessonAction::override_: ++counts.overridden; break;
            case LessonAction::manual: ++counts.manual; break;
            case LessonAction::back_one_reverted: ++counts.back_one; break;
            case LessonAction::delete_: ++counts.marked_for_deletion; break;
        }
        // A category seen for the first time starts at zero, so finals of cat, dog, cat give cat 2
        // and dog 1.
        ++counts.by_category[r.final_];
    }
    Parcel p;
    p.parcel_id = std::move(header.parcel_id);
    p.app = std::move(header.app);
    p.app_version = std::move(header.app_version);
    p.install_id = std::move(header.install_id);
    p.created_at = std::move(header.created_at);
    p.purpose = std::move(header.purpose);
    p.granted_at = std::move(header.granted_at);
    p.image_consent = header.image_consent;
    p.model_version = header.model_version;
    p.counts = std::move(counts);
    // Measured from the very text write_lesson_lines produces, newlines included. It has to run
    // before the rows are moved away below, or it would measure an emptied vector.
    p.label_bytes = write_lesson_lines(rows).size();
    p.image_bytes = header.image_bytes;
    p.class_ = header.class_;
    p.rows = std::move(rows);
    return p;
}

// Keys are written in alphabetical order at each fixed level; keep new ones in their place.
std::string cover_sheet(const Parcel& p) {
    std::string by_category = "{";
    bool first_cat = true;
    for (const auto& [name, n] : p.counts.by_category) {
        if (!first_cat) by_category += ',';
        first_cat = false;
        // Category names come from the rows' data, so they need escaping, which member() does not
        // do for names.
        by_category += json_string(name) + ":" + std::to_string(n);
    }
    by_category += "}";
    const auto& c = p.counts;
    std::string out = "{";
    bool first = true;
    member(out, first, "app", json_string(p.app));
    member(out, first, "app_version", json_string(p.app_version));
    member(out, first, "bytes",
           "{\"images\":" + std::to_string(p.image_bytes) + ",\"labels\":" + std::to_string(p.label_bytes) + "}");
    member(out, first, "class", json_string(class_text(p.class_)));
    member(out, first, "consent",
           "{\"granted_at\":" + json_string(p.granted_at) + ",\"purpose\":" + json_string(p.purpose) +
               ",\"scope\":" + json_string(p.image_consent ? "labels+images" : "labels") + "}");
    member(out, first, "counts",
           "{\"agreed\":" + std::to_string(c.agreed) + ",\"back_one\":" + std::to_string(c.back_one) +
               ",\"by_category\":" + by_category + ",\"items\":" + std::to_string(c.items) +
               ",\"manual\":" + std::to_string(c.manual) +
               ",\"marked_for_deletion\":" + std::to_string(c.marked_for_deletion) +
               ",\"overridden\":" + std::to_string(c.overridden) + "}");
    member(out, first, "created_at", json_string(p.created_at));
    member(out, first, "format", json_string(p.format));
    member(out, first, "install_id", json_string(p.install_id));
    member(out, first, "model_version", std::to_string(p.model_version));
    member(out, first, "parcel_id", json_string(p.parcel_id));
    return out + "}";
}

// The lines go in as one JSON string, so they are escaped a second time: each newline becomes \n
// and each quote \". A reader must decode that string before parsing its lines, and label_bytes
// counts the decoded text. The caller has to pass the lines of this parcel's own rows, as they are
// not compared with it here.
std::string envelope(const Parcel& p, const std::string& lesson_lines) {
    return "{\"format\":" + json_string(p.format) + ",\"lessons_jsonl\":" + json_string(lesson_lines) +
           ",\"manifest\":" + cover_sheet(p) + "}";
}

}  // namespace steward::parcel
