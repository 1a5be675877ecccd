/*
 * Converts an `LrFacts` record to and from JSON text, and holds the shared rules for orientation
 * codes and clipped texts. Reading is driven by one field table, used by key for an object and by
 * position for an array. Writing goes through a string writer whose calls name the same keys by
 * hand, so a new field needs a table row as well as a call in `serialize`.
 */
#include "lightroom/lrcat.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include "core/json.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "core/utf8.h"

namespace lrcat {

namespace {

using core::Json;
using strict_json::Cursor;

// Any JSON number as the nearest double; null gives none.
Status read_number(const Cursor& c, std::optional<double>& out) {
    if (c.is_null()) {
        out.reset();
        return {};
    }
    // Whole numbers pass as well: 48 is read as 48.0.
    if (!c.value().is_number()) return fail(c.invalid_type("f64"));
    out = c.value().get<double>();
    return {};
}

Json write_number(const std::optional<double>& v) {
    // JSON has no NaN or infinity, so such a value is written as null and reads back as absent.
    if (!v || !std::isfinite(*v)) return Json(nullptr);
    return Json(*v);
}

// One row of the field table. The functions are plain pointers, so rows for members of different
// types fit in one array.
struct FactField {
    std::string_view key;
    bool required;  // an object lacking the key is refused
    Status (*read)(const Cursor&, LrFacts&);
    Json (*write)(const LrFacts&);
};

// Instantiated once per member, which gives each field its own function; the member's type decides
// which `strict_json::read` is called.
template <auto Member>
Status read_member(const Cursor& c, LrFacts& f) {
    return strict_json::read(c, f.*Member);
}
template <auto Member>
Json write_member(const LrFacts& f) {
    return strict_json::write_value(f.*Member);
}

// The JSON key is the member's own spelling, so renaming a member of `LrFacts` also changes the
// key looked for in records already stored.
#define LR_FIELD(name, required) \
    FactField { #name, required, &read_member<&LrFacts::name>, &write_member<&LrFacts::name> }

// The order is part of the format: an array record is read by these positions, so a row inserted
// in the middle would shift the values of existing arrays. The size is written out by hand, and a
// list shorter than it would still compile, leaving rows whose function pointers are null.
const std::array<FactField, 35> kFields = {{
    LR_FIELD(catalog_path, true),
    LR_FIELD(catalog_version, true),
    LR_FIELD(lr_path, true),
    LR_FIELD(file_name, true),
    LR_FIELD(rating, false),
    LR_FIELD(pick, false),
    LR_FIELD(color_label, false),
    LR_FIELD(keywords, true),
    LR_FIELD(keyword_paths, true),
    LR_FIELD(collections, true),
    LR_FIELD(caption, false),
    LR_FIELD(title, false),
    LR_FIELD(creator, false),
    LR_FIELD(copyright, false),
    FactField{"gps_lat", false, [](const Cursor& c, LrFacts& f) { return read_number(c, f.gps_lat); },
              [](const LrFacts& f) { return write_number(f.gps_lat); }},
    FactField{"gps_lon", false, [](const Cursor& c, LrFacts& f) { return read_number(c, f.gps_lon); },
              [](const LrFacts& f) { return write_number(f.gps_lon); }},
    LR_FIELD(capture_time, false),
    LR_FIELD(orientation, false),
    LR_FIELD(orientation_code, false),
    LR_FIELD(edited, true),
    LR_FIELD(people, false),
    LR_FIELD(location, false),
    LR_FIELD(city, false),
    LR_FIELD(state_province, false),
    LR_FIELD(country, false),
    LR_FIELD(camera, false),
    LR_FIELD(lens, false),
    LR_FIELD(virtual_copy, false),
    LR_FIELD(stack_id, false),
    LR_FIELD(stack_position, false),
    LR_FIELD(lr_imported_at, false),
    LR_FIELD(published_to, false),
    LR_FIELD(develop_history_steps, false),
    LR_FIELD(develop_history, false),
    LR_FIELD(process_version, false),
}};

#undef LR_FIELD

// The values up to `edited` must stand in an array; the rest may be left off its end.
constexpr std::size_t kArrayRequired = 20;
constexpr std::string_view kStructName = "struct LrFacts";

// Accepts 20 to 35 values. With 22, the fields up to `location` are filled and the rest keep their
// defaults; 19 or 36 are refused. The upper bound also keeps the index inside `kFields`. The
// `required` flags play no part here.
Status read_array(const Cursor& c, LrFacts& out) {
    const Json& items = c.value();
    if (items.size() < kArrayRequired || items.size() > kFields.size())
        return fail(c.located("invalid length " + std::to_string(items.size()) + ", expected " +
                              std::string(kStructName) + " with " + std::to_string(kFields.size()) + " elements"));
    for (std::size_t i = 0; i < items.size(); ++i)
        if (auto ok = kFields[i].read(c.child(i, items[i]), out); !ok) return ok;
    return {};
}

Status read_object(const Cursor& c, LrFacts& out) {
    // The text was parsed keeping the later of two equal keys; a field key met twice is
    // refused here, whatever the two values, while other keys may repeat freely.
    if (const strict_json::Marks* m = c.marks(); m && m->repeated) {
        // The parsed object holds a key only once, so the repeats noted by the parser are the one
        // trace of a doubled field.
        for (const auto& rep : *m->repeated)
            for (const auto& f : kFields)
                if (f.key == rep.key)
                    return fail(strict_json::at_position("duplicate field `" + rep.key + "`", rep.at));
    }
    std::array<bool, kFields.size()> seen{};
    std::size_t i = 0;
    // `i` follows the iterator to give the cursor the entry's position. A key that matches no row
    // is passed over, so unknown keys do not make a record unreadable.
    for (auto it = c.value().begin(); it != c.value().end(); ++it, ++i) {
        for (std::size_t f = 0; f < kFields.size(); ++f) {
            if (kFields[f].key != it.key()) continue;
            seen[f] = true;
            if (auto ok = kFields[f].read(c.child(i, it.value()), out); !ok) return ok;
            break;
        }
    }
    // Checked after the values, so a value of the wrong type is reported before a missing key;
    // among missing keys, the first in table order is named.
    for (std::size_t f = 0; f < kFields.size(); ++f)
        if (!seen[f] && kFields[f].required)
            return fail(c.located("missing field `" + std::string(kFields[f].key) + "`"));
    return {};
}

}  // namespace

namespace {

// The compact JSON text of a record, written straight into one string: the same bytes as the
// JSON library's own compact writing of the object the fields make (it still writes the
// numbers with a fraction, and any text that is not UTF-8), without building that object.
class FactsWriter {
  public:
    // Keeps a reference, so the string must outlive the writer. What it already holds stays, and
    // the record is appended.
    explicit FactsWriter(std::string& out) : out_(out) {}

    void key(std::string_view name) {
        // The first key opens the object and later ones are preceded by a comma. Names go out
        // unescaped, so they must hold no quote, backslash or control character.
        out_.push_back(first_ ? '{' : ',');
        first_ = false;
        out_.push_back('"');
        out_.append(name);
        out_.append("\":");
    }
    void value(const std::string& text) { string(text); }
    void value(bool v) { out_.append(v ? "true" : "false"); }
    void value(int64_t v) { out_.append(std::to_string(v)); }
    void value(const std::optional<std::string>& v) { v ? string(*v) : null(); }
    void value(const std::optional<int64_t>& v) { v ? value(*v) : null(); }
    void value(const std::vector<std::string>& list) {
        out_.push_back('[');
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i) out_.push_back(',');
            string(list[i]);
        }
        out_.push_back(']');
    }
    void number(const std::optional<double>& v) { out_.append(strict_json::dump_compact(write_number(v))); }
    template <class T>
    void field(std::string_view name, const T& v) {
        key(name);
        value(v);
    }
    // An optional double must come through here and not through `field`: there it would convert to
    // the optional integer overload and lose its fraction, 48.85 becoming 48.
    void coordinate(std::string_view name, const std::optional<double>& v) {
        key(name);
        number(v);
    }
    // Without any key the opening brace was never written, so both braces are added here.
    void close() { out_.append(first_ ? "{}" : "}"); }

  private:
    void null() { out_.append("null"); }
    void string(std::string_view s) {
        // Decided before the opening quote is written, because the library's text brings its own
        // quotes.
        if (!core::utf8_valid(s)) {
            out_.append(strict_json::dump_compact(Json(std::string(s))));
            return;
        }
        out_.push_back('"');
        // Start of the run not yet copied. For `a"b`, the quote at index 1 copies `a`, sets
        // `plain` to 2 and adds the escaped quote; the append after the loop adds `b`.
        std::size_t plain = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            // Without the unsigned cast, bytes from 0x80 up could be negative where char is
            // signed, and would be escaped as control characters; as it is, UTF-8 sequences pass
            // through unchanged.
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            out_.append(s.substr(plain, i - plain));
            plain = i + 1;
            switch (c) {
                case '"': out_.append("\\\""); break;
                case '\\': out_.append("\\\\"); break;
                case '\b': out_.append("\\b"); break;
                case '\f': out_.append("\\f"); break;
                case '\n': out_.append("\\n"); break;
                case '\r': out_.append("\\r"); break;
                case '\t': out_.append("\\t"); break;
                default: {
                    static constexpr char kHex[] = "0123456789abcdef";
                    out_.append("\\u00");
                    out_.push_back(kHex[c >> 4]);
                    out_.push_back(kHex[c & 0xF]);
                }
            }
        }
        out_.append(s.substr(plain));
        out_.push_back('"');
    }

    std::string& out_;
    bool first_ = true;
};

}  // namespace

// Each key is written whether or not it has a value, an absent one as null, so the keys that
// `read_object` requires are there.
std::string LrFacts::serialize() const {
    std::string out;
    // Only a starting size that saves regrowth; longer records still fit.
    out.reserve(1024 + lr_path.size() + catalog_path.size());
    FactsWriter w(out);
    // The keys in field order, as the reader's table lists them.
    w.field("catalog_path", catalog_path);
    w.field("catalog_version", catalog_version);
    w.field("lr_path", lr_path);
    w.field("file_name", file_name);
    w.field("rating", rating);
    w.field("pick", pick);
    w.field("color_label", color_label);
    w.field("keywords", keywords);
    w.field("keyword_paths", keyword_paths);
    w.field("collections", collections);
    w.field("caption", caption);
    w.field("title", title);
    w.field("creator", creator);
    w.field("copyright", copyright);
    w.coordinate("gps_lat", gps_lat);
    w.coordinate("gps_lon", gps_lon);
    w.field("capture_time", capture_time);
    w.field("orientation", orientation);
    w.field("orientation_code", orientation_code);
    w.field("edited", edited);
    w.field("people", people);
    w.field("location", location);
    w.field("city", city);
    w.field("state_province", state_province);
    w.field("country", country);
    w.field("camera", camera);
    w.field("lens", lens);
    w.field("virtual_copy", virtual_copy);
    w.field("stack_id", stack_id);
    w.field("stack_position", stack_position);
    w.field("lr_imported_at", lr_imported_at);
    w.field("published_to", published_to);
    w.field("develop_history_steps", develop_history_steps);
    w.field("develop_history", develop_history);
    w.field("process_version", process_version);
    w.close();
    return out;
}

Result<LrFacts> LrFacts::deserialize(std::string_view text) {
    strict_json::ParseOptions options;
    options.later_key_wins = true;
    auto doc = strict_json::parse(text, options);
    if (!doc) return fail(std::move(doc.error()));
    const Cursor top(*doc);
    LrFacts facts;
    // A partly filled record never leaves this function: if any value is refused, only the error
    // is returned. A top level that is neither array nor object is refused too.
    Status ok;
    if (top.value().is_array()) ok = read_array(top, facts);
    else if (top.value().is_object()) ok = read_object(top, facts);
    else ok = fail(top.invalid_type(kStructName));
    if (!ok) return fail(std::move(ok.error()));
    return facts;
}

std::optional<int64_t> orientation_of_code(std::string_view code) {
    // Letter case does not matter, so `bc` gives 6 like `BC`. Any other code, including a reversed
    // pair such as `BA`, gives none.
    const std::string c = core::ascii_upper(code);
    if (c == "AB") return 1;
    if (c == "BC") return 6;
    if (c == "CD") return 3;
    if (c == "DA") return 8;
    return std::nullopt;
}

std::string clip_text(std::string_view text) {
    // Trimmed before measuring, so surrounding white space does not use up the limit. The cut text
    // is not trimmed again and may end in a space.
    const std::string_view t = core::trim_white_space(text);
    if (t.size() <= kClipBytes) return std::string(t);
    std::size_t end = 0;
    while (end < t.size()) {
        const std::size_t len = core::utf8_char_length(t, end);
        // Whole characters only: if one byte is left and the next character needs two, that
        // character is dropped and the result is one byte under the limit.
        if (end + len > kClipBytes) break;
        end += len;
    }
    return std::string(t.substr(0, end));
}

}  // namespace lrcat
