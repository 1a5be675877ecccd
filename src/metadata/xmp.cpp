/*
 * Reads an XMP packet into a small set of descriptive fields. Expat events drive a reader that
 * tracks the open elements, notes which known property it is inside, and files attribute values
 * and text under it. Properties are recognised by local name, whatever the prefix, and may come as
 * attributes or as elements; the first usable value wins. Language alternatives are settled when
 * their element closes, and keywords once the whole packet has been read. The number, rating and
 * date parsers turn bad input into nothing, so a field stays unset instead of holding a doubtful
 * value.
 */
#include "metadata/xmp.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/text.h"
#include "metadata/expat_driver.h"

namespace xmp {

bool ParsedXmp::empty() const {
    return !rating && !label && !keywords && !title && !description && !creator && !rights && !date_created &&
           !creator_tool;
}

std::optional<std::string> trimmed_text(std::string_view text) {
    const std::string_view t = core::trim_white_space(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Writes the items as a compact JSON array of strings, escaping quotes, backslashes and control
// characters. Other bytes pass through unchanged, so UTF-8 text stays as it is; an empty list
// gives "[]".
std::string keywords_json(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += '"';
        for (const char ch : items[i]) {
            // Without this cast, bytes from 0x80 up would be negative where char is signed, and
            // would pass the "below 0x20" test as control characters.
            const auto c = static_cast<unsigned char>(ch);
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case 0x08: out += "\\b"; break;
                case 0x0C: out += "\\f"; break;
                case 0x0A: out += "\\n"; break;
                case 0x0D: out += "\\r"; break;
                case 0x09: out += "\\t"; break;
                default:
                    if (c < 0x20) {
                        char buf[8];
                        std::snprintf(buf, sizeof buf, "\\u%04x", c);
                        out += buf;
                    } else {
                        out += ch;
                    }
            }
        }
        out += '"';
    }
    out += ']';
    return out;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s)
        if (!is_digit(c)) return false;
    return true;
}

// A signed 64-bit integer: an optional sign, then only digits, no overflow.
std::optional<int64_t> parse_i64(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (!all_digits(s)) return std::nullopt;
    // Parsed unsigned and without its sign, because the magnitude of the lowest int64_t is one
    // more than the highest int64_t can hold.
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (!negative && magnitude > kMax) return std::nullopt;
    if (negative && magnitude > kMax + 1) return std::nullopt;
    // The lowest value is returned directly: its magnitude does not fit int64_t, so it cannot be
    // produced by negating a positive one.
    if (negative) return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
    return static_cast<int64_t>(magnitude);
}

// A signed 32-bit integer with an optional sign.
std::optional<int32_t> parse_i32(std::string_view s) {
    const auto v = parse_i64(s);
    if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(*v);
}

// An unsigned 32-bit integer with an optional plus sign.
std::optional<uint32_t> parse_u32(std::string_view s) {
    // The plus is removed by hand because from_chars does not accept one; a minus is left in place
    // and fails the digit test.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (!all_digits(s)) return std::nullopt;
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// A decimal floating-point number: optional sign, digits with an optional fraction and
// exponent, or the words for infinity and not-a-number in any letter case. Magnitudes
// beyond the double range read as infinity, below it as zero.
std::optional<double> parse_real(std::string_view s) {
    std::string_view body = s;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    // from_chars takes a minus of its own, so a second sign has to be refused here or "--5" would
    // read as a number.
    if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
    for (const char c : body)  // "nan(…)" and hexadecimal forms are not decimal numbers
        if (c == '(' || c == 'x' || c == 'X' || c == 'p' || c == 'P') return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    if (end != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // An out-of-range result leaves v untouched and does not tell too large from too small.
        // strtod_l does: "1e999" becomes infinity and "1e-999" zero. The "C" locale keeps the dot
        // as decimal point whatever the process locale is, and it is created once and then reused.
        static locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
        // strtod_l needs a terminating null, which a string_view does not promise.
        const std::string copy(body);
        v = strtod_l(copy.c_str(), nullptr, c_locale);
    } else if (ec != std::errc{}) {
        return std::nullopt;
    }
    return s[0] == '-' ? -v : v;
}

}  // namespace

// Reads a rating from 0 to 5, as an integer first and otherwise as a rounded real number. "4.5"
// gives 5 and "5.4" gives 5, while "5.5" rounds to 6 and gives nothing, as does "-1".
std::optional<int64_t> parse_rating(std::string_view text) {
    const std::string_view t = core::trim_white_space(text);
    if (t.empty()) return std::nullopt;
    int64_t value = 0;
    if (const auto i = parse_i64(t)) {
        value = *i;
    } else {
        const auto r = parse_real(t);
        if (!r) return std::nullopt;
        const double rounded = std::round(*r);  // halves away from zero
        // NaN is tested first because it would fail both range comparisons and reach the cast. The
        // comparisons clamp infinities and huge values, since casting a double outside the int64_t
        // range is undefined; the clamped values are then refused by the 0 to 5 test.
        if (std::isnan(rounded)) value = 0;
        else if (rounded >= 9223372036854775807.0) value = std::numeric_limits<int64_t>::max();
        else if (rounded <= -9223372036854775808.0) value = std::numeric_limits<int64_t>::min();
        else value = static_cast<int64_t>(rounded);
    }
    if (value < 0 || value > 5) return std::nullopt;
    return value;
}

// Accepts a year, year and month, or full date, with an optional time after "T", and fills what is
// left out: "2023-07" becomes "2023-07-01 00:00:00". A bad year or month refuses the whole date,
// while an unreadable time part becomes 0. The zone is dropped without conversion, so the clock
// time stays as written.
std::optional<XmpDate> parse_date(std::string_view text) {
    const std::string_view t = core::trim_white_space(text);
    if (t.empty()) return std::nullopt;
    std::string_view date_part = t;
    std::string_view time_part = "00:00:00";
    if (const auto tpos = t.find('T'); tpos != std::string_view::npos) {
        date_part = t.substr(0, tpos);
        time_part = t.substr(tpos + 1);
    }

    // Year, month and the rest (the day keeps any further hyphen).
    std::string_view pieces[3];
    std::size_t count = 0;
    {
        std::string_view rest = date_part;
        while (count < 2) {
            const auto dash = rest.find('-');
            if (dash == std::string_view::npos) break;
            pieces[count++] = rest.substr(0, dash);
            rest = rest.substr(dash + 1);
        }
        pieces[count++] = rest;
    }
    const auto year = parse_i32(pieces[0]);
    if (!year) return std::nullopt;
    uint32_t month = 1;
    if (count >= 2) {
        const auto m = parse_u32(pieces[1]);
        if (!m) return std::nullopt;
        month = *m;
    }
    uint32_t day = 1;
    // A day that is not a number falls back to 1, but one that reads and is out of range, such as
    // 45, refuses the date on the next line.
    if (count >= 3) day = parse_u32(pieces[2]).value_or(1);
    if (*year < 1900 || *year > 2200 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;

    std::string_view tp = time_part;
    // The fraction is cut first and takes any zone behind it along: "19:05:33.25+02:00" becomes
    // "19:05:33". Without a fraction, the steps below remove the "Z" or the offset, which would
    // otherwise make the last number unreadable and turn it into 0.
    if (const auto dot = tp.find('.'); dot != std::string_view::npos) tp = tp.substr(0, dot);
    while (!tp.empty() && tp.back() == 'Z') tp.remove_suffix(1);
    if (const auto zone = tp.find_first_of("+-"); zone != std::string_view::npos) tp = tp.substr(0, zone);
    uint32_t hms[3] = {0, 0, 0};
    {
        std::string_view rest = tp;
        // The last piece present has no colon after it and ends the loop: "19:05" sets 19 and 5
        // and leaves the seconds at 0.
        for (int i = 0; i < 3; ++i) {
            std::string_view piece = rest;
            if (i < 2) {
                const auto colon = rest.find(':');
                if (colon == std::string_view::npos) {
                    hms[i] = parse_u32(rest).value_or(0);
                    break;
                }
                piece = rest.substr(0, colon);
                rest = rest.substr(colon + 1);
            }
            hms[i] = parse_u32(piece).value_or(0);
        }
    }
    // Times that are too large are clamped rather than refused, so a leap second of 60 is kept as
    // 59.
    const uint32_t hour = std::min<uint32_t>(hms[0], 23);
    const uint32_t minute = std::min<uint32_t>(hms[1], 59);
    const uint32_t second = std::min<uint32_t>(hms[2], 59);

    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u", *year, month, day, hour, minute, second);
    return XmpDate{buf, *year, month};
}

namespace {

enum class Known { None, Rating, Label, CreatorTool, DateCreated, Subject, Title, Description, Rights, Creator };

std::string_view local_name(std::string_view qualified) {
    const auto colon = qualified.find(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// The comparison is case-sensitive: "Label" is known and "label" is not.
Known known_element(std::string_view local) {
    if (local == "Rating") return Known::Rating;
    if (local == "Label") return Known::Label;
    if (local == "CreatorTool") return Known::CreatorTool;
    if (local == "DateCreated") return Known::DateCreated;
    if (local == "subject") return Known::Subject;
    if (local == "title") return Known::Title;
    if (local == "description") return Known::Description;
    if (local == "rights") return Known::Rights;
    if (local == "creator") return Known::Creator;
    return Known::None;
}

// These properties hold one text per language in "li" items, so a single value has to be chosen
// from several.
bool is_language_alternative(Known k) { return k == Known::Title || k == Known::Description || k == Known::Rights; }

// The state of one pass over a packet.
struct PacketReader : ExpatText {
    ParsedXmp out;

    std::vector<bool> stack;  // per open element: whether its local name is "li"
    // The outermost known element now open. While it is set, known elements nested inside do not
    // replace it.
    Known open = Known::None;
    // Size of the stack just after the open element was pushed; a smaller stack means that element
    // has closed.
    std::size_t open_depth = 0;
    bool x_default = false;
    std::optional<std::string> x_default_candidate;
    std::optional<std::string> first_candidate;
    std::vector<std::string> subjects;

    // Takes the properties written as attributes, on whatever element they appear. A field is
    // filled while still unset, so a value that did not parse leaves room for a later one.
    void attribute(std::string_view element_local, std::string_view name, std::string_view value) {
        const std::string_view local = local_name(name);
        if (element_local == "li" && local == "lang") {
            // The language is remembered because the item's text arrives in a later call, to
            // take_text.
            x_default = value == "x-default";
            return;
        }
        if (local == "Label") {
            if (!out.label) out.label = trimmed_text(value);
        } else if (local == "Rating") {
            if (!out.rating) out.rating = parse_rating(value);
        } else if (local == "CreatorTool") {
            if (!out.creator_tool) out.creator_tool = trimmed_text(value);
        } else if (local == "DateCreated") {
            if (!out.date_created) out.date_created = parse_date(value);
        }
    }

    void start(const char* name, const char** atts) {
        const std::string_view local = local_name(name);
        // Expat passes names and values alternately, ended by a null. They are read before the
        // empty-tag test because a self-closed element can carry properties too.
        for (const char** a = atts; a && a[0]; a += 2) attribute(local, a[0], a[1]);
        // A self-closed element has no text and is not pushed. Expat still reports an end for it,
        // which must not pop its parent from the stack.
        if (empty_element_tag()) {
            skip_end = true;
            return;
        }
        stack.push_back(local == "li");
        if (open == Known::None) {
            const Known k = known_element(local);
            if (k != Known::None) {
                open = k;
                open_depth = stack.size();
                if (is_language_alternative(k)) {
                    // Clears the candidates so that this element cannot take over text from an
                    // earlier one.
                    x_default_candidate.reset();
                    first_candidate.reset();
                }
            }
        }
    }

    void end() {
        if (stack.empty()) return;
        const bool was_li = stack.back();
        stack.pop_back();
        // The pop comes first: for an element opened at depth 4, closing an inner item goes from 5
        // to 4 and changes nothing, while its own end leaves 3 and closes it.
        if (open != Known::None && stack.size() < open_depth) {
            if (is_language_alternative(open)) {
                // The choice waits until the element closes because the "x-default" item may
                // follow other languages. With "Hafen" first and "Harbour" as x-default, "Harbour"
                // is taken; without an x-default item the first text stands.
                auto value = x_default_candidate ? x_default_candidate : first_candidate;
                std::optional<std::string>& field = open == Known::Title         ? out.title
                                                    : open == Known::Description ? out.description
                                                                                 : out.rights;
                if (!field && value) field = std::move(value);
                x_default_candidate.reset();
                first_candidate.reset();
            }
            open = Known::None;
        }
        if (was_li) x_default = false;
    }

    // Files one run of text under the open property. Blank runs, such as the indentation between
    // tags, are dropped first so that they cannot fill a field.
    void take_text(std::string_view raw) {
        const auto t = trimmed_text(raw);
        if (!t) return;
        const bool in_li = !stack.empty() && stack.back();
        switch (open) {
            case Known::None: break;
            case Known::Rating:
                if (!out.rating) out.rating = parse_rating(*t);
                break;
            case Known::Label:
                if (!out.label) out.label = *t;
                break;
            case Known::CreatorTool:
                if (!out.creator_tool) out.creator_tool = *t;
                break;
            case Known::DateCreated:
                if (!out.date_created) out.date_created = parse_date(*t);
                break;
            case Known::Subject:
                // Text directly inside the property but outside an "li" is not a keyword. Items
                // past the limit are ignored, which bounds the memory a packet can claim.
                if (in_li && subjects.size() < kMaxSubjectItems) subjects.push_back(*t);
                break;
            case Known::Title:
            case Known::Description:
            case Known::Rights:
                if (!in_li) break;
                if (x_default) x_default_candidate = *t;
                else if (!first_candidate) first_candidate = *t;
                break;
            case Known::Creator:
                // Later creators are ignored: the first item with text fills the field.
                if (in_li && !out.creator) out.creator = *t;
                break;
        }
    }

    // Keeps the longest run of leading keywords whose JSON fits the byte limit. The finished array
    // is measured, so quotes, commas and escapes count. The first item that does not fit ends the
    // list, even if a shorter one follows, and if no item fits the field stays unset.
    void finish_keywords() {
        if (subjects.empty()) return;
        std::vector<std::string> kept;
        for (auto& item : subjects) {
            kept.push_back(item);
            if (keywords_json(kept).size() > kMaxKeywordsBytes) {
                kept.pop_back();
                break;
            }
        }
        if (!kept.empty()) out.keywords = keywords_json(kept);
    }
};

}  // namespace

ParsedXmp parse_packet(std::string_view text) {
    PacketReader r;
    // When the pass fails, the fields gathered up to that point are discarded and the result is
    // empty.
    if (!drive_expat(r, text)) return {};
    // Keywords exist as a plain list until this call, so it must run before the result is moved
    // out.
    r.finish_keywords();
    return std::move(r.out);
}

}  // namespace xmp
